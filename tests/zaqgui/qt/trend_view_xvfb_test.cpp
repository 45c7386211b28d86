// The trend view's frame in a real X server: this program runs itself again under Xvfb on the
// xcb platform, opens a view/trend frame over a ring stream that a timer feeds, checks the
// panel's own "shot" with pngcheck, and takes a picture of the whole screen; the test judges
// that picture by its size and by pixels of the line's colour.
#include <QGuiApplication>
#include <QImage>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#pragma push_macro("slots")
#undef slots
#include "infra/stream/stream.hpp"
#pragma pop_macro("slots")
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/self_shot.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/panels/views.hpp"

namespace trend_view_xvfb_test {

constexpr const char* shot_variable = "TREND_VIEW_XVFB_SHOT";
const QColor first_line(79, 193, 255);

TEST(TrendViewXvfb, ChildOpensATrendFrameOverALiveStream) {
    const QString shot = qEnvironmentVariable(shot_variable);
    if (shot.isEmpty()) GTEST_SKIP() << "runs under Xvfb from TrendViewXvfb.ATrendFrameDrawsItsStream";
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    auto root = std::make_unique<infra::Root>();
    zaqgui::publishPanels();
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/dev", nullptr, true));
    ASSERT_TRUE(infra::unchecked::make_stream_at("/mnt/mem/dev/temp", 4096, nullptr));

    QPointer<QWidget> frame = zaqgui::openTrendView("/mnt/mem/dev/temp", "temp");
    ASSERT_TRUE(frame);
    frame->setGeometry(40, 40, 900, 560);
    ASSERT_EXPOSED(frame) << "the frame was never shown";
    int frames = 0;
    QTimer live;
    QObject::connect(&live, &QTimer::timeout, [&] {
        (void)infra::unchecked::write("/mnt/mem/dev/temp", std::to_string(21 + 3 * std::sin(frames * 0.08)));
        ++frames;
    });
    live.start(1000 / 60);
    ASSERT_SOON(frames >= 180, 10000) << "only " << frames << " frames in 10 s";
    live.stop();
    QTest::qWait(120);  // the view's next frames read and draw the last records
    frame->repaint();

    const std::vector<std::string> live_panels = infra::unchecked::list_names("/panels/live");
    ASSERT_EQ(live_panels.size(), 1u);
    const infra::Result<QImage> own = tavrin_test::panel_shot(
        infra::path("/panels/live") / live_panels.front() / "shot", shot);
    ASSERT_TRUE(own) << own.error();

    tavrin_test::save_screen(shot);
}

TEST(TrendViewXvfb, ATrendFrameDrawsItsStream) {
    if (!qEnvironmentVariable(shot_variable).isEmpty()) GTEST_SKIP() << "the child does not start another";
    if (!tavrin_test::have_tool("pngcheck")) FAIL() << "pngcheck is needed (scripts/setup installs it)";
    auto shot = tavrin_test::child_shot(shot_variable, "TrendViewXvfb.ChildOpensATrendFrameOverALiveStream");
    ASSERT_TRUE(shot) << shot.error();
    const QImage& picture = *shot;
    EXPECT_EQ(picture.size(), QSize(1280, 800));
    EXPECT_EQ(picture.pixelColor(1270, 790), QColor(0, 0, 0)) << "outside the frame the screen stays black";
    const QImage window = picture.copy(40, 40, 900, 560);
    EXPECT_GT(tavrin_test::pixels_near(window, first_line, 40), 150) << "the stream's line is drawn";
    EXPECT_EQ(tavrin_test::pixels_near(picture.copy(960, 0, 320, 800), first_line, 40), 0);
}

}  // namespace trend_view_xvfb_test
