/*
 * Checks the helpers that turn text into integers, flags, numbers, sample lists and digests, and
 * the ones that format values back into text. The conversions report a rejected text through a
 * fallback or an empty result, so the tables mix accepted and rejected inputs and compare exact
 * outcomes. The tests share no state, and only the clock helper's result varies between runs.
 */
#include "infra/tree/value_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

struct IntegerCase {
    const char* text;
    std::int64_t expected;
};

TEST(AsInteger, FollowsDigitsThenNumberRules) {
    // No accepted row yields -77, so seeing it in a result can only mean the text was rejected.
    constexpr std::int64_t fb = -77;
    // Text that is not plain digits can still pass as a number: "1e3" gives 1000, and fractions
    // are cut toward zero, so -3.99 gives -3. One past either end of the range falls back instead
    // of being clamped.
    const IntegerCase cases[] = {
        {" 42\t", 42},
        {"+42", fb},
        {"42abc", fb},
        {"1e3", 1000},
        {"-", fb},
        {"", fb},
        {"   ", fb},
        {"3.99", 3},
        {"-3.99", -3},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", fb},
        {"18446744073709551616", fb},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", fb},
        {"1e19", fb},
        {"-0", 0},
        {"0x10", fb},
        {"nan", fb},
    };
    for (const auto& c : cases) EXPECT_EQ(infra::as_integer(c.text, fb), c.expected) << "text: '" << c.text << "'";
}

TEST(AsFlag, AcceptsEightWordsInAnyCase) {
    struct Case {
        const char* text;
        int expected;  // -1 = fallback
    };
    const Case cases[] = {{" TRUE ", 1}, {"Yes", 1},   {"on", 1}, {"1", 1},  {"OFF", 0}, {"no", 0},
                          {"0", 0},      {"False", 0}, {"2", -1}, {"y", -1}, {"", -1},   {"\vtrue", -1}};
    // Each text is read with both fallbacks. A recognised word must give the same answer twice,
    // while a rejected one echoes each fallback; a single call could not tell the two apart.
    for (const auto& c : cases) {
        bool with_true = infra::as_flag(c.text, true);
        bool with_false = infra::as_flag(c.text, false);
        if (c.expected == -1) {
            EXPECT_TRUE(with_true) << c.text;
            EXPECT_FALSE(with_false) << c.text;
        } else {
            EXPECT_EQ(with_true, c.expected == 1) << c.text;
            EXPECT_EQ(with_false, c.expected == 1) << c.text;
        }
    }
}

TEST(AsNumber, AcceptsOnlyWholeFiniteGeneralFormat) {
    EXPECT_EQ(infra::as_number(".5"), 0.5);
    EXPECT_EQ(infra::as_number("1."), 1.0);
    EXPECT_EQ(infra::as_number(" -2.5e2\n"), -250.0);
    // 1e400 is beyond the range of a double and is refused rather than turned into infinity. "1 2"
    // fails because the whole text must be one number, and "\f1" because a form feed is not
    // trimmed.
    for (const char* bad : {"inf", "nan", "1e400", "-1e400", "0x10", "+1", "", "1 2", "abc", "\f1"})
        EXPECT_FALSE(infra::as_number(bad).has_value()) << bad;
    EXPECT_EQ(infra::text_to_double("abc", 7.5), 7.5);
}

TEST(Trim, RemovesOnlyTheFourBlanks) {
    EXPECT_EQ(infra::trim(" \t\r\nx y\n "), "x y");
    EXPECT_EQ(infra::trim("\vx\f"), "\vx\f");
    EXPECT_EQ(infra::trim("   "), "");
}

TEST(Samples, SeparatorsErrorsAndFormatting) {
    auto four = infra::parse_samples("1, 2 ,3\t4");
    ASSERT_TRUE(four);
    EXPECT_EQ(*four, (std::vector<double>{1, 2, 3, 4}));
    auto bad = infra::parse_samples("1 x 3");
    ASSERT_FALSE(bad);
    // Samples are counted from 1 in the message.
    EXPECT_EQ(bad.error(), "sample 2 is not a finite number: x");
    // Separators alone are a success with no samples, not an error.
    EXPECT_EQ(infra::parse_samples(",,,").value(), std::vector<double>{});
    // One bad sample discards the good ones before it as well.
    EXPECT_TRUE(infra::try_parse_samples("1 inf").empty());
    EXPECT_EQ(infra::split_words(" a,b  c,"), (std::vector<std::string>{"a", "b", "c"}));

    const double values[] = {1.5, -2.25};
    EXPECT_EQ(infra::format_samples(values, false), "1.5 -2.25");
    EXPECT_EQ(infra::format_samples(values, true), "1 -2");
    const double half[] = {2.7, -0.5};
    // The fraction is cut, not rounded, and the sign survives: 2.7 becomes 2 and -0.5 becomes -0.
    EXPECT_EQ(infra::format_samples(half, true), "2 -0");
}

TEST(TextHelpers, CompactNumberNewlineAndClock) {
    EXPECT_EQ(infra::compact_number(999), "999");
    EXPECT_EQ(infra::compact_number(1500), "1.5k");
    EXPECT_EQ(infra::compact_number(2500000), "2.50M");
    // Negative numbers are not shortened, whatever their size.
    EXPECT_EQ(infra::compact_number(-5000), "-5000");
    EXPECT_EQ(infra::end_with_newline("text\r\n\r\n"), "text\n");
    EXPECT_EQ(infra::end_with_newline("\n\r\n"), "");
    EXPECT_EQ(infra::end_with_newline("x"), "x\n");
    auto now = infra::now_text();
    // Asserted first, because the index reads below need a text of this length.
    ASSERT_EQ(now.size(), 19u);
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], ' ');
    EXPECT_EQ(now[13], ':');
}

TEST(Sha256, KnownVectorsAndPaddingBoundaries) {
    EXPECT_EQ(infra::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(infra::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(infra::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Lengths around the padding boundaries, checked against coreutils sha256sum.
    struct Case {
        std::size_t length;
        const char* digest;
    };
    // Padding adds one byte and an eight-byte length: 55 + 1 + 8 = 64 fills one block, while 56
    // already needs a second.
    const Case cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto& c : cases) EXPECT_EQ(infra::sha256_hex(std::string(c.length, 'a')), c.digest) << c.length;
}

}  // namespace
