/*
 * Covers the Lua functions that publish values and verbs for others, and hold, which keeps other
 * sessions from writing. Published nodes are inspected from C++ by identity, value and metadata.
 * Holds are tested by asking check_access on behalf of a second context with another session
 * address.
 */
#include "infra/exec/access.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "lua_fixture.hpp"

namespace console::lua::testing {
namespace {

TEST_F(LuaTest, PutCreatesThenWritesTheSameNode) {
    EXPECT_EQ(eval("put('/t/p', 1)"), "true");
    // The id is kept to prove that the second put writes into the same node; a node made anew
    // would have another id. Missing parent directories are not created.
    auto first = infra::unchecked::stat(infra::path("/t/p")).id;
    EXPECT_EQ(eval("put('/t/p', 2)"), "true");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/p")).value(), "2");
    EXPECT_EQ(infra::unchecked::stat(infra::path("/t/p")).id, first);
    EXPECT_EQ(eval("put('/t/none/p', 1)"), "nil\tno such node: '/t' has no 'none'");
    EXPECT_EQ(eval("select(2, pcall(put, '/t/p', 1, {}))"),
              "bad argument #3 to 'put' (console.owner expected, got table)");
}

TEST_F(LuaTest, PublishDescribesOnlyANewNode) {
    EXPECT_EQ(eval("publish('/t/q', 'v', {caption = 'Cap'})"), "true");
    EXPECT_EQ(infra::unchecked::stat(infra::path("/t/q")).caption, "Cap");
    // The value changes but the caption does not, because the description counts only when the
    // node is first made.
    EXPECT_EQ(eval("publish('/t/q', 'w', {caption = 'Other'})"), "true");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/q")).value(), "w");
    EXPECT_EQ(infra::unchecked::stat(infra::path("/t/q")).caption, "Cap");
    EXPECT_EQ(eval("publish('/t/r', 'plain', 'not a table')"), "true");
}

TEST_F(LuaTest, ScriptVerbsRunThroughTheSessionEngine) {
    EXPECT_EQ(eval("mkverb('/t/hello', 'print(\"hello \" .. arg[1]) return 3')"), "true");
    EXPECT_EQ(infra::resolve(infra::path("/t/hello"))->node->meta().extra["verb.usage"],
              "— a verb published by a script");
    // The verb prints as well as returns, so quiet stores the results first and then prints them
    // alone. With eval the greeting would be mixed in.
    EXPECT_EQ(quiet("exec('/t/hello', 'you')"), "3");
    out->clear();
    // The verb's output goes to the caller's recorder.
    ASSERT_TRUE(run("exec('/t/hello', 'there')"));
    EXPECT_EQ(out->joined(), "hello there\n");
    EXPECT_EQ(eval("mkverb('/t/hello', 'return 0')"), "nil\t/t/hello: already exists — adopt_over replaces on purpose");
    // The nested run leaves the caller's arg as it was.
    EXPECT_EQ(run("exec('/t/hello', 'x') return arg[1] == 'a1' and 7 or 0", {"s", "a1"}).value(), 7);
}

TEST_F(LuaTest, HoldsKeepOtherSessionsOut) {
    // Plain address text is enough here; no live session is opened. The hold records it as the
    // owner and names it in the refusal below.
    context.session = "/tty/holder";
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/a"), "1", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/b"), "1", nullptr));
    infra::ExecContext other;
    other.session = "/tty/other";
    auto a = infra::resolve(infra::path("/t/a"))->node;
    // The list may mix address strings and node values.
    ASSERT_TRUE(run("h = hold({'/t/a', node('/t/b')}, 'calibrating')"));
    EXPECT_EQ(infra::check_access(other, *a, infra::AccessOp::write).error(),
              "you may not write this now — calibrating (/tty/holder has it)");
    EXPECT_TRUE(infra::check_access(context, *a, infra::AccessOp::write));
    ASSERT_TRUE(run("h:close() h:close()"));
    EXPECT_TRUE(infra::check_access(other, *a, infra::AccessOp::write));
    // The wrong argument type raises an error outside any pcall, so the run itself fails and print
    // adds its "error: " prefix.
    EXPECT_EQ(eval("hold('/t/a', 'x')"), "error: stdin:1: bad argument #1 to 'hold' (table expected, got string)");
}

TEST_F(LuaTest, HoldRefusesRuntimeControlAndUnwritableNodes) {
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/locked"), "1", nullptr));
    protect("/t/locked", infra::AccessOp::write);
    // Holding a node needs the right to write it, so a hold cannot be used to block a node the
    // session could not change.
    EXPECT_EQ(eval("hold({'/t/locked'}, 'x')"), "nil\tyou may not write this — it needs root");
    // The refusal is checked only where the tree has this node.
    if (infra::exists(infra::path("/tty/control"))) {
        EXPECT_EQ(eval("hold({'/tty/control'}, 'x')"),
                  "nil\ta script cannot hold /tty/control: runtime control goes through the control guard");
    }
}

}  // namespace
}  // namespace console::lua::testing
