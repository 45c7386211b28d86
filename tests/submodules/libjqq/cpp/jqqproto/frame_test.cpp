/*
 * Tests the frame codec in both directions: assembling frames, XOR checksums, finding frames in a
 * byte buffer, and packing the short records made from them. Assembled bytes are compared with
 * plain_frame, a byte-by-byte writer kept in the tests, and then given to next_frame. A caller of
 * next_frame drops the first end bytes after a frame, or the first keep_from - 1 bytes when there
 * is none, and appends the next read. Random data comes from fixed seeds, so a failing case
 * repeats.
 */
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "tests/infra/tree_fixture.hpp"

namespace jqqproto {
namespace {

using infra::testing::thrown_by;

// The unsigned char matters: with a signed one, bytes from 0x80 up would give negative indexes
// into digits.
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

// Takes the status word whole, where assemble takes addresses limited to 127, so tests can set the
// top bit too.
std::string frame_of(std::uint16_t cmd, std::uint16_t status, std::string_view payload, std::uint8_t error = 0) {
    return assemble_frame(cmd, status, bytes_of(payload), error);
}

// The length field holds 4 for three payload bytes because it counts the payload check as well.
// The header check 0x11 is the XOR of the eleven bytes before it, magic included, and 0x60 is 61 ^
// 62 ^ 63.
TEST(FrameCodec, WorkedExampleAssemblesToSixteenBytes) {
    EXPECT_EQ(spaced_hex(assemble(1, 5, bytes_of("abc"))), "42 52 4e 4f 01 00 04 00 05 00 00 11 61 62 63 60");
    EXPECT_EQ(xor_checksum(bytes_of("abc")), 0x60);
    EXPECT_EQ(xor_checksum({}), 0);
}

// The frame written out byte by byte, as the wire format reads: magic, command, payload
// length plus one, status, error, header check, payload, payload check.
std::string plain_frame(std::uint16_t cmd, std::uint16_t status, std::string_view payload, std::uint8_t error) {
    std::string out = "BRNO";
    auto word = [&](std::size_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
    };
    word(cmd);
    // Counting the check byte is what limits a payload to 65534 bytes: one more would need 65536,
    // which does not fit in the 16-bit field.
    word(payload.size() + 1);
    word(status);
    out += static_cast<char>(error);
    unsigned char header = 0;
    // At this point out holds exactly the magic through the error byte, so the loop must run
    // before the check itself or any payload is appended.
    for (unsigned char c : out) header ^= c;
    out += static_cast<char>(header);
    out += payload;
    unsigned char sum = 0;
    for (unsigned char c : payload) sum ^= c;
    out += static_cast<char>(sum);
    return out;
}

std::string random_bytes(std::mt19937_64& random, std::size_t size) {
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

TEST(FrameCodec, FramesOfEverySizeAreTheBytesTheFormatDefines) {
    std::mt19937_64 random(44);
    // Sizes sit on and beside powers of two, where code that works in blocks changes path, and end
    // at the largest payload a frame can carry.
    const std::size_t sizes[] = {0,    1,    2,    3,    4,    5,    7,    8,    9,    11,    12,
                                 15,   16,   17,   31,   32,   33,   63,   64,   65,   127,   1023,
                                 1024, 1025, 2047, 2048, 2049, 4095, 4096, 4097, 8191, 65533, 65534};
    // One buffer serves all sizes, so assemble_into has to cope with whatever the previous frame
    // left in it.
    std::string reused;
    for (std::size_t size : sizes) {
        SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
        const std::string payload = random_bytes(random, size);
        const auto cmd = static_cast<std::uint16_t>(random());
        const auto status = static_cast<std::uint16_t>(random());
        const auto error = static_cast<std::uint8_t>(random());
        const std::string want = plain_frame(cmd, status, payload, error);
        EXPECT_EQ(frame_of(cmd, status, payload, error), want);
        // Into a buffer that held a shorter frame before, and found again whole.
        assemble_into(reused, cmd, status, bytes_of(payload), error);
        ASSERT_EQ(reused, want);
        // Into the same buffer again, a frame of the same size with other bytes.
        std::string again = payload;
        // Inverting makes each payload byte differ from the one already in the buffer, so a byte
        // left unwritten cannot pass by chance.
        for (char& c : again) c = static_cast<char>(~c);
        assemble_into(reused, static_cast<std::uint16_t>(cmd + 1), status, bytes_of(again), error);
        ASSERT_EQ(reused, plain_frame(static_cast<std::uint16_t>(cmd + 1), status, again, error));
        // Puts the original frame back, since the search below expects the original payload.
        assemble_into(reused, cmd, status, bytes_of(payload), error);
        // The stray B right before the real magic is a false start, and the BRN at the end an
        // unfinished one. The frame must still be found, ending 2 bytes later than it would on its
        // own.
        const std::string stream = "xB" + reused + "BRN";
        auto found = next_frame(bytes_of(stream), false);
        ASSERT_TRUE(found.frame);
        EXPECT_EQ(found.end, 2 + want.size());
        EXPECT_EQ(text_of(found.frame->payload), payload);
    }
    // And into a buffer that held a longer frame before.
    for (auto size = std::rbegin(sizes); size != std::rend(sizes); ++size) {
        const std::string payload = random_bytes(random, *size);
        // Sizes now go down, so a buffer that is not cut to the new length would keep old bytes at
        // its end and fail the comparison.
        assemble_into(reused, 3, 4, bytes_of(payload), 5);
        ASSERT_EQ(reused, plain_frame(3, 4, payload, 5)) << "payload of " << *size << " bytes";
    }
}

TEST(FrameCodec, ChecksumOfAnyLengthAndOffsetIsTheXorOfItsBytes) {
    std::mt19937_64 random(12);
    // The 64 spare bytes leave room for the longest span below, 4097 bytes from offset 7.
    const std::string data = random_bytes(random, 4096 + 64);
    auto plain = [](Bytes bytes) {
        std::uint8_t sum = 0;
        for (auto b : bytes) sum ^= b;
        return sum;
    };
    const Bytes all = bytes_of(data);
    // Sixteen consecutive offsets cover each alignment within 16 bytes, wherever the string's
    // storage happens to begin.
    for (std::size_t offset = 0; offset < 16; ++offset)
        for (std::size_t size = 0; size <= 300; ++size)
            ASSERT_EQ(xor_checksum(all.subspan(offset, size)), plain(all.subspan(offset, size)))
                << size << " bytes from offset " << offset;
    for (std::size_t size : {1023u, 1024u, 4095u, 4096u, 4097u})
        EXPECT_EQ(xor_checksum(all.subspan(7, size)), plain(all.subspan(7, size))) << size << " bytes";
    // A byte that differs anywhere changes the sum, the tail's shared bytes included.
    std::string flipped = data.substr(0, 13);
    for (std::size_t i = 0; i < flipped.size(); ++i) {
        // The sum changes by exactly 0x5A, whichever byte is hit. The second XOR restores the
        // byte, so each round has just one difference.
        flipped[i] ^= 0x5A;
        EXPECT_NE(xor_checksum(bytes_of(flipped)), xor_checksum(bytes_of(data.substr(0, 13)))) << "byte " << i;
        flipped[i] ^= 0x5A;
    }
}

TEST(FrameCodec, PayloadAndAddressLimits) {
    // The smallest frame is 12 header bytes and one payload check. Its length field is 1, not 0,
    // and the check over no bytes is 0.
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
    // These two compare the message text; the EXPECT_THROW lines after them pin the exception
    // types, so a change to either is noticed.
    EXPECT_EQ(thrown_by([&] { (void)assemble(1, 5, bytes_of(too_long)); }),
              "JQQ payload exceeds 65534 bytes; split it into smaller commands");
    EXPECT_EQ(thrown_by([&] { (void)assemble(1, 128, {}); }), "JQQ source and destination must be between 0 and 127");
    EXPECT_THROW((void)assemble(1, 5, bytes_of(too_long)), std::length_error);
    EXPECT_THROW((void)assemble(1, 128, {}), std::out_of_range);
}

// 0x8280 has the top bit set, which tells the reader not to verify the payload check. The writer
// still has to put the right check there and leave the status bits as given.
TEST(FrameCodec, StatusIsWrittenWholeAndThePayloadCheckAlways) {
    std::string frame = frame_of(9007, 0x8280, "ab", 3);
    EXPECT_EQ(spaced_hex(frame.substr(8, 3)), "80 82 03");
    EXPECT_EQ(static_cast<unsigned char>(frame.back()), 'a' ^ 'b');
}

// What next_frame should return for a buffer. The end field counts bytes from the start of the
// buffer to just past the frame, and is 0 without one. The keep_from field is a position counted
// from 1: 8 for ten bytes of garbage means drop seven and keep the last three, which might begin a
// magic. It is 1 whenever a frame is found.
struct DeframeCase {
    const char* name;
    std::string buffer;
    bool expire;
    bool found;
    std::uint64_t end;
    std::uint64_t keep_from;
    std::string payload;
};

// Byte 11 is the header check, so the fields stay intact and only the check is wrong.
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
    // The header check is computed again over the changed bytes, so the frame is turned down for
    // its zero length and not for a bad check.
    zero_length[11] = static_cast<char>(xor_checksum(bytes_of(std::string_view(zero_length).substr(0, 11))));
    std::string unchecked = frame_of(5, 0x8000, "zz");
    unchecked.back() = 'q';
    // A damaged frame whose payload carries a whole valid frame.
    std::string nested = frame_of(2, 0, good);
    // The outer frame fails only on its last byte. The search must then go back into its payload,
    // where the inner 18-byte frame starts after 12 header bytes and ends at 30.
    nested.back() = static_cast<char>(nested.back() ^ 0x55);

    // Expiry matters only once a header is complete. The first 20 of big's 53 bytes hold back the
    // 15-byte frame behind them while waiting; with expire set the partial frame is given up and
    // the later one is found, ending at 20 + 15 = 35. A header still incomplete is kept either
    // way.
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
        // A case that wrongly finds nothing has already failed above; the guard keeps it from
        // reading an empty optional.
        if (d.frame) {
            EXPECT_EQ(text_of(d.frame->payload), c.payload);
        }
    }
}

// A short frame at the start of a buffer is taken apart on its own way, both checks at
// once; the same frame one byte further in goes through the search. Every single-bit
// damage from the command on, at every short length, must be judged alike by the two,
// and a frame ending exactly where the buffer does is read within it: the same bytes
// seen one short of their end, the rest still in memory past the view, wait for more.
TEST(FrameCodec, ShortFramesAtTheStartAreJudgedAsTheSearchJudgesThem) {
    std::mt19937_64 random(60);
    for (std::size_t size = 0; size <= 65; ++size) {
        // Each size runs once with the payload check in force and once with the status that turns
        // it off, because damage to the payload has opposite outcomes in the two.
        for (const std::uint16_t status : {std::uint16_t{0x0280}, status_no_check}) {
            SCOPED_TRACE("payload of " + std::to_string(size) + " bytes, status " + std::to_string(status));
            const std::string payload = random_bytes(random, size);
            const auto cmd = static_cast<std::uint16_t>(random());
            const std::string frame = frame_of(cmd, status, payload, 7);
            const Deframed whole = next_frame(bytes_of(frame), false);
            ASSERT_TRUE(whole.frame);
            EXPECT_EQ(whole.end, frame.size());
            EXPECT_EQ(text_of(whole.frame->payload), payload);
            EXPECT_EQ(whole.frame->cmd, cmd);
            EXPECT_EQ(whole.frame->status, status);
            EXPECT_EQ(whole.frame->error, 7);
            // No proper prefix may give a frame, and none may lose a byte: keep_from stays 1, so
            // the caller erases nothing while the rest is on its way.
            for (std::size_t seen = 0; seen < frame.size(); ++seen) {
                const Deframed part = next_frame(bytes_of(frame).first(seen), false);
                EXPECT_FALSE(part.frame) << seen << " bytes seen";
                EXPECT_EQ(part.keep_from, 1u) << seen << " bytes seen";
            }
            // Starts after the four magic bytes. A single flipped bit in the header changes the
            // header's XOR, so it is rejected whichever field it hits, the length included.
            for (std::size_t at = 4; at < frame.size(); ++at) {
                for (int bit = 0; bit < 8; ++bit) {
                    std::string damaged = frame;
                    damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
                    const Deframed start = next_frame(bytes_of(damaged), false);
                    // One leading byte moves the frame off the start of the buffer, so the search
                    // finds it and its end is one greater.
                    const std::string later = "x" + damaged;
                    const Deframed searched = next_frame(bytes_of(later), false);
                    ASSERT_EQ(start.frame.has_value(), searched.frame.has_value()) << "byte " << at << " bit " << bit;
                    if (start.frame) {
                        EXPECT_EQ(start.end + 1, searched.end);
                        EXPECT_EQ(text_of(start.frame->payload), text_of(searched.frame->payload));
                    }
                    // Damage after the header passes only when the status says the payload
                    // is not checked.
                    EXPECT_EQ(start.frame.has_value(), at >= header_size && status == status_no_check)
                        << "byte " << at << " bit " << bit;
                }
            }
        }
    }
}

TEST(FrameCodec, SplitMagicCompletesWithTheNextRead) {
    std::string frame = frame_of(9007, 0x0180, "id");
    std::string buffer = "noise" + frame.substr(0, 3);
    Deframed first = next_frame(bytes_of(buffer), false);
    ASSERT_FALSE(first.frame);
    // The buffer holds 8 bytes and keep_from is 6, so five go and the partial magic stays. Erasing
    // keep_from bytes would lose the B and with it the frame.
    buffer.erase(0, first.keep_from - 1);
    EXPECT_EQ(buffer, "BRN");
    buffer += frame.substr(3);
    Deframed second = next_frame(bytes_of(buffer), false);
    ASSERT_TRUE(second.frame);
    EXPECT_EQ(second.frame->cmd, 9007);
    // The status carries the source above the low seven destination bits: 0x0180 is 3 << 7, so
    // source 3 and destination 0.
    EXPECT_EQ(source_of(second.frame->status), 3u);
    EXPECT_EQ(destination_of(second.frame->status), 0u);
}

TEST(FrameCodec, Records) {
    std::string in = pack_in(9007, 4, bytes_of("pay"));
    // An in record is the command low byte first (9007 is 0x232f), the error byte, then the
    // payload with no length of its own.
    EXPECT_EQ(spaced_hex(in), "2f 23 04 70 61 79");
    auto unpacked = unpack_in(in);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(unpacked->cmd, 9007);
    EXPECT_EQ(unpacked->error, 4);
    EXPECT_EQ(unpacked->payload, "pay");
    std::string appended = "x";
    append_in(appended, 9007, 4, bytes_of("pay"));
    EXPECT_EQ(appended, "x" + in);

    // Two bytes cannot hold a command and an error, so an in record needs at least three. An out
    // record has no error byte, so two are enough and leave an empty payload.
    EXPECT_FALSE(unpack_in(std::string("\x01\x02", 2)));
    EXPECT_FALSE(unpack_in_view(std::string("\x01\x02", 2)));
    EXPECT_FALSE(unpack_out("a"));
    auto bare = unpack_out(std::string("\x05\x00", 2));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->cmd, 5);
    EXPECT_EQ(bare->payload, "");
    // 513 is 0x0201, two different bytes, so swapped byte order would show up as 258.
    auto out = unpack_out(pack_out(513, bytes_of("zz")));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->cmd, 513);
    EXPECT_EQ(out->payload, "zz");
}

TEST(FrameCodec, TrimNul) {
    // The cut is at the first zero, and what follows it is dropped even if it is not zero. The
    // explicit length 4 is needed because a string built from the bare literal would already stop
    // there.
    EXPECT_EQ(text_of(trim_nul(bytes_of(std::string("AB\0C", 4)))), "AB");
    EXPECT_EQ(text_of(trim_nul(bytes_of("ABC"))), "ABC");
    EXPECT_EQ(text_of(trim_nul(bytes_of(std::string("\0A", 2)))), "");
    EXPECT_EQ(text_of(trim_nul({})), "");
}

}  // namespace
}  // namespace jqqproto
