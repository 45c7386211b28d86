// The command set as a whole: what /bin, /doc and /plugins hold once a tree is
// built, and leaving the console.

#include <gtest/gtest.h>

#include <set>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "shell.hpp"

namespace {

using commands::testing::Shell;

// Looks at the finished command set from two sides: some tests read nodes straight out of the
// tree, the others run command lines through the inherited `run()` and look at output, status and
// the shared `context`.
class Builtins : public Shell {};

// Each row is checked in three places that must agree: the text read from the /bin node, its
// `verb.usage` metadata and the page under /doc. Changing a usage string means changing its row
// here too.
TEST_F(Builtins, EveryVerbIsInBinWithItsUsageAndItsPage) {
    struct Entry {
        const char* name;
        const char* usage;
    } verbs[] = {
        {"plugin", "[list | load <file.so>] — what this build is made of"},
        {"bg", "[--quiet] <command> — run it on a thread of its own"},
        {"cat", "<path> — what a node holds"},
        {"cd", "[path] — go there; bare cd returns to /"},
        {"cp", "<from> <to> [<progress-node>] — copy what a node holds"},
        {"exit", "— leave"},
        {"quit", "— leave"},
        {"q", "— leave"},
        {"help", "[name] — this list, or one thing explained"},
        {"hexcat", "<path> [offset] [count] — what a node holds, as bytes"},
        {"hexwrite", "<path> <hex bytes> — write bytes you cannot type"},
        {"ln", "<target> <path> — make a name for a node elsewhere"},
        {"log", "[--level severity] <module> <text…> — record what happened, where it survives the session"},
        {"ls", "[path] — what is in a directory"},
        {"meta", "<path> — what a node is, rather than what it holds"},
        {"mkdir", "<path> — make a directory"},
        {"mv", "<region> <file> — take a region's bytes out, as a rename"},
        {"seal", "<region> — nothing more is coming"},
        {"mkregion",
         "<at> <bytes|auto> [--file|--memory] | <at> --view <complete-region> — a block of bytes written at "
         "offsets"},
        {"mkregions", "<at> <count> <bytes|auto> [--file|--memory] — a ring of blocks"},
        {"mkstream", "<at> [budget] [record] — a bounded ring"},
        {"pwd", "— where relative addresses start"},
        {"rm", "[-r] <path> — remove a node"},
        {"run", "[--bg] [--into <node>] [--log[=<module>]] <path> [args...] — run a script"},
        {"su", "[root | poweruser | user] — this session's level"},
        {"unlock", "<path> — give back what is held there"},
        {"unwatch", "<path> — stop reporting on a node"},
        {"version", "— the build's identity"},
        {"watch", "[path] [--under] — report what happens to a node"},
        {"write", "[--append] <path> <value> — put a value there"},
    };
    // This counts the rows of the table, not the nodes in /bin, so adding or dropping a row means
    // changing the number as well.
    ASSERT_EQ(std::size(verbs), 30u);
    // These two share the page of `exit`, which is why `help quit` below falls back to the usage
    // line.
    const std::set<std::string> without_page = {"quit", "q"};
    for (const Entry& v : verbs) {
        const infra::path at = infra::path("/bin") / v.name;
        // An assertion rather than an expectation, because the reads that follow need the node to
        // be there.
        ASSERT_TRUE(infra::is_executable(at)) << v.name;
        EXPECT_EQ(infra::unchecked::read(at).value_or("<unreadable>"), v.usage) << v.name;
        EXPECT_EQ(infra::unchecked::stat(at).extra["verb.usage"], v.usage) << v.name;
        auto page = infra::unchecked::read(infra::path("/doc") / v.name);
        // Checked in both directions: a page must exist for the other verbs and must be absent for
        // these two.
        EXPECT_EQ(page.has_value(), !without_page.contains(v.name)) << v.name;
        if (page) {
            EXPECT_TRUE(page->starts_with(v.name)) << v.name << ": " << *page;
        }
    }
}

TEST_F(Builtins, TheModuleIsPublishedUnderPlugins) {
    EXPECT_EQ(infra::unchecked::read("/plugins/commands/version").value_or("<none>"), "1\n");
    EXPECT_EQ(infra::unchecked::read("/plugins/commands/provides").value_or("<none>"), "/bin\n");
    EXPECT_EQ(infra::unchecked::read("/plugins/commands/info").value_or("<none>"),
              "the built-in verbs, and /bin for them to live in\n");
    // Part of the program, not a loaded library: no file to name.
    EXPECT_FALSE(infra::exists("/plugins/commands/file"));
}

TEST_F(Builtins, OnlyUnlockNeedsMoreThanUser) {
    // The node exists, so the refusal below is about the session's level and not about a bad path.
    value("/mnt/mem/v", "x");
    auto refused = run("unlock /mnt/mem/v");
    EXPECT_EQ(refused.error, "you may not run this — it needs poweruser");
    EXPECT_EQ(refused.status, 1);
    for (const char* line : {"cat /mnt/mem/v", "pwd", "version", "su", "plugin", "exit"})
        EXPECT_EQ(run(line).status, 0) << line;
}

TEST_F(Builtins, ExitQuitAndQOnlyMarkTheContext) {
    for (const char* line : {"exit", "quit", "q", "exit now", "q 1 2 3"}) {
        // Cleared on every round, or the mark left by one line would pass for the effect of the
        // next.
        context.exit_requested = false;
        auto ran = run(line);
        EXPECT_EQ(ran.out, "") << line;
        EXPECT_EQ(ran.status, 0) << line;
        EXPECT_TRUE(context.exit_requested) << line;
    }
    // A captured run hands the mark back to the context it continues.
    context.exit_requested = false;
    {
        // The mark is checked after this scope closes, so it counts whether it is handed back
        // during the call or when `captured` is destroyed.
        infra::ExecContext captured(context, context.out);
        // Calls the node directly instead of through `run()`, so the argument list has to start
        // with the verb's own name.
        ASSERT_TRUE(infra::resolve(infra::path("/bin/q"))->node->invoke(captured, {"q"}));
    }
    EXPECT_TRUE(context.exit_requested);
    EXPECT_EQ(run("help quit").out, "quit — leave\n");
    EXPECT_TRUE(run("help exit").out.starts_with("exit | quit | q\n\nLeaves the console."));
}

}  // namespace
