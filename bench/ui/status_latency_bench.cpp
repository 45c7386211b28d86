// How long a change inside the shipped k512 simulator takes to reach the motor controller's
// status table: the drive's fault counter set in the simulator's own status block, polled
// over a loopback `net` link by the profile the probe attached, until the table's cell shows
// it. The profile polls the status block once a second, so the latency of each change lies
// between nothing and one poll period plus what the way from the wire to the cell costs;
// the changes are made at moments spread over the period, and the bench reports their
// median and worst beside the poll period, with the margin the worst leaves to period +
// 100 ms.
// The ring names a member `slots`, which Qt's keywords would swallow: it comes first.
#include "infra/stream/stream.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/registry.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/libcomm/loopback.hpp"
#include "ui/bldc_status_view.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The k512 profile's status poll.
constexpr auto poll_period = 1000ms;

QApplication& latency_app() {
    static int argc = 1;
    static char name[] = "status_latency_bench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's own globals go first at exit.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// Runs the GUI thread's events until the test holds or the time is up.
template <class Test>
bool events_until(Test test, clock_type::duration limit) {
    const auto until = clock_type::now() + limit;
    while (!test()) {
        if (clock_type::now() > until) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The tree with the shipped scripts, the simulator started, connected, probed and attached.
class AttachedDrive {
public:
    AttachedDrive() {
        sink_ = infra::make_stream_with_limits(1 << 20, 128);
        context_.out = std::make_shared<infra::Out>(sink_);
        context_.session = "/tty/bench";
        context_.run = std::make_shared<infra::InterruptFlag>();
        context_.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        context_.script = &engine_;
        engine_.attach(&context_);
        infra::run_startups(infra::Startup::boot);
        if (auto registered = infra::run_script_registrations(); !registered) {
            error = "the shipped scripts did not register: " + registered.error();
            return;
        }
        const std::string port = std::to_string(tavrin_test::free_port());
        auto started = run("/scripts/bin/sim start bldc-foc --name=latency " + port);
        if (!started.empty()) {
            error = "the simulator did not start: " + started;
            return;
        }
        simulated_ = true;
        auto connected = infra::invoke_line(context_, "/scripts/bin/connect net 127.0.0.1 " + port);
        if (!connected.answer) {
            error = "the link did not open: " + connected.error;
            return;
        }
        if (auto probed = run("/protocols/bin/probe " + connected.answer->str()); !probed.empty()) {
            error = "the probe failed: " + probed;
            return;
        }
        const bool attached = events_until(
            [&] {
                for (const std::string& id : infra::unchecked::list_names("/dev/live")) {
                    const infra::path at = infra::path("/dev/live") / id;
                    if (infra::unchecked::text_line_or(at / "profile", "") == "k512" &&
                        infra::exists(at / "status/faultCntr"))
                        device = at;
                }
                return !device.is_root();
            },
            20s);
        if (!attached) error = "no k512 device was attached within 20 s";
    }
    ~AttachedDrive() {
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        comm::detail::close_all_links();
        if (simulated_) (void)run("/scripts/bin/sim stop latency");
        engine_.attach(nullptr);
    }

    // The simulator's own status field, as the drive itself would change it.
    bool set(const std::string& field, const std::string& value) {
        return static_cast<bool>(infra::unchecked::write("/mnt/mem/sim/latency/blocks/status/" + field, value));
    }

    std::string error;
    infra::path device{"/"};

private:
    // "" when the line ran with status 0, else what went wrong.
    std::string run(const std::string& line) {
        auto done = infra::invoke_line(context_, line);
        if (done.has_status && done.status == 0) return "";
        return done.error.empty() ? "status " + std::to_string(done.status) : done.error;
    }

    infra::Root root_;
    std::shared_ptr<infra::Node> sink_;
    console::lua::Engine engine_;
    infra::ExecContext context_;
    bool simulated_ = false;
};

// The Value cell of the row labelled with the field's caption.
QTableWidgetItem* value_cell(QTableWidget* table, const QString& label) {
    for (int row = 0; row < table->rowCount(); ++row)
        if (QTableWidgetItem* item = table->item(row, 0); item && item->text() == label) return table->item(row, 1);
    return nullptr;
}

void BM_SimulatorChangeReachesStatusTable(benchmark::State& state) {
    latency_app();
    AttachedDrive drive;
    if (!drive.error.empty()) {
        state.SkipWithError(drive.error.c_str());
        return;
    }
    ui::StatusView view(drive.device);
    view.show();
    const infra::Meta described = infra::unchecked::stat(drive.device / "status/faultCntr");
    const QString label = QString::fromStdString(described.caption.empty() ? "faultCntr" : described.caption);
    std::vector<double> latencies;
    int next = 1;
    for (auto _ : state) {
        // Changes land at moments spread over the poll period, so the latencies span it.
        state.PauseTiming();
        const auto phase = std::chrono::milliseconds((next * 83) % poll_period.count());
        events_until([] { return false; }, phase);
        state.ResumeTiming();
        // A count the drive has not shown yet; the simulator only counts a fault it raises.
        next = next % 200 + 1;
        const QString wanted = QString::number(next);
        if (!drive.set("faultCntr", wanted.toStdString())) {
            state.SkipWithError("the simulator's faultCntr cannot be written");
            return;
        }
        const auto start = clock_type::now();
        const bool shown = events_until(
            [&] {
                QTableWidgetItem* cell = value_cell(view.table(), label);
                return cell && cell->text() == wanted;
            },
            poll_period * 5);
        const auto took = clock_type::now() - start;
        if (!shown) {
            state.SkipWithError("the table never showed the simulator's change within five poll periods");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        latencies.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    if (latencies.empty()) return;
    const double worst = *std::max_element(latencies.begin(), latencies.end());
    std::sort(latencies.begin(), latencies.end());
    state.counters["poll_ms"] = std::chrono::duration<double, std::milli>(poll_period).count();
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["worst_ms"] = worst;
    // Above zero while every change came within a poll period and 100 ms.
    state.counters["margin_ms"] = state.counters["poll_ms"] + 100 - worst;
}
BENCHMARK(BM_SimulatorChangeReachesStatusTable)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace
