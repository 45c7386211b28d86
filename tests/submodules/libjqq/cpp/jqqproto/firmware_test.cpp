/*
 * Checks that wrap_firmware builds containers which a separate Python script reproduces byte for
 * byte and which inspect_firmware reads back with both XOR folds matching. An image goes through
 * the fixture's wrap into a string, and tests then compare, cut or flip bytes of that string
 * before inspecting it. The builder stamps local time while the script stamps UTC, so the fixture
 * pins the process time zone around each test. The remaining tests cover fixed header offsets,
 * refused options and sizes, and how damage in whole words differs from damage in the tail.
 */
#include "submodules/libjqq/cpp/jqqproto/firmware.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "submodules/libjqq/cpp/jqqproto/frame.hpp"

namespace jqqproto {
namespace {

// An independent writer of the container: Python's struct, its own copy of the word
// mask and UTC broken down by datetime.
constexpr const char* python_writer = R"(
import datetime, struct, sys
def mask(i):
    x = (i * 0x9E3779B9 + 0x6D2B79F5) & 0xFFFFFFFF
    x ^= x >> 16
    x = (x * 0x85EBCA6B) & 0xFFFFFFFF
    x ^= x >> 13
    x = (x * 0xC2B2AE35) & 0xFFFFFFFF
    return x ^ (x >> 16)
image, desc = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
major, minor, patch, device, scramble, pad, when = map(int, sys.argv[3:10])
n = pad if pad >= 0 else len(image) + len(image) % 4
payload = bytearray(image + bytes(n - len(image)))
plain = struct.unpack_from('<%dI' % (n // 4), payload)
raw = 0
for w in plain: raw ^= w
if scramble:
    struct.pack_into('<%dI' % (n // 4), payload, 0, *[w ^ mask(i) for i, w in enumerate(plain)])
enc = 0
for w in struct.unpack_from('<%dI' % (n // 4), payload): enc ^= w
t = datetime.datetime.fromtimestamp(when, datetime.timezone.utc)
header = struct.pack('<17s3x20sIIBBBxIIBBHBBBxI', b'TORVELIN FIRMWARE', desc[:20], n, device, minor, major, patch,
                     raw, enc, t.day, t.month, t.year, t.second, t.minute, t.hour, 1 if scramble else 0)
sys.stdout.write((header + payload).hex())
)";

// Two digits per byte, the form bytes.fromhex reads and .hex() writes. Going through unsigned char
// keeps a byte such as 0xff from being formatted as a negative number.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// Arguments go to the script as hex and decimal words, so nothing needs quoting.
std::string python_container(std::string_view image, std::string_view desc, const WrapOptions& o) {
    // The script is written out again on each call. Nothing here reports a failed write or a
    // failed run; either shows up later as output that differs from the expected hex.
    const std::string script = ::testing::TempDir() + "tfw_writer.py";
    if (FILE* file = std::fopen(script.c_str(), "w")) {
        std::fputs(python_writer, file);
        std::fclose(file);
    }
    // An empty string becomes a pair of shell quotes, so it still takes up an argument; otherwise
    // every later argv index in the script would shift by one.
    const auto word = [](std::string_view bytes) { return bytes.empty() ? std::string("''") : hex(bytes); };
    // The order must match sys.argv[1] to [9] in the script: image, description, major, minor,
    // patch, device, scramble, size, time. A payload size of -1 goes through unchanged and makes
    // the script work out its own default. With 2>&1 a Python traceback lands in the compared
    // text, so the failure message shows it.
    const std::string command = fmt::format("{} {} {} {} {} {} {} {} {} {} {} 2>&1", TAVRIN_PYTHON3, script,
                                            word(image), word(desc), o.major, o.minor, o.patch, o.device_id,
                                            o.scramble ? 1 : 0, o.payload_size, o.build_time.value_or(0));
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "<popen failed>";
    std::string out;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    pclose(pipe);
    return out;
}

// The time zone is state of the whole process, so it is set to UTC before each test and unset
// afterwards; a test that picks another zone does not pass it on to the next.
class FirmwareTest : public ::testing::Test {
protected:
    FirmwareTest() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~FirmwareTest() override {
        unsetenv("TZ");
        tzset();
    }
    // An empty string means the builder refused. The description in the options is only a view, so
    // its text must outlive this call.
    static std::string wrap(std::string_view image, WrapOptions options) {
        return std::string(text_of(wrap_firmware(bytes_of(image), options)));
    }
};

// Reads a little-endian word by going from the highest byte down: 01 02 03 04 gives 0x04030201.
// The four bytes from at must exist, since nothing checks the range.
std::uint32_t word_at(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

TEST_F(FirmwareTest, ContainersMatchAnIndependentWriterByteForByte) {
    struct Case {
        std::string image;
        std::string desc;
        std::uint32_t major, minor, patch, device;
        bool scramble;
        std::int64_t pad;
        std::int64_t when;
    };
    const std::string long_desc = "LW-47-VARNOK-BUILD-25";  // 21 bytes: no terminator left
    // The times probe calendar edges as well: 951782400 is midnight on 29 February 2000,
    // 4102444799 the last second of 2099 and 86399 the last second of 1 January 1970. In the
    // 4096-byte case the zero padding fills whole words, so it is masked like the image.
    const Case cases[] = {
        {"\x11", "", 0, 0, 0, 0, true, -1, 0},                                          // no word at all
        {"\x01\x02\x03\x04\x05", "k501", 1, 2, 3, 16, true, -1, 1788311647},            // one word, byte 4 in the tail
        {"ABCDEF", "x", 255, 255, 255, 4294967295u, true, 6, 951782400},                // pad equal to the image
        {"\xff\xfe\xfd\xfc\xfb\xfa\xf9", long_desc, 3, 2, 0, 7, true, -1, 4102444799},  // two words, two tail bytes
        {"\xff\xfe\xfd\xfc\xfb\xfa\xf9", "plain", 3, 2, 0, 7, false, -1, 86399},
        {std::string(1000, '\x5a'), "big", 9, 8, 7, 1, true, 4096, 1},
        {"", "", 0, 0, 0, 0, true, -1, 0},
    };
    for (const Case& c : cases) {
        const WrapOptions options{bytes_of(c.desc), c.major, c.minor, c.patch, c.device, c.scramble, c.pad, c.when};
        // The script's UTC date can equal the builder's local one only because the fixture has set
        // TZ to UTC.
        const std::string made = wrap(c.image, options);
        EXPECT_EQ(hex(made), python_container(c.image, c.desc, options)) << c.desc << " " << c.image.size();
        auto found = inspect_firmware(bytes_of(made));
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->adds_up()) << c.desc;
    }
}

TEST_F(FirmwareTest, HeaderFieldsWhereTheLoaderLooks) {
    // 2026-09-02 01:14:07 UTC
    const std::string made = wrap("\x01\x02\x03\x04\x05",
                                  {bytes_of("LW-47-VARNOK-BUILDS-25b"), 1, 2, 3, 16, true, -1, 1788311647});
    // The five image bytes are stored in 5 + 5 % 4 = 6, which makes one whole word and a tail of
    // two bytes.
    ASSERT_EQ(made.size(), 72u + 6);
    EXPECT_EQ(made.substr(0, 20), std::string("TORVELIN FIRMWARE\0\0\0", 20));
    EXPECT_EQ(made.substr(20, 20), "LW-47-VARNOK-BUILDS-");  // the first 20 bytes, no zero
    EXPECT_EQ(word_at(made, 40), 6u);
    EXPECT_EQ(made.substr(48, 4), std::string("\x02\x01\x03\x00", 4));  // minor, major, patch
    // Day 2, month 9, year 0x07ea = 2026 low byte first, then second 7, minute 14, hour 1 and a
    // zero pad byte.
    EXPECT_EQ(made.substr(60, 8), std::string("\x02\x09\xea\x07\x07\x0e\x01\x00", 8));
    EXPECT_EQ(word_at(made, 68), 1u);
    EXPECT_EQ(made.substr(76), std::string("\x05\x00", 2));  // the tail: stored as it is
    EXPECT_EQ(word_at(made, 52), 0x04030201u);
    // With a single word each fold is that word itself, so the stored fold differs from the plain
    // one by exactly the mask of index 0.
    EXPECT_EQ(word_at(made, 56), 0x04030201u ^ word_mask(0));
}

TEST_F(FirmwareTest, BuildTimeIsLocalAndZeroWhenItCannotBeBrokenDown) {
    const auto stamp = [](std::int64_t when) {
        WrapOptions options;
        options.build_time = when;
        auto found = inspect_firmware(wrap_firmware(bytes_of("abcd"), options));
        return std::pair{found->header.date, found->header.time};
    };
    // POSIX offsets count westwards, so the minus sign means east: 01:14:07 UTC becomes 03:14:07,
    // the hour expected below.
    setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
    EXPECT_EQ(stamp(1788311647),
              (std::pair<std::uint32_t, std::uint32_t>{2026u << 16 | 9 << 8 | 2, 3u << 16 | 14 << 8 | 7}));
    EXPECT_EQ(stamp(std::numeric_limits<std::int64_t>::max()), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    // The year has only 16 bits in the header, and 2^42 seconds is more than 139,000 years after
    // 1970.
    EXPECT_EQ(stamp(std::int64_t{1} << 42), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));  // year past 65535
    // Without a build time the builder takes the present.
    auto now = inspect_firmware(wrap_firmware(bytes_of("abcd"), {}));
    EXPECT_GE(now->header.date >> 16, 2024u);
}

TEST_F(FirmwareTest, RefusalsGiveNothing) {
    const auto refused = [](std::string_view image, auto change) {
        WrapOptions options;
        change(options);
        return wrap_firmware(bytes_of(image), options).empty();
    };
    // A requested size may not be smaller than the image, here 5 against 6, nor too large for the
    // 32-bit length field, as 2^32 is in the next check.
    EXPECT_TRUE(refused("abcdef", [](WrapOptions& o) { o.payload_size = 5; }));
    EXPECT_TRUE(refused("abcdef", [](WrapOptions& o) { o.payload_size = std::int64_t{1} << 32; }));
    EXPECT_TRUE(refused("abc", [](WrapOptions& o) { o.major = 256; }));
    EXPECT_TRUE(refused("abc", [](WrapOptions& o) { o.minor = 256; }));
    EXPECT_TRUE(refused("abc", [](WrapOptions& o) { o.patch = 4294967295u; }));
    // The counterpart to the refusals: a size equal to the image is accepted even though 3 is no
    // multiple of four.
    EXPECT_FALSE(refused("abc", [](WrapOptions& o) { o.payload_size = 3; }));
    EXPECT_EQ(firmware_payload_size(std::uint64_t{1} << 32, -1), std::nullopt);
    EXPECT_EQ(firmware_payload_size(4294967295u, -1), std::nullopt);  // plus 3 passes 32 bits
    EXPECT_EQ(firmware_payload_size(4294967292u, -1), 4294967292u);
    // The default adds size % 4 and does not round up to a multiple of four: 7 gives 7 + 3 = 10,
    // not 8. Changing it to ordinary rounding would break the 5, 7 and 1 entries.
    const std::pair<std::uint64_t, std::uint32_t> defaults[] = {{4, 4}, {5, 6}, {6, 8}, {7, 10}, {8, 8}, {1, 2}};
    for (auto [image, stored] : defaults) EXPECT_EQ(firmware_payload_size(image, -1), stored) << image;
}

TEST_F(FirmwareTest, InspectionReadsWhatFollowsTheHeaderOnly) {
    std::string made = wrap("0123456789ab", {bytes_of("d"), 0, 0, 0, 3, true, -1, 0});
    EXPECT_EQ(inspect_firmware(bytes_of(made.substr(0, 71))), std::nullopt);
    EXPECT_EQ(inspect_firmware(bytes_of(made.substr(0, made.size() - 1))), std::nullopt);  // length claims more
    // The length field reads as 0xffffffff here, while only 28 bytes follow the 72-byte header.
    EXPECT_EQ(inspect_firmware(bytes_of(std::string(100, '\xff'))), std::nullopt);
    auto trailing = inspect_firmware(bytes_of(made + "garbage after the payload"));
    ASSERT_TRUE(trailing);
    EXPECT_TRUE(trailing->adds_up());
    made[18] = 'x';  // bytes 17-19 are not part of the magic's test
    EXPECT_TRUE(inspect_firmware(bytes_of(made))->magic_matches);
    made[0] = 't';
    auto wrong = inspect_firmware(bytes_of(made));
    EXPECT_FALSE(wrong->magic_matches);
    EXPECT_TRUE(wrong->plain_ok() && wrong->stored_ok());  // folded all the same
    EXPECT_EQ(wrong->header.label(), "d");
    EXPECT_EQ(wrong->header.device_id, 3u);
}

TEST_F(FirmwareTest, AFlippedWordBitMismatchesBothFoldsAndATailBitNeither) {
    for (bool scramble : {true, false}) {
        std::string made = wrap("012345678", {{}, 0, 0, 0, 0, scramble, -1, 0});  // stored in 10: 2 words, tail 2
        // Byte 5 lies in the second word. One flipped bit changes one bit of the stored fold, and
        // since unmasking is also an XOR, the same bit of the plain fold.
        std::string word_flip = made;
        word_flip[72 + 5] ^= 0x10;
        auto damaged = inspect_firmware(bytes_of(word_flip));
        EXPECT_FALSE(damaged->plain_ok()) << scramble;
        EXPECT_FALSE(damaged->stored_ok()) << scramble;
        // Only 10 / 4 * 4 = 8 payload bytes are folded, so byte 9 belongs to no word and its
        // damage goes unnoticed.
        std::string tail_flip = made;
        tail_flip[72 + 9] ^= 0x01;
        EXPECT_TRUE(inspect_firmware(bytes_of(tail_flip))->adds_up()) << scramble;
    }
}

}  // namespace
}  // namespace jqqproto
