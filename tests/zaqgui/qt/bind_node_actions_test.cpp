// The row of action buttons over a real directory: order and icons from metadata, what
// the buttons do, and rebuilds started by the link, the directory and a button's own watcher.
#include "zaqgui/bind/node_actions.hpp"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QtTest/QTest>

#include <string>
#include <vector>

#include "infra/exec/command_line.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/callbacks.hpp"

namespace {

using infra::path;

// The actions live in dev/actions, and the row reaches them just through the link panel/row/src/0.
// A test therefore decides with link() when the two meet, before or after the row is built.
class NodeActionsTest : public infra::testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/dev/actions"), nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/panel/row/src"), nullptr, true));
    }
    // Makes either a verb, which its button runs, or a plain value holding 0, which its button
    // writes. Metadata is set only when there is some, so an action without extras has no order
    // and no icon.
    static void action(const std::string& name, std::map<std::string, std::string> extra = {}, bool verb = false) {
        const path at = path("/mnt/mem/dev/actions") / name;
        if (verb) {
            tavrin_test::make_verb(at, "— act");
        } else {
            ASSERT_TRUE(infra::unchecked::mkvalue(at, "0", nullptr));
        }
        infra::Meta meta;
        meta.extra = std::move(extra);
        if (!meta.extra.empty()) {
            ASSERT_TRUE(infra::unchecked::set_meta(at, meta));
        }
    }
    static void link() {
        ASSERT_TRUE(infra::unchecked::symlink(path("/mnt/mem/dev/actions"), path("/mnt/mem/panel/row/src/0"), nullptr));
    }
    // A button's object name is the name of its node, which lets tests compare the row's order
    // with a plain list.
    static QStringList names(const zaqgui::NodeActions& row) {
        QStringList out;
        for (auto* button : row.buttons()) out << button->objectName();
        return out;
    }
};

TEST(ActionOrder, OnlyAWholeSignedIntCounts) {
    // Text that is not entirely a signed integer counts as 0: empty, a trailing letter, a leading
    // plus or blank, and a number too large for an int. The last case is the smallest 32-bit int
    // and still has to be accepted.
    struct Case {
        const char* text;
        int key;
    } cases[] = {{"10", 10},
                 {"-5", -5},
                 {"", 0},
                 {"7x", 0},
                 {"+3", 0},
                 {" 3", 0},
                 {"99999999999", 0},
                 {"-2147483648", -2147483648}};
    for (const auto& c : cases) EXPECT_EQ(zaqgui::actionOrder(c.text), c.key) << c.text;
}

TEST_F(NodeActionsTest, ButtonsStandInKeyThenByteOrderWithTheirIcons) {
    action("b", {{"action.order", "10"}});
    action("a", {{"action.order", "-5"}});
    action("c");
    action("r", {{"action.order", "2"}});
    action("R", {{"action.order", "2"}, {"action.icon", ":/qt-project.org/styles/commonstyle/images/up-16.png"}});
    action("x", {{"action.order", "+3"}});
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/dev/actions/sub"), nullptr, true));
    link();
    zaqgui::NodeActions row(path("/mnt/mem/panel/row"));
    // Sorted by key: a has -5; c has no order and x has the invalid "+3", so both count as 0 and
    // stand by name; R and r share 2, the capital first by byte value; b has 10. The directory sub
    // gets no button.
    EXPECT_EQ(names(row), (QStringList{"a", "c", "x", "R", "r", "b"}));
    EXPECT_FALSE(row.buttons()[3]->icon().isNull());
    EXPECT_TRUE(row.buttons()[4]->icon().isNull());
    EXPECT_FALSE(row.isHidden());
    EXPECT_TRUE(row.watchesTarget());
}

TEST_F(NodeActionsTest, VerbsRunQuotedAndValuesAreWritten) {
    action("go now", {}, true);
    action("flag");
    // Both hooks below write into these locals by reference, so they are cleared by token at the
    // end, before the vectors go out of scope.
    std::vector<std::string> lines, writes;
    auto dispatcher = zaqgui::setCommandDispatcher([&](const std::string& line) -> infra::Result<void> {
        lines.push_back(line);
        return {};
    });
    auto writer = zaqgui::setNodeWriter([&](const path& at, const std::string& text) -> infra::Result<void> {
        writes.push_back(at.str() + "=" + text);
        return {};
    });
    link();
    zaqgui::NodeActions row(path("/mnt/mem/panel/row"));
    ASSERT_EQ(names(row), (QStringList{"flag", "go now"}));
    // The verb's button may not be enabled straight after construction, and a click on a disabled
    // button would be lost.
    ASSERT_SOON(row.buttons()[1]->isEnabled(), 5000);
    QTest::mouseClick(row.buttons()[1], Qt::LeftButton);
    EXPECT_EQ(lines, std::vector<std::string>{infra::quote_word("/mnt/mem/dev/actions/go now")});
    QTest::mouseClick(row.buttons()[0], Qt::LeftButton);
    // Pressing a value's button writes 1 whatever the node holds. The hook merely records the
    // write, so the flag itself stays 0.
    EXPECT_EQ(writes, std::vector<std::string>{"/mnt/mem/dev/actions/flag=1"});
    zaqgui::detail::commandDispatcher().clear(dispatcher);
    zaqgui::detail::nodeWriter().clear(writer);
}

TEST_F(NodeActionsTest, RebuildsOnTheLinkTheDirectoryAndAnActionsOwnChange) {
    // Built before the link exists: the row starts hidden with no directory to watch, and has to
    // discover the link through its own src.
    zaqgui::NodeActions row(path("/mnt/mem/panel/row"));
    EXPECT_TRUE(row.isHidden());
    EXPECT_FALSE(row.watchesTarget());
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/dev/actions/only-a-dir"), nullptr, true));
    link();
    ASSERT_SOON(row.watchesTarget(), 5000);
    EXPECT_FALSE(row.isHidden());  // a listing of directories only: visible, no buttons
    EXPECT_TRUE(row.buttons().isEmpty());

    action("stop");
    ASSERT_SOON_EQ(names(row), QStringList{"stop"}, 5000);
    // Kept just for comparing addresses; the rebuild below replaces the button, so this pointer
    // must not be followed afterwards.
    QPushButton* before = row.buttons()[0];
    // The button's own watcher sees its icon arrive and rebuilds the row from inside its signal.
    infra::Meta meta;
    meta.extra["action.icon"] = ":/qt-project.org/styles/commonstyle/images/up-16.png";
    ASSERT_TRUE(infra::unchecked::set_meta(path("/mnt/mem/dev/actions/stop"), meta));
    ASSERT_SOON(!row.buttons().isEmpty() && !row.buttons()[0]->icon().isNull(), 5000);
    // The old button is still alive while its replacement is made, because the rebuild runs inside
    // its signal. The two therefore cannot share an address.
    EXPECT_NE(row.buttons()[0], before);
    EXPECT_EQ(row.findChildren<QPushButton*>().size(), 1);  // the old one went on the next turn

    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/panel/row/src/0")));
    ASSERT_SOON(row.isHidden(), 5000);
    EXPECT_FALSE(row.watchesTarget());
    EXPECT_TRUE(row.buttons().isEmpty());
    // Losing the target must not stop the row from watching its own link, or this second link
    // would go unnoticed.
    link();
    ASSERT_SOON_EQ(names(row), QStringList{"stop"}, 5000);
}

}  // namespace
