// The small readers the graphs, trees and the connection dialog share: following a
// source link to its stream, the rows of a node tree and their refresh, and the
// connection dialog's look and last connection.
#include <gtest/gtest.h>

#include <QTreeWidget>

#include <string>
#include <vector>

#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "zaqgui/widgets/connect_look.hpp"
#include "zaqgui/widgets/node_tree_items.hpp"
#include "zaqgui/widgets/source_follower.hpp"
// Qt's `slots` keyword macro would eat a member of the ring.
#pragma push_macro("slots")
#undef slots
#include "infra/stream/stream.hpp"
#include "infra/tree/result.hpp"
#pragma pop_macro("slots")

namespace {

using infra::path;

// Gives each test below an empty /mnt/mem/d to build in; ConnectLook does not use this fixture and
// makes its own Root.
class LookupsTest : public infra::testing::TreeTest {
protected:
    void SetUp() override { ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/d"), nullptr, true)); }
};

// Pins the codes a follower passes to its callback: 1 when it has a stream to read, 2 when the
// link is still there but its target is gone, 0 when there is no stream to follow at all. A code
// is told on a change only, with one exception: a stream replaced by another is told as 1 again.
TEST_F(LookupsTest, AFollowerOpensOneReaderAndTellsAGoneTargetFromNothing) {
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/d/s"), 16, nullptr));
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/view/src"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::symlink(path("/mnt/mem/d/s"), path("/mnt/mem/view/src/0"), nullptr));
    std::vector<int> told;
    auto note = [&](int state) { told.push_back(state); };

    // What the stream held before the view opened is shown, then what comes.
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/d/s"), "held"));
    zaqgui::SourceFollower link(path("/mnt/mem/view/src/0"));
    link.update(note);
    // The second update finds the same stream, so it neither tells 1 again nor opens another
    // reader.
    link.update(note);
    EXPECT_EQ(told, std::vector<int>{1});
    ASSERT_TRUE(link.reader);
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/d/s"), "x"));
    // The reader starts at the oldest record still held, so "held", written before the follower
    // existed, comes ahead of "x".
    EXPECT_EQ(link.reader->read().bytes, "held");
    EXPECT_EQ(link.reader->read().bytes, "x");

    // Only the stream goes; the link at src/0 is left dangling, which is what makes this 2 and not
    // 0. The reader is dropped with it, so callers must test link.reader before each use.
    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/d/s")));
    link.update(note);
    EXPECT_EQ(told, (std::vector<int>{1, 2}));
    EXPECT_FALSE(link.reader);
    link.update(note);
    EXPECT_EQ(told.size(), 2u);
    // A stream made anew and filled before the next update is read whole.
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/d/s"), 16, nullptr));
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/d/s"), "y"));
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/d/s"), "z"));
    // The link itself was never touched: the follower looks its target up afresh on each update
    // and so finds the new stream by the same address.
    link.update(note);
    EXPECT_EQ(told, (std::vector<int>{1, 2, 1}));
    ASSERT_TRUE(link.reader);
    EXPECT_EQ(link.reader->read().bytes, "y");
    EXPECT_EQ(link.reader->read().bytes, "z");
    // Replaced between two updates, with no update seeing it gone.
    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/d/s")));
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/d/s"), 16, nullptr));
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/d/s"), "w"));
    // The state before and after is 1, yet it is told again, because the reader now belongs to
    // another stream. A caller that ignored a repeated 1 would keep showing the old stream's
    // records.
    link.update(note);
    EXPECT_EQ(told, (std::vector<int>{1, 2, 1, 1}));
    ASSERT_TRUE(link.reader);
    EXPECT_EQ(link.reader->read().bytes, "w");

    told.clear();
    // Given the stream's own address instead of a link, the follower has nothing left there once
    // the stream is removed, so it tells 0 where the link above gave 2.
    zaqgui::SourceFollower plain(path("/mnt/mem/d/s"));
    plain.update(note);
    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/d/s")));
    plain.update(note);
    EXPECT_EQ(told, (std::vector<int>{1, 0}));

    told.clear();
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/d/v"), "1", nullptr));
    // A plain value is no stream. The first update still tells 0, so a view learns at once that it
    // has nothing to show; the second stays silent.
    zaqgui::SourceFollower never(path("/mnt/mem/d/v"));
    never.update(note);
    never.update(note);
    EXPECT_EQ(told, std::vector<int>{0});
}

// The mark after the name gives the kind: / directory, → link, | stream, * verb, $ script verb,
// and none for a value.
TEST_F(LookupsTest, TreeRowsAreMarkedByKindAndFilteredByPrivilege) {
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/d/a"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/d/s"), 4, nullptr));
    tavrin_test::make_verb(path("/mnt/mem/d/v"), "— v");
    ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/d/w"), infra::VerbNode::script_verb("print 1"), nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/d/x"), "1", nullptr));
    ASSERT_TRUE(infra::unchecked::symlink(path("/mnt/mem/d/a"), path("/mnt/mem/d/l"), nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/d/secret"), "1", nullptr));
    // With show raised to poweruser, "secret" is left out of the first fill: seven nodes are made
    // under d, but six rows are expected.
    infra::Access hidden;
    hidden.show = infra::Privilege::poweruser;
    ASSERT_TRUE(infra::unchecked::set_access(path("/mnt/mem/d/secret"), hidden));

    QTreeWidget tree;
    auto rows = [&] {
        QStringList out;
        for (int i = 0; i < tree.invisibleRootItem()->childCount(); ++i) {
            auto* row = tree.invisibleRootItem()->child(i);
            // A row without a colour of its own has a NoBrush foreground, whose color() would
            // still read as black; checking the style first lets the value row come out as "x -".
            out << row->text(0) + " " +
                       (row->foreground(0).style() == Qt::NoBrush ? QString("-") : row->foreground(0).color().name());
        }
        return out;
    };
    zaqgui::colourPalette(tree.invisibleRootItem(), path("/mnt/mem/d"));
    // Rows come sorted by name, not in the order the nodes were made: the link "l" was made after
    // "x" but stands second.
    const QStringList expected{"a/ #3b8eea", "l \u2192 #d670d6", "s| #29b8db", "v* #23d18b", "w$ #1a9c68", "x -"};
    EXPECT_EQ(rows(), expected);
    // The directory offers its opening arrow while it has no child rows yet, so it can be filled
    // later; the link shows an arrow only if it gets children.
    auto* dir = tree.invisibleRootItem()->child(0);
    EXPECT_EQ(dir->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    EXPECT_EQ(tree.invisibleRootItem()->child(1)->childIndicatorPolicy(),
              QTreeWidgetItem::DontShowIndicatorWhenChildless);
    // The mark is part of the shown text alone: the path and the name role both carry "a", not
    // "a/".
    EXPECT_EQ(zaqgui::treeItemPath(dir).str(), "/mnt/mem/d/a");
    EXPECT_EQ(dir->data(0, zaqgui::treeNameRole).toString(), "a");

    // The privilege is read from this node at each fill, so the next one lets "secret" through: 6
    // + 1 = 7 rows.
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/tty/0/ctrl"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/tty/0/ctrl/privilege"), "poweruser", nullptr));
    tree.clear();
    zaqgui::colourPalette(tree.invisibleRootItem(), path("/mnt/mem/d"));
    EXPECT_EQ(rows().size(), 7);
    // Filling appends, so a caller has to clear the item first: without tree.clear() the 7 rows
    // become 7 + 7 = 14.
    zaqgui::colourPalette(tree.invisibleRootItem(), path("/mnt/mem/d"));
    EXPECT_EQ(rows().size(), 14);  // it never looks at the rows already there
}

TEST_F(LookupsTest, SyncKeepsOpenBranchesAndWaitsForCollapsedOnes) {
    for (const char* dir : {"/mnt/mem/d/a", "/mnt/mem/d/a/one", "/mnt/mem/d/c", "/mnt/mem/d/e"})
        ASSERT_TRUE(infra::unchecked::mkdirp(path(dir), nullptr, true));
    QTreeWidget tree;
    auto* top = new QTreeWidgetItem(&tree);
    // This row is made by hand, so it needs its address set here; colourPalette fills only the
    // rows beneath the item it is given.
    top->setData(0, zaqgui::treeAddressRole, "/mnt/mem/d");
    zaqgui::colourPalette(top, path("/mnt/mem/d"));
    top->setExpanded(true);
    QTreeWidgetItem* a = top->child(0);
    zaqgui::colourPalette(a, path("/mnt/mem/d/a"));
    a->setExpanded(true);
    // Sorted, the rows are a, c, e, so index 2 is e. It is read once while empty and then left
    // collapsed.
    QTreeWidgetItem* e = top->child(2);
    zaqgui::colourPalette(e, path("/mnt/mem/d/e"));
    auto names = [](QTreeWidgetItem* item) {
        QStringList out;
        for (int i = 0; i < item->childCount(); ++i) out << item->child(i)->data(0, zaqgui::treeNameRole).toString();
        return out;
    };

    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/d/b"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/d/c")));
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/d/a/two"), "2", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/d/e/new"), "2", nullptr));
    // One call on the top row goes down into a, which is open, and adds "two" there. In top itself
    // it puts b in its sorted place and takes c away.
    zaqgui::syncTreeItem(top, path("/mnt/mem/d"));
    EXPECT_EQ(names(top), (QStringList{"a", "b", "e"}));
    // Rows that still have a node are kept, not rebuilt; the same pointer is what lets the open
    // state, and any pointer a caller holds, survive a sync.
    EXPECT_EQ(top->child(0), a);  // the same row, still open
    EXPECT_TRUE(a->isExpanded());
    EXPECT_EQ(names(a), (QStringList{"one", "two"}));
    EXPECT_EQ(names(e), QStringList{});  // collapsed: not refreshed
    // This bare QTreeWidget has nothing attached that reads on expanding, so "new" arrives with
    // the next sync and not with the expansion.
    e->setExpanded(true);
    zaqgui::syncTreeItem(top, path("/mnt/mem/d"));
    EXPECT_EQ(names(e), QStringList{"new"});
}

TEST(ConnectLook, EntriesGiveTheLookAndSettingsGiveTheLastConnection) {
    EXPECT_TRUE(zaqgui::connectLook(infra::Meta{}).columns.empty());
    EXPECT_EQ(zaqgui::connectLook(infra::Meta{}).order, 50);

    infra::Meta meta;
    // Five lines give four columns: "none" has no colon and is skipped, blanks around key and
    // caption are trimmed, and the second "port" keeps its place as a column.
    meta.extra = {{"connect.columns", "port: Port\nnone\n desc : Description \nport: again\nlast:Last"},
                  {"connect.merged-name", "1\n"},
                  {"connect.form", "port"},
                  {"connect.address-group", "1"},
                  {"connect.look-right", "yes"},
                  {"connect.list-caption", "Ports"},
                  {"connect.stretch-last", "1"}};
    const zaqgui::ConnectLook look = zaqgui::connectLook(meta);
    ASSERT_EQ(look.columns.size(), 4u);
    EXPECT_EQ(look.columns[0].key, "port");
    EXPECT_EQ(look.columns[0].caption, "Port");
    EXPECT_EQ(look.columns[1].key, "desc");
    EXPECT_EQ(look.columns[1].caption, "Description");
    EXPECT_EQ(look.columns[2].caption, "Port");  // a key given twice takes the first line's caption
    EXPECT_EQ(look.columns[3].caption, "Last");
    // A flag is on only for exactly "1": the trailing newline in "1\n" turns mergedName off, and
    // "yes" does not count for lookRight.
    EXPECT_FALSE(look.mergedName);
    EXPECT_TRUE(look.portForm);
    EXPECT_TRUE(look.addressGroup);
    EXPECT_FALSE(look.lookRight);
    EXPECT_TRUE(look.stretchLast);
    EXPECT_EQ(look.listCaption, "Ports");

    infra::Meta captioned;
    captioned.caption = "Serial port";
    EXPECT_EQ(zaqgui::transportCaption("serial", captioned), "Serial port");
    // The entry wins over the node's own caption even when it is empty, which is how a transport
    // can ask for no caption; the bare name is used only when neither is given.
    captioned.extra["connect.caption"] = "";
    EXPECT_EQ(zaqgui::transportCaption("serial", captioned), "");
    EXPECT_EQ(zaqgui::transportCaption("net", infra::Meta{}), "net");
    EXPECT_EQ(zaqgui::probeSetting("scan-from").str(), "/settings/probe/scan-from");

    // The lookups above work on a Meta or build a path; the last connection is read from the tree,
    // so a Root is needed from here on.
    infra::Root root;
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/settings/connect"), nullptr, true));
    EXPECT_EQ(zaqgui::lastConnection().transport, "");
    // The transport is the part after /transports/ and the baud is the third part of a USRT
    // connection: "USRT/(COM3)/115200/8N1" gives 115200, while "USRT/(COM3)" stops too early and
    // gives "". The two are read independently, so the last case has a baud but no transport.
    struct Case {
        const char* endpoint;
        const char* connection;
        const char* transport;
        const char* baud;
    } cases[] = {
        {"/transports/serial/COM3", "USRT/(COM3)/115200/8N1", "serial", "115200"},
        {"/transports/net", "TCP/127.0.0.1:5000", "net", ""},
        {"/transports/", "USRT/(COM3)", "", ""},
        {"/dev/live/0", "USRT/(x)/9600", "", "9600"},
    };
    for (const auto& c : cases) {
        // put creates the setting in the first case and overwrites it in the later ones, so no
        // case sees the values of the one before.
        ASSERT_TRUE(infra::put(path("/settings/connect/last-endpoint"), c.endpoint, nullptr));
        ASSERT_TRUE(infra::put(path("/settings/connect/last-connection"), c.connection, nullptr));
        const auto last = zaqgui::lastConnection();
        EXPECT_EQ(last.transport, c.transport) << c.endpoint;
        EXPECT_EQ(last.baud, c.baud) << c.connection;
    }
}

}  // namespace
