// The generic device view: the ribbon's pages and buttons from a device's verbs, blocks and
// settings, when it is rebuilt, the buttons' stages inside a panel (bound, re-pointed, and
// gone with their verbs), the stand-alone form, and the device/device kind.
#include "ui/generic_view.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLayout>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>

#include <memory>
#include <string>
#include <vector>

#include "infra/exec/verb_node.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/block/struct_table.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace {

using infra::path;

// Device directories go in and ribbon contents come out: the fixture builds verbs and blocks under
// one device, and pages turns the view's group boxes and buttons into values that compare and
// print whole. Verbs under bin and cmds, directories with a schema role and a ctrl directory feed
// the ribbon, while the table below it prefers a status block. Tests then change the tree and wait
// for the view to rebuild. Alone, the view works on the device's nodes directly; in a panel it
// goes through stages whose links lead to them.
struct Page {
    std::string title;
    std::vector<std::string> buttons;
    friend bool operator==(const Page&, const Page&) = default;
};

// gtest finds this by its name and argument type, so a mismatch prints as Setup:[start;] instead
// of raw bytes.
void PrintTo(const Page& page, std::ostream* out) {
    *out << page.title << ":[";
    for (const std::string& button : page.buttons) *out << button << ";";
    *out << "]";
}

class GenericView : public infra::testing::TreeTest {
protected:
    void SetUp() override {
        infra::publish_kind_roots();
        for (const char* dir : {"bin", "cmds"}) ASSERT_TRUE(infra::unchecked::mkdirp(device / dir, nullptr, true));
        dispatcher = zaqgui::setCommandDispatcher([this](const std::string& line) -> infra::Result<void> {
            lines.push_back(line);
            return {};
        });
    }
    void TearDown() override { zaqgui::detail::commandDispatcher().clear(dispatcher); }

    void verb(const std::string& at, std::string caption = {}, std::string section = {}, std::string hint = {}) {
        const path address = device / at;
        // An existing verb is kept and only described anew, so a test can also call this to change
        // a caption.
        if (!infra::exists(address)) {
            ASSERT_TRUE(infra::unchecked::insert(
                address,
                std::make_shared<infra::VerbNode>("— test verb", [](auto&, auto&) { return infra::Result<int>(0); }),
                nullptr));
        }
        describe(address, std::move(caption), std::move(section), std::move(hint));
    }
    void describe(const path& address, std::string caption, std::string section, std::string hint,
                  std::string unit = {}) {
        // The node's present description is the starting point, so fields not named here survive.
        // The four named ones are overwritten even when empty: leaving out unit clears a unit set
        // earlier.
        infra::Meta meta = infra::unchecked::stat(address);
        meta.caption = std::move(caption);
        meta.section = std::move(section);
        meta.hint = std::move(hint);
        meta.unit = std::move(unit);
        ASSERT_TRUE(infra::unchecked::set_meta(address, meta));
    }
    void block(const std::string& name, std::string caption, std::string role = "params") {
        ASSERT_TRUE(infra::unchecked::mkdirp(device / name, nullptr, true));
        infra::Meta meta;
        meta.caption = std::move(caption);
        // The role is what makes a plain directory a block: params gives it an edit button in the
        // ribbon, status puts it in the table.
        meta.extra["schema.role"] = std::move(role);
        ASSERT_TRUE(infra::unchecked::set_meta(device / name, meta));
    }

    static std::vector<Page> pages(const ui::DeviceView& view) {
        std::vector<Page> found;
        if (!view.ribbon()) return found;
        // The boxes come in the order findChildren meets them, and the expected lists depend on
        // it.
        for (QGroupBox* group : view.ribbon()->findChildren<QGroupBox*>()) {
            Page page{group->title().toStdString(), {}};
            for (QPushButton* button : group->findChildren<QPushButton*>())
                page.buttons.push_back(button->text().toStdString());
            found.push_back(std::move(page));
        }
        return found;
    }
    static QPushButton* button(const ui::DeviceView& view, const QString& text) {
        if (!view.ribbon()) return nullptr;
        // The first button with this text wins, so a test needs distinct captions.
        for (QPushButton* button : view.ribbon()->findChildren<QPushButton*>())
            if (button->text() == text) return button;
        return nullptr;
    }
    ui::DeviceView* openPanel(path& panel) {
        auto made = zaqgui::createPanel("device/device", "", device, zaqgui::How::window, zaqgui::Wiring{});
        EXPECT_TRUE(made) << made.error();
        if (!made) return nullptr;
        panel = *made;
        zaqgui::NodePanel* found = zaqgui::findPanel(panel);
        return found ? dynamic_cast<ui::DeviceView*>(found->widget()) : nullptr;
    }

    path device{"/mnt/mem/dev0"};
    std::vector<std::string> lines;
    std::uint64_t dispatcher = 0;
};

TEST_F(GenericView, PagesComeInTheirOrderWithTheirButtons) {
    verb("bin/measure", "Measure it");
    verb("cmds/start", "", "Setup", "starts it");
    // What every device carries for the console's own machinery gets no button.
    for (const char* machinery : {"bin/release", "cmds/adopt", "bin/extend", "bin/run", "bin/stop-runs"})
        verb(machinery);
    ASSERT_TRUE(infra::unchecked::mkvalue(device / "bin" / "notes", "not a verb", nullptr));
    verb("bin/zed", "", "Zeta");
    verb("bin/alp", "Alpha one", "Alpha");
    verb("bin/reset", "Reset", "Device");
    block("motor", "Motor");
    // Without a caption the button falls back to the node's name, giving limits….
    block("limits", "");
    ASSERT_TRUE(infra::unchecked::mkdirp(device / "ctrl", nullptr, true));
    // A directory with no role gets no button, unlike ctrl, which stands for the Settings button.
    ASSERT_TRUE(infra::unchecked::mkdirp(device / "plain", nullptr, true));
    block("status", "Status", "status");

    ui::DeviceView view(device);
    // Measure, Setup and Device come first in that order, and the other sections follow, Alpha
    // before Zeta although zed was added first. On the Device page the verb leads, then come the
    // blocks, limits before motor although motor was made first, and Settings… closes the row.
    const std::vector<Page> expected{{"Measure", {"Measure it"}},
                                     {"Setup", {"start"}},
                                     {"Device", {"Reset", "limits…", "Motor…", "Settings…"}},
                                     {"Alpha", {"Alpha one"}},
                                     {"Zeta", {"zed"}}};
    EXPECT_EQ(pages(view), expected);
    // This list is in path order, not page order, and names only what got a button as a verb;
    // blocks and settings are not in it.
    EXPECT_EQ(view.verbs(), (std::vector<std::string>{"bin/alp", "bin/measure", "bin/reset", "bin/zed", "cmds/start"}))
        << "the machinery's verbs and what does not run get no button";
    EXPECT_TRUE(button(view, "start")->toolTip().contains("starts it"))
        << button(view, "start")->toolTip().toStdString();
    EXPECT_EQ(button(view, "Motor…")->toolTip(), "edit Motor and send the changed fields");
    EXPECT_EQ(button(view, "Settings…")->toolTip(), "what this console does with the device, not what the device does");
    EXPECT_TRUE(view.tabs()->documentMode());
    EXPECT_EQ(view.tabs()->count(), 0);
    EXPECT_EQ(view.splitter()->widget(0), view.table());
    EXPECT_EQ(view.table()->address().str(), (device / "status").str()) << "stand-alone, the table is the device's";
}

TEST_F(GenericView, ADeviceWithOnlySettingsOrNothingAtAll) {
    {
        ui::DeviceView view(device);
        EXPECT_TRUE(pages(view).empty());
        // Even with nothing to show there is a ribbon widget, so pages is empty here because it
        // has no groups and not because of a null ribbon.
        ASSERT_NE(view.ribbon(), nullptr);
    }
    ASSERT_TRUE(infra::unchecked::mkdirp(device / "ctrl", nullptr, true));
    ui::DeviceView view(device);
    EXPECT_EQ(pages(view), (std::vector<Page>{{"Device", {"Settings…"}}}));
}

TEST_F(GenericView, OnlyWhatTheRibbonShowsRebuildsIt) {
    verb("bin/measure", "Measure", "", "old hint");
    ui::DeviceView view(device);
    QPointer<QWidget> first = view.ribbon();

    describe(device / "bin" / "measure", "Measure", "", "old hint", "V");
    // Called directly, as nothing observable happens when no rebuild is due and a wait would have
    // nothing to wait for.
    view.addVerbButtons();
    EXPECT_EQ(view.ribbon(), first.data()) << "a unit is not shown: no rebuild";

    describe(device / "bin" / "measure", "Measure", "", "new hint");
    // The new ribbon differs from the first pointer even after the old widget is deleted and that
    // pointer reads null.
    ASSERT_SOON(view.ribbon() != first.data(), 5000);
    EXPECT_TRUE(first.isNull()) << "the old ribbon is deleted";
    EXPECT_TRUE(button(view, "Measure")->toolTip().contains("new hint"));

    QPointer<QWidget> second = view.ribbon();
    verb("cmds/go", "Go");
    ASSERT_SOON(button(view, "Go") != nullptr, 5000);
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(view.layout()->indexOf(view.ribbon()), 0) << "the ribbon stays above the splitter";

    QPointer<QWidget> third = view.ribbon();
    // The rebuild also follows nodes directly under the device, not only the verbs' directories.
    ASSERT_TRUE(infra::unchecked::mkdirp(device / "ctrl", nullptr, true));
    ASSERT_SOON(button(view, "Settings…") != nullptr, 5000);
    EXPECT_TRUE(third.isNull());
}

TEST_F(GenericView, StandAloneButtonsRunTheDevicesVerbs) {
    verb("bin/measure");
    ui::DeviceView view(device);
    QPushButton* measure = button(view, "measure");
    ASSERT_NE(measure, nullptr);
    // Stand-alone the property holds the path below the device; the line handed to the console is
    // the full path.
    EXPECT_EQ(measure->property("node").toString(), "bin/measure");
    measure->click();
    ASSERT_SOON(!lines.empty(), 5000);
    EXPECT_EQ(lines.back(), (device / "bin" / "measure").str());
}

TEST_F(GenericView, InAPanelEachButtonIsAStageLinkedToItsVerbEvenAfterARebuild) {
    verb("bin/measure");
    verb("cmds/start", "Start");
    path panel;
    ui::DeviceView* view = openPanel(panel);
    ASSERT_NE(view, nullptr);
    // A stage's name is the verb's relative path with button- in front and the slash made a dash:
    // bin/measure becomes button-bin-measure.
    const path stage = panel / "button-bin-measure";
    EXPECT_EQ(button(*view, "measure")->property("node").toString(), "button-bin-measure");
    EXPECT_EQ(infra::link_target(stage / "src" / "0").value_or("/none").str(), (device / "bin" / "measure").str());
    EXPECT_TRUE(infra::is_dir(panel / "button-cmds-start"));
    EXPECT_EQ(view->table()->source().str(), (panel / "table-status").str());
    EXPECT_TRUE(infra::is_link(panel / "table-status" / "src" / "0") == false) << "the view links nothing there";

    button(*view, "measure")->click();
    ASSERT_SOON(!lines.empty(), 5000);
    EXPECT_EQ(lines.back(), (device / "bin" / "measure").str());

    // A link pointing elsewhere is put right by the next build; the rebuilt buttons run.
    ASSERT_TRUE(infra::unchecked::rm(stage / "src" / "0"));
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem", stage / "src" / "0", nullptr));
    // Removing the other verb is what triggers the build. The link was pointed at /mnt/mem before
    // that, so the same build has to correct it; spoiling the link after the removal could miss
    // the build that repairs it.
    ASSERT_TRUE(infra::unchecked::rm(device / "cmds" / "start"));
    ASSERT_SOON(button(*view, "Start") == nullptr, 5000);
    EXPECT_EQ(infra::link_target(stage / "src" / "0").value_or("/none").str(), (device / "bin" / "measure").str());
    EXPECT_FALSE(infra::exists(panel / "button-cmds-start")) << "the stage of a gone button goes with it";

    // Cleared so that the wait cannot be satisfied by the line from the earlier click.
    lines.clear();
    button(*view, "measure")->click();
    ASSERT_SOON(!lines.empty(), 5000);
    EXPECT_EQ(lines.back(), (device / "bin" / "measure").str()) << "a rebuilt button is bound and runs";

    // The verb was removed above, so this inserts it anew, and its stage, removed with it, has to
    // be made again.
    verb("cmds/start", "Start again");
    ASSERT_SOON(button(*view, "Start again") != nullptr, 5000);
    lines.clear();
    button(*view, "Start again")->click();
    ASSERT_SOON(!lines.empty(), 5000);
    EXPECT_EQ(lines.back(), (device / "cmds" / "start").str()) << "a verb that came back gets a stage again";
}

// The table shows the instrument: its status block, else its first block (a Modbus drive's
// registers), linked again when a status block comes.
TEST_F(GenericView, TheTableShowsTheStatusBlockOrElseTheFirstBlock) {
    block("regs", "Registers");
    block("tuning", "Tuning");
    path panel;
    ui::DeviceView* view = openPanel(panel);
    ASSERT_NE(view, nullptr);
    const path source = panel / "table-status" / "src" / "0";
    EXPECT_EQ(infra::link_target(source).value_or("/none").str(), (device / "regs").str());
    // The new block's directory is state, not status: it is found by its role.
    block("state", "State", "status");
    ASSERT_SOON_EQ(infra::link_target(source).value_or("/none").str(), (device / "state").str(), 5000);

    // A view made now finds the status block at once, without the detour over regs.
    ui::DeviceView alone(device);
    EXPECT_EQ(alone.table()->address().str(), (device / "state").str());
}

TEST_F(GenericView, TheKindDescribesItselfAndWantsAnInstrument) {
    const path kind = "/panels/registered/device/device";
    ASSERT_TRUE(infra::is_dir(kind));
    EXPECT_EQ(infra::unchecked::stat(kind).caption, "Generic device frame");
    EXPECT_EQ(infra::unchecked::text_or(kind / "for", ""), "any: 1");
    EXPECT_EQ(infra::unchecked::text_or(kind / "info", ""), "the generic device panel — verbs, status, no pictures");
    EXPECT_EQ(infra::unchecked::number_or(kind / "priority", -1), 0);

    auto made = zaqgui::createPanel("device/device", "", "/", zaqgui::How::window, zaqgui::Wiring{});
    // The root is no instrument, so creation ends in an error result and no panel.
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "the generic frame is about an instrument — name one");

    const auto registered = infra::find_kind("/panels", "device/device");
    ASSERT_TRUE(registered) << registered.error();
    // The kind was found, so it is registered already; the loop then counts its entries by catalog
    // and name.
    infra::register_kind(*registered);
    std::size_t count = 0;
    for (const infra::KindInfo& info : infra::registered_kinds())
        if (info.catalog == "/panels" && info.name == "device/device") ++count;
    EXPECT_EQ(count, 1u) << "registering again changes nothing";
}

TEST_F(GenericView, APanelNeedsItsOwner) {
    // A panel path without an owner is refused by an exception; the path / means stand-alone,
    // where no owner is needed.
    EXPECT_EQ(infra::testing::thrown_by([&] { ui::DeviceView view(device, "/panels/live/x", nullptr); }),
              "a device panel needs its owner");
    EXPECT_EQ(infra::testing::thrown_by([&] { ui::DeviceView view(device, "/", nullptr); }), "<nothing thrown>");
}

}  // namespace
