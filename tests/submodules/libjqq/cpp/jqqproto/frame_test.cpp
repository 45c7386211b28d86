#include "submodules/libjqq/cpp/jqqproto/frame.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/infra/tree_fixture.hpp"

namespace jqqproto {
namespace {

using infra::testing::thrown_by;

std::string spaced_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string frame_of(std::uint16_t cmd, std::uint16_t status, std::string_view payload, std::uint8_t error = 0) {
    return assemble_frame(cmd, status, bytes_of(payload), error);
}

TEST(FrameCodec, WorkedExampleAssemblesToSixteenBytes) {
    EXPECT_EQ(spaced_hex(assemble(1, 5, bytes_of("abc"))), "42 52 4e 4f 01 00 04 00 05 00 00 11 61 62 63 60");
    EXPECT_EQ(xor_checksum(bytes_of("abc")), 0x60);
    EXPECT_EQ(xor_checksum({}), 0);
}

TEST(FrameCodec, PayloadAndAddressLimits) {
    std::string empty = assemble(7, 0, {});
    EXPECT_EQ(empty.size(), 13u);
    EXPECT_EQ(spaced_hex(empty.substr(6, 2)), "01 00");
    EXPECT_EQ(static_cast<unsigned char>(empty[12]), 0);

    std::string largest(max_payload, 'x');
    std::string frame = assemble(1, 127, bytes_of(largest));
    EXPECT_EQ(spaced_hex(frame.substr(6, 2)), "ff ff");
    auto found = next_frame(bytes_of(frame), false);
    ASSERT_TRUE(found.frame);
    EXPECT_EQ(found.frame->payload.size(), max_payload);

    std::string too_long(max_payload + 1, 'x');
    EXPECT_EQ(thrown_by([&] { (void)assemble(1, 5, bytes_of(too_long)); }),
              "JQQ payload exceeds 65534 bytes; split it into smaller commands");
    EXPECT_EQ(thrown_by([&] { (void)assemble(1, 128, {}); }), "JQQ source and destination must be between 0 and 127");
    EXPECT_THROW((void)assemble(1, 5, bytes_of(too_long)), std::length_error);
    EXPECT_THROW((void)assemble(1, 128, {}), std::out_of_range);
}

TEST(FrameCodec, StatusIsWrittenWholeAndThePayloadCheckAlways) {
    std::string frame = frame_of(9007, 0x8280, "ab", 3);
    EXPECT_EQ(spaced_hex(frame.substr(8, 3)), "80 82 03");
    EXPECT_EQ(static_cast<unsigned char>(frame.back()), 'a' ^ 'b');
}

struct DeframeCase {
    const char* name;
    std::string buffer;
    bool expire;
    bool found;
    std::uint64_t end;
    std::uint64_t keep_from;
    std::string payload;
};

std::string with_bad_header(std::string frame) {
    frame[11] = static_cast<char>(frame[11] ^ 1);
    return frame;
}

std::string with_bad_payload(std::string frame) {
    frame.back() = static_cast<char>(frame.back() ^ 1);
    return frame;
}

TEST(FrameCodec, DeframerCases) {
    const std::string good = frame_of(1000, 0x0280, "hello");      // 18 bytes
    const std::string other = frame_of(1001, 0x0280, "xy");        // 15 bytes
    const std::string big = frame_of(3, 0, std::string(40, 'x'));  // 53 bytes
    std::string zero_length = good.substr(0, 12);
    zero_length[6] = zero_length[7] = 0;
    zero_length[11] = static_cast<char>(xor_checksum(bytes_of(std::string_view(zero_length).substr(0, 11))));
    std::string unchecked = frame_of(5, 0x8000, "zz");
    unchecked.back() = 'q';
    // A damaged frame whose payload carries a whole valid frame.
    std::string nested = frame_of(2, 0, good);
    nested.back() = static_cast<char>(nested.back() ^ 0x55);

    const DeframeCase cases[] = {
        {"empty", "", false, false, 0, 1, ""},
        {"three bytes", "abc", false, false, 0, 1, ""},
        {"garbage keeps its last three", "0123456789", false, false, 0, 8, ""},
        {"ends in BRN", "xxBRN", false, false, 0, 3, ""},
        {"a frame", good, false, true, 18, 1, "hello"},
        {"garbage then a frame", "junk" + good + "tail", false, true, 22, 1, "hello"},
        {"bad header then a frame", with_bad_header(good) + other, false, true, 33, 1, "xy"},
        {"bad header alone", with_bad_header(good), false, false, 0, 16, ""},
        {"zero lendata", zero_length + other, false, true, 27, 1, "xy"},
        {"incomplete header", "ab" + good.substr(0, 11), false, false, 0, 3, ""},
        {"incomplete header even when expiring", "ab" + good.substr(0, 11), true, false, 0, 3, ""},
        {"incomplete frame waits", "ab" + good.substr(0, 15), false, false, 0, 3, ""},
        {"incomplete frame expires", "ab" + good.substr(0, 15), true, false, 0, 15, ""},
        {"partial frame holds a later one back", big.substr(0, 20) + other, false, false, 0, 1, ""},
        {"expired frame passes to a later one", big.substr(0, 20) + other, true, true, 35, 1, "xy"},
        {"unchecked payload", unchecked, false, true, 15, 1, "zz"},
        {"bad payload check skipped", with_bad_payload(good) + other, false, true, 33, 1, "xy"},
        {"frame found inside a damaged one", nested, false, true, 12 + 18, 1, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Deframed d = next_frame(bytes_of(c.buffer), c.expire);
        EXPECT_EQ(d.frame.has_value(), c.found);
        EXPECT_EQ(d.end, c.end);
        EXPECT_EQ(d.keep_from, c.keep_from);
        if (d.frame) {
            EXPECT_EQ(text_of(d.frame->payload), c.payload);
        }
    }
}

TEST(FrameCodec, SplitMagicCompletesWithTheNextRead) {
    std::string frame = frame_of(9007, 0x0180, "id");
    std::string buffer = "noise" + frame.substr(0, 3);
    Deframed first = next_frame(bytes_of(buffer), false);
    ASSERT_FALSE(first.frame);
    buffer.erase(0, first.keep_from - 1);
    EXPECT_EQ(buffer, "BRN");
    buffer += frame.substr(3);
    Deframed second = next_frame(bytes_of(buffer), false);
    ASSERT_TRUE(second.frame);
    EXPECT_EQ(second.frame->cmd, 9007);
    EXPECT_EQ(source_of(second.frame->status), 3u);
    EXPECT_EQ(destination_of(second.frame->status), 0u);
}

TEST(FrameCodec, Records) {
    std::string in = pack_in(9007, 4, bytes_of("pay"));
    EXPECT_EQ(spaced_hex(in), "2f 23 04 70 61 79");
    auto unpacked = unpack_in(in);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(unpacked->cmd, 9007);
    EXPECT_EQ(unpacked->error, 4);
    EXPECT_EQ(unpacked->payload, "pay");
    std::string appended = "x";
    append_in(appended, 9007, 4, bytes_of("pay"));
    EXPECT_EQ(appended, "x" + in);

    EXPECT_FALSE(unpack_in(std::string("\x01\x02", 2)));
    EXPECT_FALSE(unpack_in_view(std::string("\x01\x02", 2)));
    EXPECT_FALSE(unpack_out("a"));
    auto bare = unpack_out(std::string("\x05\x00", 2));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->cmd, 5);
    EXPECT_EQ(bare->payload, "");
    auto out = unpack_out(pack_out(513, bytes_of("zz")));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->cmd, 513);
    EXPECT_EQ(out->payload, "zz");
}

TEST(FrameCodec, TrimNul) {
    EXPECT_EQ(text_of(trim_nul(bytes_of(std::string("AB\0C", 4)))), "AB");
    EXPECT_EQ(text_of(trim_nul(bytes_of("ABC"))), "ABC");
    EXPECT_EQ(text_of(trim_nul(bytes_of(std::string("\0A", 2)))), "");
    EXPECT_EQ(text_of(trim_nul({})), "");
}

}  // namespace
}  // namespace jqqproto
