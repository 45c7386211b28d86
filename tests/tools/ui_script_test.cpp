// The shipped `ui` library on the real engine: a page described as a table becomes a
// layout panel whose widgets are the page's, and its links and series land where a face
// reads them.
#include "tests/plugins/console/cpp/lua/lua_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "tests/zaqgui/support/tabs.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <chrono>
#include <functional>
#include <thread>

#include "infra/plugins/plugins.hpp"
#include "infra/tree/ops.hpp"
#include "shipped/shipped.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace {

class UiScript : public console::lua::testing::LuaTest {
protected:
    void SetUp() override {
        ASSERT_GT(shipped::file_count(), 0u);
        infra::publish_kind_roots();
    }
    tavrin_test::KeptTabs shown;
};

TEST_F(UiScript, APageOpensAsALayoutPanelWithItsWidgets) {
    const std::string opened = quiet(
        "use('/scripts/lib/ui').open('face', use('/scripts/lib/ui').page{"
        " use('/scripts/lib/ui').label{ name = 'hello', text = 'Hello <from> a script' },"
        " use('/scripts/lib/ui').button{ name = 'press', text = 'Press' }, title = 'Script & face' }, '--tab')");
    ASSERT_EQ(opened, "/panels/live/face");
    const auto hello_shown = [] {
        zaqgui::NodePanel* panel = zaqgui::findPanel("/panels/live/face");
        return panel && panel->widget() && panel->widget()->findChild<QLabel*>("hello");
    };
    ASSERT_SOON(hello_shown(), 10000) << "the page's widgets did not appear";
    QWidget* face = zaqgui::findPanel("/panels/live/face")->widget();
    EXPECT_EQ(face->findChild<QLabel*>("hello")->text(), "Hello <from> a script") << "texts are escaped, not markup";
    EXPECT_EQ(face->findChild<QPushButton*>("press")->text(), "Press");
    EXPECT_EQ(shown.size(), 1u);

    // Opening again only rewrites the layout of the panel already there.
    EXPECT_EQ(quiet("use('/scripts/lib/ui').open('face', use('/scripts/lib/ui').page{"
                    " use('/scripts/lib/ui').label{ name = 'other', text = 'Second' } })"),
              "/panels/live/face");
    const auto other_shown = [] {
        zaqgui::NodePanel* panel = zaqgui::findPanel("/panels/live/face");
        return panel && panel->widget() && panel->widget()->findChild<QLabel*>("other");
    };
    EXPECT_SOON(other_shown(), 10000);
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(UiScript, LinksTakeTheFirstFreeSlotAndSeriesAreDescribed) {
    ASSERT_TRUE(run("ui = use('/scripts/lib/ui'); mkdir('/t/p'); mkdir('/t/p/g'); mkvalue('/t/a', '1')"));
    EXPECT_EQ(quiet("ui.link('/t/p', 'g', '/t/a')"), "/t/p/g/src/0");
    EXPECT_EQ(quiet("ui.link('/t/p', 'g', '/t/a')"), "/t/p/g/src/1");
    EXPECT_EQ(quiet("ui.link('/t/p', 'g', '/t/p', 0)"), "/t/p/g/src/0");
    EXPECT_EQ(infra::link_target("/t/p/g/src/0").value_or("?"), infra::path("/t/p")) << "a link there is replaced";

    ASSERT_TRUE(run("ui.series('/t/s', {1, 2.5, -3}, nil, 'V')"));
    EXPECT_EQ(infra::unchecked::read("/t/s").value_or("?"), "1 2.5 -3");
    const infra::Meta meta = infra::unchecked::stat("/t/s");
    EXPECT_EQ(meta.caption, "s");
    EXPECT_EQ(meta.unit, "V");
    EXPECT_EQ(meta.extra.at("schema.count"), "3");
}

}  // namespace
