// A pump round trip against a raw socket ping-pong of the same bytes, in the same run:
// a record written into a route's out goes through the compiled pump and a loopback
// `net` link to an echo instrument, and its reply is taken from the route's in by a
// blocking reader; the baseline writes the same frame on a plain socket to the same
// echo instrument and reads its reply back.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/jqq_loopback.hpp"
#include "comm/registry.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/make_kind.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t request_cmd = 7;
constexpr unsigned instrument = 3;

std::string payload_of(benchmark::State& state) { return std::string(static_cast<std::size_t>(state.range(0)), 'x'); }

void BM_RawSocketPingPong(benchmark::State& state) {
    bench::JqqEcho echo(instrument);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(echo.port()));
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        state.SkipWithError("cannot connect to the echo instrument");
        close(fd);
        return;
    }
    bench::no_delay(fd);
    const std::string payload = payload_of(state);
    const std::string request = jqqproto::assemble(request_cmd, instrument, jqqproto::bytes_of(payload));
    std::string reply(request.size(), '\0');
    for (auto _ : state) {
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            state.SkipWithError("the write failed");
            break;
        }
        std::size_t got = 0;
        while (got < reply.size()) {
            const ssize_t n = read(fd, reply.data() + got, reply.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(reply.data());
    }
    close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * request.size()));
}

// A tree with the link layer and, in it, the route to device 3 of the echo instrument;
// taken down in order.
class PumpedLink {
public:
    explicit PumpedLink(int port) {
        sink_ = infra::make_stream_with_limits(1 << 20, 128);
        context_.out = std::make_shared<infra::Out>(sink_);
        context_.session = "/tty/bench";
        context_.run = std::make_shared<infra::InterruptFlag>();
        context_.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        // The kind the JQQ plug-in registers, which this program does not link.
        static const bool kind = [] {
            infra::register_kind(
                {std::string(protocol::catalog), "jqq", nullptr, &infra::make_kind<protocol::Channel>});
            return true;
        }();
        (void)kind;
        infra::run_startups(infra::Startup::boot);
        route_.emplace(context_, port, instrument);
        error = route_->error;
    }
    ~PumpedLink() {
        route_.reset();
        comm::detail::close_all_links();
    }

    infra::StreamWriter& writer() { return *route_->writer; }
    infra::StreamReader& reader() { return *route_->reader; }
    std::string error;

private:
    infra::Root root_;
    std::shared_ptr<infra::Node> sink_;
    infra::ExecContext context_;
    std::optional<bench::PumpedRoute> route_;
};

void BM_PumpRoundTrip(benchmark::State& state) {
    bench::JqqEcho echo(instrument);
    PumpedLink link(echo.port());
    if (!link.error.empty()) {
        state.SkipWithError(link.error.c_str());
        return;
    }
    const std::string payload = payload_of(state);
    const std::string record = jqqproto::pack_out(request_cmd, jqqproto::bytes_of(payload));
    std::string reply;
    const auto never = [] { return false; };
    for (auto _ : state) {
        if (!infra::stream_write(link.writer(), record)) {
            state.SkipWithError("the route refused the request");
            break;
        }
        auto got = link.reader().read(std::chrono::milliseconds(5000), never);
        if (got.status != infra::StreamRead::record) {
            state.SkipWithError("no reply within 5 s");
            break;
        }
        benchmark::DoNotOptimize(got.bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * (payload.size() + 13)));
}

BENCHMARK(BM_RawSocketPingPong)->Arg(32)->Arg(1024)->UseRealTime();
BENCHMARK(BM_PumpRoundTrip)->Arg(32)->Arg(1024)->UseRealTime();

}  // namespace
