/*
 * Pins down how a command line is cut into words and how a word is quoted so that it survives the
 * cut. Two tables give exact words or exact error texts for chosen lines. Seeded random tests then
 * play split_command_line and quote_word against each other: quoted words must split back to
 * themselves, and an accepted line must keep its words when requoted.
 */
#include "infra/exec/command_line.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using infra::quote_word;
using infra::split_command_line;
using Words = std::vector<std::string>;

struct SplitCase {
    std::string line;
    Words words;
};

// GoogleTest picks this overload up by the argument's namespace. It prints the line in escaped
// form, so control bytes and NUL stay readable in a failure.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << testing::PrintToString(c.line); }

class SplitCommandLine : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, GivesTheWords) { EXPECT_EQ(split_command_line(GetParam().line).value(), GetParam().words); }

// Blank, tab, carriage return and newline separate words; form feed, vertical tab and bytes above
// 0x7f do not. Touching pieces join, so ab"c d"e is the one word abc de, and an empty pair of
// quotes still makes a word. A backslash escapes the next byte outside quotes but is an ordinary
// byte inside single quotes. The literal after \xa0 is split so that the c is not read as another
// hex digit, and the last row passes its length so that the NUL is kept.
std::vector<SplitCommandLine::ParamType> table_split_command_line_cases() {
    return std::vector<SplitCommandLine::ParamType>{SplitCase{"", {}},
                                                    SplitCase{" \t\r\n ", {}},
                                                    SplitCase{"ls -l /dev", {"ls", "-l", "/dev"}},
                                                    SplitCase{"  a   b  ", {"a", "b"}},
                                                    SplitCase{"a\tb\rc\nd", {"a", "b", "c", "d"}},
                                                    SplitCase{"a\fb\vc", {"a\fb\vc"}},
                                                    SplitCase{"a\xc3\xa9 b\xa0"
                                                              "c",
                                                              {"a\xc3\xa9",
                                                               "b\xa0"
                                                               "c"}},
                                                    SplitCase{R"(a "b c" 'd\e')", {"a", "b c", R"(d\e)"}},
                                                    SplitCase{R"(a\ b)", {"a b"}},
                                                    SplitCase{R"("x\"y")", {"x\"y"}},
                                                    SplitCase{"''", {""}},
                                                    SplitCase{R"("" x '')", {"", "x", ""}},
                                                    SplitCase{R"(ab"c d"e)", {"abc de"}},
                                                    SplitCase{R"(a'b'"c"d)", {"abcd"}},
                                                    SplitCase{R"("it's")", {"it's"}},
                                                    SplitCase{R"('say "hi"')", {"say \"hi\""}},
                                                    SplitCase{R"(\\ \' \")", {"\\", "'", "\""}},
                                                    SplitCase{"a\\\nb", {"a\nb"}},
                                                    SplitCase{"\"a\\\\b\\\"\"", {"a\\b\""}},
                                                    SplitCase{"\" a\tb \"", {" a\tb "}},
                                                    SplitCase{"'a\\'", {"a\\"}},
                                                    SplitCase{"\\a", {"a"}},
                                                    SplitCase{std::string("a\0b c", 5), {std::string("a\0b", 3), "c"}}};
}

INSTANTIATE_TEST_SUITE_P(Table, SplitCommandLine, testing::ValuesIn(table_split_command_line_cases()));

struct SplitFailure {
    std::string line;
    std::string message;
};

void PrintTo(const SplitFailure& c, std::ostream* out) { *out << testing::PrintToString(c.line); }

class SplitCommandLineRefuses : public testing::TestWithParam<SplitFailure> {};

TEST_P(SplitCommandLineRefuses, WithTheExactMessage) {
    auto words = split_command_line(GetParam().line);
    // Stops the test here, since error() may not be read from a result that holds words.
    ASSERT_FALSE(words) << "no refusal for " << GetParam().line;
    EXPECT_EQ(words.error(), GetParam().message);
}

// Shared by the table and the random test, which compare the whole text, so a changed wording in
// the splitter must be matched here.
const std::string unfinished_escape = "unfinished command escape; quote a literal backslash";
const std::string unfinished_quote = "unfinished command quote; close the quoted argument";

std::vector<SplitCommandLineRefuses::ParamType> table_split_command_line_refuses_cases() {
    return std::vector<SplitCommandLineRefuses::ParamType>{
        SplitFailure{"a\\", unfinished_escape},       SplitFailure{"\\", unfinished_escape},
        SplitFailure{"\"a\\", unfinished_escape},     SplitFailure{R"(ls "x)", unfinished_quote},
        SplitFailure{"'", unfinished_quote},          SplitFailure{R"("a\")", unfinished_quote},
        SplitFailure{R"(a "b" 'c)", unfinished_quote}};
}

INSTANTIATE_TEST_SUITE_P(Table, SplitCommandLineRefuses, testing::ValuesIn(table_split_command_line_refuses_cases()));

// The empty word needs quotes or it would vanish from the line. Tabs and newlines stay raw inside
// the quotes, only a double quote or backslash gets a backslash, and a form feed needs nothing
// because it does not separate words.
TEST(QuoteWord, QuotesOnlyWhatSplittingWouldChange) {
    EXPECT_EQ(quote_word("abc"), "abc");
    EXPECT_EQ(quote_word("/dev/x-1=2"), "/dev/x-1=2");
    EXPECT_EQ(quote_word(""), "\"\"");
    EXPECT_EQ(quote_word("a b"), "\"a b\"");
    EXPECT_EQ(quote_word("it's"), "\"it's\"");
    EXPECT_EQ(quote_word("a\"b"), R"("a\"b")");
    EXPECT_EQ(quote_word(R"(a\b)"), R"("a\\b")");
    EXPECT_EQ(quote_word("a\tb\n"), "\"a\tb\n\"");
    EXPECT_EQ(quote_word("a\fb"), "a\fb");
}

std::string random_word(std::mt19937& rng) {
    // Biased towards the bytes that matter to the syntax, but any byte may come up.
    static const std::string special = " \t\r\n\"'\\\f\v";
    // Both ends of these ranges are included, so a word has 0 to 8 bytes, and one pick in four
    // takes an arbitrary byte, NUL among them.
    std::uniform_int_distribution<int> length(0, 8), pick(0, 3), any_byte(0, 255);
    // The upper bound is included as well; size() itself would index past the last character.
    std::uniform_int_distribution<std::size_t> which(0, special.size() - 1);
    std::string word;
    for (int n = length(rng); n > 0; --n)
        word += pick(rng) == 0 ? static_cast<char>(any_byte(rng)) : special[which(rng)];
    return word;
}

TEST(CommandLineRoundTrip, JoinedQuotedWordsSplitBackIntoTheSameWords) {
    // A fixed seed makes a failing round come up again on the next run.
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> count(0, 6);
    for (int round = 0; round < 20000; ++round) {
        Words words;
        for (int n = count(rng); n > 0; --n) words.push_back(random_word(rng));
        std::string line;
        // An empty line reliably means that this is the first word, because even an empty word is
        // quoted to two characters.
        for (const auto& word : words) line += (line.empty() ? "" : " ") + quote_word(word);
        ASSERT_EQ(split_command_line(line).value(), words) << "line: " << line;
    }
}

// Here the bytes are used as a line without any quoting, so unclosed quotes and trailing
// backslashes do occur. A refusal must carry one of the two known messages; an accepted line must
// survive requoting.
TEST(CommandLineRoundTrip, AnyLineEitherRefusesCleanlyOrRequotesToTheSameWords) {
    std::mt19937 rng(7);
    int refused = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string line = random_word(rng) + random_word(rng) + random_word(rng);
        auto split = split_command_line(line);
        if (!split) {
            ASSERT_TRUE(split.error() == unfinished_escape || split.error() == unfinished_quote) << split.error();
            ++refused;
            continue;
        }
        Words words = std::move(*split);
        std::string requoted;
        // Each word is followed by a blank, the last one too, so this also shows that a trailing
        // separator adds no empty word.
        for (const auto& word : words) requoted += quote_word(word) + " ";
        ASSERT_EQ(split_command_line(requoted).value(), words) << "line: " << line;
    }
    // Guards the test itself: if no line or every line were refused, one of the two branches would
    // never have been exercised.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 20000);
}

}  // namespace
