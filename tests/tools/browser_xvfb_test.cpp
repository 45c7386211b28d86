// The namespace browser in a real X server: this program runs itself again under Xvfb on
// the xcb platform, opens a tool/browse window on a small tree with a value chosen, checks
// the panel's own "shot" with pngcheck and judges it, then takes a picture of the whole
// screen; the test judges that too. Drawn text is counted as lines of dark pixels, so the
// tree's rows and the view's lines show without comparing pictures byte for byte.
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "infra/plugins/plugins.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/self_shot.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "tools/browser.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"
#include "zaqgui/widgets/node_tree.hpp"

namespace browser_xvfb_test {

constexpr const char* shot_variable = "BROWSER_XVFB_SHOT";
constexpr int note_lines = 12;

// The lines of text drawn in the rectangle: runs of pixel rows that hold a pixel far from
// the background, which an empty corner of the rectangle shows.
int text_lines(const QImage& image, const QRect& area) {
    const QRect clipped = area & image.rect();
    if (clipped.isEmpty()) return 0;
    const QColor background = image.pixelColor(clipped.right() - 2, clipped.bottom() - 2);
    int lines = 0;
    bool inside = false;
    for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
        bool ink = false;
        for (int x = clipped.left(); x <= clipped.right() && !ink; ++x) {
            const QColor c = image.pixelColor(x, y);
            ink = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                      std::abs(c.blue() - background.blue()) >
                  200;
        }
        if (ink && !inside) ++lines;
        inside = ink;
    }
    return lines;
}

TEST(BrowserXvfb, ChildOpensTheBrowserOnAChosenValue) {
    const QString shot = qEnvironmentVariable(shot_variable);
    if (shot.isEmpty()) GTEST_SKIP() << "runs under Xvfb from BrowserXvfb.TheTreeAndTheViewAreDrawn";
    ASSERT_EQ(QApplication::platformName(), "xcb");
    auto root = std::make_unique<infra::Root>();
    infra::publish_kind_roots();
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/bench/logs", nullptr, true));
    std::string notes;
    for (int i = 1; i <= note_lines; ++i) notes += "line " + std::to_string(i) + " of the notes\n";
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/bench/notes", notes, nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/bench/setpoint", "21.5", nullptr));

    auto made = zaqgui::createPanel("tool/browse", "", "/", zaqgui::How::window, zaqgui::Wiring{});
    ASSERT_TRUE(made) << made.error();
    zaqgui::NodePanel* panel = zaqgui::findPanel(*made);
    ASSERT_NE(panel, nullptr);
    auto* browser = dynamic_cast<tools::Browser*>(panel->widget());
    ASSERT_NE(browser, nullptr);
    QWidget* frame = browser->window();
    frame->setGeometry(40, 40, 900, 560);
    frame->show();
    ASSERT_EXPOSED(frame) << "the browser was never shown";
    ASSERT_TRUE(browser->reveal("/mnt/mem/bench/notes"));
    ASSERT_EQ(browser->view()->toPlainText().toStdString(), notes);
    QTest::qWait(100);  // the frame's next paints draw the opened rows
    frame->repaint();

    // The panel's picture is the browser itself, at its size, with both halves drawn.
    const infra::Result<QImage> taken = tavrin_test::panel_shot(*made / "shot", shot);
    ASSERT_TRUE(taken) << taken.error();
    const QImage& picture = *taken;
    EXPECT_EQ(picture.size(), browser->size() * browser->devicePixelRatio());
    const QRect tree(browser->tree()->viewport()->mapTo(browser, QPoint(0, 0)), browser->tree()->viewport()->size());
    const QRect view(browser->view()->viewport()->mapTo(browser, QPoint(0, 0)), browser->view()->viewport()->size());
    // "/", its children down to /mnt/mem/bench, and bench's three: at least nine rows.
    EXPECT_GE(text_lines(picture, tree), 9) << "the tree's rows";
    EXPECT_EQ(text_lines(picture, view), note_lines) << "the view's lines";
    // The chosen row is marked: a band of the highlight colour across the tree.
    const QColor highlight = browser->tree()->palette().color(QPalette::Highlight);
    EXPECT_GT(tavrin_test::pixels_near(picture.copy(tree), highlight, 30), tree.width() * 8) << "the chosen row";

    // Where the window is on the screen, for the test that judges the screen.
    const QPoint on_screen = browser->mapToGlobal(QPoint(0, 0));
    QImage screen = QApplication::primaryScreen()->grabWindow(0).toImage();
    ASSERT_FALSE(screen.isNull());
    screen.setText("browser", tavrin_test::text_rect(QRect(on_screen, browser->size())));
    screen.setText("tree", tavrin_test::text_rect(tree.translated(on_screen)));
    screen.setText("view", tavrin_test::text_rect(view.translated(on_screen)));
    ASSERT_TRUE(screen.save(shot, "PNG")) << shot.toStdString();
}

TEST(BrowserXvfb, TheTreeAndTheViewAreDrawn) {
    if (!qEnvironmentVariable(shot_variable).isEmpty()) GTEST_SKIP() << "the child does not start another";
    if (!tavrin_test::have_tool("pngcheck")) FAIL() << "pngcheck is needed (scripts/setup installs it)";
    auto shot = tavrin_test::child_shot(shot_variable, "BrowserXvfb.ChildOpensTheBrowserOnAChosenValue");
    ASSERT_TRUE(shot) << shot.error();
    const QImage& picture = *shot;
    ASSERT_EQ(picture.size(), QSize(1280, 800));
    const QRect browser = tavrin_test::rect_text(picture.text("browser"));
    const QRect tree = tavrin_test::rect_text(picture.text("tree"));
    const QRect view = tavrin_test::rect_text(picture.text("view"));
    ASSERT_FALSE(browser.isEmpty()) << picture.text("browser").toStdString();
    EXPECT_TRUE(browser.contains(tree) && browser.contains(view));
    EXPECT_LE(tree.right(), view.left()) << "the tree stands left of the view";
    EXPECT_GE(text_lines(picture, tree), 9) << "the tree's rows on the screen";
    EXPECT_EQ(text_lines(picture, view), note_lines) << "the view's lines on the screen";
    EXPECT_EQ(picture.pixelColor(1270, 790), QColor(0, 0, 0)) << "outside the window the screen stays black";
    // The view's background is light: its text is drawn on the base colour, not on black.
    const QColor base = picture.pixelColor(view.right() - 4, view.bottom() - 4);
    EXPECT_GT(base.red() + base.green() + base.blue(), 600) << base.name().toStdString();
}

}  // namespace browser_xvfb_test
