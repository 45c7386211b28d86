// The firmware face over a device's firmware/ and progress/ nodes: what each state shows
// and allows, the force box and the two lines it hands the console, writes through the
// session's writer, and the exclusive mode a running write holds until it ends or the face
// goes.
#include "ui/firmware_face.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "infra/plugins/plugins.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/exclusive.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace {

using infra::path;

// Nodes go in and widget looks come out: the fixture gives a device empty firmware and progress
// values, and tests change them with put, then either call refresh themselves or wait for the
// face's watch to notice. What the face sends out passes through two process-wide hooks, which
// SetUp replaces with recorders and TearDown removes; the writer's also performs the write, so the
// face reads back what it wrote. The exclusive mode is process-wide as well, so the tests also
// check that it ends.
class FirmwareFaceTest : public infra::testing::TreeTest {
protected:
    void SetUp() override {
        infra::publish_kind_roots();
        for (const char* dir : {"firmware", "progress", "bin"})
            ASSERT_TRUE(infra::unchecked::mkdirp(device / dir, nullptr, true));
        // Empty values read as nothing chosen. progress/error is not among the nodes made here;
        // the test that needs it creates it through put.
        for (const char* name : {"file", "valid", "said", "mismatch", "force"})
            put("firmware/" + std::string(name), "");
        for (const char* name : {"state", "percent", "what", "done", "total"}) put("progress/" + std::string(name), "");
        // Stray blanks and a missing space: the face is expected to trim them, giving K512 drive,
        // 2.4.1 and 0042 with its zeros.
        put("info", "  name :  K512 drive  \nfirmware: 2.4.1\nserial:0042\n");
        dispatcher = zaqgui::setCommandDispatcher([this](const std::string& line) -> infra::Result<void> {
            // The line is recorded before the refusal, so a test can see what was asked for even
            // when it was turned down.
            lines.push_back(line);
            if (!refuseLines.empty()) return infra::fail(refuseLines);
            return {};
        });
        writer = zaqgui::setNodeWriter([this](const path& at, const std::string& text) -> infra::Result<void> {
            writes.push_back(at.str() + "=" + text);
            if (!refuseWrites.empty()) return infra::fail(refuseWrites);
            // An accepted write really reaches the tree, since the face sets its box from the node
            // and not from the click.
            return infra::unchecked::write(at, text);
        });
    }
    void TearDown() override {
        zaqgui::detail::commandDispatcher().clear(dispatcher);
        zaqgui::detail::nodeWriter().clear(writer);
    }
    // Writing and creating are different operations in the tree, so the node is looked up first. A
    // failed ASSERT here only leaves put; the calling test goes on.
    void put(const std::string& relative, const std::string& text) {
        const path at = device / relative;
        if (infra::exists(at))
            ASSERT_TRUE(infra::unchecked::write(at, text));
        else
            ASSERT_TRUE(infra::unchecked::mkvalue(at, text, nullptr));
    }
    // The widgets' looks, in one line that a failure prints whole.
    static std::string look(const ui::FirmwareFace& face) {
        // isHidden tells whether a widget was hidden itself; isVisible would be false for all of
        // them in a face that was never shown.
        auto shown = [](const QWidget* widget) { return widget->isHidden() ? "hidden" : "shown"; };
        auto on = [](const QWidget* widget) { return widget->isEnabled() ? "on" : "off"; };
        return face.stateLabel()->text().toStdString() + " | warning " + shown(face.warningLabel()) + " | box " +
               shown(face.forceBox()) + (face.forceBox()->isChecked() ? " checked" : "") + " | upgrade " +
               on(face.upgradeButton()) + " | browse " + on(face.browseButton()) + " box " + on(face.forceBox()) +
               " close " + on(face.closeButton());
    }

    path device{"/mnt/mem/live0"};
    std::vector<std::string> lines;
    std::vector<std::string> writes;
    // Empty means accept; any other text is the error the recorder answers with. The same holds
    // for refuseWrites.
    std::string refuseLines;
    std::string refuseWrites;
    std::uint64_t dispatcher = 0;
    std::uint64_t writer = 0;
};

TEST_F(FirmwareFaceTest, EachStateShowsWhatItAllows) {
    ui::FirmwareFace face(device, "/", nullptr);
    EXPECT_EQ(face.deviceLabel()->text(), "K512 drive");
    EXPECT_EQ(face.firmwareLabel()->text(), "2.4.1");
    EXPECT_EQ(face.serialLabel()->text(), "0042");

    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> nodes;
        std::string look;
    };
    // The cases build on one another, because nodes set by one keep their values for the next. The
    // forced case writes only firmware/force = 1 and still has valid = 1, the said text and the
    // mismatch from the cases before it, so reordering them changes what each one tests.
    const std::vector<Case> cases{
        {"nothing chosen",
         {},
         "Nothing chosen yet. | warning hidden | box hidden | upgrade off | browse on box on close on"},
        {"no container",
         {{"firmware/file", "/mnt/os/tmp/x.bin"}, {"firmware/valid", "0"}, {"firmware/said", "too short to be a .tfw"}},
         "⚠ too short to be a .tfw | warning hidden | box hidden | upgrade off | browse on box on close on"},
        {"fits",
         {{"firmware/valid", "1"}, {"firmware/said", "K512 v2.5.0, device id 512"}},
         "K512 v2.5.0, device id 512 — fits this instrument | warning hidden | box hidden | upgrade on | browse on box "
         "on close on"},
        {"for another instrument",
         {{"firmware/mismatch", "the image is for device id 501"}},
         "K512 v2.5.0, device id 512 — does not fit this instrument | warning shown | box shown | upgrade off | browse "
         "on box on close on"},
        {"forced by a script",
         {{"firmware/force", "1"}},
         "K512 v2.5.0, device id 512 — does not fit this instrument | warning shown | box shown checked | upgrade on | "
         "browse on box on close on"},
        {"running",
         {{"progress/state", "running"}, {"progress/percent", "37.9"}, {"progress/what", "Writing chunk 3"}},
         "K512 v2.5.0, device id 512 — does not fit this instrument | warning shown | box shown checked | upgrade off "
         "| browse off box off close off"},
        {"done",
         {{"progress/state", "done"}, {"progress/percent", "not a number"}},
         "K512 v2.5.0, device id 512 — does not fit this instrument | warning shown | box shown checked | upgrade on | "
         "browse on box on close on"},
    };
    for (const Case& c : cases) {
        for (const auto& [at, text] : c.nodes) put(at, text);
        face.refresh();
        EXPECT_EQ(look(face), c.look) << c.what;
        // The percent 37.9 is cut to 37, not rounded. These checks must run inside the loop, since
        // the next case ends the write and with it the exclusive mode.
        if (std::string(c.what) == "running") {
            EXPECT_EQ(face.transferBar()->value(), 37);
            EXPECT_EQ(face.stepLabel()->text(), "Writing chunk 3");
            // A step with byte counts says them in the transfer's own units.
            put("progress/done", "20480");
            // The units divide by 1024: 20480 bytes are 20.0 kB, and 40000 / 1024 = 39.06 shows as
            // 39.1 kB.
            put("progress/total", "40000");
            face.refresh();
            EXPECT_EQ(face.stepLabel()->text(), "Writing chunk 3 20.0 kB of 39.1 kB");
            EXPECT_TRUE(face.holdsExclusive());
            EXPECT_TRUE(zaqgui::Exclusive::active());
        }
    }
    EXPECT_EQ(face.transferBar()->value(), 0) << "a percent that is no number shows 0";
    EXPECT_FALSE(face.holdsExclusive());
    EXPECT_FALSE(zaqgui::Exclusive::active()) << "the end of the write lifts the exclusive mode";
    EXPECT_EQ(face.warningLabel()->text(), "⚠ the image is for device id 501");
    EXPECT_TRUE(writes.empty()) << "setting the box from the node writes nothing back";
}

// Qt's own file dialog, as the face opens it, shows each file's size, kind and date whole.
TEST_F(FirmwareFaceTest, TheFileDialogsColumnsHoldWhatTheyShow) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Each stream is a temporary, closed at the end of its statement, so both files have their
    // full 123456 bytes before the dialog lists them.
    for (const char* name : {"drive-firmware-release-candidate-2.0.1.tfw", "b.tfw"})
        std::ofstream(folder.filePath(name).toStdString()) << std::string(123456, 'x');
    QFileDialog dialog(nullptr, "Select firmware", folder.path(), "TORVELIN firmware (*.tfw);;All files (*)");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setViewMode(QFileDialog::Detail);
    ui::fitFileColumns(dialog);
    dialog.show();
    auto* details = dialog.findChild<QTreeView*>();
    ASSERT_NE(details, nullptr);
    // Qt's file model reads the folder in the background, so the two rows arrive some time after
    // show.
    ASSERT_SOON(details->model() && details->model()->rowCount(details->rootIndex()) == 2, 5000);
    QApplication::processEvents();
    QHeaderView* header = details->header();
    const QAbstractItemModel* model = details->model();
    // Column 0, the file name, is not measured: the long one may be shortened without failing the
    // test.
    for (int column = 1; column < header->count(); ++column) {
        if (header->isSectionHidden(column)) continue;
        for (int row = 0; row < model->rowCount(details->rootIndex()); ++row) {
            const QString shown = model->index(row, column, details->rootIndex()).data().toString();
            EXPECT_GT(header->sectionSize(column), details->fontMetrics().horizontalAdvance(shown))
                << shown.toStdString() << " is cut";
        }
    }
    EXPECT_GE(dialog.width(), 860);
}

// Nothing here calls refresh: each change must reach the face through its watch on the nodes,
// which needs the event loop, so the checks wait for up to five seconds.
TEST_F(FirmwareFaceTest, TheWatchedNodesRefreshTheFace) {
    ui::FirmwareFace face(device, "/", nullptr);
    put("firmware/file", "/mnt/os/tmp/a.tfw");
    put("firmware/said", "K512 v1.0.0");
    put("firmware/valid", "1");
    ASSERT_SOON(face.upgradeButton()->isEnabled(), 5000);
    put("progress/state", "running");
    ASSERT_SOON(face.holdsExclusive(), 5000);
    EXPECT_FALSE(face.closeButton()->isEnabled());
    put("progress/state", "failed");
    ASSERT_SOON(!face.holdsExclusive(), 5000);
    EXPECT_FALSE(zaqgui::Exclusive::active());
    // A write the verb refused, or one that failed, says why in the face as at the console.
    put("progress/error", "the drive is running — stop it first: `stop-motor`");
    put("progress/state", "refused");
    ASSERT_SOON_EQ(face.stepLabel()->text(), QString("⚠ the drive is running — stop it first: `stop-motor`"), 5000);
    EXPECT_TRUE(face.upgradeButton()->isEnabled()) << "once the drive is stopped the person may try again";
    put("progress/error", "fw_erase: no answer");
    put("progress/state", "failed");
    ASSERT_SOON_EQ(face.stepLabel()->text(), QString("⚠ fw_erase: no answer"), 5000);
    // progress/error still holds the last failure here, so the step label must prefer
    // progress/what while the state is running.
    put("progress/state", "running");
    put("progress/what", "Erasing");
    ASSERT_SOON_EQ(face.stepLabel()->text(), QString("Erasing"), 5000);
}

TEST_F(FirmwareFaceTest, TheBoxWritesForceThroughTheSessionAndUpgradeHandsOneQuotedLine) {
    const path spaced = "/mnt/mem/my drive";
    device = spaced;
    // device has changed, so the nodes are built a second time under the path with a space; the
    // rest of the test needs them there.
    SetUp();
    put("firmware/file", "/mnt/os/tmp/a.tfw");
    put("firmware/valid", "1");
    put("firmware/mismatch", "labelled K501");
    ui::FirmwareFace face(device, "/", nullptr);
    // The click runs through the writer hook to the tree and back to the button within the call,
    // so no waiting is needed before the checks.
    face.forceBox()->click();
    EXPECT_EQ(writes, std::vector<std::string>{"/mnt/mem/my drive/firmware/force=1"});
    EXPECT_EQ(infra::unchecked::text_or(device / "firmware" / "force", ""), "1");
    EXPECT_TRUE(face.upgradeButton()->isEnabled());
    face.upgradeButton()->click();
    // Only the verb's path is quoted; inside the quotes cli would become part of the path instead
    // of a word of its own.
    EXPECT_EQ(lines, std::vector<std::string>{"\"/mnt/mem/my drive/bin/upgrade\" cli"});

    face.forceBox()->click();
    EXPECT_EQ(writes.back(), "/mnt/mem/my drive/firmware/force=0");
    EXPECT_FALSE(face.upgradeButton()->isEnabled());

    refuseWrites = "you may not write this — it needs poweruser";
    // Before this click the node holds 0. The click checks the box, the write is refused, and the
    // face must put the box back to the node's 0 and show the refusal in place of the image's
    // state.
    face.forceBox()->click();
    EXPECT_FALSE(face.forceBox()->isChecked()) << "the box shows what the node holds";
    EXPECT_EQ(face.stateLabel()->text(), "you may not write this — it needs poweruser");
    EXPECT_EQ(infra::unchecked::text_or(device / "firmware" / "force", ""), "0");
}

TEST_F(FirmwareFaceTest, AChosenFileIsNamedByItsNodeAndInspected) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "firmware-face-test";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "image one.tfw";
    std::ofstream(file) << "x";
    // This device does not exist in the tree, so the recorded write goes on to fail with the
    // tree's own error, which is what the state label must then show.
    ui::FirmwareFace face(path("/dev/live/0"), "/", nullptr);
    face.takeFile(QString::fromStdString(file.string()));
    ASSERT_EQ(writes.size(), 1u);
    // The host filename is turned into a tree path before it is written, since firmware/file names
    // a node.
    EXPECT_TRUE(writes[0].starts_with("/dev/live/0/firmware/file=/mnt/host-volumes/")) << writes[0];
    EXPECT_EQ(face.stateLabel()->text(), "no such node: '/dev/live' has no '0'")
        << "the device has no firmware/: the write's refusal shows";
    EXPECT_TRUE(lines.empty()) << "nothing inspected when the file could not be named";

    face.takeFile("relative.tfw");
    EXPECT_EQ(face.stateLabel()->text(), "select an absolute host filename");

    ui::FirmwareFace here(device, "/", nullptr);
    here.takeFile(QString::fromStdString(file.string()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "/mnt/mem/live0/bin/fw-inspect");
    const std::string named = infra::unchecked::text_or(device / "firmware" / "file", "");
    // Reading the named node gives back the file's single x, which proves that the mapped path
    // leads to the chosen file and is not just a plausible name.
    EXPECT_EQ(infra::unchecked::read_or_empty(named), "x") << named << " stands for the chosen file";
    EXPECT_EQ(here.fileEdit()->text().toStdString(), file.string()) << "the file as it was picked, not " << named;
    EXPECT_EQ(here.fileEdit()->toolTip().toStdString(), named);

    refuseLines = "the console is busy";
    here.takeFile(QString::fromStdString(file.string()));
    EXPECT_EQ(here.stateLabel()->text(), "the console is busy");
    std::filesystem::remove_all(dir);
}

TEST_F(FirmwareFaceTest, ThePanelLinksItsPicturesAndItsEndLiftsTheExclusiveMode) {
    const path kind = "/panels/registered/tool/firmware";
    ASSERT_TRUE(infra::is_dir(kind));
    EXPECT_EQ(infra::unchecked::stat(kind).caption, "Firmware");
    EXPECT_EQ(infra::unchecked::text_or(kind / "for", ""), "tool: 1");
    EXPECT_EQ(infra::unchecked::text_or(kind / "subject", ""), "instrument")
        << "named nothing, it is about the current device";

    // The write is already running when the panel is made, so the face must take the exclusive
    // mode while it is being set up and not only on a later change.
    put("progress/state", "running");
    // No file is named yet, so this text must stay out of sight until firmware/file is filled in
    // below.
    put("firmware/said", "no firmware file named");
    auto made = zaqgui::createPanel("tool/firmware", "", device, zaqgui::How::window, zaqgui::Wiring{});
    ASSERT_TRUE(made) << made.error();
    zaqgui::NodePanel* panel = zaqgui::findPanel(*made);
    ASSERT_NE(panel, nullptr);
    // QPointer turns null once the widget is deleted, so the wait below can tell that the face has
    // gone with its frame.
    QPointer<ui::FirmwareFace> face = dynamic_cast<ui::FirmwareFace*>(panel->widget());
    ASSERT_TRUE(face);
    for (auto [slot, target] : {std::pair{"field-file", "firmware/file"}, std::pair{"state-image", "firmware/said"},
                                std::pair{"progress-transfer", "progress"}})
        EXPECT_EQ(infra::link_target(*made / slot / "src" / "0").value_or("/none").str(), (device / target).str())
            << slot;
    EXPECT_TRUE(face->holdsExclusive());
    EXPECT_TRUE(zaqgui::Exclusive::active());
    // The bound pictures refresh on their own; the face's look is what stays.
    QTest::qWait(200);
    EXPECT_EQ(face->stateLabel()->text(), "Nothing chosen yet.");
    EXPECT_FALSE(face->stateLabel()->isHidden());
    put("firmware/file", "/mnt/os/tmp/b.bin");
    ASSERT_SOON_EQ(face->stateLabel()->text(), QString("⚠ no firmware file named"), 5000);
    QTest::qWait(200);
    EXPECT_EQ(face->stateLabel()->text(), QString("⚠ no firmware file named"));

    QPointer<QWidget> frame = face->window();
    frame->close();
    // close may already have deleted the frame; the pointer is then null, and deleting null does
    // nothing. progress/state stays running all along, so it is the face's destruction that lifts
    // the mode.
    delete frame.data();
    ASSERT_SOON(face.isNull(), 5000);
    EXPECT_FALSE(zaqgui::Exclusive::active()) << "a face closed mid-write leaves nothing veiled";

    auto aboutNothing = zaqgui::createPanel("tool/firmware", "", "/", zaqgui::How::window, zaqgui::Wiring{});
    ASSERT_TRUE(aboutNothing) << aboutNothing.error();
    auto* empty = dynamic_cast<ui::FirmwareFace*>(zaqgui::findPanel(*aboutNothing)->widget());
    ASSERT_NE(empty, nullptr);
    QTest::qWait(200);
    EXPECT_EQ(empty->stateLabel()->text(), "Nothing chosen yet.");
    EXPECT_FALSE(empty->stateLabel()->isHidden() || empty->fileEdit()->isHidden() || empty->transferBar()->isHidden())
        << "about nothing, the pictures' links lead nowhere, and the face still shows itself";
    EXPECT_FALSE(empty->upgradeButton()->isEnabled());
    QPointer<QWidget> emptyFrame = empty->window();
    empty->closeButton()->click();
    ASSERT_SOON(emptyFrame.isNull() || !emptyFrame->isVisible(), 5000);
}

TEST_F(FirmwareFaceTest, AFaceGoneMidWriteHandsTheFloorBackToTheWindowBelow) {
    const path other = "/mnt/mem/live1";
    ASSERT_TRUE(infra::unchecked::mkdirp(other, nullptr, true));
    auto window = [](const path& about) -> QWidget* {
        auto made = zaqgui::createPanel("device/device", "", about, zaqgui::How::window, zaqgui::Wiring{});
        EXPECT_TRUE(made) << made.error();
        zaqgui::NodePanel* panel = made ? zaqgui::findPanel(*made) : nullptr;
        return panel && panel->widget() ? panel->widget()->window() : nullptr;
    };
    QWidget* below = window(device);
    QWidget* bystander = window(other);
    ASSERT_TRUE(below && bystander);
    auto veiled = [](QWidget* frame) {
        const std::vector<QWidget*> now = zaqgui::veiledWindows();
        return std::any_of(now.begin(), now.end(), [&](QWidget* one) { return one->window() == frame; });
    };
    auto held = std::make_unique<zaqgui::Exclusive>(below);
    ASSERT_TRUE(veiled(bystander) && !veiled(below));
    // Set before the face exists, so its constructor is what takes the exclusive mode on top of
    // the one held for below.
    put("progress/state", "running");
    {
        // The scope ends the face while progress/state still says running. Holds nest: the face's
        // hold veils below, and its end brings back the earlier hold, under which only bystander
        // of the two is veiled.
        ui::FirmwareFace face(device, "/", nullptr);
        face.show();
        ASSERT_TRUE(face.holdsExclusive());
        EXPECT_TRUE(veiled(below)) << "the face is on top while it writes";
    }
    EXPECT_TRUE(zaqgui::Exclusive::active());
    EXPECT_FALSE(veiled(below)) << "the window below has the floor again";
    EXPECT_TRUE(veiled(bystander));
    held.reset();
    EXPECT_FALSE(zaqgui::Exclusive::active());
    EXPECT_FALSE(veiled(bystander));
    for (QWidget* frame : {below, bystander}) delete frame;
}

}  // namespace
