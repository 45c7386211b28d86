// The pure text rules: targets, transport words, receive sizes, numbers, names, PINs.
#include <gtest/gtest.h>

#include "comm/text.hpp"

namespace comm {
namespace {

// Pins down, mostly as tables of input and expected output, the functions that read, check and
// mask connection strings and those that turn labels into node names. The tests set up nothing and
// use no fixture, so they can run in any order. The loops stream the input into failure messages
// to identify the row that broke. Error texts are compared whole, so rewording a message means
// changing its row here.
TEST(Text, DescribeTargetNamesTheOtherEnd) {
    struct Case {
        const char* conn;
        const char* text;
    } cases[] = {
        {"USRT/COM3/115200/8/1/0/0", "serial COM3 115200 baud"},
        {"USRT/(a/b)/9600/8/1/0/0", "serial a/b 9600 baud"},
        {"USRT/(/dev/ttyUSB0)/9600/8/1/0/0", "serial /dev/ttyUSB0 9600 baud"},
        {"USBU//0403/6001", "USB 0403:6001"},
        {"USBU/AB12/0403/6001", "USB 0403:6001 S/N AB12"},
        {"USBS/AB12/0403/6001/9600", "USB 0403:6001 S/N AB12"},
        {"NETW/10.0.0.5/4004/1000", "TCP 10.0.0.5:4004"},
        {"NETW/10.0.0.5", "NETW/10.0.0.5"},
        {"LSTN/127.0.0.1/4004", "listening on 127.0.0.1:4004"},
        {"MCST/239.1.2.3/5000/1", "multicast 239.1.2.3:5000"},
        {"BCST/5000", "broadcast port 5000"},
        {"BLTH/00:1A:7D:DA:71:13/1/*/60000", "Bluetooth 00:1A:7D:DA:71:13"},
        {"FOO/1/2", "FOO/1/2"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::describe_target(c.conn), c.text) << c.conn;
}

TEST(Text, SplitFieldsTakesParenthesesWhole) {
    using V = std::vector<std::string>;
    EXPECT_EQ(detail::split_fields("USRT/(a/b)/9600"), (V{"USRT", "a/b", "9600"}));
    // A parenthesis that is never closed runs to the end of the text instead of failing.
    EXPECT_EQ(detail::split_fields("USRT/(a/b"), (V{"USRT", "a/b"}));
    // The closing parenthesis ends its field even without a slash after it, so "(b)c" makes two
    // fields.
    EXPECT_EQ(detail::split_fields("A/(b)c"), (V{"A", "b", "c"}));
    // A slash at the end adds no empty field, but two slashes in the middle do, as the next line
    // shows; positions of later fields therefore hold.
    EXPECT_EQ(detail::split_fields("A/b/"), (V{"A", "b"}));
    EXPECT_EQ(detail::split_fields("A//b"), (V{"A", "", "b"}));
    EXPECT_EQ(detail::split_fields(""), V{});
}

TEST(Text, TransportOfReadsTheTag) {
    // The word depends on the text before the first slash. An unknown tag is given back as it
    // stands, an empty one as an empty word, and "?" means that there was no slash at all: FOO/1
    // gives FOO, but COM3 gives "?".
    struct Case {
        const char* conn;
        const char* word;
    } cases[] = {{"USBF/x", "usb"},
                 {"USBU/a/1/2", "usb"},
                 {"USBS/a", "usb"},
                 {"USRT/(p)/1", "serial"},
                 {"NETW/h/1", "net"},
                 {"LSTN/h/1", "listen"},
                 {"MCST/g/1", "multicast"},
                 {"BCST/1", "broadcast"},
                 {"BLTH/a/1", "bluetooth"},
                 {"FOO/1", "FOO"},
                 {"/x", ""},
                 {"COM3", "?"},
                 {"", "?"}};
    for (const auto& c : cases) EXPECT_EQ(detail::transport_of(c.conn), c.word) << c.conn;
}

TEST(Text, ReceiveSizeGrowsOnlyForAskedSocketBuffers) {
    EXPECT_EQ(detail::receive_size("NETW/h/1/2/0"), 4096);
    // The size asked for is not taken over as it is: 262144 yields 65536.
    EXPECT_EQ(detail::receive_size("NETW/h/1/2/262144"), 65536);
    EXPECT_EQ(detail::receive_size("NETW/h/1/2"), 4096);
    // Text that is no usable number falls back to 4096 rather than failing: here a value beyond 32
    // bits, below a negative one and one with a trailing letter.
    EXPECT_EQ(detail::receive_size("NETW/h/1/2/99999999999"), 4096);
    EXPECT_EQ(detail::receive_size("NETW/h/1/2/-5"), 4096);
    EXPECT_EQ(detail::receive_size("NETW/h/1/2/12x"), 4096);
    // The same position in another transport's string does not count, even when it holds a number.
    EXPECT_EQ(detail::receive_size("LSTN/h/1/2/5"), 4096);
}

TEST(Text, NumberInRangeAcceptsOnlyPlainDecimals) {
    // Both bounds are inclusive. A value that does not fit 32 bits, such as 2147483648, is
    // reported as no number, while 70000 fits and gets the range message instead.
    struct Case {
        const char* text;
        std::int32_t low, high;
        const char* error;  // null when accepted
        std::int32_t value;
    } cases[] = {
        {"-0", -5, 5, nullptr, 0},
        {"007", 0, 10, nullptr, 7},
        {"-2147483648", INT32_MIN, 0, nullptr, INT32_MIN},
        {"2147483647", 0, INT32_MAX, nullptr, INT32_MAX},
        {"", 0, 1, "'' is not a number", 0},
        {"-", 0, 1, "'-' is not a number", 0},
        {"+1", 0, 1, "'+1' is not a number", 0},
        {" 1", 0, 1, "' 1' is not a number", 0},
        {"1 ", 0, 1, "'1 ' is not a number", 0},
        {"1e3", 0, 9999, "'1e3' is not a number", 0},
        {"2147483648", 0, INT32_MAX, "'2147483648' is not a number", 0},
        {"-2147483649", INT32_MIN, 0, "'-2147483649' is not a number", 0},
        {"99999999999", 0, 1, "'99999999999' is not a number", 0},
        {"0", 1, 65535, "a port must be between 1 and 65535 — 0 is not", 0},
        {"70000", 1, 65535, "a port must be between 1 and 65535 — 70000 is not", 0},
    };
    for (const auto& c : cases) {
        auto got = number_in_range(c.text, c.low, c.high, "a port");
        if (c.error) {
            // Stops the test when the text was accepted, since there would be no error to read on
            // the next line.
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error);
        } else {
            // The streamed operands are evaluated only when the assertion fails, so error() is not
            // called on an accepted number.
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, c.value);
        }
    }
}

TEST(Text, EndpointNameEscapesWhatCannotNameANode) {
    // Only "." and ".." as whole names are escaped for their dots, so "..." passes. The percent
    // sign is escaped itself, which keeps decoding unambiguous, and other characters go byte by
    // byte: é is two bytes in UTF-8 and becomes %C3%A9. The index matters for an empty label,
    // where 4 gives %empty4.
    struct Case {
        const char* label;
        std::size_t index;
        const char* name;
    } cases[] = {
        {"COM7", 0, "COM7"},       {"a b", 0, "a%20b"}, {"0403/6001", 0, "0403%2F6001"},
        {"50%", 0, "50%25"},       {".", 0, "%2E"},     {"..", 0, "%2E%2E"},
        {"...", 0, "..."},         {"", 4, "%empty4"},  {"00:1A:7D:DA:71:13", 0, "00%3A1A%3A7D%3ADA%3A71%3A13"},
        {"\xc3\xa9", 0, "%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endpoint_name(c.label, c.index), c.name) << c.label;
        // Each name must lead back to its label, including %empty4, which decodes to an empty
        // text.
        auto back = decode_endpoint_name(c.name);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(*back, c.label);
    }
    // An escape cut short is refused, and so, on the next line, is a raw space that encoding would
    // have written as %20.
    EXPECT_FALSE(decode_endpoint_name("a%2"));
    EXPECT_FALSE(decode_endpoint_name("a b"));
}

TEST(Text, PinMaskHidesTheBluetoothPinOnly) {
    // The PIN is the third field after the tag; address, channel and what follows keep their text.
    EXPECT_EQ(mask_pin("BLTH/00:11:22:33:44:55/1/1234/60000/0/Meter"), "BLTH/00:11:22:33:44:55/1/*/60000/0/Meter");
    EXPECT_EQ(mask_pin("BLTH/00:11:22:33:44:55/1/1234"), "BLTH/00:11:22:33:44:55/1/*");
    // Without a PIN field nothing is masked and no field is added.
    EXPECT_EQ(mask_pin("BLTH/00:11:22:33:44:55/1"), "BLTH/00:11:22:33:44:55/1");
    EXPECT_EQ(mask_pin("NETW/1.2.3.4/1/1000"), "NETW/1.2.3.4/1/1000");
    // Masking twice changes nothing more, so a string that may be masked already can be passed in
    // again.
    EXPECT_EQ(mask_pin(mask_pin("BLTH/a/1/99/5")), "BLTH/a/1/*/5");
}

TEST(Text, Ipv4AndLoopback) {
    for (const char* yes : {"127.0.0.1", "0.0.0.0", "10.0.0.188", "255.255.255.255"}) EXPECT_TRUE(is_ipv4(yes)) << yes;
    for (const char* no : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "1..2.3", "localhost", "1.2.3.4 "})
        EXPECT_FALSE(is_ipv4(no)) << no;
    // The whole 127.x.x.x block counts as loopback, not just 127.0.0.1.
    EXPECT_TRUE(is_loopback("127.5.6.7"));
    EXPECT_FALSE(is_loopback("0.0.0.0"));
    EXPECT_FALSE(is_loopback("127.1"));
}

TEST(Text, ConnFaultNamesTheWrongPart) {
    // An empty fault means that the string is accepted. Otherwise the text names the part and
    // quotes its value, as with channel 31, one above the limit of 30.
    struct Case {
        const char* conn;
        const char* fault;
    } cases[] = {
        {"NETW/127.0.0.1/502/3000", ""},
        {"USRT/(/dev/pts/3)/19200/8/1/2/0", ""},
        {"MCST/239.1.2.3/5000/1", ""},
        {"garbage",
         "`garbage` is no transport tag: a connection string starts with USRT, USBU, USBF, USBS, NETW, LSTN, BCST, "
         "MCST or BLTH and a \"/\", as NETW/127.0.0.1/502/3000 — /doc/connection-strings gives every form"},
        {"NETW/localhost/502/3000",
         "host `localhost` is not an IPv4 address such as 127.0.0.1 (NETW/<host>/<port>/<timeout ms>[/<receive "
         "bytes>])"},
        {"NETW/127.0.0.1/x/1000",
         "port `x` is not a number from 1 to 65535 (NETW/<host>/<port>/<timeout ms>[/<receive bytes>])"},
        {"NETW/127.0.0.1/502",
         "NETW takes NETW/<host>/<port>/<timeout ms>[/<receive bytes>] — this one has 2 field(s) after the tag"},
        {"USRT/(/dev/pts/3)/19200/9/1/0/0",
         "data bits `9` is not 5, 6, 7 or 8 (USRT/(<path>)/<baud>/<data bits>/<stop bits>/<parity>/<flow>)"},
        {"USRT/dev/19200/8/1/0/0", "port `dev` is a path: put it in parentheses, as USRT/(dev)/115200/8/1/0/0"},
        {"MCST/10.0.0.1/5000",
         "group `10.0.0.1` is not a multicast address from 224.0.0.0 to 239.255.255.255 (MCST/<group>/<port>[/<ttl>])"},
        {"BLTH/00:11:22:33:44:55/31/1234/1000",
         "channel `31` is not a number from 1 to 30 "
         "(BLTH/<address>/<channel>/<pin>/<timeout ms>[/<class>/<name>])"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::conn_fault(c.conn), c.fault) << c.conn;
    // The five bytes of "NETW/" and 123 digits make 128, one over the limit. The host is no
    // address and fields are missing as well, so this also shows that the length is reported
    // first.
    EXPECT_EQ(detail::conn_fault("NETW/" + std::string(123, '1')),
              "a connection string is at most 127 bytes — this one has 128");
}

}  // namespace
}  // namespace comm
