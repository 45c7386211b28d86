/*
 * Plays a console session as a chain of small steps run from a timer, so the event loop is never
 * held up by a wait. Each step looks at the prompt and the transcript, types at most one command
 * and returns; `road_` remembers how far the session has come. SetUp picks the port and name that
 * later commands and paths are built from, and the end of `bringUp` fills in `device`, which
 * `loopTiming` needs.
 */
#include "tests/zaqgui/support/console_sim.hpp"

#include <QApplication>
#include <QInputDialog>

#include "comm/registry.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/comm/peers.hpp"

namespace console_sim {

ConsoleSimulator::ConsoleSimulator(std::string prefix, HostFiles files) : prefix_(std::move(prefix)), files_(files) {
    context.script = &engine;
    engine.attach(&context);
}

// Members go before base classes, so `engine` would be destroyed ahead of the base's `offer`;
// emptying the offer here keeps that order right.
ConsoleSimulator::~ConsoleSimulator() {
    for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
    comm::detail::close_all_links();
    engine.attach(nullptr);
    offer = {};  // the console's REPL, before the engine and the tree go
}

// The start-up hooks and script registrations come before the prompt opens. With prefix "sim" and
// port 5000 the name is "sim5000".
void ConsoleSimulator::SetUp() {
    ASSERT_GT(shipped::file_count(), 0U);
    if (files_ == HostFiles::mounted) {
        ASSERT_TRUE(infra::unchecked::insert(
            "/mnt/os", std::make_shared<infra::OsDir>("/", infra::HostMode::read_write), nullptr));
    }
    // The start-up hooks the program runs, and the shipped scripts' registrations.
    infra::run_startups(infra::Startup::boot);
    auto registered = infra::run_script_registrations();
    ASSERT_TRUE(registered) << registered.error();
    port = comm::testing::free_port();
    name = prefix_ + std::to_string(port);
    ASSERT_NO_FATAL_FAILURE(openPrompt());
}

void ConsoleSimulator::TearDown() {
    delete widget;
    widget = nullptr;
}

// Call it once a tick until true. A stage moves on only after the transcript shows the one before
// it worked: the typed command holds the port as well, but only the reply says "on port".
bool ConsoleSimulator::bringUp(const char* model) {
    const QString ported = QString::number(port);
    switch (road_) {
    case 0:
        if (!ready()) return false;
        type(QString("sim start %1 --name=%2 %3").arg(model, QString::fromStdString(name), ported));
        ++road_;
        return false;
    case 1:
        if (!ready() || !said("on port " + ported)) return false;
        type("su root");
        ++road_;
        return false;
    // The modal dialog is awaited here, not the prompt.
    case 2: {
        auto* pin = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!pin) return false;
        pin->setTextValue("0000");
        pin->accept();
        ++road_;
        return false;
    }
    case 3:
        if (!ready() || !said("privilege: root")) return false;
        type("connect net 127.0.0.1 " + ported);
        ++road_;
        return false;
    case 4: {
        // An in-process connect does not probe (the program's watcher does): probe here.
        if (!ready() || !said("connected to TCP")) return false;
        // The last address in the transcript is the newest connection; it is cut at the end of its
        // line.
        const QString out = text();
        const qsizetype at = out.lastIndexOf("/conn/live/");
        type("/protocols/bin/probe " + out.mid(at, out.indexOf('\n', at) - at));
        ++road_;
        return false;
    }
    default:
        // `device` starts as "/", so a root path means nothing is bound yet. With several names
        // the last listed wins.
        for (const std::string& id : infra::unchecked::list_names("/dev/live")) device = infra::path("/dev/live") / id;
        return ready() && !device.is_root() && infra::exists(device);
    }
}

void ConsoleSimulator::driveTo(const char* velocity) {
    (void)infra::unchecked::write("/mnt/mem/sim/" + name + "/blocks/status/targetVelocity", velocity);
}

std::string ConsoleSimulator::loopTiming() const {
    return infra::unchecked::text_or(device / "cmds/get_loop_timing.out/timing", "");
}

// False means nothing was typed, so try again next tick; after true, go on to `quitOnceStopped`.
bool ConsoleSimulator::stopSimulator() {
    if (!ready()) return false;
    type(QString::fromStdString("sim stop " + name));
    return true;
}

bool ConsoleSimulator::quitOnceStopped() {
    if (!ready() || !said("stopped")) return false;
    QCoreApplication::quit();
    return true;
}

int ConsoleSimulator::runSteps(std::chrono::milliseconds bound, const std::function<void()>& step) {
    return runUntil(
        bound,
        [&] {
            // Always false, so the timer keeps ticking until the loop ends.
            step();
            return false;
        },
        std::chrono::milliseconds(20));
}

std::string ConsoleSimulator::finish() {
    // Read before the widget is deleted; a second call gives an empty string.
    const std::string transcript = widget ? text().toStdString() : std::string();
    delete widget;
    widget = nullptr;
    return transcript;
}

}  // namespace console_sim
