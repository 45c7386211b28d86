#include "infra/tree/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Printable, ControlBytesAreShownEscapedAndTextStaysAsItIs) {
    struct Case {
        std::string text;
        std::string shown;
    } const cases[] = {
        {"plain /mnt/os/a b", "plain /mnt/os/a b"},
        {"\033[2Jgone", "\\x1b[2Jgone"},
        {"a\rb\nc\td", "a\\x0db\\x0ac\\x09d"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},  // UTF-8 stays
        {"csi\xc2\x9b"
         "2J",
         "csi\\xc2\\x9b2J"},  // U+009B, a C1 control in UTF-8
        {"raw\x9b"
         "2J",
         "raw\\x9b2J"},             // the 8-bit CSI alone
        {"\xe2\x82", "\xe2\x82"},   // a cut sequence without controls
        {"\xe2\x1b", "\xe2\\x1b"},  // a lead byte does not hide a control
        {"back\\slash 'quote'", "back\\slash 'quote'"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(infra::printable(c.text), c.shown) << c.shown;
        EXPECT_EQ(infra::in_quotes(c.text), "'" + c.shown + "'") << c.shown;
        EXPECT_EQ(infra::has_control(c.text), c.shown != c.text) << c.shown;
    }
}

}  // namespace
