// The time graph in a real X server: this program runs itself again under Xvfb on the xcb
// platform, shows a graph window fed four live lines at 60 Hz and takes a picture of the whole
// screen; the test judges that picture by its size and by pixels of each line's colour.
#include "zaqgui/trend/rich_time_graph.hpp"

#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "tests/zaqgui/xvfb.hpp"

namespace trend_xvfb_test {

constexpr const char* shot_variable = "TREND_XVFB_SHOT";

std::string own_program() {
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// Colours of rows 0 to 3 as the graph draws them.
const QColor line_colours[] = {QColor(79, 193, 255), QColor(255, 166, 87), QColor(139, 233, 106), QColor(255, 110, 110)};

int pixels_near(const QImage& image, const QColor& colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor seen = image.pixelColor(x, y);
            if (std::abs(seen.red() - colour.red()) + std::abs(seen.green() - colour.green()) +
                    std::abs(seen.blue() - colour.blue()) < 40)
                ++count;
        }
    return count;
}

// Runs only as the child, where the variable names the picture to write.
TEST(TrendXvfb, ChildShowsFourLiveLines) {
    const QString shot = qEnvironmentVariable(shot_variable);
    if (shot.isEmpty()) GTEST_SKIP() << "runs under Xvfb from TrendXvfb.AGraphWindowDrawsFourLiveLines";
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    zaqgui::RichTimeGraph graph;
    graph.setWindowTitle("trend");
    zaqgui::RichTimeGraph::Layout layout;
    layout.lines = {{"temp", "Temperature", false}, {"set", "Setpoint", false}, {"duty", "Duty", true}, {"flow", "", false}};
    layout.leftLabel = "°C";
    layout.rightLabel = "%";
    graph.setLines(layout);
    graph.setView({true, true, true, 10.0, 600});
    graph.setGeometry(40, 40, 1000, 600);
    graph.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&graph, 5000)) << "the window was never shown";

    const double start = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    int frames = 0;
    QTimer live;
    live.setTimerType(Qt::PreciseTimer);
    QObject::connect(&live, &QTimer::timeout, [&] {
        const double t = start + frames / 60.0;
        graph.addPoint(0, t, 21 + 3 * std::sin(frames * 0.05));
        graph.addPoint(1, t, 22);
        graph.addPoint(2, t, 50 + 40 * std::sin(frames * 0.13));
        graph.addPoint(3, t, 18 + std::fmod(frames * 0.05, 4.0));
        ++frames;
    });
    live.start(1000 / 60);
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames >= 240; }, 10000)) << "only " << frames << " frames in 10 s";
    live.stop();
    QSignalSpy drawn(graph.findChild<QCustomPlot*>(), &QCustomPlot::afterReplot);
    graph.addPoint(0, start + frames / 60.0, 21);
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawn.count() > 0; }, 5000)) << "the last reading was never drawn";
    graph.repaint();  // painted and handed to the X server before the picture is asked for

    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    ASSERT_FALSE(screen.isNull());
    ASSERT_TRUE(screen.save(shot, "PNG")) << shot.toStdString();
}

TEST(TrendXvfb, AGraphWindowDrawsFourLiveLines) {
    if (!qEnvironmentVariable(shot_variable).isEmpty()) GTEST_SKIP() << "the child does not start another";
    if (!tavrin_test::have_tool("Xvfb")) GTEST_SKIP() << "Xvfb is needed (scripts/setup installs it)";
    tavrin_test::XvfbServer server;
    std::string error;
    ASSERT_TRUE(server.start(error, "1280x800x24")) << error;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString shot = dir.filePath("trend.png");
    ::setenv(shot_variable, shot.toUtf8().constData(), 1);
    const tavrin_test::ToolRun child = tavrin_test::run_tool(
        {own_program(), "--gtest_filter=TrendXvfb.ChildShowsFourLiveLines", "-platform", "xcb"}, server.display(),
        std::chrono::seconds(40));
    ::unsetenv(shot_variable);
    ASSERT_EQ(child.status, 0) << child.output;
    ASSERT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;

    QImage picture(shot);
    ASSERT_FALSE(picture.isNull()) << "no picture at " << shot.toStdString();
    EXPECT_EQ(picture.size(), QSize(1280, 800));
    // Outside the window the screen stays black; inside, each line shows in its colour.
    EXPECT_EQ(picture.pixelColor(1270, 790), QColor(0, 0, 0));
    EXPECT_NE(picture.pixelColor(540, 340), QColor(0, 0, 0));
    const QImage window = picture.copy(40, 40, 1000, 600);
    for (int row = 0; row < 4; ++row)
        EXPECT_GT(pixels_near(window, line_colours[row]), 150) << "row " << row;
    EXPECT_EQ(pixels_near(picture.copy(1060, 0, 220, 800), line_colours[0]), 0);
}

}  // namespace trend_xvfb_test
