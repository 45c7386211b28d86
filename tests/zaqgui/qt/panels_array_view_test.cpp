// The array view over a real tree: every input of its stage drawn as one line over the
// sample index, ctrl/channels cutting the arrays, the axes fitted only when sources or
// lengths change, a pause that freezes the drawing, and the view/array panel kind.
#include "zaqgui/panels/array_view.hpp"

#include <gtest/gtest.h>

#include <QToolButton>

#include <qcustomplot.h>

#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/values.hpp"
#include "tests/zaqgui/qt/panels_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/views.hpp"
#include "zaqgui/strips.hpp"

namespace {

using infra::path;

// Writes the values i * scale with spaces between and a line end after the last: array_of(3, 2.0)
// gives "0.000000 2.000000 4.000000\n", as std::to_string prints a double with six decimals. At
// scale 1 each value equals its index, which the tests use to tell samples apart.
std::string array_of(int count, double scale = 1.0) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::to_string(i * scale) + (i + 1 < count ? " " : "\n");
    return text;
}

// Returns -1 while the graph does not exist, so a waiting check can ask early without indexing
// past the end; 0 means the line is there but empty.
int points(const zaqgui::ArrayView& view, int graph) {
    if (graph >= view.plot()->graphCount()) return -1;
    return view.plot()->graph(graph)->data()->size();
}

class ArrayViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/dev"), nullptr, true));
        publish("/mnt/mem/dev/spectrum", array_of(1000), "Spectrum", "V");
        publish("/mnt/mem/dev/pulse", array_of(50), "", "A");
    }
    // The assertion leaves only this helper, so the calling test goes on after a failure. The
    // inner call needs its infra:: prefix because this member hides the free function's name.
    static void publish(const char* at, const std::string& text, std::string caption, std::string unit) {
        infra::Meta meta;
        meta.caption = std::move(caption);
        meta.unit = std::move(unit);
        ASSERT_TRUE(infra::publish(path(at), text, nullptr, std::move(meta)));
    }
    // The target comes first and the link's own place second, as with ln -s.
    static void link(const char* target, const char* at) {
        ASSERT_TRUE(infra::unchecked::symlink(path(target), path(at), nullptr));
    }
    static void write(const char* at, const std::string& text) { ASSERT_TRUE(infra::unchecked::write(path(at), text)); }

    // Declared before the owner, so it is destroyed after it: the owner still has a tree when it
    // lets go of its nodes.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    infra::Owner owner{"array-view-test"};
};

TEST_F(ArrayViewTest, TheOwnedViewIsAnArrayStageWithItsControlsAndLeftToItself) {
    zaqgui::ArrayView view(path("/mnt/mem/view"), &owner);
    EXPECT_EQ(infra::unchecked::read_or_empty(path("/mnt/mem/view/kind")), "array\n");
    EXPECT_EQ(infra::unchecked::read_or_empty(path("/mnt/mem/view/ctrl/paused")), "0");
    EXPECT_EQ(infra::unchecked::stat(path("/mnt/mem/view/ctrl/paused")).caption, "Paused");
    EXPECT_EQ(infra::unchecked::read_or_empty(path("/mnt/mem/view/ctrl/channels")), "0");
    EXPECT_EQ(infra::unchecked::stat(path("/mnt/mem/view/ctrl/channels")).caption, "Samples");
    EXPECT_EQ(infra::unchecked::stat(path("/mnt/mem/view/ctrl/channels")).hint, "0 displays the whole array");
    EXPECT_TRUE(view.property("zaqgui.self-publishing").toBool());
    EXPECT_EQ(view.plot()->xAxis->label(), "Sample");
    EXPECT_EQ(view.fitButton()->toolTip(), "Fit all samples");
    EXPECT_FALSE(view.fitButton()->icon().isNull());
    EXPECT_EQ(view.plot()->graphCount(), 0);

    // The stage is the owner's: it goes when the owner closes.
    owner.state()->close();
    // The view object is still alive here; only its nodes in the tree have gone.
    EXPECT_FALSE(infra::exists(path("/mnt/mem/view")));
}

TEST_F(ArrayViewTest, ChannelsCutEveryArrayToItsLeadingSamples) {
    zaqgui::ArrayView view(path("/mnt/mem/view"), &owner);
    link("/mnt/mem/dev/spectrum", "/mnt/mem/view/src/0");
    // The view follows changes in the tree through watchers, so a new drawing is waited for, up to
    // 5000 ms, and not expected at once.
    ASSERT_SOON_EQ(points(view, 0), 1000, 5000);
    struct Case {
        const char* channels;
        int drawn;
    };
    // Only a count from 1 up to the length cuts: 100 and 1 draw that many samples. Zero, a
    // negative number, a text that is no number and a count beyond the length all draw the whole
    // 1000.
    for (const Case& c : {Case{"100", 100}, Case{"0", 1000}, Case{"-4", 1000}, Case{"1000", 1000}, Case{"5000", 1000},
                          Case{"1", 1}, Case{"junk", 1000}}) {
        SCOPED_TRACE(std::string("ctrl/channels ") + c.channels);
        write("/mnt/mem/view/ctrl/channels", c.channels);
        ASSERT_SOON_EQ(points(view, 0), c.drawn, 5000);
    }
    write("/mnt/mem/view/ctrl/channels", "100");
    ASSERT_SOON_EQ(points(view, 0), 100, 5000);
    // The last of the 100 samples left: its key is the index counted from 0, and its value is the
    // same number because the array was written at scale 1.
    const auto first = view.plot()->graph(0)->data()->at(99);
    EXPECT_EQ(first->key, 99.0);
    EXPECT_EQ(first->value, 99.0);
}

TEST_F(ArrayViewTest, EachSourceIsOneLineNamedColouredAndUnitedAsItsNodeSays) {
    zaqgui::ArrayView view(path("/mnt/mem/view"), &owner);
    link("/mnt/mem/dev/spectrum", "/mnt/mem/view/src/0");
    link("/mnt/mem/dev/pulse", "/mnt/mem/view/src/1");
    ASSERT_SOON_EQ(view.plot()->graphCount(), 2, 5000);
    ASSERT_SOON_EQ(points(view, 1), 50, 5000);
    EXPECT_EQ(view.plot()->graph(0)->name(), "Spectrum");
    EXPECT_EQ(view.plot()->graph(1)->name(), "pulse") << "no caption: the last name";
    // The colour goes by the line's position among the inputs, the same laneColour that other code
    // can ask for with that index and palette.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(view.plot()->graph(i)->pen().color(),
                  zaqgui::laneColour(static_cast<std::size_t>(i), view.palette()));
        EXPECT_EQ(view.plot()->graph(i)->pen().widthF(), 1.0);
    }
    // The axis has room for one unit, so it is labelled only when the sources agree. Once the
    // pulse is changed from A to V below, both say V and the label appears.
    EXPECT_EQ(view.plot()->yAxis->label(), "") << "volts beside amperes: no unit";

    // The whole Meta is read and put back with one field changed, so that the node's other fields
    // survive the write.
    infra::Meta volts = infra::unchecked::stat(path("/mnt/mem/dev/pulse"));
    volts.unit = "V";
    ASSERT_TRUE(infra::unchecked::set_meta(path("/mnt/mem/dev/pulse"), volts));
    // Written after the unit, so that a redraw caused by the new values already finds V.
    write("/mnt/mem/dev/pulse", array_of(50, 2.0));
    ASSERT_SOON_EQ(view.plot()->yAxis->label(), QString("V"), 5000);

    // A text that is not a list of finite numbers is an empty, hidden line; the others stay.
    write("/mnt/mem/dev/pulse", "1 2 nan 4");
    // One bad entry discards the whole array, not just its own sample: the line has 0 points, not
    // 3.
    ASSERT_SOON_EQ(points(view, 1), 0, 5000);
    EXPECT_FALSE(view.plot()->graph(1)->visible());
    EXPECT_TRUE(view.plot()->graph(0)->visible());
    // The node is removed but the link in src stays, so the line is hidden while the input is
    // still counted.
    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/dev/spectrum")));
    ASSERT_SOON(!view.plot()->graph(0)->visible(), 5000);
    EXPECT_EQ(view.sources().size(), 2u) << "the dangling link is still an input";
}

TEST_F(ArrayViewTest, TheAxesKeepTheZoomUntilASourceComesGoesOrChangesLength) {
    zaqgui::ArrayView view(path("/mnt/mem/view"), &owner);
    link("/mnt/mem/dev/spectrum", "/mnt/mem/view/src/0");
    ASSERT_SOON_EQ(points(view, 0), 1000, 5000);
    // The x axis runs from the first index to the last, so 1000 samples give 0 to 999.
    EXPECT_EQ(view.plot()->xAxis->range(), QCPRange(0, 999)) << "fitted to the first drawing";

    const QCPRange zoom(10, 20);
    view.plot()->xAxis->setRange(zoom);
    write("/mnt/mem/dev/spectrum", array_of(1000, 3.0));
    // Sample 1 moves from 1 to 3 under the new scale, so seeing 3 proves that the new values were
    // drawn; sample 0 is 0 at either scale and would prove nothing.
    ASSERT_SOON_EQ(view.plot()->graph(0)->data()->at(1)->value, 3.0, 5000);
    EXPECT_EQ(view.plot()->xAxis->range(), zoom) << "new values of the same length keep the zoom";

    write("/mnt/mem/dev/spectrum", array_of(400));
    ASSERT_SOON_EQ(points(view, 0), 400, 5000);
    EXPECT_EQ(view.plot()->xAxis->range(), QCPRange(0, 399)) << "a new length fits again";

    view.plot()->xAxis->setRange(zoom);
    link("/mnt/mem/dev/pulse", "/mnt/mem/view/src/1");
    // The same node linked a second time is an input of its own, with its own line and colour.
    link("/mnt/mem/dev/spectrum", "/mnt/mem/view/src/2");
    ASSERT_SOON_EQ(view.plot()->graphCount(), 3, 5000);
    EXPECT_EQ(view.plot()->graph(2)->pen().color(), zaqgui::laneColour(2, view.palette()));
    // The longest source sets the range: the spectrum has 400 samples by now and the pulse 50, so
    // the axis ends at 399.
    EXPECT_EQ(view.plot()->xAxis->range(), QCPRange(0, 399)) << "new sources fit again";

    // "Fit all samples" after zooming in.
    view.plot()->xAxis->setRange(zoom);
    view.plot()->yAxis->setRange(QCPRange(-1, 1));
    view.fitButton()->click();
    EXPECT_EQ(view.plot()->xAxis->range(), QCPRange(0, 399));
    // The largest value is 399 as well, from the spectrum's last sample; the pulse ends at 49.
    EXPECT_EQ(view.plot()->yAxis->range().upper, 399.0);

    // This removes the link, not the node, so here the input itself goes and its line with it.
    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/view/src/2")));
    ASSERT_SOON_EQ(view.plot()->graphCount(), 2, 5000);
    EXPECT_EQ(view.sources().size(), 2u);
}

TEST_F(ArrayViewTest, APausedViewKeepsItsDrawingAndRedrawsWhenUnpaused) {
    zaqgui::ArrayView view(path("/mnt/mem/view"), &owner);
    link("/mnt/mem/dev/pulse", "/mnt/mem/view/src/0");
    ASSERT_SOON_EQ(points(view, 0), 50, 5000);
    // The pause has to be written before the two changes below, or the view could draw them first.
    write("/mnt/mem/view/ctrl/paused", "1");
    write("/mnt/mem/dev/pulse", array_of(20));
    link("/mnt/mem/dev/spectrum", "/mnt/mem/view/src/1");
    // The new input re-arms the watchers even while paused; by then the pulse's change,
    // posted before it, has been seen too.
    ASSERT_SOON_EQ(view.sources().size(), std::size_t{2}, 5000);
    EXPECT_EQ(points(view, 0), 50) << "paused: the last drawing stays";
    // Inputs are tracked during a pause but a graph is made only by drawing, so there are two
    // sources and still one line.
    EXPECT_EQ(view.plot()->graphCount(), 1);

    // No source is written again: lifting the pause alone must bring in both the shorter pulse and
    // the new spectrum.
    write("/mnt/mem/view/ctrl/paused", "0");
    ASSERT_SOON_EQ(points(view, 0), 20, 5000);
    ASSERT_SOON_EQ(points(view, 1), 1000, 5000);
}

class ArrayPanelTest : public panels_test::PanelTree {
protected:
    // The panel kinds are published into the tree that the base fixture sets up, and the tests
    // then look up "array" there. The table has six samples that are not in order, so a value
    // identifies its position.
    void SetUp() override {
        PanelTree::SetUp();
        zaqgui::publishPanels();
        ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/dev/a/table", "5 3 4 1 6 2\n", nullptr));
    }
};

TEST_F(ArrayPanelTest, TheArrayKindPlotsTheNodeItIsAboutWithItsSamplesControl) {
    const infra::path kind = zaqgui::findPanelKind("array");
    EXPECT_EQ(kind.str(), "/panels/registered/view/array");
    EXPECT_EQ(infra::unchecked::stat(kind).caption, "Array");
    EXPECT_EQ(infra::unchecked::read_or_empty(kind / "info"), "Indexed numeric arrays");
    EXPECT_TRUE(infra::exists(kind / "bin/create"));

    auto made = zaqgui::createPanelWidget("view/array", "/mnt/mem/dev/a/table", nullptr);
    ASSERT_TRUE(made) << made.error();
    // createPanelWidget hands back a bare pointer which the test owns from here on; view below
    // points into the same object and must not be used after the reset.
    std::unique_ptr<QWidget> widget(*made);
    auto* view = dynamic_cast<zaqgui::ArrayView*>(widget.get());
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(live().size(), 1u);
    const infra::path panel = infra::path("/panels/live") / live().front();
    EXPECT_EQ(infra::unchecked::read_or_empty(panel / "ctrl/channels"), "0");
    EXPECT_EQ(infra::unchecked::stat(panel / "ctrl/channels").caption, "Samples");
    EXPECT_NE(dynamic_cast<zaqgui::ArrayFace*>(zaqgui::findPanel(panel)), nullptr);
    ASSERT_SOON_EQ(points(*view, 0), 6, 5000);
    // Index 4 of "5 3 4 1 6 2", counted from 0, is the 6.
    EXPECT_EQ(view->plot()->graph(0)->data()->at(4)->value, 6.0);
    EXPECT_EQ(view->plot()->graph(0)->name(), "table");

    widget.reset();
    EXPECT_TRUE(live().empty()) << "the panel goes with its widget";
}

TEST_F(ArrayPanelTest, TheArrayWindowOpensAtItsSizeAndClosingItEndsThePanel) {
    // The window is not the test's to delete: it destroys itself after closing, and the QPointer
    // shows when that has happened.
    QPointer<QWidget> window = zaqgui::openArrayView("/mnt/mem/dev/a/table", "Hall table");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Hall table");
    EXPECT_EQ(window->size(), QSize(640, 420));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(live().size(), 1u);
    window->close();
    // Closing only starts the removal, so the widget's end and the panel's leaving of the live
    // list are each waited for.
    ASSERT_SOON(window.isNull(), 5000);
    ASSERT_SOON(live().empty(), 5000);
}

}  // namespace
