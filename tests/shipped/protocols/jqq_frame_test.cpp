// The script twins of the frame codec and the record codec on the real Lua engine,
// held against the compiled codec on the same bytes.
#include <fmt/format.h>

#include <random>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/identity.hpp"
#include "tests/plugins/console/cpp/lua/lua_fixture.hpp"

namespace {

using jqqproto::bytes_of;

// Looping over unsigned char keeps bytes from 0x80 up positive, so each byte gives exactly two
// digits: \xC0 becomes c0.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// What the compiled deframer finds, written the way the script's answer is printed.
std::string compiled_deframe(std::string_view buffer, bool expire) {
    auto found = jqqproto::next_frame(bytes_of(buffer), expire);
    // Both positions are printed as the codec gives them, with or without a frame, so the script
    // has to agree on how much of the buffer to drop as well as on the frame.
    if (!found.frame) return fmt::format("none {} {}", found.end, found.keep_from);
    const auto& f = *found.frame;
    return fmt::format("{} {} {} {} {} {}", f.cmd, f.status, f.error, hex(jqqproto::text_of(f.payload)), found.end,
                       found.keep_from);
}

// The error byte comes last, unlike in the printed form, so that the many cases without an error
// can leave it out.
std::string frame_of(std::uint16_t cmd, std::uint16_t status, std::string_view payload, std::uint8_t error = 0) {
    return jqqproto::assemble_frame(cmd, status, bytes_of(payload), error);
}

// The outer parentheses cut gsub's two results down to the string. Without them the replacement
// count would slip into printed results and argument lists.
constexpr std::string_view lua_hex = R"(
function hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end
)";

class JqqFrameScript : public console::lua::testing::LuaTest {
protected:
    void SetUp() override {
        ASSERT_GT(shipped::file_count(), 0U);
        // frame and codec are set as globals on purpose: later runs and evals on the same engine
        // use them by name.
        ASSERT_TRUE(
            run("frame = use('/protocols/registered/jqq/lib/frame') codec = "
                "use('/protocols/registered/jqq/lib/codec')"));
        ASSERT_TRUE(run(lua_hex));
    }
    // Runs the text with the words as arg[1..] and gives what it printed.
    std::string with_args(std::string_view source, std::vector<std::string> words) {
        // Output of earlier runs is dropped first, so the text returned belongs to this run alone.
        out->clear();
        // The engine takes the first word as arg[0], so a filler goes in front and the caller's
        // words start at arg[1]. The vector is a copy, so the caller's own stays as it was.
        words.insert(words.begin(), "test");
        auto result = engine.run(source, words, 1);
        // A script error is returned as text, so it fails the caller's comparison with its message
        // visible.
        if (!result) return "error: " + result.error();
        std::string text = out->joined();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Script words are strings, so the flag travels as "1" or "0". The two format strings must
    // stay in step with compiled_deframe, because the tests compare the texts whole.
    std::string script_deframe(const std::string& buffer, bool expire) {
        return with_args(R"(
local f, e, k = frame.next_frame(arg[1], arg[2] == "1")
if not f then return string.format("none %d %d", e, k) end
return string.format("%d %d %d %s %d %d", f.cmd, f.status, f.error, hex(f.payload), e, k))",
                         {buffer, expire ? "1" : "0"});
    }
};

TEST_F(JqqFrameScript, DeframesEveryBufferAsTheCompiledCodecDoes) {
    // This frame has 16 bytes: a 12-byte header, three payload bytes and one check byte. The edits
    // below rely on those offsets.
    const std::string example = frame_of(1, 5, "abc");
    const std::string empty = frame_of(7, 0x0280, "");
    std::string bad_header = example;
    // Byte 11 holds the xor of the eleven bytes before it; flipping one bit turns 11 into 10 (hex)
    // and spoils the header alone.
    bad_header[11] ^= 1;
    std::string zero_length = example;
    // Bytes 6 and 7 hold a length that counts the payload and its check byte, 4 for "abc", so even
    // an empty payload has length 1 and zero is impossible.
    zero_length[6] = zero_length[7] = 0;
    // The header check is computed again, 11 xor 04 = 15 in hex, so that the zero length is the
    // only thing wrong with this header.
    zero_length[11] = static_cast<char>(jqqproto::xor_checksum(bytes_of(std::string_view(zero_length).substr(0, 11))));
    // The status has its top bit set, and the last byte is replaced by Q (51 in hex), which does
    // not match the xor of "xyz", 7b.
    std::string unchecked = frame_of(2, 0x8003, "xyz");
    unchecked.back() = 'Q';
    // A damaged payload that carries a whole frame of its own.
    const std::string inner = frame_of(9, 0x0100, "in");
    std::string carrier = frame_of(3, 1, "...." + inner + "..");
    // Only the outer frame's last byte, its payload check, is damaged. The inner frame, which
    // starts at byte 16, stays intact, so both codecs must agree on what to do with it.
    carrier.back() ^= 0x55;
    const std::string big = frame_of(4, 2, std::string(jqqproto::max_payload, '\x42'));
    // The cuts are chosen by the header size: 14 bytes leave a full header and two payload bytes,
    // while 9 bytes stop inside the header. "garbage then frame" also holds a partial magic and a
    // full magic with no valid header behind it.
    const struct {
        const char* name;
        std::string buffer;
    } cases[] = {
        {"worked example", example},
        {"empty buffer", ""},
        {"one byte", "B"},
        {"split magic", "BRN"},
        {"garbage then split magic", "xxxxxBRN"},
        {"garbage only", "hello world"},
        {"garbage then frame", "zzBRzzBRNOz" + example + "tail"},
        {"wrong header check", bad_header + example},
        {"lendata zero", zero_length + example},
        {"incomplete", "ab" + example.substr(0, 14)},
        {"incomplete header", "ab" + example.substr(0, 9)},
        {"incomplete then whole", example.substr(0, 14) + empty},
        {"no payload check", unchecked},
        {"damaged carrier", carrier},
        {"empty payload", empty},
        {"two frames", example + empty},
        {"largest payload", big},
        {"largest payload cut", big.substr(0, big.size() - 1)},
    };
    for (const auto& c : cases)
        for (bool expire : {false, true})
            EXPECT_EQ(script_deframe(c.buffer, expire), compiled_deframe(c.buffer, expire))
                << c.name << (expire ? ", expiring" : "");
}

TEST_F(JqqFrameScript, AssemblesTheCompiledCodecsBytes) {
    // Read in order: magic BRNO, command 1, length 4, status 5, error 0, header check 11, "abc",
    // payload check 60. The 16-bit fields have their low byte first, and 61 xor 62 xor 63 gives
    // the 60.
    EXPECT_EQ(eval("hex(frame.assemble(1, 5, 'abc'))"), "42524e4f010004000500001161626360");
    // The values cover both ends of the 16-bit command and status and of the error byte. The
    // payload with NUL bytes needs its explicit length, or it would end at the first one.
    const struct {
        std::uint16_t cmd;
        std::uint16_t status;
        std::string payload;
        std::uint8_t error;
    } cases[] = {
        {1, 5, "abc", 0},
        {0, 0, "", 0},
        {65535, 0xFFFF, "\x01\x02", 255},
        {9007, 0x0280, std::string("\0\xff\0", 3), 7},
        {8007, 0x8005, "\xC0", 0},
        {2, 3, std::string(jqqproto::max_payload, 'z'), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(with_args("return hex(frame.assemble_frame(tonumber(arg[1]), tonumber(arg[2]), arg[3], "
                            "tonumber(arg[4])))",
                            {std::to_string(c.cmd), std::to_string(c.status), c.payload, std::to_string(c.error)}),
                  hex(frame_of(c.cmd, c.status, c.payload, c.error)))
            << c.cmd << " " << c.payload.size();
    EXPECT_EQ(eval("hex(frame.assemble(8007, 127, '\\xC0'))"), hex(jqqproto::assemble(8007, 127, bytes_of("\xC0"))));
    // These functions raise their errors, so pcall catches them and select(2, ...) picks the
    // message. An address has seven bits of the status, so 128 would spill into the sender's bits.
    // The 16-bit length also counts the check byte, which leaves 65534 for the payload.
    expect_results({
        {"select(2, pcall(frame.assemble, 1, 128, ''))", "JQQ source and destination must be between 0 and 127"},
        {"select(2, pcall(frame.assemble, 1, -1, ''))", "JQQ source and destination must be between 0 and 127"},
        {"select(2, pcall(frame.assemble_frame, 1, 0, string.rep('x', 65535), 0))",
         "JQQ payload exceeds 65534 bytes; split it into smaller commands"},
        {"select(2, pcall(frame.assemble_frame, 70000, 0, '', 0))",
         "a JQQ command is a whole number between 0 and 65535"},
    });
}

// Every span of a buffer of all byte values, starting anywhere in its first words and
// ending anywhere past its last whole group of eight words, folds to the compiled check.
TEST_F(JqqFrameScript, XorsEverySpanAsTheCompiledChecksum) {
    std::string bytes(160, '\0');
    // 151 is odd, so no value repeats within 256 steps and the 160 bytes all differ (77, 228, 123,
    // ...). A span that is off by one byte at either end therefore rarely hides behind an equal
    // check.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 151 + 77) % 256);
    // The raw bytes go in as a word and not as source text, which would need escaping; the global
    // keeps them for the evals below.
    ASSERT_TRUE(run("bytes = arg[1]", {"test", bytes}));
    std::string expected;
    // Here spans are zero-based with an open end, in Lua one-based and inclusive: from 2 to 5 here
    // is from 3 to 5 there, and the Lua loop starts at from - 1 to include the empty span. Both
    // loops must run in the same order, since the results are compared as one string.
    for (std::size_t from = 0; from < 10; ++from)
        for (std::size_t to = from; to <= bytes.size(); ++to)
            expected += fmt::format("{} ",
                                    jqqproto::xor_checksum(bytes_of(std::string_view(bytes).substr(from, to - from))));
    EXPECT_EQ(eval(R"((function()
  local out = {}
  for from = 1, 10 do
    for to = from - 1, #bytes do out[#out + 1] = frame.xor(bytes, from, to) .. " " end
  end
  return table.concat(out)
end)())"),
              expected);
    EXPECT_EQ(eval("frame.xor(bytes)"), std::to_string(jqqproto::xor_checksum(bytes_of(bytes))));
    EXPECT_EQ(eval("frame.xor('')"), "0");
}

// A reader that drops what it was told to and advances past each frame, fed the
// stream in random pieces with garbage between the frames, finds every frame once.
TEST_F(JqqFrameScript, FindsEveryFrameOfAStreamFedInPieces) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    std::string wire;
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        std::string payload(random() % 300, '\0');
        for (auto& c : payload) c = static_cast<char>(random());
        // Every third payload ends in the magic itself, which must not be taken for the start of a
        // frame.
        if (i % 3 == 0) payload += "BRNO";
        // Up to four B's and "RN" often form a magic that lacks only its last letter, directly
        // before the real one.
        wire += std::string(random() % 5, 'B') + "RN";
        wire += frame_of(static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i % 128), payload);
        sent.push_back(fmt::format("{} {}", i, hex(payload)));
    }
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < wire.size();) {
        // Pieces of 1 to 200 bytes put cuts inside magics, headers and payloads. substr shortens
        // the last piece when n runs past the end.
        std::size_t n = 1 + random() % 200;
        pieces.push_back(wire.substr(at, n));
        at += n;
    }
    ASSERT_TRUE(run("found = {} buffer = ''"));
    // Each piece is appended and all whole frames are taken out before the next one arrives; with
    // none left, the buffer is cut to what next_frame says to keep. The script returns nothing, so
    // any text, such as an error, fails the assertion.
    for (const auto& piece : pieces)
        ASSERT_EQ(with_args(R"(
buffer = buffer .. arg[1]
while true do
  local f, e, k = frame.next_frame(buffer, false)
  if not f then buffer = buffer:sub(k) break end
  found[#found + 1] = f.cmd .. " " .. hex(f.payload)
  buffer = buffer:sub(e + 1)
end)",
                            {piece}),
                  "");
    std::string expected;
    for (const auto& s : sent) expected += s + "\n";
    // Comparing one ordered text catches a frame that is lost, found twice or out of order.
    EXPECT_EQ(eval("table.concat(found, '\\n') .. '\\n'"), expected);
    // The longest unfinished magic is three bytes, so a larger rest would mean that garbage is
    // being held back.
    EXPECT_LE(std::stoul(eval("#buffer")), 3U);
}

TEST_F(JqqFrameScript, RecordsAndNulPaddedFields) {
    const std::string payload("p\0q", 3);
    EXPECT_EQ(with_args("return hex(frame.pack_in(9007, 5, arg[1]))", {payload}),
              hex(jqqproto::pack_in(9007, 5, bytes_of(payload))));
    EXPECT_EQ(with_args("return hex(frame.pack_out(513, arg[1]))", {payload}),
              hex(jqqproto::pack_out(513, bytes_of(payload))));
    // A record too short for its fixed fields gives nil, while an output record of just two bytes
    // is whole with an empty payload: 01 02 is 1 + 2 * 256 = 513. trim_nul cuts at the first NUL,
    // whatever follows it. Several results are joined by tabs.
    expect_results({
        {"frame.unpack_in('\\x01\\x02')", "nil"},
        {"frame.unpack_out('\\x01')", "nil"},
        {"frame.unpack_out('\\x01\\x02').payload == ''", "true"},
        {"frame.unpack_out('\\x01\\x02').cmd", "513"},
        {"(function(r) return r.cmd, r.error, r.payload end)(frame.unpack_in(frame.pack_in(7, 3, 'xy')))", "7\t3\txy"},
        {"frame.trim_nul('SN42\\0\\0junk')", "SN42"},
        {"frame.trim_nul('')", ""},
        {"frame.trim_nul('\\0x')", ""},
        {"frame.trim_nul('whole')", "whole"},
    });
}

// An instrument behind a node: what is written to it is deframed by the compiled codec
// and answered into the input stream, after other traffic and split over two records.
class Instrument final : public infra::Node {
public:
    // Takes the path of the input stream, which write() looks up on each answer.
    explicit Instrument(std::string in) : input(std::move(in)) {}
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<void> write(std::string_view bytes) override {
        auto found = jqqproto::next_frame(bytes_of(bytes), false);
        // Command 96 plays the silent instrument. The write still succeeds, so the asker can only
        // notice by running out of time.
        if (!found.frame || found.frame->cmd == 96) return {};
        const auto& f = *found.frame;
        // The sender's address sits above the low seven bits of the status, so address 3 is 3 *
        // 128 = 384.
        const std::uint16_t back = static_cast<std::uint16_t>(3u << 7);
        // Two decoys precede the real answer: the right command from address 9, then a wrong
        // command from address 3. A reader that checks only one of the two would take the wrong
        // frame.
        std::string reply = "noise" + frame_of(static_cast<std::uint16_t>(f.cmd + 1000), 9u << 7, "other");
        reply += frame_of(static_cast<std::uint16_t>(f.cmd + 999), back, "wrong command");
        // Commands 99 and 98 are special: the first is answered with 12290 instead of 1099, the
        // second with error byte 5.
        reply += frame_of(f.cmd == 99 ? 12290 : static_cast<std::uint16_t>(f.cmd + 1000), back,
                          jqqproto::text_of(f.payload), f.cmd == 98 ? 5 : 0);
        // The last frame for "hi" has 15 bytes, so holding back seven cuts it right after the
        // length field, in the middle of the header.
        const std::size_t half = reply.size() - 7;
        INFRA_TRY(infra::unchecked::append(infra::path(input), reply.substr(0, half)));
        return infra::unchecked::append(infra::path(input), reply.substr(half));
    }
    std::string input;
};

TEST_F(JqqFrameScript, RoundTripTakesTheAnswerFromTheAddressAsked) {
    ASSERT_TRUE(infra::unchecked::make_stream_at(infra::path("/t/in"), 4096, nullptr));
    ASSERT_TRUE(infra::unchecked::insert(infra::path("/t/out"), std::make_shared<Instrument>("/t/in"), nullptr));
    // Builds a Lua expression for one request. The reader is opened before the request is sent,
    // because Instrument appends its answer during that very write, and it is closed before either
    // result is returned.
    auto ask = [](int cmd, int address, double seconds) {
        return fmt::format(
            "(function() local r = reader('/t/in', 'new') "
            "local f, why = frame.roundtrip('/t/out', r, {}, {}, 'hi', {}) r:close() "
            "if not f then return why end "
            "return f.cmd, f.source, f.error, f.payload end)()",
            cmd, address, seconds);
    };
    // An answer with an error byte still comes back as a frame, as command 98 shows. The two cases
    // without an answer use up their whole timeout, so theirs is short.
    const struct {
        int cmd, address;
        double seconds;
        const char* answer;
    } cases[] = {
        {7, 3, 2, "1007\t3\t0\thi"},
        {99, 3, 2, "12290\t3\t0\thi"},
        {98, 3, 2, "1098\t3\t5\thi"},
        // The wildcard takes the first answer with the right command, whoever sent it.
        {7, 0, 2, "1007\t9\t0\tother"},
        {7, 4, 0.2, "no answer"},
        {96, 3, 0.2, "no answer"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval(ask(c.cmd, c.address, c.seconds)), c.answer) << c.cmd << " " << c.address;
}

TEST_F(JqqFrameScript, CodecDecodesTheIdentityRecordAsTheCompiledParser) {
    // The values are picked to expose mistakes: 258 with its bytes swapped would read 513, and
    // 0x80000001 would turn negative if taken as signed. Byte 9 belongs to no field, so offsets
    // cannot be derived by adding up sizes.
    ASSERT_TRUE(run(R"(
layout = { size = 52, fields = {
  { name = "serial", offset = 0, format = "text", size = 8 },
  { name = "protocol_id", offset = 8, format = "u8" },
  { name = "protocol_ver", offset = 10, format = "u16" },
  { name = "model_id", offset = 12, format = "u16" },
  { name = "hw_revision", offset = 14, format = "u16" },
  { name = "fw_major", offset = 16, format = "u8" },
  { name = "fw_minor", offset = 17, format = "u8" },
  { name = "fw_build", offset = 18, format = "u16" },
  { name = "capabilities", offset = 20, format = "u32" },
  { name = "name", offset = 24, format = "text", size = 16 },
  { name = "uuid", offset = 40, format = "bytes", size = 12 },
} }
record = assert(codec.encode(layout, { serial = "SN0042", protocol_id = 3, protocol_ver = 258, model_id = 501,
  hw_revision = 4, fw_major = 1, fw_minor = 2, fw_build = 300, capabilities = 0x80000001, name = "hvac",
  uuid = "\1\2\3\4\5\6\7\8\9\10\11\254" }))
)"));
    const std::string record = eval("record");
    // The record contains NUL bytes, so its length is checked before parsing to show that it came
    // through eval whole.
    ASSERT_EQ(record.size(), 52U);
    auto id = jqqproto::parse_identity(bytes_of(record));
    ASSERT_TRUE(id) << id.error();
    // The compiled parser gives the firmware as one text and the uuid as hex, so the script side
    // joins its three numbers into 1.2.300 and converts the raw bytes before comparing.
    EXPECT_EQ(eval("(function(d) return d.serial, d.name, d.model_id, d.protocol_ver, d.capabilities, "
                   "string.format('%d.%d.%d', d.fw_major, d.fw_minor, d.fw_build), hex(d.uuid) end)"
                   "(codec.decode(layout, record))"),
              fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}", id->serial, id->name, id->model_id, id->protocol_ver,
                          id->capabilities, id->firmware, id->uuid));
    // Unlike the frame functions, codec returns its error as a second result, so no pcall is
    // needed. The u32 at offset 2 would end at byte 6 of a 4-byte record, and a record with no
    // values given still has its full 52 bytes.
    expect_results({
        {"select(2, codec.decode(layout, record .. 'x'))", "a record of 52 bytes was expected, not 53"},
        {"select(2, codec.encode(layout, { name = string.rep('n', 17) }))", "field name holds 16 bytes, not 17"},
        {"select(2, codec.encode(layout, { model_id = 70000 }))", "field model_id: 70000 does not fit u16"},
        {"select(2, codec.decode({ size = 4, fields = { { name = 'x', offset = 2, format = 'u32' } } }, 'abcd'))",
         "field x does not fit in a record of 4 bytes"},
        {"#codec.encode(layout, {})", "52"},
    });
}

}  // namespace
