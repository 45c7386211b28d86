#include "infra/tree/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Printable, ControlBytesAndInvalidUtf8AreShownEscapedAndTextStaysAsItIs) {
    struct Case {
        std::string text;
        std::string shown;
        bool control;
    } const cases[] = {
        {"plain /mnt/os/a b", "plain /mnt/os/a b", false},
        {"\033[2Jgone", "\\x1b[2Jgone", true},
        {"\033]0;PWNED\007", "\\x1b]0;PWNED\\x07", true},
        {"a\rb\nc\td", "a\\x0db\\x0ac\\x09d", true},
        {std::string("nul\0end", 7), "nul\\x00end", true},
        {"del\x7f", "del\\x7f", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82",
         false},  // UTF-8 stays
        {"csi\xc2\x9b"
         "2J",
         "csi\\xc2\\x9b2J", true},  // U+009B, a C1 control in UTF-8
        {"raw\x9b"
         "2J",
         "raw\\x9b2J", true},               // the 8-bit CSI alone
        {"\xe2\x82", "\\xe2\\x82", false},  // a cut sequence
        {"\xe2\x1b", "\\xe2\\x1b", true},   // a lead byte does not hide a control
        {"name\xff", "name\\xff", false},   // never UTF-8
        {"\xc0\xaf", "\\xc0\\xaf", false},  // an overlong slash
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf", false},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", false},           // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", false},  // past U+10FFFF
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", false},      // U+10FFFF itself
        {"back\\slash 'quote'", "back\\slash 'quote'", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(infra::printable(c.text), c.shown) << c.shown;
        EXPECT_EQ(infra::in_quotes(c.text), "'" + c.shown + "'") << c.shown;
        EXPECT_EQ(infra::has_control(c.text), c.control) << c.shown;
    }
}

// A value of several lines keeps its line feeds and tabs and nothing else of the controls.
TEST(Printable, LinesKeepTheirBreaksAndLoseTheirSequences) {
    const std::pair<std::string, std::string> cases[] = {
        {"model: 510\nname: \033[2JVirela\n", "model: 510\nname: \\x1b[2JVirela\n"},
        {"a\tb\r\n", "a\tb\\x0d\n"},
        {"bad \xff\n", "bad \\xff\n"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(infra::printable(text, infra::LineBreaks::kept), shown) << shown;
}

}  // namespace
