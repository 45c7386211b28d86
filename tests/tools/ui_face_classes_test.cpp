// A layout may name the program's pictures by class: a /panels kind that declares the
// class in its ui-class is made as an instance at <panel>/<widget name>, the first such
// kind registered winning; StructTable and TimeGraphView are made directly. The next
// layout withdraws what the last one made.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "infra/plugins/kinds.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "tests/zaqgui/support/tabs.hpp"
#include "zaqgui/block/struct_table.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"
#include "zaqgui/trend/time_graph_view.hpp"

namespace {

// Two kinds declaring the same class, and a third declaring another; each face is a label
// saying which kind made it (the layout gives it its own object name).
template <const char* Class>
void classes_define(const infra::path& dir, infra::Owner& owner) {
    // Puts the kind's class name in its ui-class, the value a layout's class attribute is matched
    // against. Both calls are given the same owner.
    zaqgui::describeFace(dir, owner, {"", "a picture a layout names", "any: 1", 0});
    (void)infra::unchecked::mkvalue(dir / "ui-class", Class, &owner);
}
template <const char* Made>
infra::Result<std::shared_ptr<void>> classes_make(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                  const std::vector<std::string>&) {
    // The label's text is the kind name from the template argument, the one trace a test can read
    // of which kind made the widget.
    auto panel = std::make_shared<zaqgui::NodePanel>(at, &owner);
    auto* label = new QLabel(QString::fromUtf8(Made));
    panel->setWidget(label);
    return panel;
}
// Named arrays because a string literal cannot be a template argument; the templates above need
// the address of an object with static storage.
constexpr char probe_class[] = "ProbeScope";
constexpr char other_class[] = "ProbeMeter";
constexpr char first_kind[] = "test/probe-first";
constexpr char second_kind[] = "test/probe-second";
constexpr char meter_kind[] = "test/probe-meter";

// "Page" is the object name the test looks for to know the layout is in, and the widget names
// scope and meter become the path parts below the panel.
const char* const classes_page = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>Page</class><widget class="QWidget" name="Page"><layout class="QVBoxLayout" name="rows">
<item><widget class="ProbeScope" name="scope"/></item>
<item><widget class="ProbeMeter" name="meter"/></item>
<item><widget class="StructTable" name="status"/></item>
<item><widget class="TimeGraphView" name="trend"/></item>
</layout></widget></ui>
)";

// Shares no widget name with the page before it, so a scope or meter still present after the
// switch can only be a leftover.
const char* const plain_page = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>Plain</class><widget class="QWidget" name="Plain"><layout class="QVBoxLayout" name="rows">
<item><widget class="QLabel" name="only"/></item>
</layout></widget></ui>
)";

class UiFaceClasses : public ::testing::Test {
protected:
    // Runs once for the whole suite, so each kind is registered a single time. The order matters:
    // first_kind and second_kind declare the same class, and the test expects the one registered
    // first to win.
    static void SetUpTestSuite() {
        infra::register_kind({"/panels", first_kind, &classes_define<probe_class>, &classes_make<first_kind>});
        infra::register_kind({"/panels", second_kind, &classes_define<probe_class>, &classes_make<second_kind>});
        infra::register_kind({"/panels", meter_kind, &classes_define<other_class>, &classes_make<meter_kind>});
    }
    // Done for each test, as each fixture object brings its own new Root.
    void SetUp() override { infra::publish_kind_roots(); }
    // Looks the panel up afresh on each call and gives null while it has no widget, so it can be
    // used inside a waiting condition.
    QWidget* face(const infra::path& panel) {
        zaqgui::NodePanel* found = zaqgui::findPanel(panel);
        return found ? found->widget() : nullptr;
    }

    // Declared before `shown`, so the tabs are destroyed while the tree still exists.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    tavrin_test::KeptTabs shown{QSize(500, 600)};
};

TEST_F(UiFaceClasses, NamedClassesBecomeTheProgramsPicturesUnderThePanel) {
    auto made = zaqgui::createPanel("device/ui", "", "/", zaqgui::How::tab, zaqgui::Wiring{});
    ASSERT_TRUE(made) << made.error();
    const infra::path panel = *made;
    ASSERT_TRUE(infra::unchecked::write(panel / "ctrl" / "ui", classes_page));
    // The write only hands over the XML; the widgets may appear later, so the test waits for the
    // page's root widget.
    ASSERT_SOON(face(panel) && face(panel)->findChild<QWidget*>("Page"), 10000);
    QWidget* page = face(panel)->findChild<QWidget*>("Page");

    // Only labels written by the probe kinds count. Sorting removes any dependence on the order of
    // the children, and a second picture for ProbeScope would add an entry and break the match.
    std::vector<std::string> made_by;
    for (QLabel* label : page->findChildren<QLabel*>())
        if (label->text().startsWith("test/")) made_by.push_back(label->text().toStdString());
    std::sort(made_by.begin(), made_by.end());
    EXPECT_EQ(made_by, (std::vector<std::string>{first_kind, meter_kind}))
        << "one picture per named class, made by the first kind that declares it";
    for (const char* name : {"scope", "meter"}) {
        zaqgui::NodePanel* instance = zaqgui::findPanel(panel / name);
        ASSERT_NE(instance, nullptr) << name << " is an instance under the panel";
        EXPECT_TRUE(page->isAncestorOf(instance->widget())) << name << " stands in the page";
    }
    // The name comes without its "test/" prefix.
    EXPECT_EQ(zaqgui::findPanel(panel / "scope")->kind().name(), "probe-first");
    EXPECT_NE(page->findChild<zaqgui::StructTable*>(), nullptr);
    EXPECT_NE(page->findChild<zaqgui::TimeGraphView*>(), nullptr);

    // The next layout withdraws the instances the last one made.
    ASSERT_TRUE(infra::unchecked::write(panel / "ctrl" / "ui", plain_page));
    // The absence checks follow only once the new page is in; before that the old instances could
    // still be there. `page` belongs to the earlier layout and is not used from here on.
    ASSERT_SOON(face(panel) && face(panel)->findChild<QWidget*>("Plain"), 10000);
    EXPECT_FALSE(infra::exists(panel / "scope"));
    EXPECT_FALSE(infra::exists(panel / "meter"));
    EXPECT_EQ(zaqgui::findPanel(panel / "scope"), nullptr);
}

}  // namespace
