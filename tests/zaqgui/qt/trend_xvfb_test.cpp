// The time graph in a real X server: this program runs itself again under Xvfb on the xcb
// platform, shows a graph window fed four live lines at 60 Hz and takes a picture of the whole
// screen; the test judges that picture by its size and by pixels of each line's colour.
#include "zaqgui/trend/rich_time_graph.hpp"

#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "tests/zaqgui/support/self_shot.hpp"
#include "tests/zaqgui/support/soon.hpp"

namespace trend_xvfb_test {

constexpr const char* shot_variable = "TREND_XVFB_SHOT";

// Colours of rows 0 to 3 as the graph draws them.
const QColor line_colours[] = {QColor(79, 193, 255), QColor(255, 166, 87), QColor(139, 233, 106),
                               QColor(255, 110, 110)};

// Runs only as the child, where the variable names the picture to write.
TEST(TrendXvfb, ChildShowsFourLiveLines) {
    const QString shot = qEnvironmentVariable(shot_variable);
    if (shot.isEmpty()) GTEST_SKIP() << "runs under Xvfb from TrendXvfb.AGraphWindowDrawsFourLiveLines";
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    zaqgui::RichTimeGraph graph;
    graph.setWindowTitle("trend");
    zaqgui::RichTimeGraph::Layout layout;
    layout.lines = {
        {"temp", "Temperature", false}, {"set", "Setpoint", false}, {"duty", "Duty", true}, {"flow", "", false}};
    layout.leftLabel = "°C";
    layout.rightLabel = "%";
    graph.setLines(layout);
    graph.setView({true, true, true, 10.0, 600});
    graph.setGeometry(40, 40, 1000, 600);
    graph.show();
    ASSERT_EXPOSED(&graph) << "the window was never shown";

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
    ASSERT_SOON(frames >= 240, 10000) << "only " << frames << " frames in 10 s";
    live.stop();
    QSignalSpy drawn(graph.findChild<QCustomPlot*>(), &QCustomPlot::afterReplot);
    graph.addPoint(0, start + frames / 60.0, 21);
    ASSERT_SOON(drawn.count() > 0, 5000) << "the last reading was never drawn";
    graph.repaint();  // painted and handed to the X server before the picture is asked for

    tavrin_test::save_screen(shot);
}

TEST(TrendXvfb, AGraphWindowDrawsFourLiveLines) {
    if (!qEnvironmentVariable(shot_variable).isEmpty()) GTEST_SKIP() << "the child does not start another";
    auto shot = tavrin_test::child_shot(shot_variable, "TrendXvfb.ChildShowsFourLiveLines");
    ASSERT_TRUE(shot) << shot.error();
    const QImage& picture = *shot;
    EXPECT_EQ(picture.size(), QSize(1280, 800));
    // Outside the window the screen stays black; inside, each line shows in its colour.
    EXPECT_EQ(picture.pixelColor(1270, 790), QColor(0, 0, 0));
    EXPECT_NE(picture.pixelColor(540, 340), QColor(0, 0, 0));
    const QImage window = picture.copy(40, 40, 1000, 600);
    for (int row = 0; row < 4; ++row)
        EXPECT_GT(tavrin_test::pixels_near(window, line_colours[row], 40), 150) << "row " << row;
    EXPECT_EQ(tavrin_test::pixels_near(picture.copy(1060, 0, 220, 800), line_colours[0], 40), 0);
}

}  // namespace trend_xvfb_test
