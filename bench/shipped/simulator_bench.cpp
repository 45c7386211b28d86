// Status polls through the shipped k512 simulator against the pump's own round trip, in
// the same run: both send the drive's status request (command 8200, no payload) into a
// route's out and take the reply from its in through the compiled pump and a loopback
// `net` link. The baseline's instrument is a C++ echo on a plain socket that answers
// every frame with a 192-byte payload, the size of the status record; the simulator is
// the program's own Lua instrument, answering from its device-side status block while
// its motor model runs. StatusPollSimulatorShare polls both in turn and gives the
// simulator's rate as a share of the echo's, measured over the same moments.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/jqq_loopback.hpp"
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

// A tree with the shipped scripts registered and, when asked, the k512 simulator started
// in it.
class Bench {
public:
    explicit Bench(bool simulate) {
        sink_ = infra::make_stream_with_limits(1 << 20, 128);
        context_.out = std::make_shared<infra::Out>(sink_);
        context_.session = "/tty/bench";
        context_.run = std::make_shared<infra::InterruptFlag>();
        context_.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        context_.script = &engine_;
        engine_.attach(&context_);
        infra::run_startups(infra::Startup::boot);
        if (!simulate) return;
        if (auto registered = infra::run_script_registrations(); !registered) {
            error = "the shipped scripts did not register: " + registered.error();
            return;
        }
        simulator_port = tavrin_test::free_port();
        auto started = infra::invoke_line(context_, "/scripts/bin/sim start bldc-foc --name=bench " +
                                                        std::to_string(simulator_port) + " " + std::to_string(unit));
        if (!started.has_status || started.status != 0) {
            error = "the simulator did not start: " + started.error;
            return;
        }
        simulated_ = true;
    }
    ~Bench() {
        comm::detail::close_all_links();
        if (simulated_) (void)infra::invoke_line(context_, "/scripts/bin/sim stop bench");
        engine_.attach(nullptr);
    }

    infra::ExecContext& context() { return context_; }

    std::string error;
    int simulator_port = 0;

private:
    infra::Root root_;
    std::shared_ptr<infra::Node> sink_;
    console::lua::Engine engine_;
    infra::ExecContext context_;
    bool simulated_ = false;
};

// Unit 1's route to the instrument's port, polled for the drive's status.
class PumpedLink {
public:
    PumpedLink(Bench& bench, int port) : route_(bench.context(), port, unit), error(route_.error) {}

    // One status request and its reply; the reason when it went wrong.
    std::optional<std::string> poll() {
        static const std::string record = jqqproto::pack_out(status_cmd, {});
        static const auto never = [] { return false; };
        if (!infra::stream_write(*route_.writer, record)) return "the route refused the request";
        auto got = route_.reader->read(std::chrono::milliseconds(5000), never);
        if (got.status != infra::StreamRead::record) return "no reply within 5 s";
        if (got.bytes.size() != 3 + status_size) return "the reply is not a status record";
        benchmark::DoNotOptimize(got.bytes.data());
        return std::nullopt;
    }

private:
    bench::PumpedRoute route_;

public:
    std::string error;
};

void polls(benchmark::State& state, Bench& bench, PumpedLink& link) {
    for (const std::string* error : {&bench.error, &link.error})
        if (!error->empty()) {
            state.SkipWithError(error->c_str());
            return;
        }
    for (auto _ : state)
        if (auto failed = link.poll()) {
            state.SkipWithError(failed->c_str());
            break;
        }
    state.counters["polls/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

void BM_StatusPollPumpEcho(benchmark::State& state) {
    bench::JqqEcho echo(unit, status_size);
    Bench bench(false);
    PumpedLink link(bench, echo.port());
    polls(state, bench, link);
}

void BM_StatusPollSimulator(benchmark::State& state) {
    Bench bench(true);
    PumpedLink link(bench, bench.simulator_port);
    polls(state, bench, link);
}

// Both in turn, a poll of each an iteration, so that the two see the same load on the
// machine: the simulator's rate as a share of the pump's round trip to the echo.
void BM_StatusPollSimulatorShare(benchmark::State& state) {
    bench::JqqEcho echo(unit, status_size);
    Bench bench(true);
    PumpedLink baseline(bench, echo.port());
    PumpedLink simulated(bench, bench.simulator_port);
    for (const std::string* error : {&bench.error, &baseline.error, &simulated.error})
        if (!error->empty()) {
            state.SkipWithError(error->c_str());
            return;
        }
    using clock = std::chrono::steady_clock;
    clock::duration echo_time{}, simulator_time{};
    for (auto _ : state) {
        const auto start = clock::now();
        auto failed = baseline.poll();
        const auto between = clock::now();
        if (!failed) failed = simulated.poll();
        const auto end = clock::now();
        if (failed) {
            state.SkipWithError(failed->c_str());
            break;
        }
        echo_time += between - start;
        simulator_time += end - between;
    }
    const double n = static_cast<double>(state.iterations());
    const auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
    if (n == 0 || echo_time == clock::duration{} || simulator_time == clock::duration{}) return;
    state.counters["echo/s"] = n / seconds(echo_time);
    state.counters["sim/s"] = n / seconds(simulator_time);
    state.counters["share"] = seconds(echo_time) / seconds(simulator_time);
}

BENCHMARK(BM_StatusPollPumpEcho)->UseRealTime();
BENCHMARK(BM_StatusPollSimulator)->UseRealTime();
BENCHMARK(BM_StatusPollSimulatorShare)->UseRealTime();

}  // namespace
