// The motor controller's face and its parameter window: both kinds registered once with
// what they claim, the setpoint page that follows the drive's regulation, Set confirming
// only the visible box, the ribbon's slots and groups, the body split, and the parameter
// pages applied in tab order before one quoted write-params goes to the console.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextDocumentFragment>

#include <algorithm>
#include <memory>

#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/zaqgui/support/settings.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "tests/zaqgui/support/widgets.hpp"
#include "ui/bldc_foc_panel.hpp"
#include "ui/bldc_foc_params.hpp"
#include "zaqgui/block/struct_form.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/array_view.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/trend/rich_time_graph.hpp"
#include "zaqgui/trend/time_graph_view.hpp"

namespace {

using infra::path;

// The console's command dispatcher for one test, keeping every line.
class DriveConsole {
public:
    // The dispatcher keeps a pointer to this object, which is why the destructor takes it out
    // again. A test must create the console before it clicks anything that hands over a command.
    DriveConsole() {
        token_ = zaqgui::setCommandDispatcher([this](const std::string& line) -> infra::Result<void> {
            // The line is recorded and reported as accepted, but nothing runs, so the tests check
            // what would be started and not its effect.
            lines.push_back(line);
            return {};
        });
    }
    // The token names this object's own registration; leaving it behind would let a later command
    // call into a destroyed object.
    ~DriveConsole() { zaqgui::detail::commandDispatcher().clear(token_); }
    std::vector<std::string> lines;

private:
    std::uint64_t token_ = 0;
};

// Each test gets its own tree with a drive that has nothing but an empty status block. A test
// fills the fields it needs, builds a face through the kind's real maker, and then looks at its
// widgets or changes nodes and waits for the face to follow.
class Drive : public ::testing::Test {
protected:
    void SetUp() override {
        // The second call is deliberate: it must add nothing, and the first test counts exactly
        // one registration of each kind.
        ui::register_bldc_foc_kinds();
        ui::register_bldc_foc_kinds();
        infra::publish_kind_roots();
        ASSERT_TRUE(infra::unchecked::mkdirp(device / "status", nullptr, true));
    }
    // Works for a field that does not exist yet and for one that does; the page test sets the same
    // two fields again for every case.
    void status(const std::string& field, const std::string& value) {
        auto put = infra::put(device / "status" / field, value, nullptr);
        ASSERT_TRUE(put) << put.error();
    }
    // The face or window a kind's maker builds at a fresh address, about the device.
    template <class Make>
    QWidget* made(Make make) {
        // The counter gives each panel its own address, so a test can build several faces while
        // the earlier ones are still alive.
        const path at("/mnt/mem/panel-" + std::to_string(++count_));
        EXPECT_TRUE(infra::unchecked::mkdirp(at, nullptr, true));
        // The maker learns its device from this node, so it has to be in place before the maker is
        // called.
        EXPECT_TRUE(infra::put(at / "about", device.str(), nullptr));
        auto dir = infra::resolve(at);
        EXPECT_TRUE(dir);
        if (!dir) return nullptr;
        auto built = make(*dir, at, owner, std::vector<std::string>{});
        EXPECT_TRUE(built) << built.error();
        if (!built) return nullptr;
        // The maker's shared pointer keeps the panel, so it is stored for the rest of the test;
        // the widget returned below is a plain pointer that depends on it.
        held.push_back(*built);
        last = at;
        // The stored pointer has lost its type, so the panel is found by its address. A null
        // return means that no panel answers there.
        zaqgui::NodePanel* panel = zaqgui::findPanel(at);
        return panel ? panel->widget() : nullptr;
    }
    QWidget* face() { return made(&ui::makeBldcFocPanel); }
    // Climbs from the first number box to its page and from there to the stack. If the nesting is
    // different the cast gives null, which the page test asserts against.
    static QStackedWidget* stack(QWidget* face) {
        auto* box = face->findChild<QDoubleSpinBox*>();
        return box ? qobject_cast<QStackedWidget*>(box->parentWidget()->parentWidget()) : nullptr;
    }

    tavrin_test::OwnSettings settings;
    // The order of these members matters on the way out: the panels in `held` go first, then the
    // owner, then the tree they lived in.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    infra::Owner owner{"drive-test"};
    std::vector<std::shared_ptr<void>> held;
    // The blank in the name is there on purpose: the save test needs a path that has to be quoted
    // on a command line.
    path device{"/mnt/mem/drive 1"};
    path last;
    int count_ = 0;
};

TEST_F(Drive, BothKindsAreRegisteredOnceTheFaceForTheFamilyTheWindowAsATool) {
    const std::vector<infra::KindInfo> kinds = infra::registered_kinds();
    struct Case {
        const char* name;
        const char* caption;
        const char* claims;
        int priority;
        const char* subject;  // a face is about an instrument by its catalog, the tool says so
    };
    const Case cases[] = {{"device/bldc-foc", "BLDC-FOC drive", "family: 512", 10, ""},
                          {"tool/bldc-foc-params", "BLDC-FOC parameters", "tool: 1", 0, "instrument"}};
    for (const Case& c : cases) {
        // Counting instead of searching shows both that the kind is there and that the double
        // registration in SetUp left one entry.
        EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(), [&](const infra::KindInfo& k) { return k.name == c.name; }),
                  1)
            << c.name;
        const path at = path("/panels/registered") / c.name;
        EXPECT_EQ(infra::unchecked::stat(at).caption, c.caption);
        EXPECT_EQ(infra::unchecked::text_line_or(at / "for", ""), c.claims);
        // The fallback is -1 because 0 is a real priority, the one the parameter window has; a
        // missing node would otherwise pass for it.
        EXPECT_EQ(infra::unchecked::integer_or(at / "priority", -1), c.priority);
        EXPECT_EQ(infra::unchecked::text_line_or(at / "subject", ""), c.subject) << c.name;
    }
}

TEST_F(Drive, TheSetpointPageFollowsTheRegulationTheDriveReports) {
    struct Case {
        const char* regulation;
        const char* velocity;
        int page;
    };
    // Pages are 0 speed, 1 torque, 2 pressure and 3 throttle. Torque and throttle decide alone,
    // whatever velRegMode says; for the rest, "pressure" gives 2 and anything else 0. So
    // pid-tune-1 with pressure gives 2. Case counts, so "Torque" falls through to 0, but a
    // trailing newline does not, so "torque\n" gives 1.
    const Case cases[] = {
        {"torque", "pressure", 1},     {"throttle", "pressure", 3},
        {"velocity", "pressure", 2},   {"velocity", "velocity", 0},
        {"voltage", "velocity", 0},    {"pid-tune-1", "pressure", 2},
        {"pid-tune-2", "velocity", 0}, {"Torque", "velocity", 0},
        {"torque\n", "velocity", 1},   {"", "", 0},
    };
    for (const Case& c : cases) {
        status("focRegType", c.regulation);
        status("velRegMode", c.velocity);
        // A new face is built for each case, so this part covers the choice made at construction;
        // the end of the test covers changes under a living face.
        QStackedWidget* pages = stack(face());
        ASSERT_NE(pages, nullptr);
        EXPECT_EQ(pages->currentIndex(), c.page) << c.regulation << " / " << c.velocity;
    }
    // No status block at all: Speed.
    ASSERT_TRUE(infra::unchecked::rm(device / "status/focRegType"));
    ASSERT_TRUE(infra::unchecked::rm(device / "status/velRegMode"));
    EXPECT_EQ(stack(face())->currentIndex(), 0);

    // A change of velRegMode alone chooses again.
    status("focRegType", "velocity");
    status("velRegMode", "velocity");
    QStackedWidget* pages = stack(face());
    ASSERT_EQ(pages->currentIndex(), 0);
    // The face hears of a write later, through the event loop, so the test waits for the page
    // instead of reading it at once.
    ASSERT_TRUE(infra::unchecked::write(device / "status/velRegMode", "pressure"));
    ASSERT_SOON_EQ(pages->currentIndex(), 2, 5000);
    // The mode is still pressure at this point, so going from page 2 to 1 shows that torque takes
    // precedence in a living face too.
    ASSERT_TRUE(infra::unchecked::write(device / "status/focRegType", "torque"));
    ASSERT_SOON_EQ(pages->currentIndex(), 1, 5000);
}

TEST_F(Drive, SetConfirmsOnlyTheVisibleBox) {
    status("focRegType", "velocity");
    status("velRegMode", "pressure");
    QWidget* drive = face();
    ASSERT_NE(drive, nullptr);
    // The names stand in page order, so one index serves the box, its spy and its maximum below.
    const char* names[] = {"setpoint-speed", "setpoint-torque", "setpoint-press", "setpoint-throttle"};
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (const char* name : names) {
        auto* box = tavrin_test::bound_to<QDoubleSpinBox>(drive, name);
        ASSERT_NE(box, nullptr) << name;
        // editingFinished is the signal a number box sends when its value is confirmed, so the
        // count tells which boxes Set confirmed, even though no value changed.
        spies.push_back(std::make_unique<QSignalSpy>(box, &QDoubleSpinBox::editingFinished));
    }
    auto* set = drive->findChild<QPushButton*>("button-setpoint-set");
    ASSERT_NE(set, nullptr);
    set->click();
    // The click is handled before it returns, so the counts can be read without waiting.
    EXPECT_EQ(spies[0]->count(), 0);
    EXPECT_EQ(spies[1]->count(), 0);
    EXPECT_EQ(spies[2]->count(), 1) << "the pressure box, on the visible page";
    EXPECT_EQ(spies[3]->count(), 0);

    // With no page or one past the boxes nothing is confirmed.
    QStackedWidget* pages = stack(drive);
    QList<QDoubleSpinBox*> none;
    // The pressure page, index 2, is current while the list holds no boxes, so the index lies past
    // its end. The call must check that before it reaches into the list, and the count stays at 1.
    ui::BldcFocPanel::commitSetpoint(pages, none);
    EXPECT_EQ(spies[2]->count(), 1);

    // The throttle takes 0 to 100, the others 0 to 100000.
    const double maxima[] = {100000, 100000, 100000, 100};
    for (int i = 0; i < 4; ++i) {
        auto* box = tavrin_test::bound_to<QDoubleSpinBox>(drive, names[i]);
        EXPECT_EQ(box->minimum(), 0) << names[i];
        EXPECT_EQ(box->maximum(), maxima[i]) << names[i];
    }
}

TEST_F(Drive, TheRibbonsSlotsGroupsAndPicturesAreThere) {
    QWidget* drive = face();
    ASSERT_NE(drive, nullptr);
    auto* skip = tavrin_test::bound_to<QSpinBox>(drive, "setpoint-trace-skip");
    ASSERT_NE(skip, nullptr);
    EXPECT_EQ(skip->minimum(), 0);
    EXPECT_EQ(skip->maximum(), 1000);
    // Zero is the minimum and stands for no trace, so the box shows a word for it; any other
    // number is set between a prefix and a suffix.
    skip->setValue(0);
    EXPECT_EQ(skip->text(), "disabled");
    skip->setValue(5);
    EXPECT_EQ(skip->text(), "every 5. pass");

    // Two captions end in an ellipsis character outside ASCII, which is why the comparison below
    // converts from UTF-8.
    const std::pair<const char*, const char*> buttons[] = {
        {"button-motor-start", "Start"}, {"button-motor-stop", "Stop"},   {"button-reset-fault", "Reset fault"},
        {"button-capture", "Capture"},   {"button-script-run", "Run"},    {"button-parameters", "Parameters…"},
        {"button-restart", "Restart"},   {"button-firmware", "Firmware…"}};
    for (const auto& [name, text] : buttons) {
        auto* button = tavrin_test::bound_to<QPushButton>(drive, name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(button->text(), QString::fromUtf8(text));
        EXPECT_TRUE(infra::exists(last / name / "src")) << name << ": a stage the profile links";
    }
    // The direction and mode sit in an untitled group inside Console control.
    auto* mode = tavrin_test::bound_to<QGroupBox>(drive, "group-mode");
    auto* comm = tavrin_test::bound_to<QGroupBox>(drive, "group-comm");
    ASSERT_NE(mode, nullptr);
    ASSERT_NE(comm, nullptr);
    EXPECT_TRUE(mode->title().isEmpty());
    EXPECT_EQ(comm->title(), "Console control");
    EXPECT_TRUE(comm->isAncestorOf(mode));
    // Ancestry is tested at any depth, so layouts and inner widgets may change as long as the
    // controls stay inside their groups.
    EXPECT_TRUE(mode->isAncestorOf(tavrin_test::bound_to<QWidget>(drive, "choice-direction")));
    EXPECT_TRUE(comm->isAncestorOf(drive->findChild<QPushButton*>("button-setpoint-set")));
    for (const char* group :
         {"group-owner", "group-fault", "group-capture", "group-wizard", "group-params", "group-device"})
        EXPECT_NE(tavrin_test::bound_to<QGroupBox>(drive, group), nullptr) << group;

    auto* pages = drive->findChild<QTabWidget*>("k512-pages");
    ASSERT_NE(pages, nullptr);
    ASSERT_EQ(pages->count(), 3);
    EXPECT_EQ(pages->tabText(0), "Drive");
    EXPECT_EQ(pages->tabText(1), "Trace");
    EXPECT_EQ(pages->tabText(2), "Wizard");
    // dynamic_cast asks for the C++ type, so derived classes are counted as well. Each comparison
    // adds 1 or 0.
    int graphs = 0, arrays = 0;
    for (QWidget* child : drive->findChildren<QWidget*>()) {
        graphs += dynamic_cast<zaqgui::TimeGraphView*>(child) != nullptr;
        arrays += dynamic_cast<zaqgui::ArrayView*>(child) != nullptr;
    }
    EXPECT_EQ(graphs, 5);
    EXPECT_EQ(arrays, 2);
    // Seven pictures are named, as many as the five graphs and two array views counted above.
    for (const char* picture : {"graph-speed", "graph-current", "graph-drive", "graph-temp", "graph-trace-current",
                                "graph-trace-voltage", "graph-script"})
        EXPECT_TRUE(infra::exists(last / picture / "src")) << picture;
}

TEST_F(Drive, TheBodyStartsAtThreeHundredSixtyAndNineHundredThenKeepsAMovedSplit) {
    QWidget* drive = face();
    ASSERT_NE(drive, nullptr);
    auto* body = drive->findChild<QSplitter*>("drive");
    ASSERT_NE(body, nullptr);
    // The panes share 360 + 900 = 1260 pixels and the splitter's handle takes its own width on
    // top; without adding it the panes could not come out at exactly these sizes.
    drive->resize(1260 + body->handleWidth(), 700);
    drive->show();
    // Sizes are settled when the shown widget's pending layout events have run, so they are read
    // after this.
    QApplication::processEvents();
    EXPECT_EQ(body->sizes(), (QList<int>{360, 900}));

    // A separate splitter with two panes stands for one the user moved; 500 + 760 is again 1260,
    // so a face of the same width can restore the sizes without scaling them.
    QSplitter moved(Qt::Horizontal);
    moved.addWidget(new QWidget);
    moved.addWidget(new QWidget);
    moved.setSizes({500, 760});
    // The state has to be stored before the next face is built, because the face takes it up while
    // it is being made.
    QSettings().setValue("k512/body", moved.saveState());
    QWidget* again = face();
    ASSERT_NE(again, nullptr);
    auto* kept = again->findChild<QSplitter*>("drive");
    again->resize(1260 + kept->handleWidth(), 700);
    again->show();
    QApplication::processEvents();
    EXPECT_EQ(kept->sizes(), (QList<int>{500, 760}));
}

// At the window's own 980 x 720 the face fits: no wider than the window, every ribbon
// button in view (a second row, not a scroll bar that hid Calibration, Parameters...,
// Restart and Firmware...), every trend bar's words whole or icons with tooltips.
TEST_F(Drive, TheFaceFitsTheWindowsDefaultWidthWithEveryButtonInView) {
    QWidget* drive = face();
    ASSERT_NE(drive, nullptr);
    // Every slot shown, as the drive's profile makes them once it links them.
    for (QWidget* widget : drive->findChildren<QWidget*>())
        if (!widget->property("node").toString().isEmpty()) widget->setVisible(true);
    // A widget cannot shrink below its minimum, so a larger hint here would already rule out the
    // width tested further down.
    EXPECT_LE(drive->minimumSizeHint().width(), 980) << "the face is at least as wide as this";
    // The trace plots ask no more height than the drive page: stacked at an array window's
    // size they made the face taller than the window's 720 px.
    auto* pages = drive->findChild<QTabWidget*>("k512-pages");
    ASSERT_NE(pages, nullptr);
    // Page 1 is Trace and page 0 is Drive. A tab widget takes its height from its tallest page, so
    // the trace page must not be the one that decides it.
    EXPECT_LE(pages->widget(1)->minimumSizeHint().height(), pages->widget(0)->minimumSizeHint().height());
    drive->resize(980, 600);
    drive->show();
    // If the content forced the face wider than asked, the width would not become 980 and the test
    // would end here, before any button is measured.
    ASSERT_SOON(drive->width() == 980, 5000);
    QApplication::processEvents();
    for (QPushButton* button : drive->findChildren<QPushButton*>()) {
        // Buttons on tab pages that are not in front are passed over, as are those without a node,
        // which are not slots of the ribbon.
        if (!button->isVisibleTo(drive) || button->property("node").toString().isEmpty()) continue;
        const std::string name = button->property("node").toString().toStdString();
        const QRect at(button->mapTo(drive, QPoint(0, 0)), button->size());
        EXPECT_TRUE(drive->rect().contains(at)) << name << " lies outside the face";
        // Lying inside the face is not enough, since each parent clips its children. Every widget
        // between the button and the face has to contain it whole, and none of them may be a
        // scroll area.
        for (QWidget* up = button->parentWidget(); up && up != drive; up = up->parentWidget()) {
            EXPECT_TRUE(up->rect().contains(QRect(button->mapTo(up, QPoint(0, 0)), button->size())))
                << name << " is cut by " << up->metaObject()->className();
            EXPECT_EQ(qobject_cast<QScrollArea*>(up), nullptr) << name << " sits in a scrolling strip";
        }
        // The size hint is the room the button's words and frame need, so a narrower button would
        // show cut text.
        EXPECT_GE(button->width(), button->sizeHint().width()) << name << ": its words are cut";
    }
    for (auto* graph : drive->findChildren<zaqgui::RichTimeGraph*>()) {
        if (!graph->isVisibleTo(drive)) continue;
        for (QAbstractButton* button : graph->findChildren<QAbstractButton*>()) {
            if (!button->isVisibleTo(drive)) continue;
            // A button without words has to have both an icon and a tooltip, or nobody could tell
            // what it does; one with words has to show them whole.
            if (button->text().isEmpty())
                EXPECT_FALSE(button->toolTip().isEmpty() || button->icon().isNull()) << "an icon without a tooltip";
            else
                EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString() << " is cut";
        }
    }
}

// A parameter block of plain values, one field per page's first section.
class Params : public Drive {
protected:
    // The base runs first because the parameters go under the device it creates. Seven fields in
    // seven sections face six pages: "Throttle PID (unused)" belongs to none of them and is there
    // to be left out.
    void SetUp() override {
        Drive::SetUp();
        const std::pair<const char*, const char*> fields[] = {{"PidVelocityKp", "Velocity PID"},
                                                              {"PidCurrentDKp", "Current D PID"},
                                                              {"PidPressKp", "Pressure PID"},
                                                              {"DrvDeadTime", "Gate driver"},
                                                              {"PolePairs", "Motor and sensor"},
                                                              {"FilterTempTau", "Sensing"},
                                                              {"PidThrottleKp", "Throttle PID (unused)"}};
        ASSERT_TRUE(infra::unchecked::mkdirp(device / "params", nullptr, true));
        for (const auto& [name, section] : fields) {
            // Every field starts at "1", so a test can tell an untouched value from an edited one.
            ASSERT_TRUE(infra::unchecked::mkvalue(device / "params" / name, "1", nullptr));
            infra::Meta meta;
            meta.section = section;
            ASSERT_TRUE(infra::unchecked::set_meta(device / "params" / name, std::move(meta)));
        }
        ASSERT_TRUE(infra::unchecked::mkdirp(device / "save-params", nullptr, true));
        // The result label shows this message until a save has something to say, and the first
        // test of the window reads it back there.
        ASSERT_TRUE(infra::put(device / "save-params/message", "Apply changes are in RAM only.", nullptr));
    }
    QWidget* window() { return made(&ui::makeBldcFocParams); }
    // The tabs are walked one by one, so a form's index equals its page's index, which the tests
    // rely on when they edit page 0, 3 or 5. A window without the tabs gives an empty list, caught
    // by the size checks.
    static std::vector<zaqgui::StructForm*> forms(QWidget* window) {
        std::vector<zaqgui::StructForm*> found;
        auto* tabs = window->findChild<QTabWidget*>("k512-params");
        for (int i = 0; tabs && i < tabs->count(); ++i)
            for (QWidget* child : tabs->widget(i)->findChildren<QWidget*>())
                if (auto* form = dynamic_cast<zaqgui::StructForm*>(child)) found.push_back(form);
        return found;
    }
    // Takes the place of the writer that the forms use. Every attempt is noted before the refusal
    // is decided, so a refused write appears in `writes` as well. Fields that are not refused go
    // on to the tree and can be read back.
    void recordWrites(std::vector<std::string> refuse = {}) {
        token_ = zaqgui::setNodeWriter([this, refuse](const path& at, const std::string& text) -> infra::Result<void> {
            writes.push_back(std::string(at.name()) + "=" + text);
            // The refusal contains a "<" so that the test also covers how the result label, which
            // holds HTML, shows such a text.
            if (std::find(refuse.begin(), refuse.end(), std::string(at.name())) != refuse.end())
                return infra::fail("DrvDeadTime: <50 ns is out of range");
            return infra::unchecked::write(at, text);
        });
    }
    // The writer holds a pointer to the fixture, so it is taken out here, while the fixture still
    // exists.
    void TearDown() override { zaqgui::detail::nodeWriter().clear(token_); }
    // The label's text is HTML; turning it into plain text resolves its markup and entities, so
    // "&lt;50" compares as "<50".
    static std::string resultText(QWidget* window) {
        return QTextDocumentFragment::fromHtml(window->findChild<QLabel*>("k512-save-result")->text())
            .toPlainText()
            .toStdString();
    }
    // Changes the text of the page's first field and leaves it unapplied; applying is left to the
    // save under test.
    static void edit(zaqgui::StructForm* form, const std::string& text) {
        ASSERT_FALSE(form->rows().empty());
        form->rows().front().line->setText(QString::fromStdString(text));
    }
    std::vector<std::string> writes;
    std::uint64_t token_ = 0;
};

TEST_F(Params, TheSixPagesShowTheirSectionsAndTheFieldsOfNoPageAreLeftOut) {
    QWidget* params = window();
    ASSERT_NE(params, nullptr);
    auto* tabs = params->findChild<QTabWidget*>("k512-params");
    ASSERT_NE(tabs, nullptr);
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i) titles << tabs->tabText(i);
    EXPECT_EQ(titles, (QStringList{"Velocity loop", "Current loops", "Pressure loop", "Gate driver", "Motor and sensor",
                                   "Device"}));
    const std::vector<zaqgui::StructForm*> pages = forms(params);
    ASSERT_EQ(pages.size(), 6U);
    // Each page shows its one field and nothing else, which also proves that PidThrottleKp is on
    // none of them.
    const std::vector<std::vector<std::string>> shown = {{"PidVelocityKp"}, {"PidCurrentDKp"}, {"PidPressKp"},
                                                         {"DrvDeadTime"},   {"PolePairs"},     {"FilterTempTau"}};
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i]->fieldNames(), shown[i]) << i;
    EXPECT_EQ(resultText(params), "Apply changes are in RAM only.");
}

TEST_F(Params, SavingAppliesThePagesInOrderThenHandsOneQuotedLine) {
    // Both hooks, the writer and the console, are in place before the click, so no write or
    // command of the save can pass unseen.
    recordWrites();
    DriveConsole console;
    QWidget* params = window();
    ASSERT_NE(params, nullptr);
    const std::vector<zaqgui::StructForm*> pages = forms(params);
    ASSERT_EQ(pages.size(), 6U);
    auto* save = params->findChild<QPushButton*>("k512-save-params");
    ASSERT_NE(save, nullptr);

    // Nothing edited: nothing written, the line still handed over.
    save->click();
    EXPECT_TRUE(writes.empty());
    // The whole program path is quoted because of the blank in the device's name; unquoted it
    // would fall into two words. The line comes later than the click, hence the wait.
    ASSERT_SOON_EQ(console.lines, (std::vector<std::string>{"\"/mnt/mem/drive 1/bin/write-params\""}), 5000);

    // The pages are edited in the order 5, 0, 3, while the writes below come in the order 0, 3, 5:
    // the save goes by tab and not by time of editing. The three untouched pages write nothing.
    edit(pages[5], "7");
    edit(pages[0], "2");
    edit(pages[3], "3");
    // The first save left its line in the list, so it is emptied to make the count below belong to
    // the second one.
    console.lines.clear();
    save->click();
    ASSERT_SOON_EQ(console.lines.size(), 1U, 5000);
    // The command is handed over after the pages have been applied, so once its line is there the
    // writes are complete and need no wait of their own.
    EXPECT_EQ(writes, (std::vector<std::string>{"PidVelocityKp=2", "DrvDeadTime=3", "FilterTempTau=7"}));
}

TEST_F(Params, ARefusedPageStopsTheSaveBeforeAnythingIsStored) {
    recordWrites({"DrvDeadTime"});
    DriveConsole console;
    QWidget* params = window();
    ASSERT_NE(params, nullptr);
    const std::vector<zaqgui::StructForm*> pages = forms(params);
    ASSERT_EQ(pages.size(), 6U);
    // The edits lie before, on and after the page that is refused: page 0 is applied, page 3 is
    // turned down, and page 4 must not be tried.
    edit(pages[0], "2");
    edit(pages[3], "99");
    edit(pages[4], "8");
    params->findChild<QPushButton*>("k512-save-params")->click();
    ASSERT_SOON_EQ(resultText(params), std::string("Not saved: DrvDeadTime: <50 ns is out of range"), 5000);
    // The list ends with the refused attempt. The earlier page's value is not taken back, as no
    // further write follows it.
    EXPECT_EQ(writes, (std::vector<std::string>{"PidVelocityKp=2", "DrvDeadTime=99"}));
    // No command was handed over, so the drive is not told to store a half-applied set. The front
    // element is read for the message on failure, when the list has one.
    EXPECT_TRUE(console.lines.empty()) << console.lines.front();
    // The page says it too, at the field, which shows what the drive holds.
    EXPECT_EQ(pages[3]->statusText(), "DrvDeadTime: <50 ns is out of range");
    // The field falls back from the rejected 99 to the value in the tree, so the page does not
    // show something the drive does not have.
    EXPECT_EQ(pages[3]->rows().front().line->text(), "1");
    EXPECT_EQ(infra::unchecked::text_or(device / "params/PolePairs", ""), "1") << "the pages after it are not applied";
}

// A page of many fields opens whole: its Reload and Apply are in view without scrolling,
// and the window stays within the screen.
TEST_F(Params, TheWindowOpensBigEnoughForItsTallestPage) {
    // Twelve extra fields join PidVelocityKp on the first page, which gives the thirteen rows
    // checked below.
    for (int i = 0; i < 12; ++i) {
        const std::string name = "PidVelocityExtra" + std::to_string(i);
        ASSERT_TRUE(infra::unchecked::mkvalue(device / "params" / name, "1", nullptr));
        infra::Meta meta;
        // The section's name alone decides the page, so this text has to be the one the velocity
        // page collects.
        meta.section = "Velocity PID";
        meta.caption = "An extra velocity parameter " + std::to_string(i);
        ASSERT_TRUE(infra::unchecked::set_meta(device / "params" / name, std::move(meta)));
    }
    QWidget* params = window();
    ASSERT_NE(params, nullptr);
    const QSize hint = params->sizeHint();
    const QSize screen = params->screen()->availableGeometry().size();
    EXPECT_LE(hint.width(), screen.width());
    EXPECT_LE(hint.height(), screen.height());
    // The window is given exactly its own hint, because the claim is that this hint is large
    // enough without any help from the user.
    params->resize(hint);
    params->show();
    ASSERT_SOON(params->isVisible(), 5000);
    zaqgui::StructForm* page = forms(params).front();
    ASSERT_GE(page->rows().size(), 13U);
    for (QPushButton* button : page->findChildren<QPushButton*>()) {
        const QRect shown(button->mapTo(params, QPoint(0, 0)), button->size());
        // The rectangle test finds a button beyond the window's edge; the visible region below
        // finds one that lies inside it but is clipped by a parent, such as a scrolling area.
        EXPECT_TRUE(params->rect().contains(shown))
            << button->text().toStdString() << " at " << shown.y() << " in " << params->height();
        EXPECT_FALSE(button->visibleRegion().isEmpty()) << button->text().toStdString();
    }
}

// No console is created here. The refusal is known at once, so the text is read straight after the
// click, without a wait.
TEST_F(Params, WithoutAConsoleTheSaveSaysItWasNotStarted) {
    QWidget* params = window();
    ASSERT_NE(params, nullptr);
    params->findChild<QPushButton*>("k512-save-params")->click();
    EXPECT_EQ(resultText(params), "Saving was not started: no command dispatcher is available");
}

// About no drive, or one without parameters, the window is refused rather than opened empty.
TEST_F(Params, AboutNoDriveTheWindowIsRefused) {
    struct Case {
        const char* what;
        const char* panel;
        const char* about;
        const char* refusal;
    };
    // This node exists but has no params below it, which separates the second refusal from that of
    // a path naming no drive at all.
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/plain"), nullptr, true));
    const Case cases[] = {
        {"no device", "/mnt/mem/refused-1", "/", "the parameter window is about a drive — name one"},
        {"no parameter block", "/mnt/mem/refused-2", "/mnt/mem/plain",
         "/mnt/mem/plain has no parameter block — name a drive"},
    };
    for (const Case& c : cases) {
        const path at(c.panel);
        ASSERT_TRUE(infra::unchecked::mkdirp(at, nullptr, true)) << c.what;
        ASSERT_TRUE(infra::put(at / "about", c.about, nullptr)) << c.what;
        auto dir = infra::resolve(at);
        ASSERT_TRUE(dir) << c.what;
        // The maker is called directly because the fixture's helper expects it to succeed and
        // would report the refusal as a failure.
        auto built = ui::makeBldcFocParams(*dir, at, owner, {});
        ASSERT_FALSE(built) << c.what;
        EXPECT_EQ(built.error(), c.refusal) << c.what;
        // A refused window must leave nothing behind: no panel may answer at the address it was
        // offered.
        EXPECT_EQ(zaqgui::findPanel(at), nullptr) << c.what;
    }
}

}  // namespace
