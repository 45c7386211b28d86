// The connection window and the parameter editor against a shipped simulator: `sim start
// bldc-foc` listens on the loopback, the window reaches it by a typed net target, through
// what discover-net and filter-net found, and as a typed serial port that socat bridges to
// it; the device appears under /dev, the window closes as accepted and `connect-ui` says 0.
// Then the device's params block is edited in the dialog and sent through a console-like
// dispatcher, and the simulator's own record holds the new value.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "comm/registry.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/session.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/devices/cpp/schema/registry.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/comm/peers.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/block/block_edit.hpp"
#include "zaqgui/block/params_form.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/connect/connection_dialog.hpp"
#include "zaqgui/connect/dialog_state.hpp"

namespace {

using infra::path;
using namespace std::chrono_literals;

class ConnectSim : public comm::testing::CommTest {
protected:
    ConnectSim() {
        context.script = &engine;
        context.privilege->store(infra::Privilege::root);
        engine.attach(&context);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
    }
    ~ConnectSim() override {
        if (watch) {
            watch->cancel();
            watch->join();
        }
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        for (const auto& id : started) (void)run({"/scripts/bin/sim", "stop", id});
        comm::detail::close_all_links();
        engine.attach(nullptr);
    }

    void SetUp() override {
        ASSERT_GT(shipped::file_count(), 0U);
        auto registered = infra::run_script_registrations();
        ASSERT_TRUE(registered) << registered.error();
        // What the program's init scripts start: the rule that probes a link that comes up.
        auto watching = infra::tasks::spawn_run("return exec({'/protocols/bin/watch'})", "/protocols/bin/watch",
                                                {.parent = &context});
        ASSERT_TRUE(watching) << watching.error();
        watch = *watching;
    }

    // The simulator on a free port, under a serial of its own so that simulators of
    // other runs on this machine answering discovery are told apart.
    path start() {
        port = comm::testing::free_port();
        const std::string name = "bldc" + std::to_string(port);
        auto ran = run({"/scripts/bin/sim", "start", "bldc-foc", "--name=" + name, std::to_string(port)});
        EXPECT_EQ(ran.status, 0) << ran.out << ran.error;
        started.push_back(name);
        serial = "FC" + std::to_string(port);
        const path state = path("/mnt/mem/sim") / name;
        EXPECT_TRUE(infra::unchecked::write(state / "serial", serial));
        EXPECT_TRUE(comm::testing::wait_listening(port));
        return state;
    }

    // The first device under /dev/live, or the root while there is none.
    static path device() {
        for (const auto& id : infra::unchecked::list_names("/dev/live")) return path("/dev/live") / id;
        return path("/");
    }

    // What the device layer shows, for a failure's message.
    std::string devices_said() {
        std::string out = "/dev/live:";
        for (const auto& id : infra::unchecked::list_names("/dev/live")) {
            out += " " + id + " [";
            for (const auto& name : infra::unchecked::list_names(path("/dev/live") / id)) out += name + " ";
            out += "]";
        }
        for (const char* module : {"devices", "jqq", "protocols"})
            for (const auto& line : infra::testing::logged_lines(module))
                out += std::string("\n") + module + ": " + line;
        return out + "\n" + sink->take();
    }

    // Fills the net page's typed target and presses Connect.
    void connect_by_hand(zaqgui::ConnectionDialog& dialog) {
        ASSERT_TRUE(dialog.selectTransport("net"));
        zaqgui::ConnectionDialog::TransportPage* net = nullptr;
        for (auto& page : dialog.state().pages)
            if (page.name == "net") net = &page;
        ASSERT_TRUE(net && net->manualFields.count("host") && net->manualFields.count("port"));
        net->deviceTable->clearSelection();
        QTest::keyClicks(net->manualFields["host"], "127.0.0.1");
        QTest::keyClicks(net->manualFields["port"], QString::number(port));
        dialog.state().connectButton->click();
    }

    QTemporaryDir settings_dir;
    console::lua::Engine engine;
    std::shared_ptr<infra::tasks::Run> watch;
    std::vector<std::string> started;
    int port = 0;
    std::string serial;
};

TEST_F(ConnectSim, ATypedNetTargetConnectsAndTheDeviceAppears) {
    start();
    zaqgui::ConnectionDialog dialog(&context, nullptr);
    dialog.show();
    connect_by_hand(dialog);
    ASSERT_SOON(dialog.result() == QDialog::Accepted || dialog.state().status->text().startsWith("Could not"), 20000);
    ASSERT_EQ(dialog.result(), QDialog::Accepted) << dialog.state().status->text().toStdString();
    EXPECT_TRUE(dialog.state().closing);
    ASSERT_SOON(device().str() != "/", 15000);
    ASSERT_SOON(infra::exists(device() / "params"), 15000) << devices_said();
}

// The window runs its own event loop inside the GUI thread's, so what the user does is
// done from a timer that fires in that loop.
class ActOnWindow {
public:
    explicit ActOnWindow(std::function<void(zaqgui::ConnectionDialog&)> act) : act_(std::move(act)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* dialog = dynamic_cast<zaqgui::ConnectionDialog*>(top);
                if (!dialog || !dialog->isVisible() || acted_) continue;
                acted_ = true;
                act_(*dialog);
            }
        });
        timer_.start(20);
    }
    bool acted() const { return acted_; }

private:
    std::function<void(zaqgui::ConnectionDialog&)> act_;
    QTimer timer_;
    bool acted_ = false;
};

TEST_F(ConnectSim, ConnectUiSaysZeroOnceTheWindowConnectedAndOneWhenClosed) {
    start();
    {
        ActOnWindow connecting([this](zaqgui::ConnectionDialog& dialog) { connect_by_hand(dialog); });
        auto ran = std::async(std::launch::async, [this] { return infra::run_line(context, "connect-ui"); });
        ASSERT_SOON(ran.wait_for(0s) == std::future_status::ready, 30000);
        EXPECT_TRUE(connecting.acted());
        auto status = ran.get();
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, 0) << sink->take();
    }
    ASSERT_SOON(infra::exists(device() / "params"), 15000) << devices_said();
    ActOnWindow closing([](zaqgui::ConnectionDialog& dialog) { dialog.reject(); });
    auto closed = std::async(std::launch::async, [this] { return infra::run_line(context, "connect-ui"); });
    ASSERT_SOON(closed.wait_for(0s) == std::future_status::ready, 20000);
    EXPECT_TRUE(closing.acted());
    EXPECT_EQ(closed.get().value_or(-1), 1);
}

// The connect script's window form hands over to connect-ui where the program runs its
// window (the Qt front end, with a panel verb in /bin), and says what to do where not.
TEST_F(ConnectSim, TheConnectScriptsWindowFormRunsConnectUi) {
    struct Case {
        const char* line;
        bool windows;
        int status;
        bool opened;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"/scripts/bin/connect --gui", false, 1, false, "this build has no window"},
        {"/scripts/bin/connect gui", false, 1, false, "this build has no window"},
        {"/scripts/bin/connect --gui", true, 1, true, ""},
        {"/scripts/bin/connect ui", true, 1, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.windows) {
            ASSERT_TRUE(infra::put("/runtime/frontend", "qt", nullptr));
        }
        if (c.windows && !infra::exists("/bin/panel")) {
            tavrin_test::make_verb("/bin/panel", "— a stand-in");
        }
        ActOnWindow closing([](zaqgui::ConnectionDialog& dialog) { dialog.reject(); });
        (void)sink->take();
        auto ran = std::async(std::launch::async, [&] { return infra::run_line(context, c.line); });
        ASSERT_SOON(ran.wait_for(0s) == std::future_status::ready, 20000);
        auto status = ran.get();
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, c.status);
        EXPECT_EQ(closing.acted(), c.opened) << sink->take();
        const std::string said = sink->take();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

TEST_F(ConnectSim, WhatDiscoveryFoundAndTheFilterPassedIsListedAndConnects) {
    start();
    ASSERT_TRUE(infra::exists("/protocols/bin/discover-net")) << [] {
        std::string names;
        for (const auto& name : infra::unchecked::list_names("/protocols/bin")) names += name + " ";
        return names;
    }();
    // No protocol filters network endpoints yet; this one passes only the simulator here,
    // so the other runs' simulators that answer discovery stay hidden.
    ASSERT_FALSE(infra::exists("/protocols/bin/filter-net"));
    const std::string mine = serial;
    ASSERT_TRUE(infra::unchecked::insert(
        "/protocols/bin/filter-net",
        std::make_shared<infra::VerbNode>(
            "<endpoint> — 0 for the simulator of this test",
            [mine](infra::ExecContext&, const std::vector<std::string>& words) -> infra::Result<int> {
                if (words.size() != 2) return 2;
                return infra::unchecked::text_or(path(words[1]) / "serial", "") == mine ? 0 : 1;
            }),
        nullptr));
    zaqgui::ConnectionDialog dialog(&context, nullptr);
    dialog.show();
    ASSERT_TRUE(dialog.selectTransport("net"));
    const int index = dialog.state().tabs->currentIndex();
    auto& net = dialog.state().pages[static_cast<std::size_t>(index)];
    EXPECT_TRUE(net.hasFilter);
    ASSERT_NE(net.showAllCheck, nullptr);
    const std::string endpoint = "jqq-" + serial;
    // Each search finds what answers at that moment; look again until this one has.
    int row = -1;
    ASSERT_SOON((row =
                     [&] {
                         auto found = std::find(net.endpoints.begin(), net.endpoints.end(), endpoint);
                         if (found != net.endpoints.end()) return static_cast<int>(found - net.endpoints.begin());
                         if (!net.scanning) dialog.startDiscovery(index);
                         return -1;
                     }()) >= 0,
                30000);
    ASSERT_TRUE(net.filterState.count(endpoint));
    EXPECT_TRUE(net.filterState[endpoint].finished && net.filterState[endpoint].passes);
    for (const auto& [name, verdict] : net.filterState) {
        if (name != endpoint) {
            EXPECT_FALSE(verdict.passes) << name;
        }
    }
    EXPECT_EQ(net.endpoints, std::vector<std::string>{endpoint});
    net.showAllCheck->setChecked(true);
    EXPECT_GE(net.endpoints.size(), 1U);
    net.showAllCheck->setChecked(false);
    row = 0;
    net.deviceTable->selectRow(row);
    auto line = dialog.openCommand();
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, "/transports/net/bin/open " + endpoint);
    dialog.state().connectButton->click();
    ASSERT_SOON(dialog.result() == QDialog::Accepted || dialog.state().status->text().startsWith("Could not"), 20000);
    ASSERT_EQ(dialog.result(), QDialog::Accepted) << dialog.state().status->text().toStdString();
    ASSERT_SOON(device().str() != "/", 15000);
}

TEST_F(ConnectSim, ATypedSerialPortBridgedBySocatConnects) {
    if (!comm::testing::have("socat")) FAIL() << "socat is not installed (scripts/setup adds it)";
    start();
    // A connection string holds a port path of at most 63 bytes: under a long TMPDIR the pty
    // goes to /tmp instead.
    const QString name = "sim-tty";
    const bool fits = (QDir::tempPath() + "/XXXXXX/" + name).toUtf8().size() <= 63;
    QTemporaryDir ptys(fits ? QDir::tempPath() + "/XXXXXX" : QString("/tmp/XXXXXX"));
    ASSERT_TRUE(ptys.isValid()) << ptys.errorString().toStdString();
    const std::string pty = ptys.filePath(name).toStdString();
    ASSERT_LE(pty.size(), 63U) << pty;
    comm::testing::Peer bridge("exec socat pty,link=" + pty + ",raw,echo=0 tcp:127.0.0.1:" + std::to_string(port));
    ASSERT_SOON(QFile::exists(QString::fromStdString(pty)), 10000);
    zaqgui::ConnectionDialog dialog(&context, nullptr);
    dialog.show();
    ASSERT_TRUE(dialog.selectTransport("serial"));
    auto& page = dialog.state().pages[static_cast<std::size_t>(dialog.state().tabs->currentIndex())];
    ASSERT_TRUE(page.portCombo && page.baudCombo);
    page.portCombo->setCurrentIndex(-1);
    page.portCombo->setEditText(QString::fromStdString(pty));
    page.baudCombo->setEditText("115200");
    auto line = dialog.openCommand();
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->rfind("/conn/bin/open ", 0), 0U) << *line;
    EXPECT_NE(line->find(pty), std::string::npos) << *line;
    dialog.state().connectButton->click();
    ASSERT_SOON(dialog.result() == QDialog::Accepted || dialog.state().status->text().startsWith("Could not"), 20000);
    ASSERT_EQ(dialog.result(), QDialog::Accepted) << dialog.state().status->text().toStdString();
    ASSERT_SOON(infra::exists(device() / "params"), 15000) << devices_said();
}

TEST_F(ConnectSim, AnEditedParameterReachesTheSimulator) {
    const path state = start();
    auto opened = run({"/transports/net/bin/open", "127.0.0.1", std::to_string(port)});
    ASSERT_EQ(opened.status, 0) << opened.error;
    ASSERT_SOON(infra::exists(device() / "params/PidVelocityKp"), 15000);
    const path params = device() / "params";
    // A field read fetches the block; the editor needs it filled for its snapshot.
    ASSERT_SOON(([&] {
                    (void)infra::unchecked::read(params / "PidVelocityKp");
                    auto raw = infra::resolve(params / "raw");
                    return raw && (*raw)->read_snapshot().has_value();
                }()),
                15000);

    // The console's dispatcher: the line runs as Lua in a console session at poweruser,
    // which a change of the instrument needs.
    infra::Session console({.name = "edit-console"});
    ASSERT_TRUE(console.ensure_script());
    console.context().privilege->store(infra::Privilege::poweruser);
    std::vector<std::string> lines;
    std::string failed;
    const auto token = zaqgui::setCommandDispatcher([&](const std::string& line) -> infra::Result<void> {
        lines.push_back(line);
        auto ran = console.context().script->run(line, {"edit"}, 0);
        if (!ran) failed = ran.error();
        return {};
    });
    QTimer timer;
    bool edited = false;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            ADD_FAILURE() << box->windowTitle().toStdString() << ": " << box->text().toStdString();
            box->accept();
            return;
        }
        auto* form = modal ? modal->findChild<zaqgui::ParamsForm*>() : nullptr;
        if (!form || edited) return;
        for (int i = 0; i < form->fieldCount(); ++i) {
            if (form->entry(i).field->name != "PidVelocityKp") continue;
            auto* box = qobject_cast<QDoubleSpinBox*>(form->entry(i).editor);
            ASSERT_NE(box, nullptr);
            box->setValue(0.07);
        }
        edited = true;
        for (auto* button : modal->findChildren<QPushButton*>())
            if (button->text() == "Apply") button->click();
    });
    timer.start(20);
    auto sent = zaqgui::editParameters(nullptr, params);
    timer.stop();
    zaqgui::detail::commandDispatcher().clear(token);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 1U);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].rfind("local code, why = exec({\"" + (params / "bin/edit").str() + "\", ", 0), 0U) << lines[0];
    EXPECT_EQ(failed, "");

    // The simulator's own record of the block, read where the schema puts the field.
    auto described = schema::find_descriptor("k512/params");
    ASSERT_TRUE(described && described->table);
    const schema::FieldDescriptor* field = described->table->find_field("PidVelocityKp");
    ASSERT_NE(field, nullptr);
    float held = 0;
    ASSERT_SOON(([&] {
                    auto raw = infra::unchecked::read(state / "blocks/params/raw");
                    if (!raw || raw->size() < field->offset + sizeof held) return false;
                    std::memcpy(&held, raw->data() + field->offset, sizeof held);
                    return std::abs(held - 0.07f) < 1e-6f;
                }()),
                10000);
    EXPECT_NEAR(held, 0.07f, 1e-6f);
}

}  // namespace
