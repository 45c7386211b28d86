// A swept panel in a real X server: this program runs itself again under Xvfb on the xcb
// platform, sweeps a panel over a small device (a lamp of a true flag, a state line, a
// set-point, a flag box in a group, a ribbon), checks the panel's own shot with pngcheck
// and takes a picture of the screen; the test judges it by its size and by the lamp's green.
#include <QCheckBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "tests/zaqgui/support/self_shot.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/bind/sweep.hpp"
#include "zaqgui/bind/vocabulary.hpp"
#include "zaqgui/panels/ribbon.hpp"
#include "zaqgui/panels/screenshot.hpp"

namespace bind_xvfb_test {

// Two tests share one program, and the environment variable named here decides which of them does
// its work. While it is empty the second test runs and the first skips; once it is set the roles
// swap, so a child never starts another child. The child builds nodes and widgets, binds them by a
// sweep and checks its own pixels before the screen is saved. The parent then judges the returned
// picture alone, relying on the same colour and the same panel position as the child.
constexpr const char* shot_variable = "BIND_XVFB_SHOT";
const QColor lit(0x4c, 0xaf, 0x50);

// A failed ASSERT returns only from this helper, so the calling test is marked failed but carries
// on.
void value(const infra::path& at, const std::string& text, std::map<std::string, std::string> extra = {},
           const std::string& caption = {}) {
    ASSERT_TRUE(infra::unchecked::mkvalue(at, text, nullptr));
    infra::Meta meta;
    meta.caption = caption;
    meta.extra = std::move(extra);
    ASSERT_TRUE(infra::unchecked::set_meta(at, meta));
}

TEST(BindXvfb, ChildShowsASweptPanel) {
    const QString shot = qEnvironmentVariable(shot_variable);
    if (shot.isEmpty()) GTEST_SKIP() << "runs under Xvfb from BindXvfb.ASweptPanelShowsItsLitLamp";
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    // Declared before the panel, so the bound widgets are destroyed first, while the root still
    // exists.
    auto root = std::make_unique<infra::Root>();
    tavrin_test::make_console_level();
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/dev/status", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/dev/params", nullptr, true));
    value("/mnt/mem/dev/status/running", "1", {{"schema.kind", "bool"}}, "Running");
    value("/mnt/mem/dev/status/state", "idle", {}, "State");
    value("/mnt/mem/dev/params/speed", "1200", {{"schema.max", "3000"}});
    value("/mnt/mem/dev/params/brake", "0", {{"schema.kind", "bool"}});

    QWidget panel;
    panel.setWindowTitle("swept");
    auto* column = new QVBoxLayout(&panel);
    // Node names are relative to the base given to the sweep: this one resolves to
    // /mnt/mem/dev/status/running.
    auto* lamp = zaqgui::bind::setNode(new QLabel(&panel), "status/running");
    QFont big = lamp->font();
    // Large glyphs give the lamp enough coloured pixels to pass the thresholds of 100 below.
    big.setPixelSize(40);
    lamp->setFont(big);
    auto* state = zaqgui::bind::setNode(new QLabel(&panel), "status/state");
    auto* group = new QGroupBox("Drive", &panel);
    auto* inside = new QVBoxLayout(group);
    inside->addWidget(zaqgui::bind::setNode(new QSpinBox(group), "params/speed"));
    inside->addWidget(zaqgui::bind::setNode(new QCheckBox("Brake", group), "params/brake"));
    QWidget* ribbon = zaqgui::buildRibbon({lamp}, {{"Status", {state}}}, {});
    column->addWidget(ribbon);
    column->addWidget(group);
    column->addStretch(1);
    // Four bound widgets: lamp, state, speed and brake, the last two nested in the group box.
    EXPECT_EQ(zaqgui::bind::sweep_over(&panel, "/mnt/mem/dev"), 4);
    ASSERT_TRUE(lamp->text().contains("#4caf50")) << lamp->text().toStdString();

    // The parent crops this same rectangle from the screen, so the two must change together.
    panel.setGeometry(40, 40, 600, 400);
    panel.show();
    ASSERT_EXPOSED(&panel) << "the panel was never shown";
    QTest::qWait(100);
    panel.repaint();

    ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/shot", zaqgui::makeScreenshot(&panel), nullptr));
    const infra::Result<QImage> own = tavrin_test::panel_shot("/mnt/mem/shot", shot);
    ASSERT_TRUE(own) << own.error();
    // The shot is measured in device pixels: 600x400 at ratio 1, 1200x800 at ratio 2.
    EXPECT_EQ(own->size(), panel.size() * panel.devicePixelRatio());
    EXPECT_GT(tavrin_test::pixels_near(*own, lit, 40), 100) << "the panel's own shot shows the lamp";

    tavrin_test::save_screen(shot);
}

TEST(BindXvfb, ASweptPanelShowsItsLitLamp) {
    if (!qEnvironmentVariable(shot_variable).isEmpty()) GTEST_SKIP() << "the child does not start another";
    if (!tavrin_test::have_tool("pngcheck")) FAIL() << "pngcheck is needed (scripts/setup installs it)";
    auto shot = tavrin_test::child_shot(shot_variable, "BindXvfb.ChildShowsASweptPanel");
    ASSERT_TRUE(shot) << shot.error();
    const QImage& picture = *shot;
    EXPECT_EQ(picture.size(), QSize(1280, 800));
    EXPECT_GT(tavrin_test::pixels_near(picture.copy(40, 40, 600, 400), lit, 40), 100) << "the lamp is lit";
    // The panel ends at x = 40 + 600 = 640, so this strip from 700 to the right edge at 1280 lies
    // clear of it.
    EXPECT_EQ(tavrin_test::pixels_near(picture.copy(700, 0, 580, 800), lit, 40), 0) << "nothing green elsewhere";
}

}  // namespace bind_xvfb_test
