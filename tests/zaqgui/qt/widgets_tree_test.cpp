/*
 * Runs a NodeTree widget over a small node tree under /mnt/t and checks its rows, its current row
 * and the path it reports. A directory's rows are read when it is opened, by expanding, by
 * activating or by select on the way to a node below it. After that they stand still until reload,
 * a further select or a Binding's refresh reads them again, so the tests change nodes first and
 * then trigger one of these. Several tests hold on to row pointers across such a step, because
 * rows that still have a node must be kept and not rebuilt.
 */
#include "zaqgui/widgets/node_tree.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "infra/exec/verb_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/bind/binding.hpp"

namespace {

using zaqgui::NodeTree;

class WidgetsTree : public ::testing::Test {
protected:
    // Puts one node of each kind under /mnt/t, plus a nested directory for select and an empty one
    // for the cases where opening finds nothing.
    void SetUp() override {
        tavrin_test::make_console_level();
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/t/dir/deep", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/t/dir/deep/leaf", "1", nullptr));
        ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/t/x", "42", nullptr));
        ASSERT_TRUE(infra::unchecked::insert("/mnt/t/s", std::make_shared<infra::StreamNode>(4096), nullptr));
        tavrin_test::make_verb("/mnt/t/v", "— a test verb");
        ASSERT_TRUE(infra::unchecked::symlink("/mnt/t/dir", "/mnt/t/l", nullptr));
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/t/empty", nullptr, true));
    }
    static QStringList texts(const QTreeWidgetItem* item) {
        QStringList out;
        for (int i = 0; i < item->childCount(); ++i) out << item->child(i)->text(0);
        return out;
    }
    // Compares the shown text, mark included, among direct children only: "dir/" finds the row,
    // "dir" gives nullptr.
    static QTreeWidgetItem* child(QTreeWidgetItem* item, const QString& text) {
        for (int i = 0; i < item->childCount(); ++i)
            if (item->child(i)->text(0) == text) return item->child(i);
        return nullptr;
    }

    // Initialised with the fixture object, so it exists before SetUp makes nodes; gtest builds a
    // new fixture for each test, so none sees another's nodes.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

TEST_F(WidgetsTree, FillsOneRowPerChildMarkedByKindAndReportsTheCurrentRow) {
    NodeTree tree;
    EXPECT_EQ(tree.headerItem()->text(0), "Node");
    // Attached before setRoot, so that the report made while the root is being set is caught.
    QSignalSpy chosen(&tree, &NodeTree::chosen);
    tree.setRoot("/mnt/t");
    ASSERT_EQ(tree.topLevelItemCount(), 1);
    QTreeWidgetItem* top = tree.topLevelItem(0);
    EXPECT_EQ(top->text(0), "t/");
    EXPECT_TRUE(top->isExpanded());
    // The root row is opened and filled by setRoot itself, with its children sorted by name.
    EXPECT_EQ(texts(top), (QStringList{"dir/", "empty/", "l \u2192", "s|", "v*", "x"}));
    struct Look {
        const char* row;
        const char* colour;
    };
    for (const Look& look :
         {Look{"dir/", "#3b8eea"}, Look{"l \u2192", "#d670d6"}, Look{"s|", "#29b8db"}, Look{"v*", "#23d18b"}}) {
        QTreeWidgetItem* item = child(top, QString::fromUtf8(look.row));
        ASSERT_TRUE(item) << look.row;
        EXPECT_EQ(item->foreground(0).color(), QColor(look.colour)) << look.row;
    }
    QTreeWidgetItem* dir = child(top, "dir/");
    EXPECT_EQ(dir->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    EXPECT_EQ(dir->childCount(), 0) << "a directory is read when it is first opened";
    EXPECT_EQ(NodeTree::itemPath(dir).str(), "/mnt/t/dir");
    // How many reports a fill makes is left open; at least one is required so that last() below
    // has something to return.
    ASSERT_GE(chosen.count(), 1);
    EXPECT_EQ(chosen.last().at(0).toString(), "/mnt/t");

    // The same root again changes nothing; another root rebuilds and reports it.
    tree.setRoot("/mnt/t");
    EXPECT_EQ(tree.topLevelItem(0), top);
    tree.setRoot("/mnt/t/dir");
    EXPECT_EQ(tree.topLevelItem(0)->text(0), "dir/");
    EXPECT_EQ(chosen.last().at(0).toString(), "/mnt/t/dir");
    // With no current row, both the signal and selectedPath fall back to the root, so a listener
    // always gets a usable path.
    tree.setCurrentItem(nullptr);
    EXPECT_EQ(chosen.last().at(0).toString(), "/mnt/t/dir") << "no current row reports the root";
    EXPECT_EQ(tree.selectedPath().str(), "/mnt/t/dir");

    NodeTree whole;
    // The root of everything has no name to put before the mark, so its row is just "/".
    whole.setRoot("/");
    EXPECT_EQ(whole.topLevelItem(0)->text(0), "/");
    // A missing root leaves the widget without rows, and select then refuses even a node that
    // exists.
    NodeTree none;
    none.setRoot("/nope");
    EXPECT_EQ(none.topLevelItemCount(), 0);
    EXPECT_FALSE(none.select("/mnt/t"));
}

TEST_F(WidgetsTree, SelectOpensTheWayAndRefusesWhatIsOutsideTheRoot) {
    NodeTree tree;
    tree.setRoot("/mnt/t");
    QSignalSpy chosen(&tree, &NodeTree::chosen);
    // Neither dir nor deep has been read yet: select reads and opens each level on its way down to
    // leaf.
    ASSERT_TRUE(tree.select("/mnt/t/dir/deep/leaf"));
    EXPECT_EQ(tree.selectedPath().str(), "/mnt/t/dir/deep/leaf");
    EXPECT_EQ(chosen.last().at(0).toString(), "/mnt/t/dir/deep/leaf");
    EXPECT_TRUE(child(tree.topLevelItem(0), "dir/")->isExpanded());

    // Three ways to be refused: a node outside the root, a name that does not exist, and the
    // root's own ancestor.
    EXPECT_FALSE(tree.select("/tty/0"));
    EXPECT_FALSE(tree.select("/mnt/t/none"));
    EXPECT_FALSE(tree.select("/"));
    // A node made after its directory was read is found by reading it once more.
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/t/dir/late", "", nullptr));
    EXPECT_TRUE(tree.select("/mnt/t/dir/late"));
}

TEST_F(WidgetsTree, ActivatingADirectoryOpensItAndMovesToItsFirstChild) {
    NodeTree tree;
    tree.setRoot("/mnt/t");
    QTreeWidgetItem* top = tree.topLevelItem(0);
    QTreeWidgetItem* dir = child(top, "dir/");
    // Emitting the signal stands in for a double click or Enter on the row.
    Q_EMIT tree.itemActivated(dir, 0);
    EXPECT_TRUE(dir->isExpanded());
    EXPECT_EQ(tree.selectedPath().str(), "/mnt/t/dir/deep");
    // An empty directory still opens, but there is no first child to move to.
    QTreeWidgetItem* empty = child(top, "empty/");
    Q_EMIT tree.itemActivated(empty, 0);
    EXPECT_TRUE(empty->isExpanded());
    EXPECT_EQ(tree.selectedPath().str(), "/mnt/t/dir/deep") << "an empty directory leaves the current row";
    // A value has nothing to open, so activating it moves nothing.
    Q_EMIT tree.itemActivated(child(top, "x"), 0);
    EXPECT_EQ(tree.selectedPath().str(), "/mnt/t/dir/deep");
}

TEST_F(WidgetsTree, ReloadFollowsTheOpenBranchesAndLeavesClosedOnesUnread) {
    NodeTree tree;
    tree.setRoot("/mnt/t");
    QTreeWidgetItem* top = tree.topLevelItem(0);
    QTreeWidgetItem* dir = child(top, "dir/");
    // Expanding alone makes the tree read the directory; no reload is needed for the first fill.
    dir->setExpanded(true);
    ASSERT_EQ(texts(dir), QStringList{"deep/"});
    // Made current before the changes, which add "a" above this row and remove "s|", so the
    // selection has to follow the node and not the row's position.
    ASSERT_TRUE(tree.select("/mnt/t/x"));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/t/a", "", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/t/dir/b", "", nullptr));
    ASSERT_TRUE(infra::unchecked::rm("/mnt/t/s"));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/t/empty/c", "", nullptr));
    // One reload covers the root and the open dir/, adding a and b and dropping s, but passes over
    // the closed empty/ with its new child.
    tree.reload();
    EXPECT_EQ(texts(top), (QStringList{"a", "dir/", "empty/", "l \u2192", "v*", "x"}));
    EXPECT_EQ(texts(dir), (QStringList{"b", "deep/"}));
    EXPECT_EQ(child(top, "empty/")->childCount(), 0) << "a closed directory is not read";
    EXPECT_EQ(tree.selectedPath().str(), "/mnt/t/x") << "the current row stays";
    EXPECT_TRUE(dir->isExpanded());
}

TEST_F(WidgetsTree, ThePrivilegeDecidesWhichRowsAreShown) {
    infra::Access service;
    // From here x is shown from poweruser upwards; for a lower privilege it gets no row, and
    // select refuses it as if it did not exist.
    service.show = infra::Privilege::poweruser;
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/t/x", service));
    NodeTree user;
    user.setRoot("/mnt/t");
    EXPECT_FALSE(child(user.topLevelItem(0), "x"));
    EXPECT_FALSE(user.select("/mnt/t/x"));
    // The new tree sees the change when it is filled; the rows of the existing one stay as they
    // were until its reload. The trailing newline in the written value does no harm.
    ASSERT_TRUE(infra::unchecked::write("/tty/0/ctrl/privilege", "poweruser\n"));
    NodeTree power;
    power.setRoot("/mnt/t");
    EXPECT_TRUE(child(power.topLevelItem(0), "x"));
    user.reload();
    EXPECT_TRUE(child(user.topLevelItem(0), "x")) << "reload shows what the new privilege may see";
}

TEST_F(WidgetsTree, ABoundTreeKeepsItsRootOnTheStageInput) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/ui/tree/src", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkdirp("/ui/tree/ctrl", nullptr, true));
    // The link is in place before the binding is made, so the tree has its root as soon as the
    // constructor returns.
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/t/dir", "/ui/tree/src/0", nullptr));
    NodeTree tree;
    new zaqgui::bind::Binding(&tree, "/ui/tree", "tree", zaqgui::bind::Binding::stageMode);
    ASSERT_EQ(tree.topLevelItemCount(), 1);
    // The root is the link's target, not the address of src/0, so the paths reported are those of
    // the real nodes.
    EXPECT_EQ(tree.root().str(), "/mnt/t/dir");
    QTreeWidgetItem* top = tree.topLevelItem(0);
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/t/dir/new", "", nullptr));
    // The test never calls reload: the binding notices the new node and refreshes the tree.
    ASSERT_SOON(texts(top).contains("new"), 5000);
    EXPECT_EQ(tree.topLevelItem(0), top) << "a refresh reloads, it does not rebuild";
    // Relinking input 0 moves the tree to another root without touching the widget.
    ASSERT_TRUE(infra::unchecked::rm("/ui/tree/src/0"));
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/t", "/ui/tree/src/0", nullptr));
    ASSERT_SOON_EQ(tree.root().str(), std::string("/mnt/t"), 5000);
}

}  // namespace
