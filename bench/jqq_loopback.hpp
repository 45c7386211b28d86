// What the JQQ round-trip benchmarks share: an instrument on a loopback port that answers
// every frame at once, and a route to an instrument through a `net` link and the compiled
// pump, written into and read from as a device's blocks are.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/libcomm/loopback.hpp"

namespace bench {

inline void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The instrument at `address` on a loopback port: every frame is answered with the reply
// command (the request's + 1000) from the instrument to the host, carrying the request's
// payload, or a record of `record_size` bytes where one is given.
class JqqEcho {
public:
    explicit JqqEcho(unsigned address, std::optional<std::size_t> record_size = std::nullopt)
        : address_(address), record_size_(record_size) {
        listener_ = tavrin_test::listen_loopback(port_);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                no_delay(fd);
                std::lock_guard lock(mutex_);
                clients_.push_back(fd);
                servers_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~JqqEcho() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (int fd : clients_) shutdown(fd, SHUT_RDWR);
        for (auto& t : servers_) t.join();
        for (int fd : clients_) close(fd);
    }
    JqqEcho(const JqqEcho&) = delete;
    JqqEcho& operator=(const JqqEcho&) = delete;
    int port() const { return port_; }

private:
    void serve(int fd) const {
        std::string buffer, reply;
        const std::string record(record_size_.value_or(0), '\x01');
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t used = 0;
            for (;;) {
                auto d = jqqproto::next_frame(jqqproto::bytes_of(buffer).subspan(used), false);
                if (!d.frame) {
                    used += d.keep_from - 1;
                    break;
                }
                jqqproto::assemble_into(reply, static_cast<std::uint16_t>(d.frame->cmd + 1000),
                                        static_cast<std::uint16_t>(address_ << 7),
                                        record_size_ ? jqqproto::bytes_of(record) : d.frame->payload, 0);
                if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
                used += d.end;
            }
            buffer.erase(0, std::min(used, buffer.size()));
        }
    }

    unsigned address_;
    std::optional<std::size_t> record_size_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> servers_;
};

// A `net` link to the port, the route of the instrument at `address` on it and the compiled
// pump, opened in the context's tree; `error` says what did not come up.
class PumpedRoute {
public:
    PumpedRoute(infra::ExecContext& context, int port, unsigned address) {
        using namespace std::chrono_literals;
        auto opened = infra::invoke_line(context, "/transports/net/bin/open 127.0.0.1 " + std::to_string(port));
        if (!opened.answer) {
            error = "the link did not open: " + opened.error;
            return;
        }
        link_ = *opened.answer;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (infra::unchecked::read_or_empty(link_ / "state") != "connected") {
            if (std::chrono::steady_clock::now() > deadline) {
                error = "the link did not connect";
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
        const infra::path route = link_ / "jqq" / std::to_string(address);
        (void)infra::unchecked::mkdirp(route, nullptr, true);
        for (const char* pipe : {"in", "heard", "out"})
            (void)infra::unchecked::make_stream_at(route / pipe, 4096, nullptr);
        (void)infra::unchecked::mkdirp(link_ / "dev/0", nullptr, true);
        (void)infra::put(link_ / "dev/0/address", std::to_string(address), nullptr);
        if (auto pumped = jqqproto::pump_start(link_, 0, 0, true); !pumped) {
            error = pumped.error();
            return;
        }
        pumped_ = true;
        auto out = infra::resolve(route / "out");
        if (out) writer = infra::stream_writer(out->node);
        reader = infra::unchecked::open_reader(route / "in", true);
        if (!writer || !reader) error = "the route's pipes are not streams";
    }
    ~PumpedRoute() {
        reader.reset();
        writer.reset();
        if (pumped_) jqqproto::pump_stop(jqqproto::pump_key(link_, 0));
    }
    PumpedRoute(const PumpedRoute&) = delete;
    PumpedRoute& operator=(const PumpedRoute&) = delete;

    std::string error;
    std::unique_ptr<infra::StreamWriter> writer;
    std::unique_ptr<infra::StreamReader> reader;

private:
    infra::path link_;
    bool pumped_ = false;
};

}  // namespace bench
