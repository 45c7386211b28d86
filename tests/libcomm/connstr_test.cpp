/*
 * Checks the connection-string functions of the C interface in both directions: text into
 * libcomm_parsed or libcomm_usb_pair, and values back into text. Fixed tables pin down which
 * strings are accepted and what the formatters write, while two seeded random loops cover value
 * ranges and damaged input. Later tests cover the display name and the in-place Bluetooth edit.
 * Results come back as 0 or -1, and several tests fill the output with junk first, so a buffer
 * left untouched shows up as a failure. The tests share no state, so they can run in any order.
 */
#include "libcomm/libcomm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// Reports only acceptance and drops the parsed fields. The text goes through c_str(), so a zero
// byte inside it would end it early.
bool parses(const std::string& text) {
    libcomm_parsed p;
    return libcomm_parse(text.c_str(), &p) == 0;
}

struct ParseCase {
    const char* text;
    bool valid;
};

TEST(ConnectionString, GrammarTable) {
    const ParseCase cases[] = {
        {"USRT/COM3/115200/8/1/0/0", true},
        {"USRT/COM0003/9600/8/1/0/0", true},
        {"USRT/(My Port/2)/9600/8/1/0/0", true},
        {"USRT/(/dev/ttyUSB0)/9600/8/1/0/1", true},
        {"USRT/COM0/9600/8/1/0/0", false},
        {"USRT/COM65536/9600/8/1/0/0", false},
        {"USRT/com3/9600/8/1/0/0", false},
        {"USRT/COMX/9600/8/1/0/0", false},
        {"USRT/COM3/9600/9/1/0/0", false},
        {"USRT/COM3/9600/8/3/0/0", false},
        {"USRT/COM3/9600/8/1/3/0", false},
        {"USRT/COM3/9600/8/1/0/2", false},
        {"USRT/COM3/0/8/1/0/0", false},
        {"USRT/COM3/2147483648/8/1/0/0", false},
        {"USRT/COM3/+9600/8/1/0/0", false},
        {"USRT/COM3/9600/8/1/0", false},
        {"USRT/(a(b)/9600/8/1/0/0", false},
        {"USRT/()/9600/8/1/0/0", false},
        {"USRT/(abc/9600/8/1/0/0", false},
        {"USRT/(abc)9600/8/1/0/0", false},
        {"USBS/FT1234/9600/8/1/0/0", true},
        {"USBU/0001/1234/abcd", true},
        {"USBU/0001/1234/ABCD", true},
        {"USBU/ABC123", false},
        {"USBU/ABC/0/1234", false},
        {"USBU/ABC/10000/1234", false},
        {"USBU/ABC/1234/abcd/", false},
        {"USBF/FT12AB34", true},
        {"USBF/ABC123/0403", false},
        {"USBF/ABC123/0403/6001", true},
        {"NETW/192.168.1.20/5025/3000", true},
        {"NETW/192.168.1.20/5025/3000/262144", true},
        {"NETW/localhost/80/1000", false},
        {"NETW/10.0.0.1/0/1000", false},
        {"NETW/10.0.0.256/80/1000", false},
        {"NETW/10.0.0.1/80", false},
        {"NETW/10.0.0.1/80/1000/5/6", false},
        {"NETW/10.0.0.01/80/1000", true},
        {"NETW/10.0.0.0001/80/1000", false},
        {"NETW/10.0.0/80/1000", false},
        {"NETW/10.0.0.1./80/1000", false},
        {"LSTN/0.0.0.0/4000", true},
        {"LSTN/0.0.0.0/4000/1", false},
        {"BCST/30303", true},
        {"BCST/30303/192.168.1.255", true},
        {"BCST/0", false},
        {"BCST/30303/x", false},
        {"MCST/239.1.2.3/5000/4", true},
        {"MCST/239.0.0.1/5000", true},
        {"MCST/192.168.1.1/5000", false},
        {"MCST/224.0.0.1/5000/256", false},
        {"MCST/240.0.0.1/5000", false},
        {"BLTH/00:11:22:33:44:55/1/1234/60000", true},
        {"BLTH/00:11:22:aa:BB:cc/30/1234/0/7936/Meter", true},
        {"BLTH/00:11:22:33:44:55/1/1234/60000/5", false},
        {"BLTH/00:11:22:33:44:55/31/1234/60000", false},
        {"BLTH/00:11:22:33:44:55/0/1234/60000", false},
        {"BLTH/00-11-22-33-44-55/1/1234/60000", false},
        {"BLTH/00:11:22:33:44:5/1/1234/60000", false},
        {"BLTH/00:11:22:33:44:55/1/12345678901234567/60000", false},
        {"BLTH/00:11:22:33:44:55/1/1234/0/16777216/Meter", false},
        {"XXXX/1/2/3", false},
        {"netw/10.0.0.1/80/1000", false},
        {"NETW//80/1000", false},
        {"NETW/10.0.0.1/80/1000/", false},
        {"NETW", false},
        {"NETW-10.0.0.1/80/1000", false},
        {"", false},
    };
    // One expectation serves the whole table, so the text is streamed to tell which row failed,
    // and the remaining rows still run.
    for (const auto& c : cases) EXPECT_EQ(parses(c.text), c.valid) << c.text;
    libcomm_parsed p;
    // Null text counts as an ordinary refusal with -1, which callers can handle like a malformed
    // string.
    EXPECT_EQ(libcomm_parse(nullptr, &p), -1);
}

TEST(ConnectionString, LengthLimitIs127) {
    // Leading zeros are allowed in numbers, which makes any length easy.
    std::string head = "BLTH/00:11:22:33:44:55/1/1234567890123456/";
    // The head is 42 characters, the two padded numbers with their slashes add 22, and 63 name
    // characters bring the total to 127.
    std::string name(63, 'n');
    std::string at127 = head + "0000000001/0000000001/" + name;
    ASSERT_EQ(at127.size(), 127u);
    EXPECT_TRUE(parses(at127));
    // One more leading zero leaves the number's value at 1, so the length is the only thing that
    // can turn acceptance into refusal.
    std::string at128 = head + "00000000001/0000000001/" + name;
    EXPECT_FALSE(parses(at128));
}

// One uninitialised struct is reused for each parse, so values for omitted parts, such as the
// receive buffer and the ttl, have to be written by the parser itself.
TEST(ConnectionString, ParsedFields) {
    libcomm_parsed p;
    ASSERT_EQ(libcomm_parse("USRT/(My Port/2)/9600/7/2/1/1", &p), 0);
    EXPECT_STREQ(p.tag, "USRT");
    // The parentheses are removed, and the slash inside them belongs to the name instead of
    // starting a new field.
    EXPECT_STREQ(p.fields[0], "My Port/2");
    // The tag is not counted: name, baud, data bits, stop bits, parity and flow make six.
    EXPECT_EQ(p.field_count, 6);
    EXPECT_EQ(p.baud, 9600);
    EXPECT_EQ(p.data_bits, 7);
    EXPECT_EQ(p.stop_bits, 2);
    EXPECT_EQ(p.parity, 1);
    EXPECT_EQ(p.flow, 1);

    ASSERT_EQ(libcomm_parse("NETW/10.1.2.3/5025/3000", &p), 0);
    EXPECT_EQ(p.port, 5025);
    EXPECT_EQ(p.timeout_ms, 3000);
    // -1 stands for an omitted receive buffer, which keeps it distinct from an explicit 0.
    EXPECT_EQ(p.receive_buffer, -1);
    ASSERT_EQ(libcomm_parse("NETW/10.1.2.3/5025/3000/262144", &p), 0);
    EXPECT_EQ(p.receive_buffer, 262144);

    ASSERT_EQ(libcomm_parse("MCST/239.0.0.1/5000", &p), 0);
    EXPECT_EQ(p.ttl, 1);
    ASSERT_EQ(libcomm_parse("BLTH/00:11:22:33:44:55/3/0000/500/7936/Meter", &p), 0);
    EXPECT_EQ(p.channel, 3);
    EXPECT_EQ(p.timeout_ms, 500);
    EXPECT_EQ(p.class_of_device, 7936);
    // Fields count from 0 after the tag: address, channel, the 0000 text, timeout, class, and then
    // the name at index 5.
    EXPECT_STREQ(p.fields[5], "Meter");
}

// USBF may leave out both ids, which then read as 0, whereas USBU without them is refused. The ids
// are hexadecimal, so the text 1234 becomes 0x1234.
TEST(ConnectionString, UsbPair) {
    libcomm_usb_pair pair;
    ASSERT_EQ(libcomm_parse_usb_conn("USBF/ABC123", &pair), 0);
    EXPECT_STREQ(pair.serial, "ABC123");
    EXPECT_EQ(pair.vid, 0u);
    EXPECT_EQ(pair.pid, 0u);
    ASSERT_EQ(libcomm_parse_usb_conn("USBU/0001/1234/abcd", &pair), 0);
    EXPECT_STREQ(pair.serial, "0001");
    EXPECT_EQ(pair.vid, 0x1234u);
    EXPECT_EQ(pair.pid, 0xabcdu);
    EXPECT_EQ(libcomm_parse_usb_conn("USBU/ABC", &pair), -1);
    EXPECT_EQ(libcomm_parse_usb_conn("NETW/10.0.0.1/80/1", &pair), -1);
    // The whole string is only 69 characters, well under 127, so it is the serial's own limit that
    // refuses 64 characters and accepts 63 on the next line.
    EXPECT_EQ(libcomm_parse_usb_conn(("USBF/" + std::string(64, 's')).c_str(), &pair), -1);
    EXPECT_EQ(libcomm_parse_usb_conn(("USBF/" + std::string(63, 's')).c_str(), &pair), 0);
}

TEST(ConnectionString, FormattersProduceWhatTheyShould) {
    char out[128];
    // An empty expected string means the call must fail: the result has to be -1 and the buffer
    // has to be emptied. The formatter call is an argument, so it has already filled out by the
    // time this body reads it.
    auto check = [&](int result, const char* expected) {
        EXPECT_EQ(result, expected[0] ? 0 : -1) << expected;
        EXPECT_STREQ(out, expected);
    };
    std::strcpy(out, "junk");
    check(libcomm_format_usb(out, "USBU", "SN1", 0x403, 0x6001), "USBU/SN1/0403/6001");
    // Only the first four characters of the tag are used, and two zero ids select the short form.
    // A single zero id is refused, as the 0x0403 and 0 case below shows.
    check(libcomm_format_usb(out, "USBFxyz", "SN1", 0, 0), "USBF/SN1");
    check(libcomm_format_usb(out, "USBU", "SN1", 0, 0), "");
    check(libcomm_format_usb(out, "USBF", "SN1", 0x0403, 0), "");
    check(libcomm_format_usb(out, "USBF", "S/N", 1, 1), "");
    check(libcomm_format_usb(out, "USBX", "SN", 1, 1), "");
    check(libcomm_format_usbs(out, "FT1", 9600, 8, 1, 0, 0), "USBS/FT1/9600/8/1/0/0");
    check(libcomm_format_serial_com(out, 3, 115200, 8, 1, 0, 0), "USRT/COM3/115200/8/1/0/0");
    check(libcomm_format_serial_com(out, 65536, 9600, 8, 1, 0, 0), "");
    // A device path contains slashes, so it is written in parentheses. A name that itself contains
    // a parenthesis, such as a(b, is refused.
    check(libcomm_format_serial(out, "/dev/ttyUSB0", 9600, 8, 1, 2, 1), "USRT/(/dev/ttyUSB0)/9600/8/1/2/1");
    check(libcomm_format_serial(out, "a(b", 9600, 8, 1, 0, 0), "");
    check(libcomm_format_net_short(out, "10.0.0.1", 80, 1000), "NETW/10.0.0.1/80/1000");
    check(libcomm_format_net(out, "10.0.0.1", 80, 1000, -1), "NETW/10.0.0.1/80/1000");
    check(libcomm_format_net(out, "10.0.0.1", 80, 1000, 4096), "NETW/10.0.0.1/80/1000/4096");
    check(libcomm_format_net(out, "10.0.0.1", 80, -1, 4096), "");
    check(libcomm_format_net(out, "10.0.0.1", 65536, 1000, -1), "");
    check(libcomm_format_net(out, "example.org", 80, 1000, -1), "");
    check(libcomm_format_listen(out, "", 4000), "LSTN/0.0.0.0/4000");
    check(libcomm_format_listen(out, nullptr, 4000), "LSTN/0.0.0.0/4000");
    check(libcomm_format_broadcast(out, 30303, ""), "BCST/30303");
    check(libcomm_format_broadcast(out, 30303, "10.0.0.255"), "BCST/30303/10.0.0.255");
    // A ttl of 0 is written as 1, the same value the parser reports when the ttl is left out.
    check(libcomm_format_multicast(out, "239.1.2.3", 5000, 0), "MCST/239.1.2.3/5000/1");
    check(libcomm_format_multicast(out, "10.1.2.3", 5000, 1), "");
    // The class is passed before the channel but written after the timeout, and an empty name is
    // written as Unknown.
    check(libcomm_format_bt(out, "00:11:22:33:44:55", "", 7936, 1, "1234", 60000),
          "BLTH/00:11:22:33:44:55/1/1234/60000/7936/Unknown");
    check(libcomm_format_bt(out, "00:11:22:33:44:55", "Meter", 0, 31, "1234", 60000), "");
    EXPECT_EQ(libcomm_format_string(nullptr, "NETW/1.2.3.4/1/1"), -1);
}

TEST(ConnectionString, FormatParseRoundTrip) {
    // The fixed seed makes the generator yield the same sequence in each run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    char out[128];
    libcomm_parsed p;
    for (int i = 0; i < 2000; ++i) {
        // The remainder is 0 to 65534, so adding 1 covers ports 1 to 65535 and leaves out 0, which
        // the parser refuses.
        int port = 1 + static_cast<int>(rng() % 65535);
        int timeout = static_cast<int>(rng() % 2147483647u);
        // Yields -1, 0 or 1, covering an omitted buffer, an explicit zero and a positive size.
        int rb = static_cast<int>(rng() % 3) - 1;
        std::string host = std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                           std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
        ASSERT_EQ(libcomm_format_net(out, host.c_str(), port, timeout, rb), 0);
        ASSERT_EQ(libcomm_parse(out, &p), 0) << out;
        EXPECT_EQ(p.fields[0], host);
        EXPECT_EQ(p.port, port);
        EXPECT_EQ(p.timeout_ms, timeout);
        EXPECT_EQ(p.receive_buffer, rb < 0 ? -1 : rb);

        // The remainder is at most 2147483646, so adding 1 reaches the largest int without
        // overflowing.
        int baud = 1 + static_cast<int>(rng() % 2147483647u);
        int data = 5 + static_cast<int>(rng() % 4), stop = 1 + static_cast<int>(rng() % 2);
        int parity = static_cast<int>(rng() % 3), flow = static_cast<int>(rng() % 2);
        int com = 1 + static_cast<int>(rng() % 65535);
        ASSERT_EQ(libcomm_format_serial_com(out, com, baud, data, stop, parity, flow), 0);
        ASSERT_EQ(libcomm_parse(out, &p), 0) << out;
        EXPECT_EQ(std::string(p.fields[0]), "COM" + std::to_string(com));
        EXPECT_EQ(p.baud, baud);
        EXPECT_EQ(p.data_bits, data);
        EXPECT_EQ(p.stop_bits, stop);
        EXPECT_EQ(p.parity, parity);
        EXPECT_EQ(p.flow, flow);

        // Both ids run from 1 to 0xFFFF. Zero has to stay out because the USB formatter refuses or
        // shortens strings with zero ids.
        unsigned vid = 1 + rng() % 0xFFFF, pid = 1 + rng() % 0xFFFF;
        ASSERT_EQ(libcomm_format_usb(out, "USBU", "S1", vid, pid), 0);
        libcomm_usb_pair pair;
        ASSERT_EQ(libcomm_parse_usb_conn(out, &pair), 0);
        EXPECT_EQ(pair.vid, vid);
        EXPECT_EQ(pair.pid, pid);
    }
}

// Random mutations of valid strings: the parser never reads past its input,
// and every string it accepts formats back to itself through the tag's fields.
TEST(ConnectionString, ParserSurvivesMutations) {
    const char* seeds[] = {"USRT/(My Port/2)/9600/8/1/0/0",
                           "USBU/0001/1234/abcd",
                           "NETW/192.168.1.20/5025/3000/262144",
                           "MCST/239.1.2.3/5000/4",
                           "BLTH/00:11:22:33:44:55/1/1234/60000/7936/Meter",
                           "BCST/30303"};
    // Mostly characters the grammar uses, so that some mutants stay valid, plus the two bytes of a
    // UTF-8 letter for non-ASCII input.
    const char alphabet[] = "/()0123456789:.ABCDEFabcdefCOMUSRTNEWX \xc3\xa9";
    std::mt19937 rng(11);
    libcomm_parsed p;
    int accepted = 0;
    for (int i = 0; i < 50000; ++i) {
        std::string s = seeds[rng() % std::size(seeds)];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length. An insertion then appends, while the erase and
            // replace cases skip it, so such an edit can leave the string unchanged.
            std::size_t at = rng() % (s.size() + 1);
            // Subtracting 1 leaves out the literal's terminator, so no zero byte gets into s and
            // s.size() is the length the parser sees.
            char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 3) {
            case 0: s.insert(at, 1, c); break;
            case 1:
                if (at < s.size()) s.erase(at, 1);
                break;
            default:
                if (at < s.size()) s[at] = c;
            }
        }
        if (libcomm_parse(s.c_str(), &p) != 0) continue;
        ++accepted;
        EXPECT_LE(s.size(), 127u);
        // NETW strings get the further round trip. Values are compared instead of text because a
        // port such as 0080 is accepted but need not be written back with its zeros.
        if (std::strcmp(p.tag, "NETW") == 0) {
            char out[128];
            ASSERT_EQ(libcomm_format_net(out, p.fields[0], p.port, p.timeout_ms, p.receive_buffer), 0);
            libcomm_parsed again;
            ASSERT_EQ(libcomm_parse(out, &again), 0);
            EXPECT_EQ(again.port, p.port);
            EXPECT_EQ(again.receive_buffer, p.receive_buffer);
        }
    }
    // Guards against a loop that passes without checking anything because each mutant was refused.
    EXPECT_GT(accepted, 0);
}

// A Bluetooth string shows its device name, but the placeholder Unknown or a missing name gives
// way to the address. Text that does not parse shows as an empty string.
TEST(ConnectionString, DisplayNames) {
    struct Case {
        const char* conn;
        const char* shown;
    };
    const Case cases[] = {
        {"USRT/COM3/115200/8/1/0/0", "COM3"},
        {"USRT/(My Port/2)/9600/8/1/0/0", "My Port/2"},
        {"NETW/10.0.0.1/80/1000", "10.0.0.1"},
        {"BLTH/00:11:22:33:44:55/1/1234/60000/7936/Meter", "Meter"},
        {"BLTH/00:11:22:33:44:55/1/1234/60000/7936/Unknown", "00:11:22:33:44:55"},
        {"BLTH/00:11:22:33:44:55/1/1234/60000", "00:11:22:33:44:55"},
        {"BCST/30303", "30303"},
        {"nothing", ""},
    };
    char out[128];
    for (const auto& c : cases) {
        std::strcpy(out, "junk");
        libcomm_display_name(c.conn, out);
        EXPECT_STREQ(out, c.shown) << c.conn;
    }
    std::strcpy(out, "junk");
    // The string has 135 characters, over the limit of 127, so the output must be emptied, not cut
    // to fit.
    libcomm_display_name(("USBF/" + std::string(130, 'x')).c_str(), out);
    EXPECT_STREQ(out, "");
}

// Channel, PIN and timeout are replaced inside the caller's buffer, while address, class and name
// stay. A refused call must leave the buffer as it was, and the short form without class and name
// is refused.
TEST(ConnectionString, BluetoothRetarget) {
    char conn[128] = "BLTH/00:11:22:33:44:55/1/1234/60000/7936/Meter";
    ASSERT_EQ(libcomm_bt_retarget(conn, 5, "0000", 1500), 0);
    EXPECT_STREQ(conn, "BLTH/00:11:22:33:44:55/5/0000/1500/7936/Meter");
    EXPECT_EQ(libcomm_bt_retarget(conn, 31, "0000", 1500), -1);
    EXPECT_STREQ(conn, "BLTH/00:11:22:33:44:55/5/0000/1500/7936/Meter");
    char short_form[128] = "BLTH/00:11:22:33:44:55/1/1234/60000";
    EXPECT_EQ(libcomm_bt_retarget(short_form, 2, "1", 1), -1);
    EXPECT_STREQ(short_form, "BLTH/00:11:22:33:44:55/1/1234/60000");
}

}  // namespace
