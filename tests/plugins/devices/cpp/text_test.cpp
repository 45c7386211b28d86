/*
 * Checks the small text helpers that schema parsing rests on: style and type names, numbers,
 * trimming, quoting, splitting, and the movable field record. Most tests run a table of inputs
 * through one function and print the failing text. The helpers report bad input by return value,
 * either a fallback, a null or empty result, or false. The last tests follow heap buffers by
 * address to prove that fields are moved and not copied.
 */
#include "plugins/devices/cpp/schema/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "plugins/devices/cpp/schema/rich_doc.hpp"

namespace {

using schema::FieldType;
using schema::Style;

TEST(ParseStyle, OnlyTheFiveExactWordsHaveALevel) {
    EXPECT_EQ(schema::parse_style("ok"), Style::ok);
    EXPECT_EQ(schema::parse_style("warn"), Style::warn);
    EXPECT_EQ(schema::parse_style("error"), Style::error);
    EXPECT_EQ(schema::parse_style("info"), Style::info);
    EXPECT_EQ(schema::parse_style("idle"), Style::idle);
    // "none" is not a word of its own: it gets Style::none the way any unknown text does. Case and
    // surrounding spaces count as well.
    for (const char* word : {"OK", "Warn", " ok", "ok ", "none", "", "errors"})
        EXPECT_EQ(schema::parse_style(word), Style::none) << word;
    EXPECT_EQ(schema::style_word(Style::warn), "warn");
    // A value beyond the named levels gives empty text instead of reading past a table.
    EXPECT_EQ(schema::style_word(static_cast<Style>(6)), "");
}

struct NumberCase {
    std::string text;
    std::optional<std::size_t> used;  // characters taken; none when no number starts there
    double value = 0;
};

// The function takes the longest number at the start and says where it stopped: "12.5kg" uses 4
// characters, and "0x10" uses 1 because hex is not read and the number is just 0. Values out of
// range fail in both directions, so 1e-400 is refused, while 4.9e-324, the smallest double above
// zero, is kept.
TEST(ParseNumber, ReportsWhereTheNumberEndsAndKeepsTheOutputOnFailure) {
    const NumberCase cases[] = {{"12.5kg", 4, 12.5},
                                {"kg", std::nullopt},
                                {"1e999", std::nullopt},
                                {"-1e999", std::nullopt},
                                {"1e-400", std::nullopt},
                                {"-2.5e-3", 7, -0.0025},
                                {"+1", std::nullopt},
                                {" 1", std::nullopt},
                                {"0x10", 1, 0},
                                {"inf", 3, std::numeric_limits<double>::infinity()},
                                {"1.", 2, 1},
                                {".5", 2, 0.5},
                                {"", std::nullopt},
                                {"4.9e-324", 8, 4.9e-324}};
    for (const auto& c : cases) {
        // A value that no case expects, so a failed parse that wrote to the output would be seen.
        double out = -7;
        const char* end = schema::parse_number(c.text.data(), c.text.data() + c.text.size(), out);
        if (!c.used) {
            EXPECT_EQ(end, nullptr) << c.text;
            EXPECT_EQ(out, -7) << c.text;
            continue;
        }
        ASSERT_NE(end, nullptr) << c.text;
        EXPECT_EQ(end - c.text.data(), static_cast<std::ptrdiff_t>(*c.used)) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
    // Checked apart from the table because NaN compares unequal to itself. The end passed is nan +
    // 3, which leaves out the terminating zero.
    double out = 0;
    const char nan[] = "nan";
    EXPECT_EQ(schema::parse_number(nan, nan + 3, out), nan + 3);
    EXPECT_TRUE(std::isnan(out));
}

// Stricter than parse_number: the number must fill the whole text and be finite. "inf" is
// therefore refused here though it parses there, and "1,5" fails on what is left after the 1.
TEST(ParseFinite, TakesOnlyAWholeFiniteNumber) {
    EXPECT_EQ(schema::parse_finite("-1.5e3"), -1500);
    EXPECT_EQ(schema::parse_finite("0"), 0);
    for (const char* text : {"", "inf", "-inf", "nan", "+1", "1 ", "1e400", "0x1", "1,5", "1e"})
        EXPECT_EQ(schema::parse_finite(text), std::nullopt) << text;
}

// A sign may come before decimal or hex digits. The negative side reaches one further, so a
// magnitude of 2^63 is taken with a minus and refused without. Leading zeros do not count towards
// the range: 32 hex digits still fit when the value does.
TEST(ParseInteger, SignDecimalOrHexWithinTheSignedRange) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {{"0", 0},
                          {"-0", 0},
                          {"+2", 2},
                          {"0x10", 16},
                          {"0XfF", 255},
                          {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
                          {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                          {"0x00000000000000007fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
                          {"9223372036854775808", std::nullopt},
                          {"-9223372036854775809", std::nullopt},
                          {"0x", std::nullopt},
                          {"-", std::nullopt},
                          {"+", std::nullopt},
                          {"", std::nullopt},
                          {"--1", std::nullopt},
                          {"+-1", std::nullopt},
                          {"0x-1", std::nullopt},
                          {" 1", std::nullopt},
                          {"1 ", std::nullopt},
                          {"1.0", std::nullopt},
                          {"0b1", std::nullopt},
                          {"12a", std::nullopt}};
    for (const auto& c : cases) {
        // The output is compared only when parsing succeeds, so nothing is promised here about its
        // value after a refusal.
        std::int64_t out = 99;
        EXPECT_EQ(schema::parse_integer(c.text, out), c.value.has_value()) << c.text;
        if (c.value) {
            EXPECT_EQ(out, *c.value) << c.text;
        }
    }
}

TEST(TypeNames, EveryNumberHasOneNameAndUnknownsAreU32) {
    // Two types sharing a name could not both survive the round trip, so this also proves that the
    // 17 names differ.
    for (unsigned n = 0; n <= 16; ++n) {
        auto type = static_cast<FieldType>(n);
        EXPECT_EQ(schema::parse_type_name(schema::type_name(type)), type) << n;
    }
    EXPECT_STREQ(schema::type_name(FieldType::range_f32), "range_f32");
    EXPECT_STREQ(schema::type_name(FieldType::enumeration), "enum");
    EXPECT_STREQ(schema::type_name(static_cast<FieldType>(17)), "u32");
    // An unknown type name falls back to u32 without an error, so a caller cannot tell a
    // misspelling from a real "u32". Names are case-sensitive.
    EXPECT_EQ(schema::parse_type_name("float"), FieldType::u32);
    EXPECT_EQ(schema::parse_type_name("U8"), FieldType::u32);
}

TEST(Trim, TakesOffEveryCSpaceCharacterAtBothEnds) {
    EXPECT_EQ(schema::trim(" \t\n\v\f\ra b\r\n"), "a b");
    // Neither a control character that is not a space nor the byte 0xa0 is trimmed, though some
    // character sets treat the latter as a space.
    EXPECT_EQ(schema::trim("\x01x\xa0"), "\x01x\xa0");
    EXPECT_EQ(schema::trim("   "), "");
}

TEST(Unquote, ResolvesEscapesOnlyBetweenTwoQuotes) {
    struct Case {
        std::string text, result;
    };
    // An unknown escape loses its backslash, so \q becomes q. A backslash right before the closing
    // quote stays as text, and that quote still closes. A lone quote, an open one or a space
    // before the first quote leaves the text as it is.
    const Case cases[] = {
        {R"("a\nb")", "a\nb"}, {R"("\r\t\"\\\q")", "\r\t\"\\q"}, {R"("ends\")", "ends\\"},     {R"("")", ""},
        {R"(")", R"(")"},      {R"("open)", R"("open)"},         {R"(plain\n)", R"(plain\n)"}, {R"( "x")", R"( "x")"}};
    for (const auto& c : cases) EXPECT_EQ(schema::unquote(c.text), c.result) << c.text;
}

// The key keeps its quotes, and both sides are trimmed. Outside quotes a backslash does not
// escape, so in the case with a\"b:c" the quote opens, hides the colon in b:c, and the split falls
// at the next one.
TEST(SplitKeyValue, SplitsAtTheFirstColonOutsideQuotes) {
    struct Case {
        std::string text;
        bool splits;
        std::string key, value;
    };
    const Case cases[] = {{"name: a", true, "name", "a"},
                          {" caption :  a: b  ", true, "caption", "a: b"},
                          {"key:", true, "key", ""},
                          {":value", true, "", "value"},
                          {R"("a:b": c)", true, R"("a:b")", "c"},
                          {R"(x "y:z")", false, "", ""},
                          {R"(a\"b:c": d)", true, R"(a\"b:c")", "d"},
                          {"no colon", false, "", ""}};
    for (const auto& c : cases) {
        std::string_view key = "untouched", value = "untouched";
        EXPECT_EQ(schema::split_key_value(c.text, key, value), c.splits) << c.text;
        // After a failed split the two views are not checked, so callers should not count on their
        // contents.
        if (!c.splits) continue;
        EXPECT_EQ(key, c.key) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ForEachPiece, VisitsTrimmedPiecesIncludingEmptyOnesAndStopsWhenTold) {
    std::vector<std::string> pieces;
    // Either of the two characters separates. The text gives four pieces, the second empty because
    // two commas meet.
    EXPECT_TRUE(schema::for_each_piece(" a ,, b.c ", ",.", [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
    }));
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", "b", "c"}));
    int visits = 0;
    // The visitor returns true for "a" and false for "b", so "c" is not visited and the false
    // result tells the caller that the walk was cut short.
    EXPECT_FALSE(schema::for_each_piece("a,b,c", ",", [&](std::string_view) { return ++visits < 2; }));
    EXPECT_EQ(visits, 2);
    // Each bracket is taken off by itself, so an unmatched one goes too.
    EXPECT_EQ(schema::strip_brackets("[a]"), "a");
    EXPECT_EQ(schema::strip_brackets("a]"), "a");
    EXPECT_EQ(schema::strip_brackets("[a"), "a");
    EXPECT_EQ(schema::strip_brackets("]"), "");
}

// The long texts force heap buffers, whose addresses can be followed through a move; short strings
// may be stored inside the object, where a move changes the address.
schema::RichField labelled_field() {
    schema::RichField field;
    field.name = "a field name too long for any short-string buffer";
    field.value = "2";
    field.type = FieldType::enumeration;
    field.count = 3;
    field.has_min = true;
    field.values = {{1, "Off", Style::none}, {2, "a label long enough to need its own buffer", Style::warn}};
    field.locks = {"motor", "a lock name long enough to need its own buffer"};
    return field;
}

TEST(RichField, MovingTakesTheTextsAndListsAndLeavesTheScalars) {
    // Growing a std::vector moves elements only if their move constructor cannot throw or they
    // cannot be copied, so losing noexcept here would bring back deep copies.
    static_assert(std::is_nothrow_move_constructible_v<schema::RichField>);
    schema::RichField source = labelled_field();
    const char* label_buffer = source.values[1].label.data();
    schema::RichField moved(std::move(source));
    EXPECT_EQ(moved, labelled_field());
    EXPECT_EQ(moved.values[1].label.data(), label_buffer);  // the entry's buffer changed owner, not copied
    EXPECT_TRUE(source.name.empty());
    EXPECT_TRUE(source.value.empty());
    EXPECT_TRUE(source.values.empty());
    EXPECT_TRUE(source.locks.empty());
    // Numbers and flags are copied, so the source is left with empty texts and lists but its old
    // type, count and has_min. It must be filled anew before it is used as a field again.
    EXPECT_EQ(source.type, FieldType::enumeration);
    EXPECT_EQ(source.count, 3u);
    EXPECT_TRUE(source.has_min);
}

TEST(RichField, AVectorOfFieldsGrowsByMovingThem) {
    std::vector<schema::RichField> fields;
    fields.push_back(labelled_field());
    const char* lock_buffer = fields[0].locks[1].data();
    // A hundred more elements force the vector to reallocate, and the first field's lock text must
    // keep its buffer each time.
    for (int i = 0; i < 100; ++i) fields.push_back(labelled_field());
    EXPECT_EQ(fields[0].locks[1].data(), lock_buffer);
    EXPECT_EQ(fields[0], labelled_field());
}

}  // namespace
