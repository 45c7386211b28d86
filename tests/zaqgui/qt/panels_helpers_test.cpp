// The small helpers panels share: titled rows of widgets, the address two levels up, why
// a node is reserved, and the tolerant number readers.
#include "zaqgui/panels/panel_helpers.hpp"

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>

#include <limits>
#include <memory>

#include "infra/exec/holds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"

namespace {

using infra::path;

// Null entries are skipped, and a row with nothing left in it is not made at all: the caller gets
// null instead of an empty box.
TEST(PanelHelpers, AGroupRowHoldsTheWidgetsThatAreThereOrIsNothing) {
    EXPECT_EQ(zaqgui::groupRow("Empty", {nullptr, nullptr}), nullptr);
    EXPECT_EQ(zaqgui::groupRow("Empty", std::vector<QWidget*>{}), nullptr);

    QPointer<QLabel> first = new QLabel("first");
    QPointer<QLabel> second = new QLabel("second");
    // Without a parent argument the caller owns the row, hence the unique_ptr.
    std::unique_ptr<QWidget> box(zaqgui::groupRow("Drive", {first.data(), nullptr, second.data()}));
    auto* group = qobject_cast<QGroupBox*>(box.get());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), "Drive");
    EXPECT_EQ(group->parent(), nullptr);
    auto* row = qobject_cast<QHBoxLayout*>(group->layout());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->contentsMargins(), QMargins(6, 2, 6, 2));
    EXPECT_EQ(row->spacing(), 4);
    // Three entries with one null give two items, so the null leaves no gap and "second" is at
    // index 1.
    ASSERT_EQ(row->count(), 2);
    EXPECT_EQ(row->itemAt(0)->widget(), first.data());
    EXPECT_EQ(row->itemAt(1)->widget(), second.data());
    EXPECT_EQ(row->stretch(0), 0);
    box.reset();
    EXPECT_TRUE(first.isNull()) << "the row owns its widgets";

    // The third form extends the caller's list and parents the row.
    QWidget parent;
    std::vector<QWidget*> widgets{new QLabel("a", &parent)};
    auto* third = new QLabel("b", &parent);
    // The list is passed by reference and grows: one widget plus one extra makes two. The row
    // takes over widgets that already had another parent.
    QWidget* made = zaqgui::groupRow(&parent, "Both", widgets, {third});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->parent(), &parent);
    EXPECT_EQ(widgets.size(), 2u);
    EXPECT_EQ(widgets.back(), third);
    EXPECT_EQ(third->parent(), made);
    std::vector<QWidget*> none;
    EXPECT_EQ(zaqgui::groupRow(&parent, "None", none, {nullptr}), nullptr);
    // The null is appended to the caller's list even though no row is made, so such a list may
    // contain nulls afterwards.
    EXPECT_EQ(none.size(), 1u);
}

TEST(PanelHelpers, GrandparentsAndNumbers) {
    struct Case {
        const char* address;
        const char* grandparent;
    };
    // Going up stops at the root: "/a/b" goes through "/a" to "/", and "/" stays where it is. Only
    // from three parts on is something left, as "/a/b/c" gives "/a".
    for (const Case& c : {Case{"/", "/"}, Case{"/a", "/"}, Case{"/a/b", "/"}, Case{"/a/b/c", "/a"},
                          Case{"/dev/live/10/params/Rs", "/dev/live/10"}})
        EXPECT_EQ(zaqgui::grandparentOf(path(c.address)).str(), c.grandparent) << c.address;

    // The second argument is the fallback. 7 differs from the values parsed here, so a fallback
    // cannot pass for a successful read.
    EXPECT_EQ(zaqgui::asInteger(" 42 ", 7), 42);
    EXPECT_EQ(zaqgui::asInteger("-3", 7), -3);
    // Trailing letters, blanks, a lone sign and a number too large for 64 bits all give the
    // fallback; nothing is read in part or clamped.
    for (const char* bad : {"4x", "", " ", "+", "99999999999999999999"}) EXPECT_EQ(zaqgui::asInteger(bad, 7), 7) << bad;
    EXPECT_EQ(zaqgui::asInteger("2.9", 7), 2) << "a number with a fraction reads truncated, as the tree reads it";
    EXPECT_EQ(zaqgui::asNumber(" 2.5\n"), 2.5);
    EXPECT_EQ(zaqgui::asNumber("-1e3"), -1000.0);
    // Infinities and NaN are refused even when spelled out, and "1e999" is refused because it
    // exceeds the range of a double.
    for (const char* bad : {"inf", "-inf", "nan", "", "1,5", "abc", "1e999"})
        EXPECT_FALSE(zaqgui::asNumber(bad).has_value()) << bad;
}

// The holder's own reason is shown if there is one, otherwise "Reserved by" and the holder's name.
// A free node and a missing one both give an empty text.
TEST(PanelHelpers, ALeaseNoteSaysWhyOrWhoElseNothing) {
    auto root = std::make_unique<infra::Root>();
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/dev"), nullptr, true));
    for (const char* name : {"speed", "mode", "free"})
        ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/dev") / name, "1", nullptr));
    EXPECT_EQ(zaqgui::leaseNote(path("/mnt/mem/dev/free")), "");
    EXPECT_EQ(zaqgui::leaseNote(path("/mnt/mem/dev/none")), "");

    // The empty last argument means no reason was given, which brings out the fallback text with
    // "tty1". The handle is kept because the hold is ended through it further down.
    auto silent = infra::take_hold({path("/mnt/mem/dev/speed")}, "tty1", "");
    ASSERT_TRUE(silent) << silent.error();
    EXPECT_EQ(zaqgui::leaseNote(path("/mnt/mem/dev/speed")), "Reserved by tty1");
    auto said = infra::take_hold({path("/mnt/mem/dev/mode")}, "/tty/3", "commissioning the drive");
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(zaqgui::leaseNote(path("/mnt/mem/dev/mode")), "commissioning the drive");
    (*silent)->release();
    // Only the hold on "speed" was released, and its note must go at once, with no waiting.
    EXPECT_EQ(zaqgui::leaseNote(path("/mnt/mem/dev/speed")), "") << "an ended hold reserves nothing";
}

}  // namespace
