// Status polls through the shipped k512 simulator against the pump's own round trip, in
// the same run: both send the drive's status request (command 8200, no payload) into a
// route's out and take the reply from its in through the compiled pump and a loopback
// `net` link. The baseline's instrument is a C++ echo on a plain socket that answers
// every frame with a 192-byte payload, the size of the status record; the simulator is
// the program's own Lua instrument, answering from its device-side status block while
// its motor model runs.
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
#include "infra/plugins/startup.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t status_cmd = 8200;
constexpr unsigned unit = 1;
constexpr std::size_t status_size = 192;

int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    close(fd);
    return ntohs(at.sin_port);
}

// The instrument at address 1 on a loopback port: every frame is answered with the reply
// command and a status-sized payload.
class StatusEcho {
public:
    StatusEcho() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        listen(listener_, 4);
        socklen_t length = sizeof at;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::lock_guard lock(mutex_);
                clients_.push_back(fd);
                servers_.emplace_back([fd] { serve(fd); });
            }
        });
    }
    ~StatusEcho() {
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
        const std::string record(status_size, '\x01');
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
                                        static_cast<std::uint16_t>(unit << 7), jqqproto::bytes_of(record), 0);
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

// A tree with the shipped scripts registered, optionally the k512 simulator started in
// it, a net link to the instrument's port, unit 1's route and the compiled pump.
class PumpedLink {
public:
    explicit PumpedLink(int port, bool simulate) {
        sink_ = infra::make_stream_with_limits(1 << 20, 128);
        context_.out = std::make_shared<infra::Out>(sink_);
        context_.session = "/tty/bench";
        context_.run = std::make_shared<infra::InterruptFlag>();
        context_.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        context_.script = &engine_;
        engine_.attach(&context_);
        infra::run_startups(infra::Startup::boot);
        if (simulate) {
            if (auto registered = infra::run_script_registrations(); !registered) {
                error = "the shipped scripts did not register: " + registered.error();
                return;
            }
            port = free_loopback_port();
            auto started = infra::invoke_line(context_, "/scripts/bin/sim start bldc-foc --name=bench " +
                                                            std::to_string(port) + " " + std::to_string(unit));
            if (!started.has_status || started.status != 0) {
                error = "the simulator did not start: " + started.error;
                return;
            }
            simulated_ = true;
        }
        auto opened = infra::invoke_line(context_, "/transports/net/bin/open 127.0.0.1 " + std::to_string(port));
        if (!opened.answer) {
            error = "the link did not open: " + opened.error;
            return;
        }
        link_ = *opened.answer;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (infra::read_or_empty(link_ / "state") != "connected") {
            if (std::chrono::steady_clock::now() > deadline) {
                error = "the link did not connect";
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
        const infra::path route = link_ / "jqq/1";
        (void)infra::mkdirp(route, nullptr, true);
        for (const char* pipe : {"in", "heard", "out"}) (void)infra::make_stream_at(route / pipe, 4096, nullptr);
        (void)infra::mkdirp(link_ / "dev/0", nullptr, true);
        (void)infra::put(link_ / "dev/0/address", "1", nullptr);
        if (auto pumped = jqqproto::pump_start(link_, 0, 0, true); !pumped) {
            error = pumped.error();
            return;
        }
        auto out = infra::resolve(route / "out");
        if (out) writer = infra::stream_writer(out->node);
        reader = infra::open_reader(route / "in", true);
        if (!writer || !reader) error = "the route's pipes are not streams";
    }
    ~PumpedLink() {
        reader.reset();
        writer.reset();
        jqqproto::pump_stop(jqqproto::pump_key(link_, 0));
        comm::detail::close_all_links();
        if (simulated_) (void)infra::invoke_line(context_, "/scripts/bin/sim stop bench");
        engine_.attach(nullptr);
    }

    std::string error;
    std::unique_ptr<infra::StreamWriter> writer;
    std::unique_ptr<infra::StreamReader> reader;

private:
    infra::Root root_;
    std::shared_ptr<infra::Node> sink_;
    console::lua::Engine engine_;
    infra::ExecContext context_;
    infra::path link_;
    bool simulated_ = false;
};

void polls(benchmark::State& state, PumpedLink& link) {
    if (!link.error.empty()) {
        state.SkipWithError(link.error.c_str());
        return;
    }
    const std::string record = jqqproto::pack_out(status_cmd, {});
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
        if (got.bytes.size() != 3 + status_size) {
            state.SkipWithError("the reply is not a status record");
            break;
        }
        benchmark::DoNotOptimize(got.bytes.data());
    }
    state.counters["polls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StatusPollPumpEcho(benchmark::State& state) {
    StatusEcho echo;
    PumpedLink link(echo.port(), false);
    polls(state, link);
}

void BM_StatusPollSimulator(benchmark::State& state) {
    PumpedLink link(0, true);
    polls(state, link);
}

BENCHMARK(BM_StatusPollPumpEcho)->UseRealTime();
BENCHMARK(BM_StatusPollSimulator)->UseRealTime();

}  // namespace
