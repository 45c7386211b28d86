#pragma once
// The MCP endpoint: HTTP/1.1 "/mcp" on 127.0.0.1 for native agent clients, one bearer
// token, at most eight sessions past initialized and 56 before it, each with its own
// mcp::Protocol. Requests are admitted, routed, counted and expired here; the protocol does
// all JSON-RPC work.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "infra/tree/privilege.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"

namespace mcp {

// What tests may tighten; production uses the defaults.
struct HttpLimits {
    std::size_t workers = 40;
    std::size_t queued = 64;  // connections waiting for a worker
    std::size_t sessions = 8;
    std::size_t streams = 8;                  // each holds a worker for its whole life
    std::uint32_t requests_per_second = 100;  // per session
    std::uint32_t burst = 200;
    std::int64_t idle_ns = 600'000'000'000;  // a session unused longer than this is ended
    // Control lapses once its session has had no connection, no stream and no request this
    // long: a killed agent's control is back at the console within seconds.
    std::int64_t control_lapse_ns = 5'000'000'000;
    // A session that has sent initialized keeps its place until its first request, for this
    // long at most; a session asked nothing for this long is old, the first to give way.
    std::int64_t young_ns = 3'000'000'000;
    // Bare sessions (initialize answered, no initialized yet, as health checks leave them)
    // wait in a room of their own and take one of the `sessions` places on initialized.
    std::size_t bare_sessions = 56;
    // A request head must arrive whole within this, and then its body within body_timeout
    // (408 past it). Both wait without a worker, at most `arriving` connections with a head
    // on its way (and as many kept connections idle) and `bodies` with a body on its way;
    // past those the one that has waited longest goes.
    std::chrono::milliseconds head_timeout{5000};
    std::chrono::milliseconds body_timeout{10000};
    std::size_t arriving = 256;
    std::size_t bodies = 64;
    std::chrono::milliseconds sweep_interval{1000};
    Clock clock = steady_now;
};

class HttpServer {
public:
    using Limits = HttpLimits;

    // Binds 127.0.0.1:`port` (0 takes a free one) and starts serving; std::runtime_error
    // when the token, the port or the bind is refused, with nothing left running.
    HttpServer(std::string token, std::string version, int port, bool control_allowed, std::string service,
               infra::Privilege privilege, Limits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace mcp
