/*
 * Checks the dialog that lets a person pick one entry from a list. Each test builds a
 * ChooseDialog, reaches its list and buttons through findChild, works them as a user would and
 * reads selectedIndex. That index counts the given items alone and stays -1 until a row has been
 * accepted.
 */
#include "plugins/console/cpp/qt/choose_dialog.hpp"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

#include "plugins/console/cpp/qt/ansi_rows.hpp"
#include "tests/zaqgui/support/soon.hpp"

namespace {

QStringList five() { return {"a", "b", "c", "d", "e"}; }

QListWidget* list_of(console::ChooseDialog& dialog) { return dialog.findChild<QListWidget*>(); }

TEST(ChooseDialog, PreselectsTheGivenRowOrTheFirst) {
    struct Case {
        int current;
        int row;
    };
    // A preselection outside 0 to 4, here -1 and 5, falls back to the first row.
    const Case cases[] = {{2, 2}, {0, 0}, {4, 4}, {-1, 0}, {5, 0}};
    for (const Case& c : cases) {
        console::ChooseDialog dialog("t", five(), c.current);
        EXPECT_EQ(list_of(dialog)->currentRow(), c.row) << c.current;
    }
    console::ChooseDialog empty("t", {}, 0);
    // With no items there is no row to fall back to, so the current row is -1.
    EXPECT_EQ(list_of(empty)->currentRow(), -1);
}

TEST(ChooseDialog, TitleWithoutEscapesAndRowsThroughTheDelegate) {
    console::ChooseDialog dialog(QString::fromUtf8("\x1b[1;32mPick a port\x1b[0m"), five(), 0);
    EXPECT_EQ(dialog.windowTitle(), "Pick a port");
    EXPECT_NE(dynamic_cast<console::AnsiRows*>(list_of(dialog)->itemDelegate()), nullptr);
    EXPECT_EQ(dialog.size(), QSize(420, 320));
    EXPECT_EQ(list_of(dialog)->count(), 5);
}

// A sectioned menu: each heading a row of its own that cannot be chosen, the preselected and
// the chosen row counted among the items alone.
TEST(ChooseDialog, HeadingsAreRowsOfTheirOwnThatAreNeverChosen) {
    // The number in a heading is the index of the item it stands above. The rows are then Motor,
    // a, b, c, Sensor, d, e, so item 3 sits in row 3 + 2 = 5.
    const std::vector<infra::ChoiceHeading> headings{{0, "Motor"}, {3, "Sensor"}};
    console::ChooseDialog dialog("t", five(), 3, nullptr, headings);
    QListWidget* list = list_of(dialog);
    ASSERT_EQ(list->count(), 7);
    EXPECT_EQ(list->item(0)->text(), "Motor");
    EXPECT_EQ(list->item(4)->text(), "Sensor");
    for (int heading : {0, 4}) EXPECT_EQ(list->item(heading)->flags(), Qt::NoItemFlags) << heading;
    EXPECT_TRUE(list->item(4)->font().bold());
    EXPECT_EQ(list->currentRow(), 5);  // item 3, "d", below the Sensor heading
    // open() returns at once, where exec() would block before the test could click.
    dialog.open();
    dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    // The answer is the item's index 3, not its row 5.
    EXPECT_EQ(dialog.selectedIndex(), 3);
}

TEST(ChooseDialog, DoubleClickAcceptsTheRow) {
    console::ChooseDialog dialog("t", five(), 0);
    dialog.open();
    QListWidget* list = list_of(dialog);
    // The dialog must be on screen and laid out before a row's rectangle is used to aim the mouse.
    ASSERT_EXPOSED(&dialog);
    QRect rect = list->visualItemRect(list->item(3));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    // A real double click begins with a single one, so that is sent first. Row 3 differs from the
    // preselected 0, which shows that the clicked row was taken.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.selectedIndex(), 3);
}

TEST(ChooseDialog, OkGivesTheCurrentRowAndCancelGivesMinusOne) {
    {
        console::ChooseDialog dialog("t", five(), 2);
        dialog.open();
        dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        EXPECT_EQ(dialog.selectedIndex(), 2);
    }
    {
        console::ChooseDialog dialog("t", five(), 2);
        // Row 2 is already current, but a preselection alone is not a choice.
        EXPECT_EQ(dialog.selectedIndex(), -1);  // not finished yet
        dialog.open();
        dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
        EXPECT_EQ(dialog.selectedIndex(), -1);
    }
    {
        console::ChooseDialog empty("t", {}, 0);
        empty.open();
        empty.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        EXPECT_EQ(empty.result(), QDialog::Accepted);
        // Ok on an empty list still accepts, so a caller has to test the index and not just the
        // dialog's result.
        EXPECT_EQ(empty.selectedIndex(), -1);
    }
}

}  // namespace
