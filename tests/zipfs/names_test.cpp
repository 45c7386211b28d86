// Entry names: what may become a node, and the texts that name bad bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zipfs/names.hpp"

namespace {

using zipfs::split_entry_path;

// Joins n components "d" with single slashes and no trailing one: levels(3) is "d/d/d" and
// levels(0) is "". The tests use 128 and 129 to stand on either side of the depth limit.
std::string levels(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : "/") + std::string("d");
    return out;
}

TEST(SplitEntryPath, AcceptsSafeRelativeNames) {
    struct Case {
        std::string name;
        std::vector<std::string> parts;
    } cases[] = {
        {"a", {"a"}},
        {"a/b/c.txt", {"a", "b", "c.txt"}},
        {"dir/", {"dir"}},
        {"..a/b..", {"..a", "b.."}},
        {"žluťoučký kůň.txt", {"žluťoučký kůň.txt"}},
        {std::string(255, 'n'), {std::string(255, 'n')}},
        {levels(128), std::vector<std::string>(128, "d")},
    };
    for (const auto& c : cases) {
        auto parts = split_entry_path(c.name);
        // This is an ASSERT because the next line dereferences the result, which holds no vector
        // when the name was refused.
        ASSERT_TRUE(parts) << c.name;
        EXPECT_EQ(*parts, c.parts) << c.name;
    }
}

// One trailing slash is fine, as "dir/" shows above, but "/" and "a//" leave an empty component
// and fail. The NUL case passes its length, 5, because a plain literal would end at "nul", which
// is an acceptable name.
TEST(SplitEntryPath, RefusesEveryUnsafeName) {
    const std::string refused[] = {
        "",
        "/abs",
        "a/../b",
        "..",
        "../x",
        "./x",
        "a/.",
        "a//b",
        "c:x",
        "a\\b",
        "..\\x",
        "/",
        "a//",
        "tab\tname",
        "del\x7f",
        "nl\nx",
        std::string(256, 'n'),
        levels(129),
        std::string("nul\0x", 5),
    };
    for (const auto& name : refused) EXPECT_FALSE(split_entry_path(name)) << name;
}

// Stricter than split_entry_path about slashes: "a/" is refused here, although a path may end in
// one.
TEST(SplitEntryPath, OneSafeNameIsExactlyOneComponent) {
    EXPECT_TRUE(zipfs::is_one_safe_name("file.txt"));
    EXPECT_TRUE(zipfs::is_one_safe_name("\xc3\xa9"));
    for (const char* name : {"", ".", "..", "a/", "a/b", "/a", "a:b", "a\\b", "a\tb"})
        EXPECT_FALSE(zipfs::is_one_safe_name(name)) << name;
}

TEST(EntryNameText, Cp437BytesBecomeUtf8AndBadBytesAreNamed) {
    EXPECT_EQ(zipfs::cp437_to_utf8("\x80.txt"), "Ç.txt");
    EXPECT_EQ(zipfs::cp437_to_utf8("\xe1\xff plain"), "ß\u00a0 plain");
    EXPECT_TRUE(zipfs::is_valid_utf8(zipfs::cp437_to_utf8(std::string("\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0\xfe"))));

    // Validity and escaping are separate answers: a tab is valid UTF-8 and still comes out as
    // \x09, so the last case has valid true and a changed text.
    struct Case {
        std::string text;
        bool valid;
        std::string escaped;
    } cases[] = {
        {"plain", true, "plain"},
        {"kůň", true, "kůň"},
        {"bad\xff", false, "bad\\xFF"},
        {"\xc0\xaf", false, "\\xC0\\xAF"},           // an overlong "/"
        {"\xed\xa0\x80", false, "\\xED\\xA0\\x80"},  // a surrogate
        {"\xe2\x82", false, "\\xE2\\x82"},           // cut short
        {"tab\there", true, "tab\\x09here"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zipfs::is_valid_utf8(c.text), c.valid) << c.escaped;
        EXPECT_EQ(zipfs::escape_bytes(c.text), c.escaped);
    }
}

}  // namespace
