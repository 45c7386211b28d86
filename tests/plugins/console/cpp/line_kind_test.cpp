/*
 * Pins down how the console sorts a typed line into command, Lua or unfinished input, and which
 * text it hands on to run. The first fixture feeds the classifier a stub engine whose answers come
 * from two maps, so a test sets up the syntax verdicts and globals it needs and compares the
 * outcome without running Lua. The tree supplies the other half of the decision, the commands
 * under /bin and the search path setting. The last test goes to the real engine: it runs the
 * generated call and reads back from Lua globals what the function received.
 */
#include "plugins/console/cpp/line_kind.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "lua/lua_fixture.hpp"

namespace {

using console::LineKind;

// Answers check and global_kind from tables; everything not listed is a syntax error / nil.
class TableEngine : public infra::Script {
public:
    std::map<std::string, int> checks;
    std::map<std::string, int> globals;

    // The maps hold plain numbers that are cast to the status: 0 lets a text run, 1 leads to a
    // request for more lines, and 2, the answer for an unlisted text, means broken. The lookup is
    // by exact text, so a test must list the very string the classifier builds, "return "
    // included.
    infra::ScriptCheck check(std::string_view source) override {
        auto found = checks.find(std::string(source));
        return {static_cast<infra::ScriptStatus>(found == checks.end() ? 2 : found->second), {}};
    }
    // Runs nothing, because these tests judge a line by its kind and text alone.
    infra::Result<int> run(std::string_view, const std::vector<std::string>&, int) override { return 0; }
    void attach(infra::ExecContext*) override {}
    // 0 stands for no such global. The tests use 2 for a name that may head a call written as
    // words, such as greet, and 1 for one that merely has a value.
    int global_kind(std::string_view name) override {
        auto found = globals.find(std::string(name));
        return found == globals.end() ? 0 : found->second;
    }
};

class LineKindTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp("/bin", nullptr, true));
        // greet2 is also a global in the table below, so it can show which side wins; ls exists as
        // a command alone.
        for (auto name : {"ls", "greet2"}) {
            auto verb = std::make_shared<infra::VerbNode>(
                "", [](infra::ExecContext&, const auto&) { return infra::Result<int>(0); });
            ASSERT_TRUE(infra::unchecked::insert(infra::path("/bin") / name, verb, nullptr));
        }
        // The gaps matter as much as the entries. "1 + 2" is missing while "return 1 + 2" is
        // complete, so the line is Lua only as an expression. "g(1) h(2)" is complete but has no
        // "return" twin, so it must run unchanged.
        engine.checks = {{"x = 1", 0},
                         {"return 1 + 2", 0},
                         {"return x", 0},
                         {"for i = 1, 3 do", 1},
                         {"for i = 1, 3 do\nprint(i)", 1},
                         {"for i = 1, 3 do\nprint(i)\nend", 0},
                         {"print(\"a", 1},
                         {"f(1)", 0},
                         {"return f(1)", 0},
                         {"g(1) h(2)", 0}};
        engine.globals = {{"greet", 2}, {"greet2", 2}};
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    TableEngine engine;
};

// One typed line, the kind expected for it, and the text that should be run, which differs from
// the line when a leading mark is dropped or Lua is generated.
struct Case {
    std::string text;
    LineKind kind;
    std::string run;
};

// The "=" line is Lua although "return 1+1" is not in the table, so the mark decides without a
// favourable check. The "!" line is a command although "x = 1" would compile. In the quoting case
// the word q"\x has to come out with both its quote and its backslash escaped.
TEST_F(LineKindTest, DecidesBetweenCommandsAndLua) {
    const Case cases[] = {
        {"x = 1", LineKind::lua, "x = 1"},
        {"ls -l", LineKind::command, "ls -l"},
        {"1 + 2", LineKind::lua, "return 1 + 2"},
        {"=1+1", LineKind::lua, "return 1+1"},
        {"!x = 1", LineKind::command, "x = 1"},
        {"nosuch", LineKind::command, "nosuch"},
        {"greet", LineKind::lua,
         "return (function(...) local said, why = ...; if said == nil and type(why) == 'string' then error(why, 0) "
         "end; return ... end)("
         "greet())"},
        {"greet Bob \"a b\"", LineKind::lua,
         "return (function(...) local said, why = ...; if said == nil and type(why) == 'string' then error(why, 0) "
         "end; return ... end)("
         "greet(\"Bob\", \"a b\"))"},
        {"greet 'q\"\\x'", LineKind::lua,
         "return (function(...) local said, why = ...; if said == nil and type(why) == 'string' then error(why, 0) "
         "end; return ... end)("
         "greet(\"q\\\"\\\\x\"))"},
        {"greet2 now", LineKind::command, "greet2 now"},    // the command wins over the global
        {"f(1)", LineKind::lua, "return f(1)"},             // a call prints its results
        {"g(1) h(2)", LineKind::lua, "g(1) h(2)"},          // two statements are no expression
        {"echo \"open", LineKind::command, "echo \"open"},  // the command layer explains the quote
    };
    for (const auto& c : cases) {
        // A fresh buffer for each line; it must stay empty, since no line in this table is
        // unfinished.
        std::string pending;
        auto got = console::classify_line(&engine, c.text, pending);
        EXPECT_EQ(got.kind, c.kind) << c.text;
        EXPECT_EQ(got.text, c.run) << c.text;
        EXPECT_EQ(pending, "") << c.text;
    }
}

// "return x" counts as complete from the start, so the global is the one thing that changes
// between the two calls. A bare name that compiles is not enough, or a mistyped command would
// quietly evaluate to nil.
TEST_F(LineKindTest, NameIsAnExpressionOnlyWhenTheGlobalExists) {
    std::string pending;
    EXPECT_EQ(console::classify_line(&engine, "x", pending).kind, LineKind::command);
    engine.globals["x"] = 1;
    auto got = console::classify_line(&engine, "x", pending);
    EXPECT_EQ(got.kind, LineKind::lua);
    EXPECT_EQ(got.text, "return x");
}

// The caller passes the whole text gathered so far, not just the newest line. The classifier
// therefore replaces pending instead of appending to it: after the second call it holds the "for"
// line once, followed by "print(i)" and a line feed.
TEST_F(LineKindTest, UnfinishedStatementsAskForMore) {
    std::string pending;
    auto got = console::classify_line(&engine, "for i = 1, 3 do", pending);
    EXPECT_EQ(got.kind, LineKind::more);
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(pending, "for i = 1, 3 do\n");

    got = console::classify_line(&engine, "for i = 1, 3 do\nprint(i)", pending);
    EXPECT_EQ(got.kind, LineKind::more);
    EXPECT_EQ(pending, "for i = 1, 3 do\nprint(i)\n");

    got = console::classify_line(&engine, "for i = 1, 3 do\nprint(i)\nend", pending);
    EXPECT_EQ(got.kind, LineKind::lua);
    EXPECT_EQ(got.text, "for i = 1, 3 do\nprint(i)\nend");

    // Emptied so that the text found below can come only from the next call.
    pending.clear();
    got = console::classify_line(&engine, "print(\"a", pending);  // an open quote Lua also finds incomplete
    EXPECT_EQ(got.kind, LineKind::more);
    EXPECT_EQ(pending, "print(\"a\n");
}

// A Lua keyword first makes the line Lua: unfinished it asks for more, broken it runs as Lua
// so Lua names the fault, never as an unknown command.
TEST_F(LineKindTest, ALineOpeningWithALuaKeywordIsLua) {
    // Just these two openings are listed as unfinished. The other keyword lines get the stub's
    // default verdict, broken, even "repeat", which a real engine would call incomplete; that is
    // how the table reaches the path where broken Lua still runs as Lua.
    engine.checks["function f("] = 1;
    engine.checks["  while x do"] = 1;
    struct KeywordCase {
        std::string text;
        LineKind kind;
    } const cases[] = {
        {"function f(", LineKind::more},
        {"  while x do", LineKind::more},
        {"function f(\n  return 1", LineKind::lua},
        {"local = 3", LineKind::lua},
        {"return", LineKind::lua},
        {"do end end", LineKind::lua},
        {"repeat", LineKind::lua},
        {"if", LineKind::lua},
        {"for", LineKind::lua},
        {"functions", LineKind::command},  // a word that only starts like one
        {"dox", LineKind::command},
    };
    for (const auto& c : cases) {
        std::string pending;
        auto got = console::classify_line(&engine, c.text, pending);
        EXPECT_EQ(got.kind, c.kind) << c.text;
        // The text is compared for Lua alone, where it must be the line exactly as typed, with no
        // "return" put in front.
        if (c.kind == LineKind::lua) {
            EXPECT_EQ(got.text, c.text) << c.text;
        }
        EXPECT_EQ(got.unknown_word, "") << c.text;
    }
}

// Lua that runs only because no command has its first word's name carries that word, so a
// failure can say both; Lua that is Lua on its own carries none.
TEST_F(LineKindTest, LuaByDefaultKeepsTheWordNoCommandHas) {
    // Lua reads log-events as log minus events, so a mistyped command name with a dash compiles as
    // an expression.
    engine.checks["return log-events"] = 0;
    engine.checks["return 1 + 2"] = 0;
    std::string pending;
    auto guessed = console::classify_line(&engine, "log-events", pending);
    EXPECT_EQ(guessed.kind, LineKind::lua);
    EXPECT_EQ(guessed.text, "return log-events");
    EXPECT_EQ(guessed.unknown_word, "log-events");
    // "greet Bob" carries no word either: its first word is a known global function, so the call
    // is no guess.
    for (std::string text : {"x = 1", "f(1)", "=1+1", "greet Bob"})
        EXPECT_EQ(console::classify_line(&engine, text, pending).unknown_word, "") << text;
}

// With a null engine nothing can be checked, so "=" stays part of the text and an open "for" does
// not ask for more. The "!" mark is still removed.
TEST_F(LineKindTest, WithoutAnEngineEverythingIsACommand) {
    for (std::string text : {"=1+1", "x = 1", "for i = 1, 3 do", "!ls"}) {
        std::string pending;
        auto got = console::classify_line(nullptr, text, pending);
        EXPECT_EQ(got.kind, LineKind::command) << text;
        EXPECT_EQ(got.text, text == "!ls" ? "ls" : text);
    }
}

// The new path leaves out /bin, so the greet2 command is no longer found and the global function
// of that name gets the line, the reverse of the result under the default path.
TEST_F(LineKindTest, SearchPathFollowsTheSetting) {
    ASSERT_TRUE(infra::unchecked::write("/settings/console/path", "/a:/b"));
    std::string pending;
    EXPECT_EQ(console::classify_line(&engine, "greet2 now", pending).kind, LineKind::lua);
}

// The generated call on the real engine: the function gets every word byte for byte.
class LineKindLua : public console::lua::testing::LuaTest {};

// Takes the arguments without the function's name, unlike a split command line, and builds the
// format that got leaves in hex: the words "ab" and "c" give "6162 63".
std::string hex_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += ' ';
        for (unsigned char c : word) out += fmt::format("{:02x}", c);
    }
    return out;
}

TEST_F(LineKindLua, TheCallPassesEveryWordWhole) {
    ASSERT_TRUE(
        run("function got(...)\n"
            "  local t, parts = table.pack(...), {}\n"
            "  for i = 1, t.n do\n"
            "    parts[i] = t[i]:gsub('.', function(c) return string.format('%02x', c:byte()) end)\n"
            "  end\n"
            "  count, hex = t.n, table.concat(parts, ' ')\n"
            "end"));
    // 300 arguments written out one by one would need more registers than a single Lua function
    // can have, so this line forces a form of call that does not list them that way.
    std::string many_line = "got";
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i) {
        many.push_back(fmt::format("w{}", i));
        many_line += " " + many.back();
    }
    // In the second line the byte 1 is followed by the digit 2. A generated escape of "\1" would
    // swallow that digit and become "\12", a line feed, so the escape has to be of fixed width or
    // otherwise closed.
    struct Case {
        std::string line;
        std::vector<std::string> words;
    } const cases[] = {
        {"got 'a\rb' \"c\nd\" 'e\033[2Jf' '\"\\'", {"a\rb", "c\nd", "e\033[2Jf", "\"\\"}},
        {"got w '1\0012' 'x\177' '\xc3\xa9'", {"w", "1\0012", "x\177", "\xc3\xa9"}},  // "got 'a'" alone is Lua
        {"got", {}},
        {many_line, many},
    };
    for (const auto& c : cases) {
        std::string pending;
        auto got = console::classify_line(&engine, c.line, pending);
        ASSERT_EQ(got.kind, LineKind::lua) << c.line;
        // The only line break is the one between the call and its check.
        for (std::size_t at = 0; at < got.text.size(); ++at) {
            // Unsigned, because the bytes of '\xc3\xa9' could be negative as plain char and would
            // then pass for control bytes.
            auto byte = static_cast<unsigned char>(got.text[at]);
            if (byte < 0x20 || byte == 0x7f) {
                ASSERT_TRUE(byte == '\n' && got.text.substr(at + 1).starts_with("if said == nil")) << got.text;
            }
        }
        auto ran = run(got.text);
        ASSERT_TRUE(ran) << ran.error();
        // The count is checked apart from the bytes, so words that were joined or dropped show up
        // by number as well.
        EXPECT_EQ(eval("count"), std::to_string(c.words.size())) << c.line;
        EXPECT_EQ(eval("hex"), hex_words(c.words)) << c.line;
    }
}

}  // namespace
