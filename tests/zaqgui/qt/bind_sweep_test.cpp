/*
 * Walks a panel's widget tree and binds each widget that names a node, either directly to device
 * nodes under a base path or through a stage made for it under a panel directory. The returned
 * count covers what that one call bound, so a repeated sweep over the same panel gives 0. With
 * stages, properties on the widget seed the control values, and a device node linked into src/0
 * afterwards makes the widget available and visible. Stages outlive the widgets, so a rebuilt
 * panel picks up the control values left there.
 */
#include "zaqgui/bind/sweep.hpp"

#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <memory>

#include "infra/exec/verb_node.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/bind/binding.hpp"
#include "zaqgui/bind/node_field.hpp"
#include "zaqgui/bind/node_form.hpp"
#include "zaqgui/bind/vocabulary.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/widgets/node_tree.hpp"

namespace {

namespace bind = zaqgui::bind;

// Each test starts with a small device under /dev/m/params and an empty panel directory /ui/p.
// Paths passed to the sweeps must agree with these.
class BindSweep : public ::testing::Test {
protected:
    void SetUp() override {
        tavrin_test::make_console_level();
        ASSERT_TRUE(infra::unchecked::mkdirp("/dev/m/params", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue("/dev/m/params/speed", "12", nullptr));
        ASSERT_TRUE(infra::unchecked::mkvalue("/dev/m/params/mode", "run", nullptr));
        ASSERT_TRUE(infra::unchecked::mkdirp("/ui/p", nullptr, true));
    }
    // Looks at direct children only, because a binding is a child of its own widget. A recursive
    // search would also count the bindings of widgets nested inside.
    static std::size_t bindings(QObject* widget) {
        return widget->findChildren<bind::Binding*>(QString(), Qt::FindDirectChildrenOnly).size();
    }

    // The root is declared before the owner, so it is destroyed after it and the tree still stands
    // while the owner goes.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    infra::Owner owner{"sweep test"};
};

TEST_F(BindSweep, SweepOverBindsWhatNamesANodeOnceAndVisitsEveryChild) {
    QWidget panel;
    auto* speed = bind::setNode(new QSpinBox(&panel), "speed");
    auto* plain = new QWidget(&panel);
    auto* inner = bind::setNode(new QLabel(plain), "mode");
    auto* missing = bind::setNode(new QLineEdit(&panel), "nothing-here");
    auto* self = bind::setNode(new QLabel(&panel), "mode");
    // This property takes the widget out of the sweep although it names a node that exists.
    self->setProperty("zaqgui.self-publishing", true);
    // The three are speed, the mode label nested in the plain widget, and nothing-here, which is
    // bound although its node is missing. The self-publishing label is not counted.
    EXPECT_EQ(bind::sweep_over(&panel, "/dev/m/params"), 3);
    EXPECT_EQ(bindings(speed), 1u);
    EXPECT_EQ(speed->value(), 12);
    EXPECT_EQ(speed->property("tavgui.bound").toString(), "/dev/m/params/speed");
    EXPECT_EQ(bindings(inner), 1u) << "a widget without a node is walked through";
    EXPECT_EQ(bindings(plain), 0u);
    EXPECT_EQ(bindings(missing), 1u) << "a node that is not there is the binding's to show";
    EXPECT_TRUE(missing->isHidden());
    EXPECT_EQ(bindings(self), 0u);
    EXPECT_EQ(bind::sweep_over(&panel, "/dev/m/params"), 0) << "a second sweep binds nothing again";
    EXPECT_EQ(bindings(speed), 1u);
}

TEST_F(BindSweep, SweepMakesAStagePerWidgetAndSeedsItsControlValues) {
    QWidget panel;
    auto* spin = bind::setNode(new QDoubleSpinBox(&panel), "speed");
    // A property called ctrl.when becomes the text of the stage's ctrl/when node, as the read
    // after the sweep shows. The ctrl.label properties below work the same way.
    spin->setProperty("ctrl.when", "run");
    auto* field = new QWidget(&panel);
    bind::setNodeProperties(field, "drive", static_cast<int>(bind::Role::setpoint));
    auto* form = new QWidget(&panel);
    bind::setNodeProperties(form, "go", static_cast<int>(bind::Role::form));
    form->setProperty("ctrl.label", "Speed");
    auto* kept = new QWidget(&panel);
    bind::setNodeProperties(kept, "kept", static_cast<int>(bind::Role::form));
    // This text must lose: ctrl/label already exists in the stage when the sweep comes, and
    // seeding only fills in values that are missing.
    kept->setProperty("ctrl.label", "Ignored");
    // A stage an earlier run made, with a label someone set there.
    ASSERT_TRUE(infra::StageControl::create(&owner, "/ui/p/kept", "form"));
    ASSERT_TRUE(infra::unchecked::mkvalue("/ui/p/kept/ctrl/label", "Mine", nullptr));

    // Four stages are counted: speed, drive, go and kept. The stage that already existed counts
    // too, because its widget is newly bound.
    EXPECT_EQ(bind::sweep(&panel, "/ui/p", owner), 4);
    EXPECT_EQ(infra::unchecked::read("/ui/p/speed/kind").value_or(""), "setpoint\n");
    EXPECT_TRUE(infra::is_dir("/ui/p/speed/src"));
    EXPECT_EQ(infra::unchecked::read("/ui/p/speed/ctrl/when").value_or(""), "run");
    EXPECT_EQ(bindings(spin), 1u) << "a spin box set-point is a value binding";
    EXPECT_TRUE(spin->isHidden()) << "nothing linked into src/0 yet";
    // The stage was made with an empty src directory. This link supplies the value and is what
    // brings the spin box into view.
    ASSERT_TRUE(infra::unchecked::symlink("/dev/m/params/speed", "/ui/p/speed/src/0", nullptr));
    ASSERT_SOON(!spin->isHidden(), 5000);
    EXPECT_EQ(spin->value(), 12.0);

    auto* inner = field->findChild<zaqgui::NodeField*>();
    ASSERT_TRUE(inner) << "a plain widget set-point holds a node field";
    ASSERT_TRUE(field->layout());
    EXPECT_EQ(field->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_TRUE(qobject_cast<QVBoxLayout*>(field->layout()));
    auto* node_form = form->findChild<zaqgui::NodeForm*>();
    ASSERT_TRUE(node_form);
    EXPECT_EQ(infra::unchecked::read("/ui/p/go/ctrl/label").value_or(""), "Speed");
    EXPECT_EQ(node_form->button()->text(), "Speed");
    EXPECT_EQ(infra::unchecked::read("/ui/p/kept/ctrl/label").value_or(""), "Mine");
    ASSERT_TRUE(kept->findChild<zaqgui::NodeForm*>());
    // The button takes its text from the stage's ctrl/label and not from the widget's property, so
    // the earlier label shows.
    EXPECT_EQ(kept->findChild<zaqgui::NodeForm*>()->button()->text(), "Mine");
    EXPECT_EQ(bind::sweep(&panel, "/ui/p", owner), 0);
    EXPECT_EQ(panel.findChildren<zaqgui::NodeForm*>().size(), 2u) << "no second inner widget";
}

TEST_F(BindSweep, AnEarlierRunsControlValuesSurviveAndAPanelBuiltAgainBindsAgain) {
    // Builds the same three named widgets on whatever panel it is given, so that two panels can be
    // swept over the same stages. The page has no parent when it is made; addTab hands it to the
    // tab widget.
    auto build = [&](QWidget& panel) {
        auto* form = new QWidget(&panel);
        bind::setNodeProperties(form, "go", static_cast<int>(bind::Role::form));
        form->setProperty("ctrl.label", "Speed");
        auto* spin = bind::setNode(new QSpinBox(&panel), "speed");
        auto* tabs = bind::setNode(new QTabWidget(&panel), "pages");
        auto* a = new QWidget;
        a->setObjectName("a");
        tabs->addTab(a, "A");
        return std::make_tuple(form, spin, tabs);
    };
    {
        QWidget panel;
        build(panel);
        EXPECT_EQ(bind::sweep(&panel, "/ui/p", owner), 3);
        // Stands for an edit made while the first panel is open. The block then ends and destroys
        // that panel with its bindings, while the stages remain in the tree.
        ASSERT_TRUE(infra::unchecked::write("/ui/p/go/ctrl/label", "Drive"));
    }
    // The panel rebuilt over the same stages, as a ribbon is when a setting changes.
    QWidget again;
    auto [form, spin, tabs] = build(again);
    // The new widgets have no bindings yet, so all three count again although go, speed and pages
    // already have stages.
    EXPECT_EQ(bind::sweep(&again, "/ui/p", owner), 3);
    EXPECT_TRUE(tabs->property("tavgui.bound").isValid());
    EXPECT_EQ(bindings(spin), 1u);
    ASSERT_TRUE(form->findChild<zaqgui::NodeForm*>());
    EXPECT_EQ(form->findChild<zaqgui::NodeForm*>()->button()->text(), "Drive") << "the user's label stays";
    EXPECT_EQ(infra::unchecked::read("/ui/p/pages/ctrl/current").value_or(""), "a") << "the new tab widget answers";

    // A stage of another kind under the name is not taken over.
    QWidget other;
    // A line edit has the role text, but /ui/p/speed was made with the kind setpoint. The mismatch
    // leaves the widget unbound and the stage as it was.
    auto* clash = bind::setNode(new QLineEdit(&other), "speed");
    EXPECT_EQ(bind::sweep(&other, "/ui/p", owner), 0);
    EXPECT_EQ(bindings(clash), 0u);
}

TEST_F(BindSweep, ATabWidgetIsPublishedOnlyWithUsablePageNames) {
    QWidget panel;
    auto* tabs = bind::setNode(new QTabWidget(&panel), "pages");
    // The object names become the entries under choices, and the tab texts become what those
    // entries read as.
    for (const char* name : {"one", "two"}) {
        auto* page = new QWidget;
        page->setObjectName(name);
        tabs->addTab(page, QString(name).toUpper());
    }
    auto* bad = bind::setNode(new QTabWidget(&panel), "bad");
    // The page has no object name, so there is no entry it could be listed under. One such page is
    // enough to keep the whole widget from being published.
    bad->addTab(new QWidget, "no name");
    // Only pages counts. The stage for bad is created but gets neither ctrl/current nor choices,
    // and its widget is not marked as bound.
    EXPECT_EQ(bind::sweep(&panel, "/ui/p", owner), 1);
    EXPECT_EQ(infra::unchecked::read("/ui/p/pages/ctrl/current").value_or(""), "one");
    EXPECT_EQ(infra::unchecked::list_names("/ui/p/pages/choices"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(infra::unchecked::read("/ui/p/pages/choices/two").value_or(""), "TWO");
    ASSERT_TRUE(infra::unchecked::write("/ui/p/pages/ctrl/current", "two"));
    // The switch has already happened when the write returns, so no wait is needed here on the GUI
    // thread.
    EXPECT_EQ(tabs->currentIndex(), 1);
    EXPECT_TRUE(infra::is_dir("/ui/p/bad")) << "the stage is made";
    EXPECT_FALSE(infra::exists("/ui/p/bad/ctrl/current"));
    EXPECT_FALSE(infra::exists("/ui/p/bad/choices"));
    EXPECT_FALSE(bad->property("tavgui.bound").isValid());

    // This widget makes its stage and nodes in its constructor, so pages added later show up
    // without a sweep.
    zaqgui::NodeTabs own("/ui/p/own", owner);
    auto* page = new QWidget;
    page->setObjectName("only");
    own.addTab(page, "Only");
    EXPECT_EQ(infra::unchecked::read("/ui/p/own/ctrl/current").value_or(""), "only");
    EXPECT_TRUE(bind::selfPublishing(&own));
    // The path is still held by the first widget, and a second one on it throws instead of sharing
    // the stage.
    EXPECT_THROW(zaqgui::NodeTabs("/ui/p/own", owner), std::runtime_error);
}

TEST_F(BindSweep, AGroupIsAvailableExactlyWhenSomethingInsideIs) {
    QWidget panel;
    auto* group = bind::setNode(new QGroupBox("Drive", &panel), "group");
    auto* layout = new QVBoxLayout(group);
    auto* a = bind::setNode(new QSpinBox(group), "a");
    auto* b = bind::setNode(new QSpinBox(group), "b");
    layout->addWidget(a);
    layout->addWidget(b);
    ASSERT_TRUE(infra::unchecked::mkvalue("/ui/p/state", "run", nullptr));
    EXPECT_EQ(bind::sweep(&panel, "/ui/p", owner), 3);
    // The direct-children flag matters here, since a recursive search could return the binding of
    // one of the spin boxes inside the group.
    bind::Binding* own = group->findChild<bind::Binding*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->isAvailable()) << "nothing inside is linked";
    EXPECT_TRUE(group->isHidden());
    // Only b gets an input while a stays unlinked: one available child is enough to show the
    // group.
    ASSERT_TRUE(infra::unchecked::symlink("/dev/m/params/speed", "/ui/p/b/src/0", nullptr));
    ASSERT_SOON(own->isAvailable(), 5000);
    EXPECT_FALSE(group->isHidden());
    EXPECT_EQ(bind::sweep(&panel, "/ui/p", owner), 0);
    ASSERT_TRUE(infra::unchecked::rm("/ui/p/b/src/0"));
    // With the link gone neither child is available, and the group follows by itself without
    // another sweep.
    ASSERT_SOON(!own->isAvailable(), 5000);
}

TEST_F(BindSweep, ATreePlaceholderHoldsATreeOnItsStageInput) {
    QWidget panel;
    auto* holder = new QWidget(&panel);
    // A plain QWidget would count as a form by its class, so the tree role has to be set
    // explicitly.
    bind::setNodeProperties(holder, "tree", static_cast<int>(bind::Role::tree));
    EXPECT_EQ(bind::sweep(&panel, "/ui/p", owner), 1);
    auto* tree = holder->findChild<zaqgui::NodeTree*>();
    ASSERT_TRUE(tree);
    // The tree inside the holder takes what src/0 links as its root, so it shows the device's own
    // path and not that of the stage.
    ASSERT_TRUE(infra::unchecked::symlink("/dev/m", "/ui/p/tree/src/0", nullptr));
    ASSERT_SOON_EQ(tree->root().str(), std::string("/dev/m"), 5000);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), "m/");
}

}  // namespace
