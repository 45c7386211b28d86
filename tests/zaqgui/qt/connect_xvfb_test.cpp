// The connection window in a real X server: this program runs itself again under Xvfb on
// the xcb platform, where the child shows the window with a typed net target and takes a
// picture of the screen; the parent judges the picture by size and sampled pixels, at the
// normal scale and at QT_SCALE_FACTOR=2.

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>

#include <cstdlib>

#include "tests/zaqgui/qt/connect_fixture.hpp"
#include "tests/zaqgui/support/self_shot.hpp"
#include "tests/zaqgui/support/soon.hpp"

namespace connect_xvfb_test {
namespace {

// Holds the path of the picture, and by being set or empty it also picks the role of the process:
// set means child, empty means parent. Each of the two tests skips in the other's role, so a plain
// run draws nothing here and a child cannot start a further child.
constexpr const char* shot_variable = "CONNECT_XVFB_SHOT";

class ConnectXvfb : public connect_test::ConnectTest {};

TEST_F(ConnectXvfb, ChildShowsTheWindowWithATypedTarget) {
    const QString shot = qEnvironmentVariable(shot_variable);
    if (shot.isEmpty()) GTEST_SKIP() << "runs under Xvfb from ConnectXvfb.TheWindowIsDrawnWhereItStands";
    // On another platform the window would never reach the X screen, and the parent would judge a
    // picture without it.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    zaqgui::ConnectionDialog dialog(&context, nullptr);
    ASSERT_TRUE(dialog.selectTransport("net"));
    auto* net = page_of(dialog, "net");
    ASSERT_TRUE(net && net->manualFields.count("host"));
    // Place and size leave bare screen at the right at both scales: at 1 the window ends at 40 +
    // 560 = 600 of 1280 columns, at 2 at 80 + 1120 = 1200.
    dialog.move(40, 40);
    dialog.resize(560, 360);
    dialog.show();
    ASSERT_EXPOSED(&dialog) << "the window was never shown";
    QTest::keyClicks(net->manualFields["host"], "127.0.0.1");
    QTest::keyClicks(net->manualFields["port"], "47212");
    // The key clicks only change the editors' text; painting it needs the event loop to run before
    // the screen is saved.
    QTest::qWait(200);
    // Where the window and its typed host stand on the screen, in the screen's pixels.
    const qreal scale = dialog.devicePixelRatioF();
    // Qt gives geometry in device-independent pixels, while the picture is in real ones, so each
    // coordinate is multiplied by the scale when written.
    const QRect frame = dialog.frameGeometry();
    const QRect host(net->manualFields["host"]->mapToGlobal(QPoint(0, 0)), net->manualFields["host"]->size());
    const QColor window = dialog.palette().color(QPalette::Window);
    const QColor text = net->manualFields["host"]->palette().color(QPalette::Text);
    QFile facts(shot + ".txt");
    ASSERT_TRUE(facts.open(QIODevice::WriteOnly));
    // The order is a contract with read_facts, which picks the numbers by position: frame, host,
    // window colour, text colour, fourteen in all.
    facts.write(QString("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12 %13 %14\n")
                    .arg(frame.x() * scale)
                    .arg(frame.y() * scale)
                    .arg(frame.width() * scale)
                    .arg(frame.height() * scale)
                    .arg(host.x() * scale)
                    .arg(host.y() * scale)
                    .arg(host.width() * scale)
                    .arg(host.height() * scale)
                    .arg(window.red())
                    .arg(window.green())
                    .arg(window.blue())
                    .arg(text.red())
                    .arg(text.green())
                    .arg(text.blue())
                    .toUtf8());
    facts.close();
    tavrin_test::save_screen(shot);
}

struct Facts {
    QRect frame;
    QRect host;
    QColor window;
    QColor text;
};

// A missing or short file gives default Facts, whose null frame is not valid; the parent tests for
// that before it uses any number.
Facts read_facts(const QString& file) {
    QFile in(file);
    Facts facts;
    if (!in.open(QIODevice::ReadOnly)) return facts;
    const QStringList n = QString::fromUtf8(in.readAll()).split(' ', Qt::SkipEmptyParts);
    if (n.size() < 14) return facts;
    // Read as a double because a product with the scale may carry a fraction, which the cast
    // drops.
    auto at = [&](int i) { return static_cast<int>(n[i].toDouble()); };
    facts.frame = QRect(at(0), at(1), at(2), at(3));
    facts.host = QRect(at(4), at(5), at(6), at(7));
    facts.window = QColor(at(8), at(9), at(10));
    facts.text = QColor(at(11), at(12), at(13));
    return facts;
}

// The parent runs the child itself, for the facts file the child writes beside the picture.
TEST_F(ConnectXvfb, TheWindowIsDrawnWhereItStands) {
    if (!qEnvironmentVariable(shot_variable).isEmpty()) GTEST_SKIP() << "the child does not start another";
    if (!tavrin_test::have_tool("pngcheck")) FAIL() << "pngcheck is needed (scripts/setup installs it)";
    // The null entry is the normal scale: the variable is then removed, so a value inherited from
    // the caller cannot change the expected sizes. The cast lets the list deduce one element type.
    for (const char* scale : {static_cast<const char*>(nullptr), "2"}) {
        SCOPED_TRACE(scale ? scale : "1");
        if (scale)
            ::setenv("QT_SCALE_FACTOR", scale, 1);
        else
            ::unsetenv("QT_SCALE_FACTOR");
        // Each scale gets its own server and directory, so nothing left by the first pass can
        // satisfy the second.
        tavrin_test::XvfbServer server;
        std::string error;
        ASSERT_TRUE(server.start(error, "1280x800x24")) << error;
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString file = dir.filePath("shot.png");
        ::setenv(shot_variable, file.toUtf8().constData(), 1);
        // The child finds its role and scale in the environment set just above. Both variables are
        // removed right after the run, before an assertion can return, so that later tests in this
        // process do not see them.
        const tavrin_test::ToolRun child = tavrin_test::run_tool(
            {tavrin_test::own_program(), "--gtest_filter=ConnectXvfb.ChildShowsTheWindowWithATypedTarget", "-platform",
             "xcb"},
            server.display(), std::chrono::seconds(40));
        ::unsetenv(shot_variable);
        ::unsetenv("QT_SCALE_FACTOR");
        ASSERT_EQ(child.status, 0) << child.output;
        // Status 0 is not enough: gtest also exits with 0 when the test was skipped or the filter
        // matched none.
        ASSERT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
        const tavrin_test::ToolRun check = tavrin_test::run_tool({"pngcheck", file.toStdString()}, server.display());
        EXPECT_EQ(check.status, 0) << check.output;
        const QImage picture(file);
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.size(), QSize(1280, 800));
        const Facts facts = read_facts(file + ".txt");
        ASSERT_TRUE(facts.frame.isValid()) << "the child wrote no facts";
        const int factor = scale ? 2 : 1;
        EXPECT_NEAR(facts.frame.width(), 560 * factor, 24 * factor) << "the window has the size it was given";
        EXPECT_EQ(picture.pixelColor(1275, 795), QColor(0, 0, 0)) << "outside the window the screen stays black";
        // Clipped to the screen, as QImage::copy would fill the part beyond the picture with blank
        // pixels and the area would count them.
        const QRect inside = facts.frame.intersected(QRect(0, 0, 1280, 800));
        const QImage window = picture.copy(inside);
        const int area = inside.width() * inside.height();
        EXPECT_GT(tavrin_test::pixels_near(window, facts.window, 12), area / 4) << "the window's own colour fills it";
        // The strip starts a few columns past the last one of the window: with right() at 599 it
        // runs from 607 and is 673 wide.
        const QImage beside = picture.copy(QRect(inside.right() + 8, 0, 1280 - inside.right() - 8, 800));
        EXPECT_EQ(tavrin_test::pixels_near(beside, facts.window, 12), 0) << "nothing is drawn beside the window";
        // The typed host is drawn in the editor's text colour.
        const QImage host = picture.copy(facts.host.intersected(inside));
        // Glyph area grows with the square of the scale, hence 20 pixels at scale 1 and 80 at 2.
        // The tolerance of 60 lets in smoothed edges.
        EXPECT_GT(tavrin_test::pixels_near(host, facts.text, 60), 20 * factor * factor) << "the host text is drawn";
    }
}

}  // namespace
}  // namespace connect_xvfb_test
