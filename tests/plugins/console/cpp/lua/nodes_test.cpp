/*
 * Checks the Lua functions that read, write, create, describe and remove tree nodes, and the node
 * values that act like Lua tables. Tests prepare or inspect the tree from C++ through
 * infra::unchecked, which the session's access rules do not stop, and compare the text eval
 * returns, with several results joined by tabs. Cases in one expect_results list run in order on
 * the same tree, so later ones rely on what earlier ones made. Privilege starts at user, and a
 * test becomes root by storing into the atomic held by the context.
 */
#include "infra/exec/invoke.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/host/region_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/snapshot.hpp"
#include "infra/tree/value.hpp"
#include "infra/watch/watch_at.hpp"
#include "lua_fixture.hpp"

namespace console::lua::testing {
namespace {

class NodeFunctions : public LuaTest {
protected:
    // Every test starts with a five-byte value and an empty directory. Expected sizes and child
    // counts further down build on exactly these two.
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/v"), "hello", nullptr));
        ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/d"), nullptr));
    }
};

TEST_F(NodeFunctions, ReadWholeAndWindows) {
    // The numbers are offset, then size: from offset 1, three bytes of "hello" are "ell". A size
    // of 0 gives empty text, while leaving the size out reads to the end. Wrong argument types and
    // negative numbers raise a Lua error, hence pcall, but a node that cannot be read gives nil
    // and a message.
    expect_results({
        {"read('/t/v')", "hello"},
        {"read('/t/v', 1, 3)", "ell"},
        {"#read('/t/v', 0, 0)", "0"},
        {"read('/t/v', 0)", "hello"},
        {"select(2, pcall(read, '/t/v', -1))",
         "bad argument #2 to 'read' (size or offset must be nonnegative and fit this platform)"},
        {"select(2, pcall(read, ns))", "bad argument #1 to 'read' (string expected, got console.node)"},
        {"select(2, pcall(read, {}))", "bad argument #1 to 'read' (string expected, got table)"},
        {"read('/t/d')", "nil\tnot readable"},
    });
    *context.cwd = "/t/d";
    // Relative addresses start at the context's cwd, so '../v' from /t/d is /t/v.
    EXPECT_EQ(eval("read('../v')"), "hello");
}

// Reading one address again and again: every change of what it names, of the road to it
// and of who may read it shows at the next read, with the message a first read gives.
TEST_F(NodeFunctions, RepeatedReadsFollowEveryChangeOfTheAddress) {
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/a"), nullptr));
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/b"), nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/a/x"), "in a", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/b/x"), "in b", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/d/v"), "in d", nullptr));
    // The early repeats matter: a result remembered from them must not survive the write, the
    // removal or the re-creation that follow. Writing to the removed address makes a new node
    // there.
    expect_results({
        {"read('/t/v')", "hello"},
        {"read('/t/v')", "hello"},
        {"read('/t/v')", "hello"},
        {"write('/t/v', 'again') and read('/t/v')", "again"},
        {"rm('/t/v')", "true"},
        {"read('/t/v')", "nil\tno such node: '/t' has no 'v'"},
        {"write('/t/v', 'anew') and read('/t/v')", "anew"},
        {"symlink('/t/a', '/t/l') and read('/t/l/x')", "in a"},
        {"read('/t/l/x')", "in a"},
    });
    // Passing false resolves the link itself and not its target, so the write below re-points the
    // link. Following it would have reached the directory /t/a instead.
    auto link = infra::resolve_entry(infra::path("/t/l"), false);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->node->write("/t/b"));
    link = {};
    // The same address now leads to the other x, although neither x has changed. The second read
    // checks that the new answer also holds when repeated.
    EXPECT_EQ(eval("read('/t/l/x')"), "in b");
    EXPECT_EQ(eval("read('/t/l/x')"), "in b");
    // The rule sits on the target, not on the link, and still has to stop a read that arrives
    // through the link.
    protect("/t/b/x", infra::AccessOp::read);
    EXPECT_EQ(eval("read('/t/l/x')"), "nil\tyou may not read this — it needs root");
    // Raising the privilege changes nothing in the tree, so the right to read has to be judged
    // anew at each read.
    context.privilege->store(infra::Privilege::root);
    EXPECT_EQ(eval("read('/t/l/x')"), "in b");
    // The same text from another directory names another node.
    *context.cwd = "/t";
    EXPECT_EQ(eval("read('v')"), "anew");
    *context.cwd = "/t/d";
    EXPECT_EQ(eval("read('v')"), "in d");
}

TEST_F(NodeFunctions, WritesConvertLikeTostringAndCreate) {
    EXPECT_EQ(eval("write('/t/v', 42)"), "true");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/v")).value(), "42");
    // A nil is stored as the text "nil"; it neither empties nor removes the node. The append
    // further down therefore gives "nil+".
    EXPECT_EQ(eval("write('/t/v', nil)"), "true");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/v")).value(), "nil");
    EXPECT_EQ(eval("write('/t/new', 'made')"), "true");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/new")).value(), "made");
    // An offset of 0 is still an offset, so this is refused for a plain value instead of being
    // treated as an ordinary write.
    EXPECT_EQ(eval("write('/t/v', 'x', 0)"), "nil\tonly a region can be written at an offset");
    EXPECT_EQ(eval("append('/t/v', '+')"), "true");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/v")).value(), "nil+");
    protect("/t/v", infra::AccessOp::write);
    EXPECT_EQ(eval("write('/t/v', 1)"), "nil\tyou may not write this — it needs root");
}

TEST_F(NodeFunctions, RegionWritesAtAnOffsetReachTheRegionsWatchers) {
    ASSERT_TRUE(eval("mkregion('/t/r', 8, 'memory')") == "true");
    int written = 0;
    // The counter ignores other event kinds, so the two offset writes give 2, and neither the read
    // nor anything else but a written event could raise it.
    auto watch = infra::add_watch(infra::path("/t/r"), [&written](const infra::Event& e) {
        if (e.kind == infra::event_kind::written) ++written;
    });
    EXPECT_EQ(eval("write('/t/r', 'abcd', 0)"), "true");
    EXPECT_EQ(eval("write('/t/r', 'efgh', 4)"), "true");
    EXPECT_EQ(eval("read('/t/r', 0, 8)"), "abcdefgh");
    EXPECT_EQ(written, 2);
    // Bytes 0 to 3 and 4 to 7 have both been written, which covers the 8-byte region and makes the
    // seal complete.
    EXPECT_EQ(eval("seal('/t/r')"), "complete");
    ASSERT_TRUE(eval("mkregion('/t/gap', 8, 'memory')") == "true");
    // Two bytes at offset 4 fill bytes 4 and 5. Bytes 0 to 3 and 6 to 7 stay unwritten, which
    // makes two holes and a torn seal.
    expect_results({
        {"write('/t/gap', 'ab', 4)", "true"},
        {"region('/t/gap').holes", "2"},
        {"seal('/t/gap')", "torn"},
        {"seal('/t/v')", "nil\tthat is not a region"},
    });
}

TEST_F(NodeFunctions, IdentityAndRevisionGuards) {
    // A refusal carries a third result, false, after nil and the message. '0' and '12a' fail as
    // ids before any comparison, while '99999999' is well formed but is not this node's id. The
    // last case takes the id from meta, as a script should.
    expect_results({
        {"write_identity('/t/v', '0', 'x')", "nil\twrite_identity needs the decimal id reported by meta\tfalse"},
        {"write_identity('/t/v', '12a', 'x')", "nil\twrite_identity needs the decimal id reported by meta\tfalse"},
        {"write_identity('/t/v', '99999999', 'x')", "nil\tthe output was replaced; establish a new exchange\tfalse"},
        {"write_identity('/t/v', meta('/t/v').id, 'x')", "true"},
    });

    EXPECT_EQ(eval("write_if('/t/v', 'snap', 'y')"), "nil\twrite_if: pass the table returned by read_snapshot");
    // A numeric id is refused even with a proper revision, since both fields must be decimal
    // strings.
    EXPECT_EQ(eval("write_if('/t/v', {id = 1, revision = '1'}, 'y')"),
              "nil\twrite_if: snapshot id and revision must be decimal strings");
    ASSERT_TRUE(run("snap = read_snapshot('/t/v')"));
    EXPECT_EQ(eval("snap.value"), "x");
    // This write happens after the snapshot, so its revision is out of date and write_if must
    // refuse to overwrite the newer text.
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/v"), "other"));
    EXPECT_NE(eval("write_if('/t/v', snap, 'y')").find("nil\t"), std::string::npos);
    ASSERT_TRUE(run("snap = read_snapshot('/t/v')"));
    // Removing and making the node again gives a different identity at the same address. The
    // snapshot is refused for that reason, with a message of its own, whatever the revision says.
    ASSERT_TRUE(infra::unchecked::rm(infra::path("/t/v")));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/v"), "again", nullptr));
    EXPECT_EQ(eval("write_if('/t/v', snap, 'y')"), "nil\tthe node was replaced; read a fresh snapshot before editing");
    ASSERT_TRUE(run("snap = read_snapshot('/t/v')"));
    EXPECT_EQ(eval("write_if('/t/v', snap, 'y')"), "true");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/v")).value(), "y");
}

TEST_F(NodeFunctions, StreamFunctions) {
    EXPECT_EQ(eval("mkstream('/t/s')"), "true");
    // The cast proves that mkstream made a real stream node. The pointer owns nothing; the tree
    // keeps the node alive.
    auto* stream = dynamic_cast<infra::StreamNode*>(infra::resolve(infra::path("/t/s"))->node.get());
    ASSERT_NE(stream, nullptr);
    // An empty stream reports its state and a nil value instead of failing. replace_record leaves
    // 'only' as the latest record, and truncate brings the state back to empty. The sequence
    // number reaches Lua as a string, like node ids and revisions.
    expect_results({
        {"read_latest('/t/s').state", "empty"},
        {"read_latest('/t/s').value", "nil"},
        {"write('/t/s', 'r1')", "true"},
        {"read_latest('/t/s').value", "r1"},
        {"type(read_latest('/t/s').seq)", "string"},
        {"replace_record('/t/s', 'only')", "true"},
        {"read_latest('/t/s').value", "only"},
        {"truncate(node('/t/s'))", "true"},
        {"read_latest('/t/s').state", "empty"},
        {"readers('/t/s')", "0"},
        {"readers('/t/v')", "nil\tonly a stream has readers"},
        {"finish_stream('/t/s')", "true"},
        {"reset_stream('/t/v')", "nil\tstream reset is not supported here"},
        {"mkstream('/t/s16', 16)", "true"},
        {"mkstream('/t/s0', 0)", "nil\ta budget and a record size are both bytes, above zero"},
    });
}

TEST_F(NodeFunctions, SizeIsOneResultWhenUnknown) {
    EXPECT_EQ(eval("size('/t/v')"), "5");
    // select('#') counts results, trailing nils included. An unknown size must be a single nil
    // without a message, unlike the refusals of other functions.
    EXPECT_EQ(eval("select('#', size('/t/d'))"), "1");
    EXPECT_EQ(eval("size('/t/d')"), "nil");
}

TEST_F(NodeFunctions, SnapshotValuesOfFrozenResultsOnly) {
    EXPECT_EQ(eval("snapshot_values('/t/d')"), "nil\tthis directory is not a published immutable result");
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/d/a"), nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/d/a/b"), "1", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/d/c"), "2", nullptr));
    // A plain directory is refused above, so the frozen copy is inserted at an address of its own.
    // Values come back in one flat table keyed by the path below the root of the result, such as
    // 'a/b'.
    auto frozen = infra::freeze(infra::resolve(infra::path("/t/d"))->node);
    ASSERT_TRUE(frozen);
    ASSERT_TRUE(infra::unchecked::insert(infra::path("/t/frozen"), *frozen, nullptr));
    EXPECT_EQ(eval("snapshot_values('/t/frozen')['a/b']"), "1");
    EXPECT_EQ(eval("snapshot_values('/t/frozen').c"), "2");
}

TEST_F(NodeFunctions, NodeValuesActLikeTables) {
    *context.cwd = "/t";
    // node('x') only forms an address from the cwd, so it works though /t/x does not exist.
    // Indexing gives the text of a value but a node for a directory. Lua keeps a single result of
    // __index, so a missing child reads as plain nil; calling the metamethod directly shows the
    // message behind it.
    expect_results({
        {"tostring(node('x'))", "/t/x"},
        {"tostring(ns)", "/"},
        {"ns.t.v", "hello"},
        {"tostring(ns.t)", "/t"},
        {"ns.t.nothing", "nil"},
        {"getmetatable(ns).__index(ns.t, 'nothing')", "nil\tno such node: '/t' has no 'nothing'"},
    });
    // Assigning to a missing child creates it, and the number is stored as text.
    ASSERT_TRUE(run("ns.t.new = 5"));
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/new")).value(), "5");
    protect("/t/d", infra::AccessOp::create);
    // An assignment has no results to return, so a refused one raises an error. The length counts
    // the children v, d and new; the refused x was not made.
    expect_results({
        {"select(2, pcall(function() ns.t.d.x = 1 end))", "you may not create this — it needs root"},
        {"#ns.t", "3"},
        {"node('/t/v')()", infra::not_a_command_message(infra::path("/t/v"), *infra::resolve(infra::path("/t/v"))->node)
                               .insert(0, "nil\t")},
        {"select(2, pcall(getmetatable(ns).__index, {}, 'x'))", "not a node"},
    });
}

TEST_F(NodeFunctions, CallingAVerbNodeRunsIt) {
    // Two arguments arrive as three words, with one word ahead of them, and words.at(2) is the
    // second argument as text. That gives 3 * 10 + 1 = 31 for (1, true).
    auto verb = std::make_shared<infra::VerbNode>(
        "— counts", [](infra::ExecContext&, const std::vector<std::string>& words) -> infra::Result<int> {
            return static_cast<int>(words.size()) * 10 + (words.at(2) == "true" ? 1 : 0);
        });
    ASSERT_TRUE(infra::unchecked::insert(infra::path("/t/count"), verb, nullptr));
    EXPECT_EQ(eval("ns.t.count(1, true)"), "31");
}

TEST_F(NodeFunctions, ExistsKindAndLinks) {
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/a"), nullptr));
    // read_symlink gives the stored text, while link_target works it out from the link's
    // directory: '../x' in /t/a is /t/x. That target was never made, so exists and kind answer for
    // the link itself. meta follows a link unless its third argument is false, which is why the
    // two ids differ.
    expect_results({
        {"symlink('../x', '/t/a/l')", "true"},
        {"read_symlink('/t/a/l')", "../x"},
        {"link_target('/t/a/l')", "/t/x"},
        {"exists('/t/a/l')", "true"},
        {"exists('/t/a/none')", "false"},
        {"kind('/t/a/l')", "link"},
        {"symlink('/t/v', '/t/lv')", "true"},
        {"kind('/t/lv')", "link"},
        {"kind(ns)", "directory"},
        {"kind('/')", "directory"},
        {"kind('/t/none')", "nil"},
        {"read_symlink('/t/v')", "nil\tthat is not a link"},
        {"symlink({}, '/t/z')", "nil\tsymlink needs a target address"},
        {"meta('/t/lv', nil, false).id ~= meta('/t/lv').id", "true"},
    });
    // A node hidden from the session does not exist for it, however it is asked.
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/a/hidden"), "3", nullptr));
    protect("/t/a/hidden", infra::AccessOp::show);
    expect_results({
        {"exists('/t/a/hidden')", "false"},
        {"kind('/t/a/hidden')", "nil"},
    });
    // Root sees the node again, so it was hidden and not gone.
    context.privilege->store(infra::Privilege::root);
    expect_results({
        {"exists('/t/a/hidden')", "true"},
        {"kind('/t/a/hidden')", "value"},
    });
}

TEST_F(NodeFunctions, MetaTablesBothWays) {
    // The table mixes what can be stored with what cannot: nested tables are dropped, and the
    // revision belongs to the node, so a script cannot set it.
    EXPECT_EQ(eval("meta('/t/v', {caption = 'Cap', unit = 'V', readonly = false, locks = {'a', 2, {}}, "
                   "flag = true, off = false, n = 3, tbl = {}, revision = '99'})"),
              "true");
    // Booleans are stored as 1 and 0, so flag, off and n join to "103". The empty table is gone
    // from locks and the number 2 remains as text. The revision reads 0, not the 99 passed in.
    expect_results({
        {"meta('/t/v').caption", "Cap"},
        {"table.concat(meta('/t/v').locks, ',')", "a,2"},
        {"meta('/t/v').flag .. meta('/t/v').off .. meta('/t/v').n", "103"},
        {"meta('/t/v').tbl", "nil"},
        {"meta('/t/v').revision", "0"},
        {"type(meta('/t/v').metadata_revision)", "string"},
        {"select(2, pcall(meta, '/t/v', 5))", "bad argument #2 to 'meta' (table expected, got number)"},
    });
    // Below root locks and readonly stay.
    EXPECT_EQ(eval("meta('/t/v', {caption = 'x'})"),
              "nil\tclearing readonly or locks needs root: keep them in the table, or ask root to do it");
    // Saving replaces the whole table, so leaving out locks above meant clearing them. Repeating
    // the locks and adding readonly is allowed below root, because nothing is being loosened.
    EXPECT_EQ(eval("meta('/t/v', {caption = 'x', locks = {'a', '2'}, readonly = true})"), "true");
    context.privilege->store(infra::Privilege::root);
    EXPECT_EQ(eval("meta('/t/v', {caption = 'x'})"), "true");
}

TEST_F(NodeFunctions, AccessRulesReadAndSetAtRoot) {
    EXPECT_EQ(eval("access('/t/v').write"), "user");
    EXPECT_EQ(eval("access('/t/v', {write = 'service'})"),
              "nil\tchanging an access rule needs root: ask root to change it");
    context.privilege->store(infra::Privilege::root);
    // A level may be set under one word and read back under another: 'service' returns as
    // poweruser. An unknown word is refused and leaves the earlier read rule in place.
    expect_results({
        {"access('/t/v', {write = 'service'})", "true"},
        {"access('/t/v').write .. ' ' .. access('/t/v').read", "poweruser user"},
        {"access('/t/v', {read = 'admin'})", "nil\t'admin' is not a level — say factory, service or operator"},
        {"access('/t/v').read", "user"},
    });
}

TEST_F(NodeFunctions, FieldsDescribeVisibleChildren) {
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/d/a"), "1", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/d/b"), "2", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/d/hidden"), "3", nullptr));
    // The two rules act differently. Without the right to read, b is still listed but without
    // value or id; without the right to show, the third child is missing altogether.
    protect("/t/d/b", infra::AccessOp::read);
    protect("/t/d/hidden", infra::AccessOp::show);
    ASSERT_TRUE(run("f = fields('/t/d')"));
    // The first line joins name, address, kind, value and the presence of an id, giving a, /t/d/a,
    // value, 1 and true. ls and the length operator leave out the hidden child too, so both agree
    // with fields.
    expect_results({
        {"#f", "2"},
        {"f[1].name .. f[1].at .. f[1].kind .. f[1].value .. tostring(f[1].id ~= nil)", "a/t/d/avalue1true"},
        {"f[2].name .. tostring(f[2].value) .. tostring(f[2].id)", "bnilnil"},
        {"table.concat(ls('/t/d'), ',')", "a,b"},
        {"#ns.t.d", "2"},
    });
}

TEST_F(NodeFunctions, MakersAndRemoval) {
    // '64M' is 64 * 1024 * 1024 = 67108864 bytes. The refused mkregion calls can share the address
    // r3 because none of them leaves a node behind. The third argument of rm guards against
    // removing a replacement: 'x1' is not a decimal id, '1' belongs to some other node, and the
    // node's own id passes. The final rm needs true because the directory still has children.
    expect_results({
        {"mkdir('/t/m')", "true"},
        {"mkvalue('/t/m/v', 7)", "true"},
        {"mkvalue('/t/m/v')", "nil\talready exists — adopt_over replaces on purpose"},
        {"mkregion('/t/m/r', '64M')", "true"},
        {"region('/t/m/r').bytes", "67108864"},
        {"mkregion('/t/m/r2', 16, 'memory')", "true"},
        {"region('/t/m/r2').backing", "memory"},
        {"mkregion('/t/m/r3', 'lots')", "nil\tthat is not a size — say 6G, 64M, 1024, or auto"},
        {"mkregion('/t/m/r3', -1)", "nil\ta region's size is bytes, not below zero"},
        {"select(2, pcall(mkregion, '/t/m/r3', 4, 'disk'))",
         "bad argument #3 to 'mkregion' (backing must be file, memory or auto)"},
        {"mkregions('/t/m/ring', 0, 4)", "nil\ta ring of nought regions holds nothing"},
        {"mkregions('/t/m/ring', 2, 4, 'memory')", "true"},
        {"#ls('/t/m/ring')", "2"},
        {"select(2, pcall(mkdir, '/t/m/x', {}))", "bad argument #2 to 'mkdir' (console.owner expected, got table)"},
        {"rm('/t/m/v', false, 'x1')", "nil\trm expected identity must be the decimal id from meta"},
        {"rm('/t/m/v', false, '1')", "nil\tthe node was replaced; refusing cleanup"},
        {"rm('/t/m/v', false, meta('/t/m/v').id)", "true"},
        {"exists('/t/m/v')", "false"},
        {"rm('/t/m', true)", "true"},
    });
    protect("/t/d", infra::AccessOp::create);
    EXPECT_EQ(eval("mkvalue('/t/d/x')"), "nil\tyou may not create this — it needs root");
}

TEST_F(NodeFunctions, SubscribersCountLiveWatches) {
    EXPECT_EQ(eval("subscribers('/t/v')"), "0");
    infra::WatchFilter only_metadata;
    only_metadata.kinds = {infra::event_kind::metadata};
    auto node = infra::resolve(infra::path("/t/v"))->node;
    // An empty filter accepts every kind, so this watch counts for both written and metadata,
    // while the next counts for metadata alone. Hence 1 and 2 below, and 2 when no kind is named.
    auto w1 = node->add_watch([](const infra::Event&) {}, infra::WatchFilter{});
    auto w2 = node->add_watch([](const infra::Event&) {}, only_metadata);
    expect_results({
        {"subscribers('/t/v')", "2"},
        {"subscribers('/t/v', 'written')", "1"},
        {"subscribers('/t/v', 'metadata')", "2"},
        {"subscribers('/t/v', 'poked')", "nil\tsubscribers: use a known event name, such as written or metadata"},
    });
}

}  // namespace
}  // namespace console::lua::testing
