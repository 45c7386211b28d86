// The tests' own pattern: what each use of it leans on, against the C library underneath.
#include "tests/infra/pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pattern_test {

using infra::testing::Pattern;

TEST(Pattern, MatchesOnlyTheWholeTextAndSearchFindsAnywhere) {
    struct Case {
        const char* pattern;
        const char* text;
        bool whole;
        bool anywhere;
    };
    const Case cases[] = {
        {"[0-9]{2}:[0-9]{2}", "12:34", true, true},
        {"[0-9]{2}:[0-9]{2}", "at 12:34", false, true},
        {"[0-9]{2}:[0-9]{2}", "12:34\n", false, true},
        {"[0-9]{2}:[0-9]{2}\n", "12:34\n", true, true},
        {"a|ab", "ab", true, true},  // the longest at the leftmost place, where a first-listed branch wins in others
        {"^b", "ab", false, false},
        {"x", "", false, false},
    };
    for (const auto& c : cases) {
        const Pattern pattern(c.pattern);
        EXPECT_EQ(pattern.matches(c.text), c.whole) << c.pattern << " on " << c.text;
        EXPECT_EQ(pattern.found_in(c.text), c.anywhere) << c.pattern << " on " << c.text;
    }
}

TEST(Pattern, GroupsEveryMatchAndReplacesWithThem) {
    const Pattern row(R"(\[([0-9]+)\]:[[:space:]]+(-?[0-9]+))");
    const auto found = row.all("[1]: 10\n[2]:\t-3\n[x]: 4");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (std::vector<std::string>{"[1]: 10", "1", "10"}));
    EXPECT_EQ(found[1], (std::vector<std::string>{"[2]:\t-3", "2", "-3"}));

    const auto first = row.search("[7]: 8 and [9]: 1");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[1], "7");
    EXPECT_FALSE(Pattern("(a)|(b)").search("c"));
    EXPECT_EQ((*Pattern("(a)|(b)").search("b"))[1], "");  // a group outside the match reads empty

    EXPECT_EQ(Pattern("\x1b\\[[0-9;]*m").replaced("\x1b[1;31mred\x1b[0m and plain", ""), "red and plain");
    EXPECT_EQ(Pattern(", (since|last read) [0-9-]+$").replaced("fw 1.0, since 2026-12-20", ", \\1 <time>"),
              "fw 1.0, since <time>");
    EXPECT_EQ(Pattern("x*").replaced("ab", "-"), "-a-b-");  // empty matches step on, as std::regex's do
    // Only the line's end: a pattern that keeps to one line says so with a newline in brackets.
    EXPECT_FALSE(Pattern("uid 1 [^\n]* ports 2").found_in("uid 1 x\n ports 2"));
    EXPECT_TRUE(Pattern("uid 1 .* ports 2").found_in("uid 1 x\n ports 2"));
}

TEST(Pattern, ABadPatternSaysWhatIsWrongWithIt) {
    try {
        Pattern bad("([0-9]");
        FAIL() << "a pattern with an open group was taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("bad pattern '([0-9]'"), std::string::npos) << error.what();
    }
}

}  // namespace pattern_test
