// The value-text readers forms share, piece by piece against the texts people write.
#include "zaqgui/block/value_texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Taken together, the cases fix where a list begins and ends: from the first opening bracket to
// the last closing one, so "pre [1, [2], 3] post" drops the words outside and keeps "[2]" whole.
// In "]a[" no closing bracket follows an opening one, so the text is one item as it stands. Empty
// pieces count, and so "" gives one empty item, not an empty list.
TEST(ValueTexts, ListsKeepEveryPieceBetweenTheBrackets) {
    struct Case {
        std::string text;
        Strings items;
    } cases[] = {
        {"[1, 2, 3]", {"1", "2", "3"}},
        {"x", {"x"}},
        {"[ a ,b ]", {"a", "b"}},
        {"]a[", {"]a["}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {"", {""}},
        {"[\t1\t]", {"1"}},
        {"pre [1, [2], 3] post", {"1", "[2]", "3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(zaqgui::parseList(c.text), c.items) << c.text;
}

// A minus may follow the prefix, so "0x-10" is -16, but a plus or a leading space gives the
// fallback. A bare "0x" reads as 0, while "0xg" falls back. Values one past either end of 64 bits,
// such as 0x8000000000000000, fall back and do not wrap.
TEST(ValueTexts, IntegersAreDecimalOrHexadecimalAndEndAtTheFirstNonDigit) {
    // No text below spells 77, so a fallback cannot be mistaken for a number that was read, the 0
    // of "0x" included.
    constexpr std::int64_t fallback = 77;
    struct Case {
        std::string text;
        std::int64_t value;
    } cases[] = {
        {"12abc", 12},
        {"0x1F", 31},
        {"0X1f", 31},
        {"0x-10", -16},
        {"-", fallback},
        {" 5", fallback},
        {"+5", fallback},
        {"0x", 0},
        {"0x8000000000000000", fallback},
        {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", fallback},
        {"9223372036854775808", fallback},
        {"0000000000000000000000042", 42},
        {"", fallback},
        {"0xg", fallback},
    };
    for (const auto& c : cases) EXPECT_EQ(zaqgui::parseInteger(c.text, fallback), c.value) << c.text;
}

TEST(ValueTexts, RangesSplitAtTheirFirstSeparatorAndSkipPiecesWithoutOne) {
    using IntPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
    EXPECT_EQ(zaqgui::parseIntRanges("[10-20, 30-40]"), (IntPairs{{10, 20}, {30, 40}}));
    EXPECT_EQ(zaqgui::parseIntRanges("[5-3]"), (IntPairs{{5, 3}}));  // ends are not ordered
    // The leading minus is a sign and not the separator, so the split falls at the second dash. By
    // the same rule "-7" in the next list has no separator and is skipped.
    EXPECT_EQ(zaqgui::parseIntRanges("-5-3"), (IntPairs{{-5, 3}}));
    EXPECT_EQ(zaqgui::parseIntRanges("[-5--3, 4--2, -7]"), (IntPairs{{-5, -3}, {4, -2}}));
    // The end is " 20" with its space, which the integer reader refuses, so it becomes 0; the
    // start "10 " still reads as 10 because reading stops at the space.
    EXPECT_EQ(zaqgui::parseIntRanges("10 - 20"), (IntPairs{{10, 0}}));
    EXPECT_EQ(zaqgui::parseIntRanges("[7, 1-2]"), (IntPairs{{1, 2}}));
    EXPECT_EQ(zaqgui::parseIntRanges("0x10-0x20"), (IntPairs{{16, 32}}));

    using RealPairs = std::vector<std::pair<double, double>>;
    EXPECT_EQ(zaqgui::parseRealRanges("[0.5..2,3..4]"), (RealPairs{{0.5, 2}, {3, 4}}));
    EXPECT_EQ(zaqgui::parseRealRanges("[0.5..2, 3..4]"), (RealPairs{{0.5, 2}, {3, 4}}));
    // Unlike an integer end, a real one with a space after its digits is not read up to the space:
    // "0.5 " becomes 0.
    EXPECT_EQ(zaqgui::parseRealRanges("0.5 ..2"), (RealPairs{{0, 2}}));
    // The first two dots separate and the third stays with the end: ".2" is 0.2.
    EXPECT_EQ(zaqgui::parseRealRanges("1...2"), (RealPairs{{1, 0.2}}));
    EXPECT_EQ(zaqgui::parseRealRanges("[1-2, 3..x]"), (RealPairs{{3, 0}}));
}

TEST(ValueTexts, ChoicesComeFromNamedValuesBeforeWords) {
    infra::Meta both;
    both.extra["schema.values"] = "0=off 1=on";
    both.extra["settings.choices"] = "a b";
    EXPECT_EQ(zaqgui::choicesOf(infra::path("/x"), both), (QStringList{"off", "on"}));

    infra::Meta words;
    words.extra["settings.choices"] = "  a  b ";
    EXPECT_EQ(zaqgui::choicesOf(infra::path("/x"), words), (QStringList{"a", "b"}));

    infra::Meta quoted;
    // A key may be negative, quotes hold a label with a blank together, and a bare number such as
    // 2 is its own label.
    quoted.extra["schema.values"] = "-1=\"not set\" 2 3=three";
    EXPECT_EQ(zaqgui::choicesOf(infra::path("/x"), quoted), (QStringList{"not set", "2", "three"}));

    infra::Meta broken;  // a malformed list offers nothing and is not replaced by the words
    broken.extra["schema.values"] = "zero=off";
    broken.extra["settings.choices"] = "a b";
    EXPECT_TRUE(zaqgui::choicesOf(infra::path("/x"), broken).isEmpty());
    EXPECT_TRUE(zaqgui::choicesOf(infra::path("/x"), infra::Meta{}).isEmpty());
}

TEST(ValueTexts, BoundsTooltipsAndFinalStates) {
    EXPECT_EQ(zaqgui::intBounds(0), (std::pair<int, int>{0, 0}));
    EXPECT_EQ(zaqgui::intBounds(2), (std::pair<int, int>{-128, 127}));
    EXPECT_EQ(zaqgui::intBounds(5), (std::pair<int, int>{0, 65535}));
    // The bounds are a pair of int, so the top stops at the largest int. The codes 0 and 16 give
    // {0, 0}.
    EXPECT_EQ(zaqgui::intBounds(7), (std::pair<int, int>{0, std::numeric_limits<int>::max()}));
    EXPECT_EQ(zaqgui::intBounds(8),
              (std::pair<int, int>{std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}));
    EXPECT_EQ(zaqgui::intBounds(16), (std::pair<int, int>{0, 0}));

    // The text's own angle bracket is escaped while the line break tag put in for the newline
    // stays a tag, so the escaping must not reach the inserted tags.
    EXPECT_EQ(zaqgui::richTooltip("a<b\nc"), QStringLiteral("<qt>a&lt;b<br>c</qt>"));
    EXPECT_EQ(zaqgui::richTooltip("\"&\""), QStringLiteral("<qt>&quot;&amp;&quot;</qt>"));

    for (const char* state : {"done", "failed", "killed"}) EXPECT_TRUE(zaqgui::isFinalState(state)) << state;
    for (const char* state : {"Done", "running", "", "done "}) EXPECT_FALSE(zaqgui::isFinalState(state)) << state;
}

// Qt lays a label's text out whole at every change: a value of a megabyte would hold the
// window for seconds each time it changes.
TEST(ValueTexts, AShownTextIsCutAtItsLongestWholeCharacter) {
    const qsizetype most = zaqgui::longest_shown_text;
    const std::string ascii(std::size_t{1} << 20, 'a');
    std::string wide;  // U+1F600, four bytes and two UTF-16 units each
    while (wide.size() < static_cast<std::size_t>(most) * 4) wide += "\xF0\x9F\x98\x80";
    // Half the bound in characters, four bytes each, is what must remain of the wide text: a bound
    // of 10 would keep 5 characters, or 20 bytes. A text exactly at the bound gets no ellipsis.
    const struct {
        const char* what;
        std::string text;
        QString shown;
    } cases[] = {
        {"a short text", "a<b", QStringLiteral("a<b")},
        {"a text at the bound", std::string(static_cast<std::size_t>(most), 'a'), QString(most, u'a')},
        {"a megabyte", ascii, QString(most, u'a') + QStringLiteral("…")},
        {"characters of two units each", wide,
         QString::fromUtf8(wide.data(), static_cast<qsizetype>(most / 2 * 4)) + QStringLiteral("…")},
    };
    for (const auto& c : cases) EXPECT_EQ(zaqgui::shownText(c.text), c.shown) << c.what;
    const QString tip = zaqgui::richTooltip(ascii);
    EXPECT_EQ(tip, QStringLiteral("<qt>") + QString(most, u'a') + QStringLiteral("…</qt>"));
}

}  // namespace
