/*
 * Checks the panel views from the outside: finding a kind by name, building its widget for a node,
 * opening it in a window, and running the create verb. The fixture publishes the kinds and mounts
 * one value, which the views then read. live() lists the panels that exist, so most tests compare
 * it with the widgets they hold: closing or deleting a widget must remove its entry, and removing
 * the entry must close its window. The last test stands apart from the fixture and covers how the
 * command dispatcher turns an exception into an error result.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QIcon>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <qcustomplot.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/result.hpp"
#include "tests/infra/capture.hpp"
#include "tests/zaqgui/qt/panels_fixture.hpp"
#include "zaqgui/block/struct_form.hpp"
#include "zaqgui/block/struct_table.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/graph_views.hpp"
#include "zaqgui/panels/views.hpp"
#include "zaqgui/trend/rich_time_graph.hpp"
#include "zaqgui/trend/time_graph_view.hpp"
#include "zaqgui/widgets/text_log_view.hpp"

namespace {

using panels_test::from_worker;

// The node /mnt/mem/dev/a serves as a structure for table views, and its child speed as the single
// value for lines and trend views.
class PanelsViews : public panels_test::PanelTree {
protected:
    void SetUp() override {
        PanelTree::SetUp();
        zaqgui::publishPanels();
        // The trend test reads this text back as the number 12. A fatal failure here keeps the
        // test body from running, so no test works on a tree without the value.
        ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/dev/a/speed", "12\n", nullptr));
    }
};

TEST_F(PanelsViews, TheViewKindsDescribeThemselvesWithTheirOwnCreateVerb) {
    for (const char* kind : {"table", "lines", "trend"}) {
        const infra::path at = zaqgui::findPanelKind(kind);
        EXPECT_EQ(at.str(), std::string("/panels/registered/view/") + kind);
        EXPECT_EQ(infra::unchecked::read_or_empty(at / "info"), std::string("Standalone ") + kind + " view") << kind;
        EXPECT_EQ(infra::unchecked::stat(at).caption, kind);
        EXPECT_NE(
            infra::unchecked::read_or_empty(at / "bin/create").find("instantiate this panel as /panels/live/<id>"),
            std::string::npos)
            << "the kind's own verb, not the catalog's generic one";
    }
    // A stream's picture: its trend, each record a reading.
    EXPECT_EQ(zaqgui::findPanelKind("trace").str(), "/panels/registered/view/trace");
    // Kept out of the loop above because its text does not follow the "Standalone ... view"
    // pattern.
    EXPECT_EQ(infra::unchecked::read_or_empty(zaqgui::findPanelKind("trace") / "info"),
              "A stream's records against time, read through a cursor");
    // An unknown name yields the root path instead of an error, so a caller has to ask is_root()
    // before using the result.
    EXPECT_TRUE(zaqgui::findPanelKind("nothing-of-that-name").is_root());
    const std::vector<std::string> names = zaqgui::panelKindNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Names come without their group: probe and hollow are listed like the views, while
    // createPanelWidget is given "test/hollow" or "view/table".
    for (const char* name : {"lines", "table", "trend", "probe", "hollow"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    for (const char* icon :
         {"autoscale", "export", "scaledown", "scaleup", "zoomfull", "scale", "scroll", "auto-y", "clear", "more"}) {
        // Runs on each pass of the loop, so calling it again must do no harm.
        zaqgui::ensureIcons();
        // QIcon reports no error for a missing file; only a null pixmap shows that the resource is
        // absent or cannot be drawn.
        EXPECT_FALSE(QIcon(QString(":/zaqgui/icons/%1.svg").arg(icon)).pixmap(16, 16).isNull()) << icon;
    }
}

TEST_F(PanelsViews, PanelWidgetsAreBuiltForANodeAndLiveWithTheirWidget) {
    auto unknown = from_worker([] { return zaqgui::createPanelWidget("view/none", "/mnt/mem/dev/a", nullptr); });
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("no such kind"), std::string::npos) << unknown.error();
    // This kind is found, so the refusal comes from the building step, and the message names both
    // the kind and the node.
    auto hollow = zaqgui::createPanelWidget("test/hollow", "/mnt/mem/dev/a", nullptr);
    ASSERT_FALSE(hollow);
    EXPECT_EQ(hollow.error(), "test/hollow: could not build a panel for /mnt/mem/dev/a");
    // Neither refusal may leave a panel entry behind.
    EXPECT_TRUE(live().empty());

    QWidget parent;
    auto first = zaqgui::createPanelWidget("view/table", "/mnt/mem/dev/a", &parent);
    // Without a parent the caller owns the widget, so the test deletes this one itself, while the
    // first goes with the parent on the stack.
    auto second = zaqgui::createPanelWidget("view/table", "/mnt/mem/dev/a", nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)->parent(), &parent);
    EXPECT_NE(dynamic_cast<zaqgui::StructTable*>(*first), nullptr);
    EXPECT_EQ(live().size(), 2u) << "two panels, two decimal ids";
    delete *second;
    // No waiting here: the entry must be gone by the time the widget's destructor has finished.
    EXPECT_EQ(live().size(), 1u);
}

TEST_F(PanelsViews, ViewWindowsOpenAtTheirSizesAndCloseTheirPanels) {
    // A QPointer turns null when its widget is destroyed, which is how the test sees the deletion
    // further down.
    QPointer<QWidget> table = zaqgui::openTableView("/mnt/mem/dev/a", "A table");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), QSize(420, 480));
    EXPECT_EQ(table->windowTitle(), "A table");
    EXPECT_TRUE(table->isVisible());
    QPointer<QWidget> lines = zaqgui::openLinesView("/mnt/mem/dev/a/speed", "Lines");
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), QSize(720, 420));
    EXPECT_FALSE(lines->isVisible()) << "the caller shows a lines window";
    EXPECT_NE(dynamic_cast<zaqgui::TextLogView*>(lines.data()), nullptr);
    EXPECT_EQ(live().size(), 2u);
    lines->show();  // as the view verb does after the opener returns
    table->close();
    lines->close();
    // Deletion may come after close() has returned, so the check waits for it instead of looking
    // at once.
    EXPECT_SOON(!table, 10000) << "the closed table window was not deleted within 10 s";
    EXPECT_SOON(!lines, 10000) << "the closed lines window was not deleted within 10 s";
    EXPECT_TRUE(live().empty());
}

// The plot takes the frame; the trend's controls fold away below it, their flags as check
// boxes.
TEST_F(PanelsViews, ATrendFrameGivesThePlotTheRoomAndFoldsItsControlsAway) {
    QPointer<QWidget> frame = zaqgui::openTrendView("/mnt/mem/dev/a/speed", "Speed");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), QSize(640, 420));
    EXPECT_EQ(frame->windowTitle(), "Speed");
    auto* box = qobject_cast<QBoxLayout*>(frame->layout());
    ASSERT_NE(box, nullptr);
    // Graph, fold button and form, in that order; the item indexes below depend on it.
    ASSERT_EQ(box->count(), 3);
    auto* trend = dynamic_cast<zaqgui::TimeGraphView*>(box->itemAt(0)->widget());
    ASSERT_NE(trend, nullptr) << "the graph sits above the form";
    EXPECT_EQ(trend->sourceCount(), 1);
    // The current value is already in the history when the opener returns: "12\n" has become the
    // one reading 12.
    EXPECT_EQ(trend->history(0), std::vector<double>{12});
    EXPECT_TRUE(infra::exists(trend->address() / "ctrl/span")) << "the trend's controls are declared";
    auto* fold = qobject_cast<QToolButton*>(box->itemAt(1)->widget());
    ASSERT_NE(fold, nullptr);
    auto* form = dynamic_cast<zaqgui::StructForm*>(box->itemAt(2)->widget());
    ASSERT_NE(form, nullptr);
    // With stretch 1 against 0, any height added to the frame goes to the plot and none to the
    // form.
    EXPECT_EQ(box->stretch(0), 1) << "the graph takes the extra height";
    EXPECT_EQ(box->stretch(2), 0);
    ASSERT_SOON(trend->isVisible(), 10000);
    EXPECT_FALSE(form->isVisible()) << "the form starts folded";
    EXPECT_GE(trend->graph()->plot()->height(), 300) << "the plot has the frame's height";

    QTest::mouseClick(fold, Qt::LeftButton);
    ASSERT_SOON(form->isVisible(), 10000) << "unfolding shows the form";
    // Lanes off, Live and Auto Y on.
    std::vector<bool> flags;
    for (auto* check : form->findChildren<QCheckBox*>()) flags.push_back(check->isChecked());
    // findChildren order is not the point here, so the states are sorted; false sorts before true,
    // which puts the one unchecked box first.
    std::sort(flags.begin(), flags.end());
    EXPECT_EQ(flags, (std::vector<bool>{false, true, true})) << "the three flags are check boxes";
    for (auto* line : form->findChildren<QLineEdit*>())
        EXPECT_NE(line->text(), "1") << "no flag is left as a 1 in a text box";
    QTest::mouseClick(fold, Qt::LeftButton);
    ASSERT_SOON(!form->isVisible(), 10000) << "folding hides it again";

    ASSERT_EQ(live().size(), 1u);
    // The opposite direction from closing a window: the entry is released first and the frame has
    // to follow. The size check above guards front().
    ASSERT_TRUE(infra::release_instance("/panels", live().front()));
    EXPECT_SOON(!frame, 10000) << "removing the panel did not close its frame within 10 s";
    EXPECT_TRUE(live().empty());
}

TEST_F(PanelsViews, TheCreateVerbOpensAWindowAndAnswersItsAddress) {
    auto verb = infra::resolve("/panels/registered/view/lines/bin/create");
    ASSERT_TRUE(verb);
    auto sink = std::make_shared<infra::testing::Capture>();
    infra::ExecContext ctx;
    ctx.out = std::make_shared<infra::Out>(sink);
    *ctx.cwd = "/mnt/mem/dev";
    auto made = from_worker([&] {
        // Both a/speed and a are relative and resolve against the context's working directory
        // /mnt/mem/dev, so the src link below reads /mnt/mem/dev/a.
        return (*verb)->invoke(ctx, {"create", "l7", "a/speed", "--window", "--src", "a"});
    });
    ASSERT_TRUE(made) << made.error();
    // The message is evaluated only when the comparison fails, so on success take() is not called
    // here and the output is left for the next line.
    EXPECT_EQ(*made, 0) << sink->take();
    EXPECT_EQ(sink->take(), "/panels/live/l7\n");
    EXPECT_EQ(infra::unchecked::read_or_empty("/panels/live/l7/how"), "window\n");
    EXPECT_EQ(infra::link_target("/panels/live/l7/src/1").value_or(""), "/mnt/mem/dev/a");
    zaqgui::NodePanel* panel = zaqgui::findPanel("/panels/live/l7");
    ASSERT_TRUE(panel && panel->widget());
    // window() climbs from the panel's widget to the top-level frame around it, which is the one
    // to close at the end.
    QPointer<QWidget> frame = panel->widget()->window();
    EXPECT_TRUE(frame->property("zaqgui.panelFrame").toBool());

    // Two ways to refuse: a malformed name makes the call itself fail with an error, while a name
    // in use below is a completed call with status 1 and text on the output.
    auto under = from_worker([&] { return (*verb)->invoke(ctx, {"create", "l8", "--under", "../l7"}); });
    ASSERT_FALSE(under);
    EXPECT_EQ(under.error(), "an instance's name is one word, not a path");
    auto taken = from_worker([&] { return (*verb)->invoke(ctx, {"create", "l7", "--window"}); });
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, 1) << "a name in use is refused as an error line";
    EXPECT_FALSE(sink->take().empty());

    frame->close();
    EXPECT_SOON(!frame, 10000) << "the closed window was not deleted within 10 s";
    EXPECT_TRUE(live().empty());
}

// A dispatcher that throws answers its message; nothing unwinds through the event loop.
TEST(PanelsDispatcher, AThrowingDispatcherAnswersItsMessage) {
    // The dispatcher is shared by the whole process; the token identifies this registration so
    // that it can be cleared at the end.
    const std::uint64_t token = zaqgui::setCommandDispatcher(
        [](const std::string& line) -> infra::Result<void> { throw std::runtime_error("broke on " + line); });
    auto here = zaqgui::detail::commandDispatcher().invoke("x 1");
    ASSERT_FALSE(here);
    EXPECT_EQ(here.error(), "broke on x 1");
    // The same conversion has to hold when the call comes through from_worker, where an escaping
    // exception would not reach the test.
    auto there = from_worker([] { return zaqgui::detail::commandDispatcher().invoke("y"); });
    ASSERT_FALSE(there);
    EXPECT_EQ(there.error(), "broke on y");
    // Here the failure comes back as a plain false, with no message to read.
    EXPECT_FALSE(zaqgui::runLineWaiting("z"));
    zaqgui::detail::commandDispatcher().clear(token);
}

}  // namespace
