// The UI verbs with a window to open: each question answered and cancelled through the
// dialog a person would see, the box that nobody waits for, panels as tabs and pictures.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <memory>
#include <optional>
#include <sstream>

#include <qcustomplot.h>
#include <QWindow>

#include "infra/plugins/deferred.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/value_text.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/panels/face_info.hpp"

#include "tests/window/qt/window_fixture.hpp"
#include "window/panel_tabs.hpp"
#include "window/ui_verbs.hpp"
#include "zaqgui/panels/views.hpp"
#include "zaqgui/trend/time_graph_view.hpp"

namespace {

// An instrument's face for the verb to open: a kind of the device catalog.
void define_test_face(const infra::path& registration, infra::Owner& owner) {
    zaqgui::describeFace(registration, owner, {"Test face", "Test face \u2014 a device's face", "any: 1", 0});
}

[[maybe_unused]] const bool test_face_registered = (infra::register_kind({"/panels", "device/test-face",
                                                                          &define_test_face,
                                                                          infra::deferred_kind<"zaqgui/view/table">}),
                                                    true);

// A tool about an instrument, as the parameter and firmware windows are.
void define_test_tool(const infra::path& registration, infra::Owner& owner) {
    zaqgui::describeFace(registration, owner,
                         {"Test tool", "Test tool \u2014 about a drive", "tool: 1", 0, zaqgui::Subject::instrument});
}

[[maybe_unused]] const bool test_tool_registered = (infra::register_kind({"/panels", "tool/test-tool",
                                                                          &define_test_tool,
                                                                          infra::deferred_kind<"zaqgui/view/table">}),
                                                    true);

class UiVerbs : public window_test::WindowTree {
protected:
    void SetUp() override { zaqgui::publishPanels(); }
    void TearDown() override {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->testAttribute(Qt::WA_DeleteOnClose)) top->close();
        QApplication::processEvents();
    }
    // The trace a shown window holds over that stream alone, null while there is none.
    static zaqgui::TimeGraphView* shown_trace(const infra::path& stream) {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* found = top->findChild<zaqgui::TimeGraphView*>();
                found && top->isVisible() && found->sources() == std::vector<infra::path>{stream})
                return found;
        return nullptr;
    }
    // Answers the next modal dialog of that class from inside its own event loop, as a
    // person would; a dialog that never comes leaves the command waiting and the test fails.
    template <class T>
    void when_asked(std::function<void(T*)> reply) {
        auto* poll = new QTimer(QApplication::instance());
        poll->setInterval(10);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, reply] {
            if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
                poll->stop();
                poll->deleteLater();
                reply(dialog);
            }
        });
        poll->start();
    }
};

TEST_F(UiVerbs, AskUiWritesTheAnswerOnOkAndNothingOnCancel) {
    value("/mnt/mem/answer", "old");
    when_asked<QInputDialog>([](QInputDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "tavrin-console");
        EXPECT_EQ(dialog->labelText(), "Seconds");
        EXPECT_EQ(dialog->textValue(), "60");
        dialog->setTextValue("75");
        dialog->accept();
    });
    EXPECT_EQ(from_worker("ask-ui /mnt/mem/answer Seconds 60").status, 0);
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/answer"), "75");

    when_asked<QInputDialog>([](QInputDialog* dialog) {
        EXPECT_EQ(dialog->textValue(), "");
        dialog->setTextValue("never");
        dialog->reject();
    });
    EXPECT_EQ(from_worker("ask-ui /mnt/mem/answer Seconds").status, 1);
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/answer"), "75");

    when_asked<QInputDialog>([](QInputDialog* dialog) { dialog->accept(); });
    EXPECT_EQ(from_worker("ask-ui /mnt/mem/fresh Name").status, 0);
    EXPECT_TRUE(infra::exists("/mnt/mem/fresh"));
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/fresh"), "") << "an empty answer accepted is an empty value";
}

TEST_F(UiVerbs, ChooseUiOpensOnItsRowAndWritesWhichCountingFromOne) {
    when_asked<QDialog>([](QDialog* dialog) {
        auto* tree = dialog->findChild<QTreeWidget*>();
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Transport");
        EXPECT_EQ(tree->columnCount(), 2);
        EXPECT_TRUE(tree->isHeaderHidden());
        EXPECT_EQ(tree->topLevelItem(0)->text(0), "USB");
        EXPECT_EQ(tree->topLevelItem(0)->text(1), "fast");
        EXPECT_EQ(tree->topLevelItem(0)->foreground(1).color(),
                  tree->palette().color(QPalette::Disabled, QPalette::Text));
        EXPECT_EQ(tree->indexOfTopLevelItem(tree->currentItem()), 2);
        EXPECT_EQ(dialog->height(), 22 * 3 + 120);
        EXPECT_GE(dialog->width(), 360);
        tree->setCurrentItem(tree->topLevelItem(0));
        dialog->accept();
    });
    EXPECT_EQ(from_worker("choose-ui /mnt/mem/pick Transport \"USB\tfast\" Serial Net --at=3").status, 0);
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/pick"), "1");

    for (const char* at : {"--at=0", "--at=7"}) {
        when_asked<QDialog>([at](QDialog* dialog) {
            auto* tree = dialog->findChild<QTreeWidget*>();
            EXPECT_EQ(tree->columnCount(), 1);
            EXPECT_EQ(tree->indexOfTopLevelItem(tree->currentItem()), 0) << at;
            dialog->reject();
        });
        EXPECT_EQ(from_worker(std::string("choose-ui /mnt/mem/pick T a b c ") + at).status, 1);
    }
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/pick"), "1") << "a cancel writes nothing";
}

// The host file the person picks comes back as its node under /mnt/os; a cancel writes nothing.
TEST_F(UiVerbs, FileUiWritesTheChosenFilesNodeAndNothingOnCancel) {
    QTemporaryDir host;
    const QString data = host.path() + "/data.csv";
    {
        QFile file(data);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("1,2\n");
    }
    when_asked<QFileDialog>([&](QFileDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Data");
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(dialog->nameFilters(), (QStringList{"CSV (*.csv)", "All files (*)"}));
        EXPECT_EQ(dialog->directory().absolutePath(), host.path()) << "the preset's folder, given as its node";
        dialog->selectFile(data);
        // Through QDialog, where accepting is public; QFileDialog checks the selection first.
        static_cast<QDialog*>(dialog)->accept();
    });
    const std::string preset = "/mnt/os" + host.path().toStdString() + "/data.csv";
    EXPECT_EQ(from_worker("file-ui /mnt/mem/file open Data " + preset + " \"CSV (*.csv)\"").status, 0);
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/file"), "/mnt/os" + data.toStdString());

    when_asked<QFileDialog>([&](QFileDialog* dialog) {
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->nameFilters(), (QStringList{"All files (*)"}));
        dialog->reject();
    });
    EXPECT_EQ(from_worker("file-ui /mnt/mem/file save Keep").status, 1);
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/file"), "/mnt/os" + data.toStdString());

    when_asked<QFileDialog>([&](QFileDialog* dialog) {
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        // Nothing typed: a folder dialog answers the folder it shows. Selecting the folder by its
        // own path moved the dialog to its parent first, whenever its listing was not loaded yet.
        dialog->setDirectory(host.path());
        static_cast<QDialog*>(dialog)->accept();
    });
    EXPECT_EQ(from_worker("file-ui /mnt/mem/folder directory Where " + host.path().toStdString()).status, 0);
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/folder"), "/mnt/os" + host.path().toStdString());
}

TEST_F(UiVerbs, ChoiceSizesClampToTheScreenTheyFit) {
    EXPECT_EQ(window::choiceSize(100, 0, false, 30).height, 640);
    EXPECT_EQ(window::choiceSize(100, 0, false, 2).height, 164);
    EXPECT_EQ(window::choiceSize(100, 0, false, 2).width, 360);
    EXPECT_EQ(window::choiceSize(500, 0, false, 2).width, 540);
    EXPECT_EQ(window::choiceSize(500, 300, true, 2).width, 900);
}

TEST_F(UiVerbs, NotifyUiReturnsBeforeItsBoxIsClosed) {
    const auto ran = run("notify-ui warning a <b>b</b>");
    EXPECT_EQ(ran.status, 0);
    QMessageBox* box = nullptr;
    const auto box_shown = [&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<QMessageBox*>(top); found && found->isVisible()) box = found;
        return box != nullptr;
    };
    ASSERT_SOON(box_shown(), 10000);
    EXPECT_EQ(box->text(), "a <b>b</b>");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->windowTitle(), "Warning");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_FALSE(box->isModal());
    QPointer<QMessageBox> weak = box;
    box->close();
    ASSERT_SOON(weak.isNull(), 10000) << "the box deletes itself when closed";
}

TEST_F(UiVerbs, PanelMakesTabsWithTheirOwnIdsAndAnswersTheAddress) {
    window::PanelTabs tabs(infra::path("/panels/live"), nullptr);
    ASSERT_EQ(run("mkstream /mnt/mem/out").status, 0);
    auto first = from_worker("panel view/lines /mnt/mem/out --tab");
    ASSERT_EQ(first.status, 0) << first.error;
    EXPECT_EQ(first.out, "/panels/live/lines\n");
    auto second = from_worker("panel lines /mnt/mem/out");
    ASSERT_EQ(second.status, 0) << second.error;
    EXPECT_EQ(second.out, "/panels/live/lines-2\n");
    EXPECT_EQ(tabs.count(), 2);
    EXPECT_EQ(infra::unchecked::read_or_empty("/panels/current"), "/panels/live/lines-2");
    tabs.closeTab(1);
    ASSERT_SOON(!infra::exists("/panels/live/lines-2"), 5000);
}

// `panel <face>` without a device means the current one; with none current it refuses as
// the generic frame does, and opens nothing about "/".
TEST_F(UiVerbs, AFaceWithoutADeviceTakesTheCurrentOneOrRefuses) {
    window::PanelTabs tabs(infra::path("/panels/live"), nullptr);
    const auto refused = from_worker("panel test-face");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.error,
              "test-face is about an instrument \u2014 name one, or connect one and it takes /dev/current");
    EXPECT_EQ(tabs.count(), 0);

    dir("/mnt/mem/drive");
    value("/mnt/mem/drive/info", "name: k512 BLDC-FOC\n");
    ASSERT_TRUE(infra::unchecked::mkdirp("/dev", nullptr, true));
    // /dev is the namespace's own: the program hangs its current link there, as the devices do.
    auto linked = infra::unchecked::insert("/dev/current", std::make_shared<infra::LinkNode>("/mnt/mem/drive"),
                                           nullptr);
    ASSERT_TRUE(linked) << linked.error();
    const auto opened = from_worker("panel test-face");
    ASSERT_EQ(opened.status, 0) << opened.error;
    const infra::path panel(std::string(infra::trim(opened.out)));
    EXPECT_EQ(infra::unchecked::text_line_or(panel / "about", ""), "/mnt/mem/drive") << "the device, not its link";
    ASSERT_EQ(tabs.count(), 1);
    EXPECT_EQ(tabs.tabText(0), "Test face \u2014 k512 BLDC-FOC");
    // A named device and a kind that is no face are as they were.
    dir("/mnt/mem/other");
    EXPECT_EQ(from_worker("panel device/test-face /mnt/mem/other").status, 0);
    ASSERT_EQ(run("mkstream /mnt/mem/out").status, 0);
    EXPECT_EQ(from_worker("panel lines /mnt/mem/out").status, 0);
    EXPECT_EQ(tabs.count(), 3);
}

// A tool about an instrument opened in a frame of its own follows the same rule: named
// nothing it is about the current device, and refused only when none is current.
TEST_F(UiVerbs, AToolAboutAnInstrumentTakesTheCurrentDeviceOrRefuses) {
    dir("/mnt/mem/drive");
    dir("/mnt/mem/other");
    ASSERT_TRUE(infra::unchecked::mkdirp("/dev", nullptr, true));
    // The link's owner, as a device owns the link it makes current: its end takes the link away.
    std::optional<infra::Owner> linker;
    struct Case {
        const char* what;
        const char* current;  // where /dev/current leads; nullptr for none
        const char* line;
        const char* about;  // nullptr for a refusal
    };
    const Case cases[] = {
        {"nothing named, none current", nullptr, "panel test-tool --window", nullptr},
        {"nothing named, a drive current", "/mnt/mem/drive", "panel test-tool --window", "/mnt/mem/drive"},
        {"a device named", "/mnt/mem/drive", "panel test-tool /mnt/mem/other --window", "/mnt/mem/other"},
    };
    for (const Case& c : cases) {
        linker.reset();
        ASSERT_FALSE(infra::exists("/dev/current")) << c.what;
        if (c.current) {
            linker.emplace("test/current");
            ASSERT_TRUE(
                infra::unchecked::insert("/dev/current", std::make_shared<infra::LinkNode>(c.current), &*linker))
                << c.what;
        }
        const auto ran = from_worker(c.line);
        if (!c.about) {
            EXPECT_EQ(ran.status, 1) << c.what;
            EXPECT_EQ(ran.error,
                      "test-tool is about an instrument \u2014 name one, or connect one and it takes /dev/current")
                << c.what;
            EXPECT_TRUE(infra::unchecked::list_names("/panels/live").empty()) << c.what;
            continue;
        }
        ASSERT_EQ(ran.status, 0) << c.what << ": " << ran.error;
        const infra::path panel(std::string(infra::trim(ran.out)));
        EXPECT_EQ(infra::unchecked::text_line_or(panel / "about", ""), c.about) << c.what;
        EXPECT_EQ(infra::unchecked::text_line_or(panel / "how", ""), "window") << c.what;
    }
}

// A face already open on its device is brought to the front, not opened again beside itself:
// its tab becomes the current one, its frame is shown again, the console says so and the
// answer is the open panel. Another device, another placement and a picture get their own.
TEST_F(UiVerbs, AFaceOpenAlreadyIsBroughtToTheFrontNotOpenedTwice) {
    window::PanelTabs tabs(infra::path("/panels/live"), nullptr);
    dir("/mnt/mem/drive");
    value("/mnt/mem/drive/info", "name: k512 BLDC-FOC\n");
    dir("/mnt/mem/other");
    ASSERT_TRUE(infra::unchecked::mkdirp("/dev", nullptr, true));
    ASSERT_TRUE(infra::unchecked::insert("/dev/current", std::make_shared<infra::LinkNode>("/mnt/mem/drive"), nullptr));
    ASSERT_EQ(run("mkstream /mnt/mem/out").status, 0);

    const auto face = from_worker("panel test-face /mnt/mem/drive");
    ASSERT_EQ(face.status, 0) << face.error;
    const std::string address(infra::trim(face.out));
    ASSERT_EQ(from_worker("panel lines /mnt/mem/out").status, 0);
    ASSERT_EQ(tabs.count(), 2);
    ASSERT_EQ(tabs.currentIndex(), 1);

    struct Case {
        const char* what;
        const char* line;
    };
    for (const Case& c : {Case{"the same words", "panel test-face /mnt/mem/drive"},
                          Case{"the device by its link", "panel test-face /dev/current"},
                          Case{"no device: the current one", "panel device/test-face --tab"}}) {
        tabs.setCurrentIndex(1);
        const auto again = from_worker(c.line);
        ASSERT_EQ(again.status, 0) << c.what << ": " << again.error;
        EXPECT_EQ(
            again.out,
            "Test face \u2014 k512 BLDC-FOC (/mnt/mem/drive) is open already \u2014 its tab is brought to the front\n" +
                address + "\n")
            << c.what;
        EXPECT_EQ(tabs.count(), 2) << c.what;
        EXPECT_EQ(tabs.currentIndex(), 0) << c.what;
        EXPECT_EQ(infra::unchecked::read_or_empty("/panels/current"), address) << c.what;
    }

    // A frame of its own is one per device as well; hidden, it comes back.
    const auto frame = from_worker("panel test-face /mnt/mem/drive --window");
    ASSERT_EQ(frame.status, 0) << frame.error;
    const std::string framed(infra::trim(frame.out));
    EXPECT_NE(framed, address) << "a tab and a frame are two placements";
    const auto frames = [&] {
        std::vector<QWidget*> found;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isWindow() && top->isVisible() && top->windowTitle().startsWith("Test face")) found.push_back(top);
        return found;
    };
    ASSERT_SOON(frames().size() == 1, 10000);
    QWidget* shown = frames().front();
    shown->hide();
    const auto raised = from_worker("panel test-face /mnt/mem/drive --window");
    ASSERT_EQ(raised.status, 0) << raised.error;
    EXPECT_EQ(
        raised.out,
        "Test face \u2014 k512 BLDC-FOC (/mnt/mem/drive) is open already \u2014 its window is brought to the front\n" +
            framed + "\n");
    ASSERT_SOON(frames().size() == 1, 10000);
    EXPECT_EQ(frames().front(), shown);

    EXPECT_EQ(from_worker("panel test-face /mnt/mem/other").status, 0);
    EXPECT_EQ(from_worker("panel lines /mnt/mem/out").status, 0);
    EXPECT_EQ(tabs.count(), 4) << "another device and a second picture open tabs of their own";
    shown->close();
}

// `panel list` gives every name the room of the longest, bldc-foc-params among them.
TEST_F(UiVerbs, PanelListLinesUpItsDescriptions) {
    const auto listed = from_worker("panel list");
    ASSERT_EQ(listed.status, 0) << listed.error;
    std::vector<std::size_t> starts;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t gap = line.find("  ");
        ASSERT_NE(gap, std::string::npos) << line;
        starts.push_back(line.find_first_not_of(' ', gap));
    }
    ASSERT_GE(starts.size(), 2u);
    for (std::size_t start : starts) EXPECT_EQ(start, starts.front()) << listed.out;
}

// A picture's window belongs to the main window, which keeps it in front of itself.
TEST_F(UiVerbs, APicturesWindowComesUpInFrontOfTheMainWindow) {
    QWidget main;
    main.show();
    zaqgui::setHostWindow(&main);
    value("/mnt/mem/speed", "12.5");
    ASSERT_EQ(run("mkstream /mnt/mem/out").status, 0);
    for (const char* line : {"view /mnt/mem/speed", "view /mnt/mem/out lines"}) {
        const auto shown = from_worker(line);
        ASSERT_EQ(shown.status, 0) << line << ": " << shown.error;
    }
    std::vector<QWidget*> pictures;
    const auto two_pictures = [&] {
        pictures.clear();
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top != &main && top->isVisible() && top->windowTitle().startsWith("/mnt/mem/")) pictures.push_back(top);
        return pictures.size() == 2;
    };
    ASSERT_SOON(two_pictures(), 10000);
    for (QWidget* picture : pictures) {
        EXPECT_EQ(picture->parentWidget(), &main) << picture->windowTitle().toStdString();
        EXPECT_TRUE(picture->isWindow()) << picture->windowTitle().toStdString();
        ASSERT_NE(picture->windowHandle(), nullptr);
        EXPECT_EQ(picture->windowHandle()->transientParent(), main.windowHandle())
            << picture->windowTitle().toStdString() << " is kept in front of the main window";
        picture->close();
    }
    zaqgui::setHostWindow(nullptr);
}

TEST_F(UiVerbs, ViewPicksThePictureFromWhatTheNodeIs) {
    value("/mnt/mem/speed", "12.5");
    value("/mnt/mem/word", "abc");
    value("/mnt/mem/huge", "inf");
    const auto trend = from_worker("view /mnt/mem/speed");
    EXPECT_EQ(trend.status, 0) << trend.error;
    QWidget* window = nullptr;
    const auto trend_shown = [&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->windowTitle() == "/mnt/mem/speed" && top->isVisible()) window = top;
        return window != nullptr;
    };
    ASSERT_SOON(trend_shown(), 10000);
    for (const char* line : {"view /mnt/mem/word", "view /mnt/mem/huge", "view /mnt/mem/word table"}) {
        const auto refused = from_worker(line);
        EXPECT_EQ(refused.status, 1) << line;
        EXPECT_NE(refused.out.find("is not something a picture can be made of"), std::string::npos) << refused.out;
    }
    const auto wrong = from_worker("view /mnt/mem/speed sideways");
    EXPECT_EQ(wrong.out, "\033[91msideways: no such picture — trace, lines, array, table, trend or task\033[0m\n");
    const auto missing = from_worker("view lines");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "\033[91m/lines: no such address\033[0m\n");
    // A stream's picture is its trace: each record's leading number against time.
    ASSERT_EQ(run("mkstream /mnt/mem/out").status, 0);
    const auto stream = from_worker("view /mnt/mem/out");
    EXPECT_EQ(stream.status, 0) << stream.error << stream.out;
    ASSERT_SOON(shown_trace("/mnt/mem/out"), 10000) << "no trace window on the stream";
    zaqgui::TimeGraphView* trace = shown_trace("/mnt/mem/out");
    EXPECT_GE(trace->window()->width(), 480) << "a window with room for the plot";
    EXPECT_GE(trace->graph()->height(), 250);
    ASSERT_EQ(run("write /mnt/mem/out 4.5").status, 0);
    ASSERT_SOON(trace->history(0) == std::vector<double>{4.5}, 10000) << "a record is a reading of the trace";
    // No spectrum is built: the word says why and offers what there is.
    const auto spectrum = from_worker("view /mnt/mem/out spectrum");
    EXPECT_EQ(spectrum.status, 1);
    EXPECT_EQ(spectrum.error,
              "no `view/spectrum` picture in this application — it comes with a domain package; try `view "
              "/mnt/mem/out lines` or `view /mnt/mem/out array`");
    EXPECT_EQ(from_worker("view /mnt/mem/out lines").status, 0);
}

// A view opened after a capture filled its stream shows the records already there, and a
// stream made anew at the address (the next capture) is read whole, not from its end.
TEST_F(UiVerbs, AViewShowsWhatItsStreamAlreadyHoldsAndFollowsItMadeAnew) {
    ASSERT_EQ(run("mkstream /mnt/mem/passes").status, 0);
    for (const char* line : {"write /mnt/mem/passes 1.5", "write /mnt/mem/passes 2.5"})
        ASSERT_EQ(run(line).status, 0) << line;
    const auto opened = from_worker("view /mnt/mem/passes");
    ASSERT_EQ(opened.status, 0) << opened.error << opened.out;
    ASSERT_SOON(shown_trace("/mnt/mem/passes"), 10000) << "no trace window on the stream";
    zaqgui::TimeGraphView* trace = shown_trace("/mnt/mem/passes");
    const std::vector<double> held{1.5, 2.5};
    ASSERT_SOON(trace->history(0) == held, 10000) << "the records held before the view opened";
    // They have no times of their own: they take the last second, not one instant a line cannot be seen at.
    const QCPGraphDataContainer& line = *trace->graph()->plot()->graph(0)->data();
    ASSERT_EQ(line.size(), 2);
    EXPECT_GE((line.constEnd() - 1)->key - line.constBegin()->key, 0.4);

    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/passes"));
    for (const char* line : {"mkstream /mnt/mem/passes", "write /mnt/mem/passes 7", "write /mnt/mem/passes 8"})
        ASSERT_EQ(run(line).status, 0) << line;
    auto read_anew = [&] {
        const std::vector<double> seen = trace->history(0);
        return seen.size() >= 2 && seen[seen.size() - 2] == 7 && seen.back() == 8;
    };
    ASSERT_SOON(read_anew(), 10000) << "the stream made anew, read from its start";
}

TEST_F(UiVerbs, SettingsAndEditCancelledSendNothing) {
    when_asked<QDialog>([](QDialog* dialog) { dialog->reject(); });
    const auto settings = from_worker("settings-ui");
    EXPECT_EQ(settings.status, 0);
    EXPECT_EQ(settings.out, "");

    dir("/mnt/mem/block");
    value("/mnt/mem/block/speed", "3");
    EXPECT_EQ(from_worker("edit-ui /mnt/mem/block/speed").error, "/mnt/mem/block/speed: not a block");
    when_asked<QDialog>([](QDialog* dialog) { dialog->reject(); });
    EXPECT_EQ(from_worker("edit-ui /mnt/mem/block").status, 0);
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/block/speed"), "3");
}

}  // namespace
