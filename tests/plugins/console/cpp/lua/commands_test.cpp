/*
 * Exercises the functions Lua scripts use to run commands and handle their words: exec, cmd,
 * options, quote_word and use. The fixture hangs small verbs under /t, each ending in a different
 * way, and the tests call them from Lua and compare the results as text, several values being
 * joined by tabs. Status, captured text and report are checked separately, because exec and cmd
 * answer the same failure differently. Settings, the current directory and Lua globals carry over
 * between the steps of one test, so the order of its lines matters.
 */
#include "infra/exec/invoke.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value.hpp"
#include "infra/watch/watch_tree.hpp"
#include "lua_fixture.hpp"
#include "tests/infra/capture.hpp"

namespace console::lua::testing {
namespace {

// The verbs cover the ways a command can end: success, an error without a status, a refusal with
// both reason and status, and a status whose reason was only printed or not given at all.
class Commands : public LuaTest {
protected:
    // Hangs a native verb at the address.
    static void verb(const char* address, infra::VerbRun run) {
        // A failed ASSERT_TRUE leaves this helper only, not the test that called it, and it
        // compiles only in a function returning void.
        ASSERT_TRUE(infra::unchecked::insert(
            infra::path(address), std::make_shared<infra::VerbNode>("— a test verb", std::move(run)), nullptr));
    }

    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::ensure_root_dir("bin", true));
        // Prints its second word in red and a line feed, then answers 0.
        verb("/t/say", [](infra::ExecContext& c, const std::vector<std::string>& words) {
            // Word 0 is the verb's own name. at(1) throws when no second word is given, so calls
            // to this verb must pass one.
            c.out->write("\033[91m" + words.at(1) + "\033[0m\r\n");
            return infra::Result<int>(0);
        });
        verb("/t/fails", [](infra::ExecContext&, const std::vector<std::string>&) {
            return infra::Result<int>(infra::fail("it broke"));
        });
        // Refused with a reason and a status, as a refused write is.
        verb("/t/refuses", [](infra::ExecContext& c, const std::vector<std::string>&) {
            return infra::Result<int>(c.error("not here"));
        });
        // Prints why in red and answers a status, as a refused set does; the last red line is why.
        verb("/t/tells", [](infra::ExecContext& c, const std::vector<std::string>&) {
            // The first red line and the plain line at the end are there to be passed over:
            // neither the earliest error nor the last output may be taken for the reason.
            c.out->error("a first word");
            c.out->error("needs poweruser — su poweruser");
            c.out->line("afterwards");
            return infra::Result<int>(1);
        });
        verb("/t/warns", [](infra::ExecContext& c, const std::vector<std::string>&) {
            // A warning does not count as a reason, so cmd has to fall back on naming the status,
            // 2.
            c.out->warn("only a warning");
            return infra::Result<int>(2);
        });
        ASSERT_TRUE(infra::unchecked::insert(
            infra::path("/t/script"),
            infra::VerbNode::script_verb("return_address('made') print('in script') return 0"), nullptr));
        // print adds a line feed, hence the minus one: "big 100" writes 99 letters and a line
        // feed, exactly 100 bytes.
        ASSERT_TRUE(infra::unchecked::insert(
            infra::path("/t/big"),
            infra::VerbNode::script_verb("print(string.rep('x', tonumber(arg[1]) - 1)) return 0"), nullptr));
    }
};

TEST_F(Commands, ExecArgvKeepsWordsWholeAndCaptures) {
    // An empty list is answered with nil and a reason; it does not raise a Lua error.
    EXPECT_EQ(eval("exec({})"), "nil\texec needs a verb address as its first argument");
    ASSERT_TRUE(run("s, text, r = exec({'/t/say', 'two words'}, true)"));
    // The captured text loses the colours and the line ending, while output_ansi in the report
    // keeps the bytes as the verb wrote them.
    expect_results({
        {"s", "0"},
        {"text", "two words"},
        {"r.output_ansi == '\\27[91mtwo words\\27[0m\\r\\n'", "true"},
        {"r.status", "0"},
    });
}

// In the plain form each argument after the address is a word for the verb, so true arrives as the
// text "true" and does not switch capture on. That is why the output is looked for in the
// session's own stream.
TEST_F(Commands, ExecPlainFormResolvesAndNeverCaptures) {
    *context.cwd = "/t";
    // Cleared first, so that the match below cannot come from earlier output.
    out->clear();
    ASSERT_TRUE(run("s = exec('say', true, 'ignored')"));
    EXPECT_NE(out->joined().find("\033[91mtrue\033[0m"), std::string::npos);
    expect_results({
        {"s", "0"},
        {"exec('fails')", "nil\tit broke"},
        {"exec('/t')",
         "nil\t" + infra::not_a_command_message(infra::path("/t"), *infra::resolve(infra::path("/t"))->node)},
        {"exec('/t/none')", "nil\tno such node: '/t' has no 'none'"},
    });
}

TEST_F(Commands, ExecFindsABareCommandNameAlongTheSearchPathWhenTheDirectoryHasNone) {
    ASSERT_TRUE(infra::unchecked::write(infra::path("/settings/console/path"), "/t"));
    *context.cwd = "/";
    out->clear();
    ASSERT_TRUE(run("s = exec('say', 'found')"));
    EXPECT_NE(out->joined().find("\033[91mfound\033[0m"), std::string::npos) << out->joined();
    EXPECT_EQ(eval("s"), "0");
    // The list form looks along the search path too.
    ASSERT_TRUE(run("s = exec({'say', 'again'})"));
    EXPECT_EQ(eval("s"), "0");
    // The current directory comes first, and a word with a slash is never looked up.
    ASSERT_TRUE(infra::unchecked::ensure_root_dir("here", true));
    // Answers 7 where /t/say answers 0, so the status alone tells which of the two ran.
    ASSERT_TRUE(infra::unchecked::insert(
        infra::path("/here/say"),
        std::make_shared<infra::VerbNode>(
            "— local", [](infra::ExecContext&, const std::vector<std::string>&) -> infra::Result<int> { return 7; }),
        nullptr));
    *context.cwd = "/here";
    EXPECT_EQ(eval("exec('say', 'x')"), "7");
    *context.cwd = "/";
    // Both spellings fail with the same message, which names the current directory. For the bare
    // word this means a miss along the search path is reported as a miss in the directory.
    EXPECT_EQ(eval("exec('./none')"), "nil\tno such node: '/' has no 'none'");
    EXPECT_EQ(eval("exec('none')"), "nil\tno such node: '/' has no 'none'");
}

TEST_F(Commands, CmdRunsLinesWithReports) {
    // rfind with position 0 matches only at the start, so the message may go on after the quoted
    // name.
    EXPECT_EQ(eval("cmd('nothing-here')").rfind("nil\tUnknown command: 'nothing-here'", 0), 0u);
    EXPECT_EQ(quiet("cmd('/t/say hi')"), "0");
    // With a report asked for but no capture, the text's place is filled with nil, so the report
    // stays the third result.
    EXPECT_EQ(quiet("select('#', cmd('/t/say hi', false, true))"), "3");
    // The outer parentheses cut the list to one value; select alone would return the report as
    // well.
    EXPECT_EQ(quiet("(select(2, cmd('/t/say hi', false, true)))"), "nil");
    EXPECT_EQ(eval("select(3, cmd('/t/fails', false, true)).error"), "it broke");
    // Every failure of cmd answers nil and why, a refusal that ended on a status too, whose
    // status stays in the report; exec answers that status.
    struct Case {
        // A label shown on failure, the Lua expression to evaluate, and the text expected from it.
        const char* what;
        const char* line;
        const char* answer;
    };
    // One refusal seen from both sides: cmd('/t/refuses') gives nil and "not here" with status 1
    // kept in the report, while exec('/t/refuses') gives plain 1. Capturing must not change the
    // reason, so refused, printed and missing reasons are each tried with it as well.
    for (const Case& c : {
             Case{"failed", "cmd('/t/fails')", "nil\tit broke"},
             Case{"refused", "cmd('/t/refuses')", "nil\tnot here"},
             Case{"refused, reported", "(select(2, cmd('/t/refuses', false, true)))", "not here"},
             Case{"refused, its status", "select(3, cmd('/t/refuses', false, true)).status", "1"},
             Case{"refused, captured", "(cmd('/t/refuses', true))", "nil"},
             Case{"refused, captured: why", "(select(2, cmd('/t/refuses', true)))", "not here"},
             Case{"exec keeps the status", "exec('/t/refuses')", "1"},
             Case{"printed why", "cmd('/t/tells')", "nil\tneeds poweruser — su poweruser"},
             Case{"printed why, reported", "select(3, cmd('/t/tells', false, true)).error",
                  "needs poweruser — su poweruser"},
             Case{"printed why, its status", "select(3, cmd('/t/tells', false, true)).status", "1"},
             Case{"printed why, captured", "(select(2, cmd('/t/tells', true)))", "needs poweruser — su poweruser"},
             Case{"no red line, no reason", "cmd('/t/warns')", "nil\tthe verb returned status 2"},
             Case{"no red line, captured", "(select(2, cmd('/t/warns', true)))", "the verb returned status 2"},
         })
        EXPECT_EQ(quiet(c.line), c.answer) << c.what;
    // Words after a NUL byte are not part of the line.
    EXPECT_EQ(quiet("cmd('/t/say hi\\0 more')"), "0");
}

// The script names its address as the relative 'made', which is resolved against the current
// directory, /t. The address also appears as a line of its own in the captured text, ahead of what
// the script printed.
TEST_F(Commands, ReturnAddressReachesTheCallersReport) {
    *context.cwd = "/t";
    ASSERT_TRUE(run("s, text, r = cmd('/t/script', true)"));
    EXPECT_EQ(eval("r.address"), "/t/made");
    EXPECT_EQ(eval("text"), "/t/made\nin script");
}

// The limit is inclusive: with 100 set, 100 bytes pass and 101 fail. Past the limit the caller
// gets the reason, a report without a status and an empty output_ansi, so a partial capture cannot
// be mistaken for the whole.
TEST_F(Commands, CaptureLimitIsExactAndNeverCutsShort) {
    ASSERT_TRUE(infra::unchecked::write(infra::path("/settings/lua/capture-max-bytes"), "100"));
    expect_results({
        {"(cmd('/t/big 100', true))", "0"},
        {"(select(2, cmd('/t/big 101', true)))",
         "Lua capture byte limit exceeded; use a stream or file for large output"},
        {"select(3, cmd('/t/big 101', true)).status", "nil"},
        {"#select(3, cmd('/t/big 101', true)).output_ansi", "0"},
    });
    // Zero is refused with the permitted range; it does not mean "no limit".
    infra::testing::write_setting("lua/capture-max-bytes", "0");
    out->clear();
    EXPECT_EQ(eval("cmd('/t/say x', true)"), "nil\tlua/capture-max-bytes must be between 1 and 67108864");
}

TEST_F(Commands, CapturedSgrIsStrippedOnlyWhenComplete) {
    // Two complete colour sequences, then three that must survive: an escape without a bracket,
    // one that ends in K and not m, and one that breaks off at the end of the output.
    verb("/t/odd", [](infra::ExecContext& c, const std::vector<std::string>&) {
        c.out->write("a\033[1;31mb\033[0m \033x \033[12Kc \033[9");
        return infra::Result<int>(0);
    });
    EXPECT_EQ(eval("select(2, cmd('/t/odd', true)) == 'ab \\27x \\27[12Kc \\27[9'"), "true");
}

// Capturing redirects output only. The exit request and the new watch are looked up in the
// fixture's own context, so a capture that ran the verb on a throwaway copy of it would fail here.
TEST_F(Commands, CapturedExitAndWatchesStayWithTheSession) {
    verb("/t/leave", [](infra::ExecContext& c, const std::vector<std::string>&) {
        c.exit_requested = true;
        c.watches["kept"] = infra::WatchQueue();
        return infra::Result<int>(0);
    });
    EXPECT_EQ(quiet("(cmd('/t/leave', true))"), "0");
    EXPECT_TRUE(context.exit_requested);
    EXPECT_EQ(context.watches.count("kept"), 1u);
}

TEST_F(Commands, OptionsParseLikeVerbs) {
    // A declaration ending in "=" takes a value and one without it is a switch. The lone "--" ends
    // the options, so "--x" lands among the bare words although it was never declared.
    ASSERT_TRUE(run("o = options({'a', '--n', '5', '--q', '--', '--x'}, {'--n=', '--q'})"));
    expect_results({
        {"table.concat(o.bare, ',')", "a,--x"},
        {"o['--n']", "5"},
        {"o['--q']", "true"},
        {"table.concat(o.all['--n'], ',')", "5"},
    });
    // For a repeated option the plain key holds the first value, 1, and all holds both in order.
    // "-3" is bare when it stands alone but is accepted as a value right after "--n", as the next
    // check shows.
    ASSERT_TRUE(run("o = options({'--n=1', '--n=2', '-3'}, {'--n='})"));
    expect_results({
        {"o['--n'] .. ' ' .. table.concat(o.all['--n'], ',') .. ' ' .. o.bare[1]", "1 1,2 -3"},
        {"options({'--n', '-3'}, {'--n='})['--n']", "-3"},
        {"options({'--n'}, {'--n='})",
         "nil\t--n needs a value — say `--n <value>`, or `--n=<value>` if it begins with a dash"},
        {"options({{}}, {})", "nil\toptions expects arrays of words and declarations"},
        {"select(2, pcall(options, 'x', {}))", "bad argument #1 to 'options' (table expected, got string)"},
    });
}

// An empty word needs its quotes, or it would vanish from the command line; a word with nothing
// special in it is left as it is.
TEST_F(Commands, QuoteWord) {
    EXPECT_EQ(eval("quote_word('')"), "\"\"");
    EXPECT_EQ(eval("quote_word('a\"b')"), "\"a\\\"b\"");
    EXPECT_EQ(eval("quote_word('plain')"), "plain");
}

// The library counts its own runs in a global, so eval can see how often it ran. Tables compare by
// identity in Lua, so equal results mean that the second call returned the stored table.
TEST_F(Commands, UseCachesByIdentityAndContent) {
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/lib"), "runs = (runs or 0) + 1 return {n = runs}", nullptr));
    EXPECT_EQ(eval("use('/t/lib') == use('/t/lib')"), "true");
    EXPECT_EQ(eval("runs"), "1");
    // The address stays the same and only the content changes, which is enough to make use run the
    // new source.
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/lib"), "return 'new'"));
    EXPECT_EQ(eval("use('/t/lib')"), "new");
    // A chunk that returns nothing yields true, as with Lua's require.
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/nothing"), "local x = 1", nullptr));
    EXPECT_EQ(eval("use('/t/nothing')"), "true");
    // The inner call fails with nil and a reason, and the chunk returns that reason, so the outer
    // call succeeds with the message as its value.
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/self2"), "local v, e = use('/t/self2') return e", nullptr));
    EXPECT_EQ(eval("use('/t/self2')"), "cyclic use: /t/self2");
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/bad"), "return +", nullptr));
    EXPECT_EQ(eval("use('/t/bad')"), "nil\t/t/bad:1: unexpected symbol near '+'");
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/raises"), "error('no')", nullptr));
    EXPECT_EQ(eval("use('/t/raises')"), "nil\t/t/raises:1: no");
    // Asked again on purpose: a chunk that raised must fail the same way the second time, neither
    // counted as loaded nor reported as a cycle.
    EXPECT_EQ(eval("use('/t/raises')"), "nil\t/t/raises:1: no");
    EXPECT_EQ(eval("use('/t')"), "nil\tnot readable");
    // Precompiled code is refused by its form, even though the function inside is valid; use
    // accepts source text only.
    ASSERT_TRUE(run("bin = string.dump(function() return 1 end)"));
    ASSERT_TRUE(run("write('/t/bin', bin)"));
    EXPECT_EQ(eval("use('/t/bin')"), "nil\tattempt to load a binary chunk (mode is 't')");
}

}  // namespace
}  // namespace console::lua::testing
