/*
 * Checks how console output is split into runs of literal text and SGR style sequences, while
 * other complete escape sequences are dropped. ansi_runs does the splitting, sgr_codes turns the
 * parameter text of a style run into numbers, and strip_ansi keeps the literal text alone.
 */
#include "plugins/console/cpp/text/ansi_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using console::AnsiRun;

// A std::string, so that + can join it to the literals in the tables.
std::string const esc = "\x1b";

// An expected run; owns its bytes, since the table's texts are temporaries.
struct ExpectedRun {
    AnsiRun::Kind kind;
    std::string bytes;
};

ExpectedRun text(std::string bytes) { return {AnsiRun::Kind::text, std::move(bytes)}; }
ExpectedRun sgr(std::string params) { return {AnsiRun::Kind::sgr, std::move(params)}; }

TEST(AnsiRuns, SplitsTextAndStyleSequences) {
    struct Case {
        std::string input;
        std::vector<ExpectedRun> runs;
    };
    // In the [3~abc case the a is the first letter and ends the sequence, so just bc is left as
    // text.
    const Case cases[] = {
        {"", {}},
        {"plain", {text("plain")}},
        {esc + "[31mred" + esc + "[0m plain", {sgr("31"), text("red"), sgr("0"), text(" plain")}},
        {esc + "[m", {sgr("")}},
        {esc + "[1;34mx", {sgr("1;34"), text("x")}},
        // Sequences other than SGR vanish; a sequence runs to the next letter, whatever comes between.
        {"a" + esc + "[2Jb", {text("a"), text("b")}},
        {esc + "[3~abc", {text("bc")}},
        {esc + "[1" + esc + "[2mx", {sgr("1" + esc + "[2"), text("x")}},
        // Unfinished sequences and lone escapes stay literal, up to the next escape.
        {"x" + esc + "[31", {text("x"), text(esc + "[31")}},
        {esc + "[3" + esc + "[4", {text(esc + "[3"), text(esc + "[4")}},
        {"ok" + esc, {text("ok"), text(esc)}},
        {esc + "]0;t" + esc + "[1mx", {text(esc + "]0;t"), sgr("1"), text("x")}},
    };
    for (const Case& c : cases) {
        std::vector<AnsiRun> runs = console::ansi_runs(c.input);
        // Stops here on a mismatch, since the loop below indexes both lists by the same i.
        ASSERT_EQ(runs.size(), c.runs.size()) << c.input;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].kind, c.runs[i].kind) << c.input << " run " << i;
            EXPECT_EQ(runs[i].bytes, c.runs[i].bytes) << c.input << " run " << i;
        }
    }
}

TEST(AnsiRuns, SgrCodesReadWithZeroFallback) {
    struct Case {
        std::string params;
        std::vector<int> codes;
    };
    // A field that is empty, has no leading number or is too large for an int reads as 0, while 4x
    // keeps its leading 4.
    const Case cases[] = {
        {"", {0}},  {"1;", {1, 0}}, {";5", {0, 5}},       {"38;2;10;20;30", {38, 2, 10, 20, 30}},
        {"-", {0}}, {"x", {0}},     {"99999999999", {0}}, {"4x", {4}},
    };
    for (const Case& c : cases) EXPECT_EQ(console::sgr_codes(c.params), c.codes) << c.params;
}

TEST(AnsiRuns, StripKeepsOnlyLiteralText) {
    EXPECT_EQ(console::strip_ansi(esc + "[1;31mok" + esc + "[0m"), "ok");
    EXPECT_EQ(console::strip_ansi("end" + esc), "end" + esc);
    // The complete [2J goes, but the cut-off [31 at the end counts as text and stays.
    EXPECT_EQ(console::strip_ansi("a" + esc + "[2Jb" + esc + "[31"), "ab" + esc + "[31");
    EXPECT_EQ(console::strip_ansi("na\xc3\xafve"), "na\xc3\xafve");
}

}  // namespace
