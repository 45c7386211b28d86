// The three instruments' faces on the shipped simulators, with the real console taking the
// lines: each device probed and attached by its profile, the face policy opening its own
// face ahead of the generic frame with the slots linked, values the simulators change
// showing, a button whose click reaches the simulator, the drive's setpoint page following
// its regulation, the parameter window storing through one write-params line, and the
// faces' run controls, forms and switch each changing the simulator's own state.
// The ring names a member `slots`, which Qt's keywords would swallow: it comes first.
#include "infra/stream/stream.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <map>

#include "infra/exec/command_line.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/comm/peers.hpp"
#include "tests/zaqgui/support/console_sim.hpp"
#include "tests/zaqgui/support/widgets.hpp"
#include "ui/bldc_foc_panel.hpp"
#include "ui/bldc_foc_params.hpp"
#include "zaqgui/bind/node_form.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/widgets/text_log_view.hpp"

namespace {

using namespace std::chrono_literals;

using infra::path;

// What the face policy opens for a device, its address written where the test reads it.
constexpr const char* open_script =
    "local panel, why = use('/scripts/lib/panel').open(arg[1], '--window')\n"
    "put('/mnt/mem/opened-' .. arg[2], tostring(panel or ('failed: ' .. tostring(why))))\n"
    "return panel and 0 or 1\n";

// One row of the run: what to start, what to expect and what was found. The profile also
// identifies the device under /dev/live and ends the name of the file the script writes, while the
// kind is compared with the opened panel's. The name joins profile and port, so port 40001 gives
// k512-40001. Device and panel stay "/" until a step finds them, and "/" is read as not found yet.
struct Instrument {
    const char* sim;
    const char* profile;
    const char* kind;
    std::string name;
    int port = 0;
    path device{"/"};
    path panel{"/"};
};

// The fixture picks ports and names, writes the script that opens a face, and offers lookups for
// the steps. The lookups answer "/", false or null when something is not there yet, so a step can
// poll them and simply return.
class InstrumentFaces : public console_sim::ConsoleSimulator {
protected:
    InstrumentFaces() : ConsoleSimulator("faces", console_sim::HostFiles::mounted) {}
    void SetUp() override {
        ConsoleSimulator::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so the failure has to be
        // asked for here before going on.
        if (HasFatalFailure()) return;
        for (Instrument& one : instruments) {
            one.port = comm::testing::free_port();
            one.name = std::string(one.profile) + "-" + std::to_string(one.port);
        }
        ASSERT_TRUE(host.isValid());
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete on disk before any console line runs it.
        std::ofstream(script()) << open_script;
    }
    std::string script() const { return host.path().toStdString() + "/open.lua"; }
    // Quotes the address as one word of the command line, so that it reaches the script as a
    // single argument.
    static QString quoted(const path& at) { return QString::fromStdString(infra::quote_word(at.str())); }
    // The live panel of the kind about the device, or "/".
    static path livePanel(const char* kind, const path& device) {
        for (const std::string& id : infra::unchecked::list_names("/panels/live")) {
            const path at = path("/panels/live") / id;
            // An entry may be listed without a live NodePanel behind it. The null check below
            // passes over it.
            zaqgui::NodePanel* panel = zaqgui::findPanel(at);
            // For device/hvac-tester the kind node may hold that whole name or just hvac-tester,
            // and the test below takes either.
            const std::string made = infra::unchecked::text_line_or(at / "kind", "");
            // The verb names a kind by its short name, the policy by its whole one.
            if (panel && panel->about() == device && (made == kind || path(kind).name() == made)) return at;
        }
        return path("/");
    }
    static QWidget* widgetOf(const path& panel) {
        zaqgui::NodePanel* found = zaqgui::findPanel(panel);
        return found ? found->widget() : nullptr;
    }
    // A status table of the face showing the text somewhere in its Value column.
    static bool tableShows(QWidget* face, const QString& text) {
        if (!face) return false;
        for (auto* table : face->findChildren<QTableWidget*>())
            for (int row = 0; row < table->rowCount(); ++row)
                if (QTableWidgetItem* item = table->item(row, 1); item && item->text().contains(text)) return true;
        return false;
    }
    // The form a slot's widget holds once it is bound.
    static zaqgui::NodeForm* formOf(QWidget* face, const char* name) {
        // Two lookups that may both come up empty: the widget bound to the slot, then the form
        // inside it. Null means the slot is not filled yet.
        QWidget* holder = tavrin_test::bound_to<QWidget>(face, name);
        return holder ? holder->findChild<zaqgui::NodeForm*>() : nullptr;
    }
    static std::string sim_text(const path& at) { return infra::unchecked::text_line_or(at, ""); }

    QTemporaryDir host;
    // The order matters: the test names the drive, the tester and the evaporator by the indexes 0,
    // 1 and 2, and the counter of the steps walks the same array.
    Instrument instruments[3] = {{"bldc-foc", "k512", "device/bldc-foc", {}, 0, path("/"), path("/")},
                                 {"hvac", "k501", "device/hvac-tester", {}, 0, path("/"), path("/")},
                                 {"virela", "k510", "device/virela-evap", {}, 0, path("/"), path("/")}};
};

TEST_F(InstrumentFaces, EachInstrumentGetsItsOwnFaceLinkedToTheSimulator) {
    Instrument& drive = instruments[0];
    Instrument& tester = instruments[1];
    Instrument& evaporator = instruments[2];
    // Gives an address in the simulator's own state, such as /mnt/mem/sim/k501-40002/vent. Reading
    // there shows what reached the simulator, not what the face or the device node claims.
    const auto own = [](const Instrument& one, const std::string& rest) {
        return path("/mnt/mem/sim/" + one.name + "/" + rest);
    };
    // The stage is the step being waited on, and current is the instrument that step deals with. A
    // step whose condition is not met returns and is tried again at the next call. One that has
    // acted moves the stage on, so its command or click is given once.
    int stage = 0;
    std::size_t current = 0;
    std::string failure;
    std::string waiting;  // what a step still waits for, said when the run is cut off
    // Keeps the reason and ends the event loop at once. A step uses it where waiting longer could
    // not help, and a plain return where the state may still arrive.
    const auto fail = [&](std::string why) {
        failure = std::move(why);
        QCoreApplication::quit();
    };
    // The main window's tabs, as far as a face needs them: each panel opened as a tab shows.
    const std::uint64_t tabs = zaqgui::detail::panelTab().set([](QWidget* panel, const path&) { panel->show(); });
    const int status = runSteps(180s, [&] {
        switch (stage) {
        case 0:  // the three simulators
            if (!ready()) return;
            // Each start waits for the one before it: with current at 1, the console must have
            // named the port of instrument 0.
            if (current > 0 && !said(QString("on port %1").arg(instruments[current - 1].port))) return;
            if (current == 3) {
                current = 0;
                type("su root");
                ++stage;
                return;
            }
            // The first arg call fills %1 and %2 together, and the second puts the port into %3,
            // the lowest place left.
            type(QString("sim start %1 --name=%2 %3")
                     .arg(instruments[current].sim, QString::fromStdString(instruments[current].name))
                     .arg(instruments[current].port));
            ++current;
            return;
        case 1: {
            // su is waiting for its PIN in a modal dialog. Until that is up there is no active
            // modal widget, the cast gives null, and the step is tried again.
            auto* pin = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!pin) return;
            pin->setTextValue("0000");
            pin->accept();
            ++stage;
            return;
        }
        case 2:  // each connected and probed, then its device found by its profile
            if (!ready() || !said("privilege: root")) return;
            // Stages 2, 3 and 4 form a loop that runs once for each instrument: connect, probe,
            // then find the device.
            type(QString("connect net 127.0.0.1 %1").arg(instruments[current].port));
            ++stage;
            return;
        case 3: {
            if (!ready() || !said(QString("connected to TCP 127.0.0.1:%1").arg(instruments[current].port))) return;
            const QString out = text();
            // Earlier connections are still in the console's text, so the last address is the new
            // one. It is cut at the end of its line to leave only the path for the probe.
            const qsizetype at = out.lastIndexOf("/conn/live/");
            type("/protocols/bin/probe " + out.mid(at, out.indexOf('\n', at) - at));
            ++stage;
            return;
        }
        case 4: {
            if (!ready()) return;
            for (const std::string& id : infra::unchecked::list_names("/dev/live")) {
                const path at = path("/dev/live") / id;
                // The profile alone is not enough: the device counts as found once its face/link
                // can be executed as well.
                if (infra::unchecked::text_line_or(at / "profile", "") == instruments[current].profile &&
                    infra::is_executable(at / "face/link"))
                    instruments[current].device = at;
            }
            if (instruments[current].device.is_root()) return;
            // With current going from 0 to 1 the loop returns to stage 2. From 2 to 3 it goes on
            // to stage 5, and the counter starts again at 0 for the faces.
            stage = ++current == 3 ? 5 : 2;
            if (stage == 5) current = 0;
            return;
        }
        case 5:  // the policy opens each device's face
            if (!ready()) return;
            // Stages 5 and 6 alternate, one typing the line and the other checking its result.
            // After the third face both see current at 3 and pass straight on to stage 7. The
            // counter then stays at 3 until stage 22 resets it.
            if (current == 3) {
                ++stage;
                return;
            }
            // The script lies in a host directory, which the console reaches below /mnt/os. Its
            // second argument is the profile, which names the file the next stage reads.
            type(QString("run %1 %2 %3")
                     .arg(QString::fromStdString("/mnt/os" + script()), quoted(instruments[current].device),
                          instruments[current].profile));
            ++stage;
            return;
        case 6: {
            if (current == 3) {
                ++stage;
                return;
            }
            Instrument& one = instruments[current];
            // Empty until the script has run. After that it holds either the panel's address or a
            // text that begins with failed.
            const std::string opened = infra::unchecked::text_or(path(std::string("/mnt/mem/opened-") + one.profile),
                                                                 "");
            if (!ready() || opened.empty()) return;
            if (opened.starts_with("failed")) return fail(one.profile + std::string(": ") + opened);
            one.panel = path(opened);
            const std::string kind = infra::unchecked::text_line_or(one.panel / "kind", "");
            if (kind != one.kind) return fail(std::string(one.profile) + " got the face " + kind);
            // A missing link reads as "/", which differs from the status path and so fails too.
            // The k512 drive is left out here, and its link is checked on the speed trend in the
            // next stage.
            if (infra::link_target(one.panel / "table-status/src/0").value_or(path("/")) != one.device / "status" &&
                std::string(one.profile) != "k512")
                return fail(std::string(one.profile) + ": its status table is not linked to its status");
            ++current;
            stage = 5;
            return;
        }
        case 7: {  // what the simulators change shows: the tester's output duties, the drive's regulation
            if (infra::link_target(drive.panel / "graph-speed/src/0").value_or(path("/")) !=
                drive.device / "status/targetVelocity")
                return fail("the drive's speed trend is not linked");
            (void)infra::unchecked::write(own(tester, "blocks/status/IoDuty"), "250 500 750 125");
            (void)infra::unchecked::write(own(drive, "blocks/status/focRegType"), "torque");
            ++stage;
            return;
        }
        case 8: {
            auto* face = dynamic_cast<ui::BldcFocPanel*>(widgetOf(drive.panel));
            if (!face) return fail("the drive's face is no motor controller panel");
            auto* torque = tavrin_test::bound_to<QDoubleSpinBox>(face, "setpoint-torque");
            // The stacked pages are reached from the spin box: its parent is the page, and the
            // page's parent is the stack.
            auto* pages = torque ? qobject_cast<QStackedWidget*>(torque->parentWidget()->parentWidget()) : nullptr;
            // Set before each condition rather than once for the stage, so a run that is cut off
            // names the first thing that did not come.
            waiting = "the drive's torque page";
            // Page 1 belongs to torque and page 0 to speed, so this shows that the face followed
            // the regulation written to the simulator.
            if (!pages || pages->currentIndex() != 1) return;
            waiting = "the tester's output duties in its table";
            if (!tableShows(widgetOf(tester.panel), "750")) return;
            waiting = "the evaporator's status in its table";
            if (!tableShows(widgetOf(evaporator.panel), QString::fromUtf8("°C"))) return;
            // The tester's Status button runs its status command in the console.
            auto* status = tavrin_test::bound_to<QPushButton>(widgetOf(tester.panel), "button-status");
            waiting = "the tester's Status button";
            // The click makes the console run a line, so the console has to be free and the button
            // enabled first.
            if (!ready() || !status || !status->isEnabled()) return;
            status->click();
            ++stage;
            return;
        }
        case 9: {
            // The command's output file is filled only after the click's command has run, so its
            // text shows that the click got through.
            if (!ready() || infra::unchecked::text_or(tester.device / "cmds/get_status.out/status", "").empty()) return;
            // The drive's Parameters… opens its window in the console's session.
            auto* parameters = tavrin_test::bound_to<QPushButton>(widgetOf(drive.panel), "button-parameters");
            if (!parameters || !parameters->isEnabled()) return;
            parameters->click();
            ++stage;
            return;
        }
        case 10: {
            const path window = livePanel("tool/bldc-foc-params", drive.device);
            // Without such a window livePanel answers "/", and the cast gives null for a missing
            // or different widget, so the step waits in either case.
            auto* params = dynamic_cast<ui::BldcFocParams*>(widgetOf(window));
            waiting = "the parameter window about " + drive.device.str() + " (" + window.str() + ")";
            if (!ready() || !params) return;
            auto* save = params->findChild<QPushButton*>("k512-save-params");
            if (!save) return fail("the parameter window has no save button");
            save->click();
            ++stage;
            return;
        }
        case 11: {
            if (!ready() || infra::unchecked::text_line_or(drive.device / "save-params/state", "") != "done") return;
            // Once the state reads done, the simulator's event and the console's line must be
            // there already, so their absence ends the run instead of being waited for.
            if (infra::unchecked::text_or(own(drive, "events"), "").find("params saved") == std::string::npos)
                return fail("the drive simulator never stored the parameters");
            if (!said(QString("%1/bin/write-params").arg(drive.device.str().c_str())))
                return fail("the console never ran write-params");
            // The console takes over the drive's setpoint through the owner choice.
            auto* owner = tavrin_test::bound_to<QComboBox>(widgetOf(drive.panel), "choice-ext-ctrl");
            waiting = "the setpoint owner's choices";
            // The choices may not be filled in yet. findText answers -1 until comm is among them,
            // and the step waits for it.
            const int comm = owner ? owner->findText("comm") : -1;
            if (comm < 0 || !owner->isEnabled()) return;
            // Selecting another entry is what sends the change. The simulator's extCtrlMode is
            // read in the next stage to see that it arrived.
            owner->setCurrentIndex(comm);
            ++stage;
            return;
        }
        case 12: {
            // Stored while idle, the owner and the regulation show in the status: the
            // console's controls come alive, the Speed page in front.
            waiting = "the simulated drive owned by the console";
            if (!ready() || sim_text(own(drive, "blocks/status/extCtrlMode")) != "comm") return;
            auto* face = widgetOf(drive.panel);
            auto* speed = tavrin_test::bound_to<QDoubleSpinBox>(face, "setpoint-speed");
            auto* pages = speed ? qobject_cast<QStackedWidget*>(speed->parentWidget()->parentWidget()) : nullptr;
            // The Set button is looked up by its object name, unlike the slots around it, which
            // are found by what they are bound to.
            auto* set = face ? face->findChild<QPushButton*>("button-setpoint-set") : nullptr;
            waiting = "the Speed page with its setpoint available";
            if (!pages || pages->currentIndex() != 0 || !speed->isEnabled() || !set) return;
            // The value is entered first and sent by the click. The next stage looks for 700 in
            // the simulator's targetVelocity.
            speed->setValue(700);
            set->click();
            ++stage;
            return;
        }
        case 13: {
            waiting = "the simulator's velocity setpoint at 700";
            if (!ready() || sim_text(own(drive, "blocks/status/targetVelocity")) != "700") return;
            auto* start = tavrin_test::bound_to<QPushButton>(widgetOf(drive.panel), "button-motor-start");
            waiting = "Start available on the idle drive";
            // Start has to be enabled before it is clicked, since a click on a disabled button
            // does nothing and the stage would move on without a command.
            if (!start || !start->isEnabled()) return;
            start->click();
            ++stage;
            return;
        }
        case 14: {
            waiting = "the simulated drive running";
            // Read from the simulator, so Stop is tried only once the drive is running. The stage
            // after waits in the same way for idle.
            if (!ready() || sim_text(own(drive, "blocks/status/focState")) != "running") return;
            auto* stop = tavrin_test::bound_to<QPushButton>(widgetOf(drive.panel), "button-motor-stop");
            waiting = "Stop available on the running drive";
            if (!stop || !stop->isEnabled()) return;
            stop->click();
            ++stage;
            return;
        }
        case 15: {
            waiting = "the simulated drive idle again";
            if (!ready() || sim_text(own(drive, "blocks/status/focState")) != "idle") return;
            // The tester's compressor output driven through its form: mode and duty.
            auto* form = formOf(widgetOf(tester.panel), "form-io-comp-pwr");
            waiting = "the compressor output's form with its fields";
            // The form can exist before it may be used, so its button has to be enabled too.
            if (!form || !form->button()->isEnabled()) return;
            zaqgui::NodeForm::Row const* mode = nullptr;
            zaqgui::NodeForm::Row const* duty = nullptr;
            for (const auto& row : form->rows()) {
                if (row.name == "mode") mode = &row;
                if (row.name == "duty") duty = &row;
            }
            // The rows are matched by name, and each must have the expected editor: a choice for
            // the mode, a number for the duty. A form without them will not grow them, so this
            // fails at once.
            if (!mode || !mode->choice || !duty || !duty->number)
                return fail("the compressor form has no mode and duty");
            mode->choice->setCurrentIndex(mode->choice->findText("pwm"));
            duty->number->setValue(300);
            form->button()->click();
            ++stage;
            return;
        }
        case 16: {
            // Only that output changed: the other duties are those written before.
            waiting = "the simulated tester's compressor output at pwm 300";
            // Both lists are compared whole. The compressor is third: its mode now reads pwm and
            // its duty went from 750 to 300, while 250, 500 and 125 are as stage 7 wrote them.
            if (!ready() || sim_text(own(tester, "blocks/status/IoMode")) != "on off pwm on" ||
                sim_text(own(tester, "blocks/status/IoDuty")) != "250 500 300 125")
                return;
            auto* vent = formOf(widgetOf(tester.panel), "form-vent");
            waiting = "the blower's form";
            // The empty check comes before front(), which must not be called on an empty list.
            if (!vent || !vent->button()->isEnabled() || vent->rows().empty() || !vent->rows().front().number) return;
            vent->rows().front().number->setValue(6.5);
            vent->button()->click();
            ++stage;
            return;
        }
        case 17: {
            waiting = "the simulated blower at 6.5 V";
            // The simulator writes the voltage with two decimals, so the 6.5 from the form is
            // compared as 6.50.
            if (!ready() || sim_text(own(tester, "vent")) != "6.50") return;
            (void)infra::unchecked::write(own(tester, "blocks/status/Faults"), "3");
            ++stage;
            return;
        }
        case 18: {
            waiting = "the tester's faults read";
            // The device node must show the 3 before the click, which proves that the fault
            // travelled from the simulator to the device.
            if (infra::unchecked::text_line_or(tester.device / "status/Faults", "") != "3") return;
            auto* clear = tavrin_test::bound_to<QPushButton>(widgetOf(tester.panel), "button-clear-faults");
            if (!ready() || !clear || !clear->isEnabled()) return;
            clear->click();
            ++stage;
            return;
        }
        case 19: {
            waiting = "the simulated tester's faults cleared";
            if (!ready() || sim_text(own(tester, "blocks/status/Faults")) != "0") return;
            // The evaporator's CAN sniffer switched on from its face.
            auto* sniff = tavrin_test::bound_to<QPushButton>(widgetOf(evaporator.panel), "flag-sniff");
            waiting = "the CAN sniff switch";
            // A click toggles the switch, so it must be off beforehand: on a checked button the
            // same click would switch the sniffer off.
            if (!sniff || !sniff->isEnabled() || sniff->isChecked()) return;
            sniff->click();
            ++stage;
            return;
        }
        case 20: {
            waiting = "the simulated unit sniffing, its frames in the CAN log";
            if (!ready() || sim_text(own(evaporator, "sniff")) != "1") return;
            auto* sniff = tavrin_test::bound_to<QPushButton>(widgetOf(evaporator.panel), "flag-sniff");
            auto* log = widgetOf(evaporator.panel) ? widgetOf(evaporator.panel)->findChild<zaqgui::TextLogView*>()
                                                   : nullptr;
            // Three things have to agree: the simulator sniffs, the button shows it, and a frame
            // with this text has reached the face's log.
            if (!sniff || !sniff->isChecked() || !log || !log->textView()->toPlainText().contains("18FF45")) return;
            sniff->click();
            ++stage;
            return;
        }
        case 21: {
            waiting = "the simulated unit's sniffer off";
            auto* sniff = tavrin_test::bound_to<QPushButton>(widgetOf(evaporator.panel), "flag-sniff");
            if (!ready() || sim_text(own(evaporator, "sniff")) != "0" || !sniff || sniff->isChecked()) return;
            // As a tab: the policy's face is a window, and the same again would bring that one up.
            type(QString::fromStdString("panel device/hvac-tester " + tester.device.str() + " --tab"));
            ++stage;
            return;
        }
        case 22: {  // a face made by name about a device is linked to it as the policy links one
            waiting = "a second tester face, made with panel, linked to the tester";
            if (!ready()) return;
            for (const std::string& id : infra::unchecked::list_names("/panels/live")) {
                const path at = path("/panels/live") / id;
                // The first face must be left out, or it would pass for the new one. livePanel
                // cannot do that, as it returns the first match it meets.
                if (at == tester.panel || infra::unchecked::text_line_or(at / "kind", "") != tester.kind) continue;
                if (infra::link_target(at / "table-status/src/0").value_or(path("/")) != tester.device / "status")
                    return fail("the tester face made with panel is not linked to its status");
                // From here the program has a window: Firmware… and Upgrade… open the firmware face.
                if (!infra::put("/runtime/frontend", "qt", nullptr)) return fail("the frontend could not be said");
                // The counter has stood at 3 since the faces were opened, and the three firmware
                // stages need it from 0.
                current = 0;
                ++stage;
                return;
            }
            return;
        }
        // Three stages share one body, with current always 23 less than the stage. Each waits for
        // the firmware face of the instrument before it and then clicks its own button: stage 24
        // looks for the drive's face and clicks the tester's.
        case 23:
        case 24:
        case 25: {  // each instrument's Firmware… or Upgrade… opens the firmware face about it
            Instrument& one = instruments[current];
            if (said("the firmware face is the device panel's"))
                return fail("a firmware button refused itself instead of opening the face");
            if (current > 0 && livePanel("tool/firmware", instruments[current - 1].device) == path("/")) {
                waiting = "the firmware face about " + instruments[current - 1].device.str();
                return;
            }
            auto* firmware = tavrin_test::bound_to<QPushButton>(widgetOf(one.panel), "button-firmware");
            waiting = "the firmware button of " + one.name;
            if (!ready() || !firmware || !firmware->isEnabled()) return;
            firmware->click();
            ++current;
            ++stage;
            return;
        }
        case 26: {
            const path face = livePanel("tool/firmware", evaporator.device);
            // The loop above checks only the instrument before the current one, so the third face
            // is waited for here.
            waiting = "the firmware face about " + evaporator.device.str();
            if (!ready() || face == path("/")) return;
            if (said("the firmware face is the device panel's"))
                return fail("a firmware button refused itself instead of opening the face");
            current = 0;
            ++stage;
            return;
        }
        case 27:
            if (!ready()) return;
            // The simulators are stopped one at a time, each after the console has reported the
            // one before it by name.
            if (current > 0 && !said(QString("%1 stopped").arg(QString::fromStdString(instruments[current - 1].name))))
                return;
            if (current == 3) {
                QCoreApplication::quit();
                // The stage becomes 28, the number checked at the end. Steps still called before
                // the loop has ended fall into the default and do nothing.
                ++stage;
                return;
            }
            type(QString::fromStdString("sim stop " + instruments[current].name));
            ++current;
            return;
        default: return;
        }
    });
    EXPECT_EQ(status, 0);
    // Taken out before the checks below, so the handler does not stay behind for tests that run
    // later in the same process.
    zaqgui::detail::panelTab().clear(tabs);
    // The console keeps the failure output while it lives: a run can keep its transcript.
    const std::string transcript = text().toStdString();
    // getenv gives null when the variable is not set, and then no file is written. Otherwise its
    // value is the path of the file.
    if (const char* keep = std::getenv("INSTRUMENT_FACES_TRANSCRIPT"))
        std::ofstream(keep) << "stage " << stage << " instrument " << current << " waiting for " << waiting << "\n"
                            << failure << "\n"
                            << transcript;
    EXPECT_EQ(failure, "") << "the console said:\n" << transcript;
    // Catches the run that was cut off: no step called fail, so failure is empty, but the stage
    // stopped short of 28 and waiting tells what was missing.
    EXPECT_EQ(stage, 28) << "stopped at step " << stage << " (instrument " << current << ", waiting for " << waiting
                         << "); the console said:\n"
                         << transcript;
}

}  // namespace
