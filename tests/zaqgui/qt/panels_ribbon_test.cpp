/*
 * Builds ribbons under the two values of /settings/panels/ribbon written here, strip and tabs, and
 * inspects the Qt widgets that come out. Each test stores the setting before it builds, then
 * compares the tool widgets found in the result with the pointers it passed in. The tool widgets
 * are made with plain new and end up inside the built ribbon, so the unique_ptr on the ribbon is
 * what frees them.
 */
#include "zaqgui/panels/ribbon.hpp"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>

#include <memory>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"

namespace {

class PanelsRibbon : public ::testing::Test {
protected:
    // gtest constructs the fixture before it calls SetUp, so root is already alive when the
    // directory is made.
    void SetUp() override { ASSERT_TRUE(infra::unchecked::mkdirp("/settings/panels", nullptr, true)); }
    void setting(const char* text) {
        // mkvalue makes the node on the first call in a test; a later call finds it there and
        // writes into it instead.
        if (!infra::exists("/settings/panels/ribbon")) {
            ASSERT_TRUE(infra::unchecked::mkvalue("/settings/panels/ribbon", text, nullptr));
        } else {
            auto written = infra::unchecked::write("/settings/panels/ribbon", text);
            ASSERT_TRUE(written) << written.error();
        }
    }
    // The tool widgets a strip's row holds, in order.
    static std::vector<QWidget*> row(QWidget* strip) {
        // A strip may be the scroll area itself or a wrapper that holds one next to trailing
        // widgets, so both shapes are accepted.
        auto* area = qobject_cast<QScrollArea*>(strip);
        if (!area) area = strip->findChild<QScrollArea*>();
        std::vector<QWidget*> out;
        if (!area || !area->widget()) return out;
        QLayout* layout = area->widget()->layout();
        // Spacers and nested layouts return null from widget() and are left out, so the result can
        // be compared directly with the widgets handed in.
        for (int i = 0; i < layout->count(); ++i)
            if (QWidget* w = layout->itemAt(i)->widget()) out.push_back(w);
        return out;
    }
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

TEST_F(PanelsRibbon, AStripHoldsEveryWidgetInOneRowAndTheTrailingOnesAtItsEnd) {
    for (const char* value : {"strip"}) {
        setting(value);
        auto* lead = new QPushButton("lead");
        auto* a = new QLabel("a");
        auto* b = new QLabel("b");
        auto* tail = new QPushButton("tail");
        std::unique_ptr<QWidget> ribbon(
            zaqgui::buildRibbon({lead, nullptr}, {{"One", {a}}, {"Two", {nullptr, b}}}, {tail}));
        // Both nullptr entries drop out and the page titles add nothing to the row: lead, then a
        // from One, then b from Two.
        EXPECT_EQ(row(ribbon.get()), (std::vector<QWidget*>{lead, a, b})) << value;
        EXPECT_FALSE(ribbon->findChild<QTabWidget*>()) << value;
        EXPECT_EQ(tail->parentWidget(), ribbon.get()) << "trailing widgets sit outside the scrolling part";
        EXPECT_EQ(ribbon->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    }
    std::unique_ptr<QWidget> none(zaqgui::buildRibbon({}, {{"Empty", {nullptr}}}, {}));
    EXPECT_FALSE(qobject_cast<QScrollArea*>(none.get()));
    EXPECT_TRUE(none->children().isEmpty()) << "nothing at all is an empty widget";
    std::unique_ptr<QWidget> bare(zaqgui::ribbonStrip({new QLabel("x")}, {}));
    EXPECT_TRUE(qobject_cast<QScrollArea*>(bare.get())) << "without trailing widgets the strip itself";
}

TEST_F(PanelsRibbon, TabsGiveEachPageWithWidgetsATabUnderARowOfTheLeadingOnes) {
    setting("tabs");
    auto* lead = new QPushButton("lead");
    auto* a = new QLabel("a");
    auto* c = new QLabel("c");
    std::unique_ptr<QWidget> ribbon(
        zaqgui::buildRibbon({lead}, {{"One", {a}}, {"Empty", {nullptr}}, {"Three", {c}}}, {}));
    auto* pages = ribbon->findChild<QTabWidget*>("ribbon-pages");
    ASSERT_TRUE(pages);
    EXPECT_TRUE(pages->documentMode());
    // Three pages go in and two tabs come out, because Empty holds only a null; Three therefore
    // moves up to index 1.
    ASSERT_EQ(pages->count(), 2);
    EXPECT_EQ(pages->tabText(0), "One");
    EXPECT_EQ(pages->tabText(1), "Three");
    EXPECT_EQ(row(pages->widget(1)), std::vector<QWidget*>{c});
    auto* layout = ribbon->layout();
    ASSERT_EQ(layout->count(), 2) << "the leading row, then the pages";
    EXPECT_EQ(row(layout->itemAt(0)->widget()), std::vector<QWidget*>{lead});

    // The setting is still tabs here, so these two cases go through the tabbed layout as well.
    std::unique_ptr<QWidget> only(zaqgui::buildRibbon({}, {{"One", {new QLabel("x")}}}, {}));
    EXPECT_EQ(only->layout()->count(), 1) << "no leading row without leading widgets";
    std::unique_ptr<QWidget> empty(zaqgui::buildRibbon({}, {{"One", {}}}, {}));
    EXPECT_FALSE(empty->findChild<QTabWidget*>()) << "a tab widget without tabs is dropped";
}

}  // namespace
