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
#include "tests/libcomm/loopback.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t request_cmd = 7;
constexpr unsigned instrument = 3;

void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The instrument at address 3 on a loopback port: every frame comes back as the reply
// command with the same payload, from 3 to the host.
class EchoInstrument {
public:
    EchoInstrument() {
        listener_ = tavrin_test::listen_loopback(port_);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                no_delay(fd);
                std::lock_guard lock(mutex_);
                clients_.push_back(fd);
                servers_.emplace_back([fd] { serve(fd); });
            }
        });
    }
    ~EchoInstrument() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (int fd : clients_) shutdown(fd, SHUT_RDWR);
        for (auto& t : servers_) t.join();
        for (int fd : clients_) close(fd);
    }
    int port() const { return port_; }

private:
    static void serve(int fd) {
        std::string buffer, reply;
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
                                        static_cast<std::uint16_t>(instrument << 7), d.frame->payload, 0);
                if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
                used += d.end;
            }
            buffer.erase(0, std::min(used, buffer.size()));
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> servers_;
};

std::string payload_of(benchmark::State& state) { return std::string(static_cast<std::size_t>(state.range(0)), 'x'); }

void BM_RawSocketPingPong(benchmark::State& state) {
    EchoInstrument echo;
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
    no_delay(fd);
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

// A tree with the link layer, a net link to the echo instrument, device 3's route on it
// and the compiled pump; taken down in order.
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
        auto opened = infra::invoke_line(context_, "/transports/net/bin/open 127.0.0.1 " + std::to_string(port));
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
        const infra::path route = link_ / "jqq/3";
        (void)infra::unchecked::mkdirp(route, nullptr, true);
        for (const char* pipe : {"in", "heard", "out"})
            (void)infra::unchecked::make_stream_at(route / pipe, 4096, nullptr);
        (void)infra::unchecked::mkdirp(link_ / "dev/0", nullptr, true);
        (void)infra::put(link_ / "dev/0/address", "3", nullptr);
        if (auto started = jqqproto::pump_start(link_, 0, 0, true); !started) {
            error = started.error();
            return;
        }
        auto out = infra::resolve(route / "out");
        if (out) writer = infra::stream_writer(out->node);
        reader = infra::unchecked::open_reader(route / "in", true);
        if (!writer || !reader) error = "the route's pipes are not streams";
    }
    ~PumpedLink() {
        reader.reset();
        writer.reset();
        jqqproto::pump_stop(jqqproto::pump_key(link_, 0));
        comm::detail::close_all_links();
    }

    std::string error;
    std::unique_ptr<infra::StreamWriter> writer;
    std::unique_ptr<infra::StreamReader> reader;

private:
    infra::Root root_;
    std::shared_ptr<infra::Node> sink_;
    infra::ExecContext context_;
    infra::path link_;
};

void BM_PumpRoundTrip(benchmark::State& state) {
    EchoInstrument echo;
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
        if (!infra::stream_write(*link.writer, record)) {
            state.SkipWithError("the route refused the request");
            break;
        }
        auto got = link.reader->read(std::chrono::milliseconds(5000), never);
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
