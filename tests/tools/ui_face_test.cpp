// A layout face rebuilds from its ctrl/ui on every write: the XML itself or the address of
// a node holding it; no layout and a broken one each say so in place of the page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTextBrowser>

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "infra/exec/exec_context.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "tests/infra/capture.hpp"
#include "tests/infra/temp_dir.hpp"
#include "tests/tools/ui_documents.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "tests/zaqgui/support/tabs.hpp"
#include "tools/verbs.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace {

using tools_test::page_ui;

class UiFaceTest : public ::testing::Test {
protected:
    infra::path open(const infra::path& about) {
        auto made = zaqgui::createPanel("device/ui", "", about, zaqgui::How::tab, zaqgui::Wiring{});
        EXPECT_TRUE(made) << made.error();
        return made.value_or(infra::path("/"));
    }
    QWidget* face(const infra::path& panel) {
        zaqgui::NodePanel* found = zaqgui::findPanel(panel);
        return found ? found->widget() : nullptr;
    }
    QString message(const infra::path& panel) {
        QWidget* widget = face(panel);
        auto* label = widget ? widget->findChild<QLabel*>() : nullptr;
        return label && !widget->findChild<QSplitter*>() ? label->text() : QString();
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    tavrin_test::KeptTabs shown{QSize(400, 200)};
};

TEST_F(UiFaceTest, EachWriteToItsLayoutRebuildsTheFace) {
    ASSERT_TRUE(infra::find_kind("/panels", "device/ui")) << "the layout face kind is registered";
    const infra::path panel = open("/");
    const infra::path ui = panel / "ctrl" / "ui";
    EXPECT_EQ(infra::unchecked::stat(ui).caption, "Layout");
    const QString none = QString("No layout. Write a Qt Designer .ui into %1, or an address to read one from.")
                             .arg(QString::fromStdString(ui.str()));
    EXPECT_EQ(message(panel), none);

    ASSERT_TRUE(infra::unchecked::write(ui, page_ui));
    ASSERT_SOON(face(panel) && face(panel)->findChild<QSplitter*>("split"), 10000)
        << "the page did not replace the message";
    auto* split = face(panel)->findChild<QSplitter*>("split");
    // Shown and laid out, the splitter spreads its width in the proportion the sizes give.
    ASSERT_SOON(split->width() > 300, 10000) << "the page was never laid out";
    const QList<int> sizes = split->sizes();
    ASSERT_EQ(sizes.size(), 2);
    EXPECT_NEAR(static_cast<double>(sizes[1]) / std::max(sizes[0], 1), 2.0, 0.1)
        << "an empty part between the commas is dropped: " << sizes[0] << ", " << sizes[1];
    EXPECT_EQ(face(panel)->findChild<QPushButton*>("right")->text(), "Go");

    ASSERT_TRUE(infra::unchecked::write(ui, tools_test::cut_ui));
    ASSERT_SOON(message(panel).startsWith("That .ui could not be loaded: "), 10000) << message(panel).toStdString();

    // Qt's builder would go on with a layout it cannot make, and crash.
    ASSERT_TRUE(infra::unchecked::write(ui, tools_test::unknown_layout_ui));
    ASSERT_SOON(message(panel) == "That .ui could not be loaded: there is no layout class \"QNoSuchLayout\"", 10000)
        << message(panel).toStdString();

    // A blank before "<" makes it an address, and no node is there.
    ASSERT_TRUE(infra::unchecked::write(ui, " <ui/>"));
    ASSERT_SOON(message(panel) == none, 10000) << message(panel).toStdString();

    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/layouts", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/layouts/page.ui", page_ui, nullptr));
    ASSERT_TRUE(infra::unchecked::write(ui, "/mnt/mem/layouts/page.ui"));
    ASSERT_SOON(face(panel) && face(panel)->findChild<QSplitter*>("split"), 10000) << "a layout read from an address";
}

// A layout's widgets are linked by a script after the face opens: until then each shows,
// greyed, what it waits for, and once linked it is the node's picture like any other.
TEST_F(UiFaceTest, AWidgetNotYetLinkedShowsGreyedWithWhatItWaitsFor) {
    constexpr const char* layout = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><widget class="QWidget" name="root"><layout class="QVBoxLayout" name="rows">
<item><widget class="QLabel" name="speed"><property name="node"><string>speed</string></property></widget></item>
<item><widget class="QPushButton" name="go"><property name="text"><string>Go</string></property>
<property name="node"><string>go</string></property></widget></item>
</layout></widget></ui>)";
    const infra::path panel = open("/");
    ASSERT_TRUE(infra::unchecked::write(panel / "ctrl" / "ui", layout));
    QLabel* speed = nullptr;
    QPushButton* go = nullptr;
    const auto speed_and_go = [&] {
        speed = face(panel) ? face(panel)->findChild<QLabel*>("speed") : nullptr;
        go = face(panel) ? face(panel)->findChild<QPushButton*>("go") : nullptr;
        return speed && go;
    };
    ASSERT_SOON(speed_and_go(), 10000);
    for (QWidget* widget : std::initializer_list<QWidget*>{speed, go}) {
        const std::string name = widget->objectName().toStdString();
        ASSERT_SOON(!widget->isEnabled(), 10000) << name;
        EXPECT_FALSE(widget->isHidden()) << name << " stays on screen while it waits";
        EXPECT_EQ(widget->toolTip().toStdString(),
                  "Waits for a node to show: nothing is linked at " + (panel / name / "src" / "0").str() + " yet");
    }
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/drive", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/drive/speed", "1200", nullptr));
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/drive/speed", panel / "speed" / "src" / "0", nullptr));
    ASSERT_SOON(speed->isEnabled() && speed->text().contains("1200"), 10000) << speed->text().toStdString();
    EXPECT_FALSE(speed->toolTip().startsWith("Waits for")) << speed->toolTip().toStdString();
    EXPECT_FALSE(go->isEnabled()) << "the button still waits";
}

// A text set at run time is cut as well: a label bound to a node of a megabyte shows its
// start and where it is cut.
TEST_F(UiFaceTest, ALongValueShowsCutInTheWidgetsBoundToIt) {
    constexpr const char* layout = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><widget class="QWidget" name="root"><layout class="QVBoxLayout" name="rows">
<item><widget class="QLabel" name="big"><property name="node"><string>big</string></property></widget></item>
</layout></widget></ui>)";
    const infra::path panel = open("/");
    ASSERT_TRUE(infra::unchecked::write(panel / "ctrl" / "ui", layout));
    ASSERT_SOON(face(panel) && face(panel)->findChild<QLabel*>("big"), 10000);
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/drive", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/drive/big", std::string(std::size_t{1} << 20, 'v'), nullptr));
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/drive/big", panel / "big" / "src" / "0", nullptr));
    const QLabel* big = face(panel)->findChild<QLabel*>("big");
    ASSERT_SOON(big->text().contains(u'v'), 10000) << big->text().toStdString();
    EXPECT_LT(big->text().size(), 2 * zaqgui::longest_shown_text);
    EXPECT_TRUE(big->text().contains(QStringLiteral("v…"))) << "the cut shows";
}

// What a hostile layout asks for is bounded before a widget is made: the face is shown
// within the screen, a label's picture is shown as its text, and past a bound it says why.
TEST_F(UiFaceTest, AHostileLayoutIsShownWithinTheScreenOrRefusedWithItsReason) {
    const infra::path panel = open("/");
    const infra::path ui = panel / "ctrl" / "ui";
    const QSize screen = QGuiApplication::primaryScreen()->virtualSize();

    ASSERT_TRUE(infra::unchecked::write(
        ui,
        "<ui version=\"4.0\"><class>H</class><widget class=\"QWidget\" name=\"H\"><property "
        "name=\"minimumSize\"><size><width>400000</width><height>400000</height></size></property><widget "
        "class=\"QLabel\" name=\"pic\"><property name=\"text\"><string>&lt;img src=\"file:///etc/passwd\" "
        "width=\"30000\" height=\"30000\"&gt;</string></property></widget></widget></ui>"));
    ASSERT_SOON(face(panel) && face(panel)->findChild<QLabel*>("pic"), 10000) << "no page";
    QWidget* huge = face(panel)->findChild<QWidget*>("H");
    ASSERT_NE(huge, nullptr);
    EXPECT_LE(huge->minimumWidth(), screen.width());
    EXPECT_LE(huge->minimumHeight(), screen.height());
    QApplication::processEvents();
    EXPECT_LE(face(panel)->window()->width(), screen.width());
    const QLabel* picture = face(panel)->findChild<QLabel*>("pic");
    EXPECT_LT(picture->sizeHint().width(), 30000);
    EXPECT_TRUE(picture->text().contains("&lt;img src=")) << picture->text().toStdString();

    std::string deep = "<widget class=\"QLabel\" name=\"leaf\"/>";
    for (int i = 0; i < 3000; ++i)
        deep = "<layout class=\"QVBoxLayout\" name=\"l" + std::to_string(i) + "\"><item>" + deep + "</item></layout>";
    ASSERT_TRUE(infra::unchecked::write(
        ui, "<ui version=\"4.0\"><class>D</class><widget class=\"QWidget\" name=\"D\">" + deep + "</widget></ui>"));
    ASSERT_SOON(message(panel) ==
                    "That .ui could not be loaded: the .ui nests widgets and layouts more than 40 deep — flatten it",
                10000)
        << message(panel).toStdString();
}

// A label of a page whose text holds tables in one another, `levels` deep.
std::string ui_face_nested_tables(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "&lt;table&gt;&lt;tr&gt;&lt;td&gt;";
    text += "x";
    for (int i = 0; i < levels; ++i) text += "&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ui version=\"4.0\"><class>Deep</class><widget "
           "class=\"QWidget\" name=\"Deep\"><layout class=\"QVBoxLayout\" name=\"rows\"><item><widget class=\"QLabel\" "
           "name=\"deep\"><property name=\"text\"><string>" +
           text + "</string></property></widget></item></layout></widget></ui>\n";
}

// The window's thread is the one every wait here runs on: one that a face holds up holds
// the waits up with it, so a thread of its own ends the program with what was waited for.
class UiFaceAnswersWithin {
public:
    UiFaceAnswersWithin(std::chrono::seconds bound, std::string what)
        : watch_([this, bound, what = std::move(what)] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, bound, [this] { return done_; })) {
                  std::fprintf(stderr, "the window did not answer within %llds: %s\n",
                               static_cast<long long>(bound.count()), what.c_str());
                  std::_Exit(1);
              }
          }) {}
    ~UiFaceAnswersWithin() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        watch_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watch_;
};

// Qt lays nested tables out in about twice the time for each one further in, until its
// stack ends, and a grid makes every row and column up to its farthest item: such a layout,
// written into a face or registered, is refused with its reason before anything lays it
// out, and the window goes on answering.
TEST_F(UiFaceTest, ALayoutThatWouldHoldUpTheWindowIsRefusedAndTheWindowAnswers) {
    const struct {
        const char* what;
        std::string document;
        const char* refusal;
    } cases[] = {
        {"3000 tables in one another (207 KB)", ui_face_nested_tables(3000),
         "the text of \"deep\" nests tables 3000 deep — at most 4 are laid out inside one another; flatten it"},
        {"300 tables in one another (21 KB)", ui_face_nested_tables(300),
         "the text of \"deep\" nests tables 300 deep — at most 4 are laid out inside one another; flatten it"},
        {"a grid's one item at row and column 100000000",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ui version=\"4.0\"><class>Far</class><widget class=\"QWidget\" "
         "name=\"Far\"><layout class=\"QGridLayout\" name=\"grid\"><item row=\"100000000\" column=\"100000000\">"
         "<widget class=\"QLabel\" name=\"far\"><property name=\"text\"><string>far</string></property></widget>"
         "</item></layout></widget></ui>\n",
         "the layout \"grid\" puts an item as far as row 100000000, column 100000000 — a layout of 1 item has rows and "
         "columns 0 to 1; number them from 0"},
    };
    infra::ExecContext context;
    auto output = std::make_shared<infra::testing::Capture>();
    context.out = std::make_shared<infra::Out>(output);
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/layouts", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/layouts/face.ui", page_ui, nullptr));
    ASSERT_EQ(tools::panelRegisterVerb(context, {"panel-register", "hostile", "/mnt/mem/layouts/face.ui"}).value_or(-1),
              0);
    infra::publish_kind_roots();  // the program's start has done it before any command runs
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const UiFaceAnswersWithin answers(std::chrono::seconds(30), c.what);
        const QString refused = QStringLiteral("That .ui could not be loaded: ") + QString::fromUtf8(c.refusal);

        const infra::path panel = open("/");
        ASSERT_TRUE(infra::unchecked::write(panel / "ctrl" / "ui", c.document));
        ASSERT_SOON(message(panel) == refused, 10000) << message(panel).toStdString();

        // Registered, it is refused with the same reason; a registered layout that becomes
        // it is refused when its panel opens.
        ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/layouts/hostile.ui", c.document, nullptr));
        const auto registered = tools::panelRegisterVerb(context,
                                                         {"panel-register", "other", "/mnt/mem/layouts/hostile.ui"});
        ASSERT_FALSE(registered.has_value());
        EXPECT_EQ(registered.error(), std::string("/mnt/mem/layouts/hostile.ui: ") + c.refusal);
        ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/layouts/hostile.ui"));
        ASSERT_TRUE(infra::unchecked::write("/mnt/mem/layouts/face.ui", c.document));
        auto opened = zaqgui::createPanel("device/hostile", "", "/", zaqgui::How::tab, zaqgui::Wiring{});
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_SOON(message(*opened) == refused, 10000) << message(*opened).toStdString();

        bool answered = false;
        QTimer::singleShot(0, face(panel), [&] { answered = true; });
        face(panel)->window()->resize(900, 700);
        ASSERT_SOON(answered, 10000) << "the window's events stopped";
    }

    // An ordinary page in the registered kind loads as it did.
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/layouts/face.ui", page_ui));
    auto opened = zaqgui::createPanel("device/hostile", "", "/", zaqgui::How::tab, zaqgui::Wiring{});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_SOON(face(*opened) && face(*opened)->findChild<QSplitter*>("split"), 10000)
        << message(*opened).toStdString();
}

// Rich text as Designer writes it, tables in a table, lists in lists and a grid whose items
// span its rows and columns: each makes its widgets.
TEST_F(UiFaceTest, OrdinaryRichTextAndGridsLoad) {
    constexpr const char* layout = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>G</class><widget class="QWidget" name="G"><layout class="QGridLayout" name="grid">
<item row="0" column="0"><widget class="QLabel" name="rich"><property name="text"><string>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;table&gt;&lt;tr&gt;&lt;td&gt;&lt;table&gt;&lt;tr&gt;&lt;td&gt;&lt;b&gt;in&lt;/b&gt;&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;&lt;/td&gt;&lt;td&gt;&lt;ul&gt;&lt;li&gt;a&lt;ul&gt;&lt;li&gt;b&lt;/li&gt;&lt;/ul&gt;&lt;/li&gt;&lt;/ul&gt;&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;&lt;/body&gt;&lt;/html&gt;</string></property>
<property name="toolTip"><string>&lt;p&gt;&lt;i&gt;tip&lt;/i&gt;&lt;/p&gt;</string></property></widget></item>
<item row="0" column="1"><widget class="QPushButton" name="go"><property name="text"><string>Go</string></property></widget></item>
<item row="1" column="0" colspan="2"><widget class="QLabel" name="wide"><property name="text"><string>wide</string></property></widget></item>
</layout></widget></ui>)";
    const infra::path panel = open("/");
    ASSERT_TRUE(infra::unchecked::write(panel / "ctrl" / "ui", layout));
    ASSERT_SOON(face(panel) && face(panel)->findChild<QLabel*>("wide"), 10000) << message(panel).toStdString();
    const auto* grid = face(panel)->findChild<QGridLayout*>("grid");
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->rowCount(), 2);
    EXPECT_EQ(grid->columnCount(), 2);
    EXPECT_TRUE(face(panel)->findChild<QLabel*>("rich")->text().contains("<table>"));
    EXPECT_EQ(face(panel)->findChild<QLabel*>("rich")->toolTip(), "<p><i>tip</i></p>");
}

TEST_F(UiFaceTest, ARefusalThatQuotesTheDocumentShowsAsPlainTextWithinTheScreen) {
    const QSize screen = QGuiApplication::primaryScreen()->virtualSize();
    const struct {
        const char* what;
        std::string document;
    } cases[] = {
        // The reader's message quotes an encoding's name: one word no line breaks.
        {"a damaged encoding",
         "<?xml version=\"1.0\" encoding=\"UT" + std::string(200, '\xff') + "F-8\"?>\n<ui version=\"4.0\"/>"},
        // The refusal quotes the picture's name, which as rich text would load a host file.
        {"a picture named by markup",
         "<ui version=\"4.0\"><class>P</class><widget class=\"QWidget\" name=\"P\"><widget class=\"QLabel\" "
         "name=\"pic\"><property name=\"pixmap\"><pixmap>&lt;img src=\"file:///etc/passwd\" width=\"30000\" "
         "height=\"30000\"&gt;</pixmap></property></widget></widget></ui>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const infra::path panel = open("/");
        ASSERT_TRUE(infra::unchecked::write(panel / "ctrl" / "ui", c.document));
        ASSERT_SOON(message(panel).startsWith("That .ui could not be loaded: "), 10000) << message(panel).toStdString();
        const QLabel* said = face(panel)->findChild<QLabel*>();
        EXPECT_EQ(said->textFormat(), Qt::PlainText);
        QApplication::processEvents();
        EXPECT_LE(face(panel)->window()->width(), screen.width());
        EXPECT_LE(face(panel)->window()->height(), screen.height());
        EXPECT_LE(face(panel)->minimumSizeHint().width(), screen.width());
    }
}

// A Designer plug-in's widget (Qt Quick's, which runs the QML a source names) is not made
// from a .ui: the face holds Qt's own widgets and the program's.
TEST_F(UiFaceTest, ALayoutMakesNoWidgetOfADesignerPlugin) {
    const infra::path panel = open("/");
    ASSERT_TRUE(infra::unchecked::write(
        panel / "ctrl" / "ui",
        "<ui version=\"4.0\"><class>Q</class><widget class=\"QWidget\" name=\"Q\"><layout class=\"QVBoxLayout\" "
        "name=\"rows\"><item><widget class=\"QQuickWidget\" name=\"quick\"/></item><item><widget class=\"QLabel\" "
        "name=\"kept\">"
        "<property name=\"text\"><string>kept</string></property></widget></item></layout></widget></ui>"));
    ASSERT_SOON(face(panel) && face(panel)->findChild<QLabel*>("kept"), 10000) << message(panel).toStdString();
    for (const QObject* each : face(panel)->findChildren<QObject*>())
        EXPECT_FALSE(each->inherits("QQuickWidget")) << each->objectName().toStdString();
}

// A text browser's source given as a string is an address to load all the same.
TEST_F(UiFaceTest, ABrowsersSourceGivenAsAStringIsRefused) {
    infra::testing::TempDir dir;
    const std::string secret = (dir.path() / "secret.txt").string();
    {
        std::ofstream out(secret);
        out << "the host's own words";
    }
    const infra::path panel = open("/");
    ASSERT_TRUE(infra::unchecked::write(
        panel / "ctrl" / "ui",
        "<ui version=\"4.0\"><class>B</class><widget class=\"QWidget\" name=\"B\"><layout class=\"QVBoxLayout\" "
        "name=\"rows\"><item><widget class=\"QTextBrowser\" name=\"shown\"><property name=\"source\"><string>file://" +
            secret + "</string></property></widget></item></layout></widget></ui>"));
    ASSERT_SOON(message(panel).startsWith("That .ui") || face(panel)->findChild<QTextBrowser*>("shown"), 10000);
    for (const QTextBrowser* browser : face(panel)->findChildren<QTextBrowser*>())
        EXPECT_FALSE(browser->toPlainText().contains("the host's own words")) << "the face read the host's file";
    // The refusal quotes at most 60 characters of the address.
    std::string quoted = "file://" + secret;
    if (quoted.size() > 60) quoted = quoted.substr(0, 60) + "…";
    const QString refused = QString::fromStdString(
        "That .ui could not be loaded: \"shown\" names an address to load (" + quoted +
        ") — the window loads none from a .ui");
    ASSERT_SOON(message(panel) == refused, 10000) << message(panel).toStdString();
}

TEST_F(UiFaceTest, APanelAboutAUiFileStartsWithThatAddress) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/home", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/home/alt.ui", page_ui, nullptr));
    const infra::path panel = open("/mnt/mem/home/alt.ui");
    EXPECT_EQ(infra::unchecked::read(panel / "ctrl" / "ui").value_or("?"), "/mnt/mem/home/alt.ui");
    EXPECT_SOON(face(panel) && face(panel)->findChild<QSplitter*>("split"), 10000);
}

}  // namespace
