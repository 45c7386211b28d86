// The record file's bytes against layouts Python's struct module builds, and what the
// reader makes of whole, cut and refused files in both formats.
#include "plugins/devices/cpp/dev/record_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using dev::RecordFormat;
using dev::RecordSource;

// Each line: a name, a blank and the bytes in hex.
constexpr const char* python_fixtures = R"(
import struct
magic = b'ZAQREC1\n'
def rec(payload):
    return struct.pack('<Q', len(payload)) + payload
fixtures = {
    'example': struct.pack('<8sQ3sQ', magic, 3, b'abc', 0),
    'header': magic,
    'wide': magic + rec(bytes(range(256)) * 2) + rec(b'\x00') + rec(b'\n\r\xff'),
    'long_length': magic + struct.pack('<Q', 0x0102030405060708),
}
for name, data in fixtures.items():
    print(name, data.hex())
)";

// Turns each pair of hex digits into one byte, so "0a" becomes the single byte 10. An empty string
// gives an empty result, and std::stoi throws on a pair that does not start like a number.
std::string unhex(std::string_view hex) {
    std::string out;
    // The bound i + 1 < size keeps both digits of a pair inside the string; it also stops the loop
    // at once for an empty one, where size() - 1 would wrap round.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Writes the script into the test's temporary directory, runs it and parses what it prints.
// Nothing here reports a failure: a missing interpreter or a script that stops early shows only as
// a map with too few entries, so the caller has to check the size before it looks up a name.
std::map<std::string, std::string> python_built() {
    const std::string script = ::testing::TempDir() + "record_fixtures.py";
    if (FILE* file = std::fopen(script.c_str(), "w")) {
        std::fputs(python_fixtures, file);
        std::fclose(file);
    }
    std::map<std::string, std::string> out;
    FILE* pipe = popen(fmt::format("{} {}", TAVRIN_PYTHON3, script).c_str(), "r");
    if (!pipe) return out;
    std::string text;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, got);
    pclose(pipe);
    // Neither the names nor the hex text contain blanks, so extraction by whitespace yields
    // exactly two words for each fixture.
    std::istringstream lines(text);
    std::string name, hex;
    while (lines >> name >> hex) out[name] = unhex(hex);
    return out;
}

// Magic first, then one frame after another, with nothing to mark the end. No payloads therefore
// gives the bare magic, which is a valid file with no records.
std::string file_of(const std::vector<std::string>& payloads) {
    std::string out(dev::record_magic);
    for (const auto& p : payloads) out += dev::record_frame(p);
    return out;
}

// The records read before a failure stay here beside the error, so a test can check both what came
// through and why reading stopped.
struct Replay {
    std::vector<std::string> records;
    std::string error;  // empty for a clean end
};

// Reads a whole file held in memory until its end or its first error. A refused magic returns at
// once with no records. Raw input goes through the same magic check, and the raw cases below show
// that it neither fails there nor loses a byte.
Replay replay(const std::string& bytes, RecordFormat format, std::uint64_t max = dev::default_max_record_bytes,
              std::uint64_t chunk = dev::default_chunk_bytes) {
    std::istringstream in(bytes);
    RecordSource source(in, format, max, chunk);
    Replay out;
    if (auto magic = source.check_magic(); !magic) {
        out.error = magic.error();
        return out;
    }
    std::string record;
    for (;;) {
        // The result has three outcomes: an error, false for a clean end, and true with the record
        // filled in. The order of the tests matters, because *next may be read only once the error
        // is ruled out.
        auto next = source.next(record);
        if (!next) {
            out.error = next.error();
            return out;
        }
        if (!*next) return out;
        // The same string is handed to the reader for the next record, so a copy is stored rather
        // than the string moved out.
        out.records.push_back(record);
    }
}

TEST(RecordFileBytes, MatchLayoutsBuiltByPython) {
    const auto fixtures = python_built();
    // This must be an ASSERT: the lookups with at() below would throw on a name that Python did
    // not print.
    ASSERT_EQ(fixtures.size(), 4u) << "python3 did not build the fixtures";
    // Every byte value twice, 512 bytes in all. The length needs its second byte (00 02 in
    // little-endian order), so a writer that kept only the lowest byte would be caught.
    const std::string wide_payload = [] {
        std::string s;
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
        return s;
    }();
    EXPECT_EQ(file_of({"abc", ""}), fixtures.at("example"));
    // 8 bytes of magic, 8 of length and 3 of "abc", then 8 for the length of the empty record: 27.
    EXPECT_EQ(fixtures.at("example").size(), 27u);
    EXPECT_EQ(file_of({}), fixtures.at("header"));
    // The zero byte is given as std::string(1, '\0') because the literal "\0" would convert to an
    // empty string.
    EXPECT_EQ(file_of({wide_payload, std::string(1, '\0'), "\n\r\xff"}), fixtures.at("wide"));

    // The reader takes Python's bytes back to the same records.
    EXPECT_EQ(replay(fixtures.at("example"), RecordFormat::records).records, (std::vector<std::string>{"abc", ""}));
    EXPECT_EQ(replay(fixtures.at("wide"), RecordFormat::records).records,
              (std::vector<std::string>{wide_payload, std::string(1, '\0'), "\n\r\xff"}));
    // The length is little-endian: a big field is refused before anything is reserved.
    EXPECT_EQ(replay(fixtures.at("long_length"), RecordFormat::records).error,
              "file record exceeds configured byte limit");
}

TEST(RecordFileReading, WholeCutAndRefusedFiles) {
    // Converted to std::string so that the table below can cut it with substr and append to it.
    const std::string magic(dev::record_magic);
    // 8 + 11 + 11 + 13 = 43 bytes. The case that drops the last byte leaves "thre" of the final
    // payload, which must not be returned as a record.
    const std::string three = file_of({"one", "two", "three"});
    // Records holds what must come out before the end or the error, since a bad record does not
    // take back the good ones before it. Max is 16 throughout, which puts the payloads of 16 and
    // 17 bytes on either side of the limit.
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t max;
        std::vector<std::string> records;
        std::string error;
    } cases[] = {
        {"magic only", magic, 16, {}, ""},
        {"empty file", "", 16, {}, "expected ZAQREC1 record file"},
        {"seven magic bytes", magic.substr(0, 7), 16, {}, "expected ZAQREC1 record file"},
        {"other magic", "ZAQREC2\n" + dev::record_frame("x"), 16, {}, "expected ZAQREC1 record file"},
        {"magic without its line feed", "ZAQREC1\r" + dev::record_frame("x"), 16, {}, "expected ZAQREC1 record file"},
        {"empty record", file_of({""}), 16, {""}, ""},
        {"length at the limit", file_of({std::string(16, 'a')}), 16, {std::string(16, 'a')}, ""},
        {"length one past the limit",
         file_of({"ok", std::string(17, 'a')}),
         16,
         {"ok"},
         "file record exceeds configured byte limit"},
        {"three records", three, 16, {"one", "two", "three"}, ""},
        {"last payload cut", three.substr(0, three.size() - 1), 16, {"one", "two"}, "truncated record payload"},
        {"length cut after one byte",
         file_of({"one"}) + std::string(1, '\x02'),
         16,
         {"one"},
         "truncated record length"},
        {"length cut after seven bytes",
         file_of({"one"}) + std::string(7, '\0'),
         16,
         {"one"},
         "truncated record length"},
    };
    for (const auto& c : cases) {
        const Replay got = replay(c.bytes, RecordFormat::records, c.max);
        EXPECT_EQ(got.records, c.records) << c.what;
        EXPECT_EQ(got.error, c.error) << c.what;
    }
}

TEST(RecordFileReading, RawCutsIntoChunks) {
    // With chunks of 73, 200 bytes give 73 + 73 and a last short chunk of 54. 146 bytes divide
    // evenly and must not be followed by an empty chunk, and an empty input gives no chunk at all.
    struct Case {
        std::size_t size;
        std::uint64_t chunk;
        std::vector<std::size_t> lengths;
    } cases[] = {
        {200, 73, {73, 73, 54}}, {146, 73, {73, 73}}, {0, 73, {}}, {1, 1, {1}}, {5, 1, {1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        std::string bytes;
        // The cast wraps modulo 256, and as 7 is odd the values repeat only after 256 bytes. The
        // longest case has 200, so a chunk that is swapped, lost or read twice changes the joined
        // bytes.
        for (std::size_t i = 0; i < c.size; ++i) bytes += static_cast<char>(i * 7);
        const Replay got = replay(bytes, RecordFormat::raw, 1024, c.chunk);
        EXPECT_EQ(got.error, "") << c.size;
        std::vector<std::size_t> lengths;
        std::string joined;
        for (const auto& r : got.records) {
            lengths.push_back(r.size());
            joined += r;
        }
        EXPECT_EQ(lengths, c.lengths) << c.size << " by " << c.chunk;
        EXPECT_EQ(joined, bytes) << c.size;
    }
}

// A stream whose reads fail part-way, as a node read error shows through the node stream.
class FailingBuf : public std::streambuf {
public:
    // The get area has to point into the member, not the parameter, which has been moved from and
    // dies with the constructor.
    explicit FailingBuf(std::string good) : good_(std::move(good)) {
        setg(good_.data(), good_.data(), good_.data() + good_.size());
    }

protected:
    // Called only when the good bytes are used up. The read functions of std::istream catch the
    // exception and set badbit unless the stream was told to throw, so the failure differs from an
    // end of file.
    int_type underflow() override { throw std::ios_base::failure("the device went away"); }

private:
    std::string good_;
};

// A stream that hands its bytes over a few at a time, as the node stream does in windows,
// and then ends or fails: records cut across its windows and the reader's own buffer.
class WindowedBuf : public std::streambuf {
public:
    enum class Then { end, fail };
    // No get area is set here, so the very first read already goes through underflow.
    WindowedBuf(std::string bytes, std::size_t window, Then then)
        : bytes_(std::move(bytes)), window_(window), then_(then) {}

protected:
    int_type underflow() override {
        // The contract of underflow: while unread bytes remain, return the current one without
        // consuming it or moving the window on.
        if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (at_ == bytes_.size()) {
            if (then_ == Then::fail) throw std::ios_base::failure("the device went away");
            return traits_type::eof();
        }
        // The last window may be short: 10 bytes in windows of 4 arrive as 4, 4 and 2.
        const std::size_t n = std::min(window_, bytes_.size() - at_);
        char* begin = bytes_.data() + at_;
        at_ += n;
        setg(begin, begin, begin + n);
        // to_int_type keeps a byte of 0xff apart from eof(), which a plain conversion from a
        // signed char could confuse.
        return traits_type::to_int_type(*begin);
    }

private:
    std::string bytes_;
    std::size_t window_;
    Then then_;
    // Counts the bytes already handed out as windows, whether or not the reader has consumed them
    // yet.
    std::size_t at_ = 0;
};

TEST(RecordFileReading, RecordsCutAcrossWindowsAndTheReadersBuffer) {
    constexpr std::size_t buffer = RecordSource::buffer_bytes;
    std::vector<std::string> payloads;
    // With its 8-byte length, a payload of buffer - 9 makes a frame one byte short of the buffer,
    // while the next sizes overrun it. Each payload has its own letter, so mixed-up records show.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{255}, buffer - 9, buffer - 1, buffer,
                             buffer + 1, std::size_t{3} * buffer + 5, std::size_t{7}, std::size_t{0}})
        payloads.push_back(std::string(size, static_cast<char>('a' + payloads.size())));
    const std::string file = file_of(payloads);
    // A window of 1 splits every length field, and buffer + 3 keeps the input's cuts out of step
    // with the reader's buffer.
    for (std::size_t window : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, buffer, buffer + 3, file.size()}) {
        for (auto then : {WindowedBuf::Then::end, WindowedBuf::Then::fail}) {
            WindowedBuf buf(file, window, then);
            std::istream in(&buf);
            RecordSource source(in, RecordFormat::records, 4 * buffer, 0);
            ASSERT_TRUE(source.check_magic()) << window;
            std::vector<std::string> got;
            // Declared outside the loop because the checks after it need the result that ended the
            // loop.
            infra::Result<bool> next = true;
            for (std::string_view record; (next = source.next_in_place(record)) && *next;) got.emplace_back(record);
            EXPECT_EQ(got, payloads) << "windows of " << window;
            // Every complete record comes before the failure, and the failure is never a clean end.
            if (then == WindowedBuf::Then::end)
                EXPECT_TRUE(next && !*next) << window;
            else
                EXPECT_EQ(next ? std::string() : next.error(), "truncated record length") << window;
        }
    }
    // A failure inside a long record's payload, past what the reader buffered.
    WindowedBuf cut(file_of({"ok", std::string(2 * buffer, 'x')}).substr(0, buffer + 100), 4096,
                    WindowedBuf::Then::fail);
    // The magic, the "ok" frame and the next length take 8 + 10 + 8 = 26 bytes, so the cut leaves
    // buffer + 74 of the 2 * buffer payload bytes.
    std::istream in(&cut);
    RecordSource source(in, RecordFormat::records, 4 * buffer, 0);
    ASSERT_TRUE(source.check_magic());
    std::string record;
    EXPECT_EQ(source.next(record).value_or(false), true);
    EXPECT_EQ(record, "ok");
    EXPECT_EQ(source.next(record).error(), "truncated record payload");
}

// A reader that waits for its consumer reads ahead into the room its buffer has: the record
// it holds stays as it was, records across the buffer's end come whole, and every byte is
// read once, in order, however often it looks ahead and whatever the input's windows.
TEST(RecordFileReading, LookingAheadLeavesTheRecordHeldAsItWas) {
    constexpr std::size_t buffer = RecordSource::buffer_bytes;
    std::vector<std::string> payloads;
    for (int round = 0; round < 3; ++round)
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{4096}, buffer - 1,
                                 buffer, buffer + 1, std::size_t{200000}, std::size_t{7}, std::size_t{8191}})
            payloads.push_back(std::string(size, static_cast<char>('a' + payloads.size() % 26)));
    // At 264 bytes a frame these add 792,000 bytes of small records after the mixed sizes.
    for (int i = 0; i < 3000; ++i) payloads.push_back(std::string(256, static_cast<char>('A' + i % 26)));
    const std::string file = file_of(payloads);
    for (std::size_t window : {std::size_t{7}, std::size_t{4096}, buffer + 3}) {
        // Zero looks is the plain reading that the others must match.
        for (int looks : {0, 1, 3, 64}) {
            WindowedBuf buf(file, window, WindowedBuf::Then::end);
            std::istream in(&buf);
            RecordSource source(in, RecordFormat::records, 4 * buffer, 0);
            ASSERT_TRUE(source.check_magic());
            std::vector<std::string> got;
            infra::Result<bool> next = true;
            for (std::string_view record; (next = source.next_in_place(record)) && *next;) {
                for (int i = 0; i < looks; ++i) (void)source.read_ahead();
                got.emplace_back(record);  // taken after the looks
            }
            EXPECT_TRUE(next && !*next) << "windows of " << window << ", " << looks << " looks";
            EXPECT_TRUE(got == payloads) << "windows of " << window << ", " << looks << " looks";
        }
    }
}

TEST(RecordFileReading, ReadErrorsAreNeverACleanEnd) {
    {
        // The good bytes end exactly between two records, the one place where an end of file would
        // have been clean.
        FailingBuf buf(file_of({"one"}));
        std::istream in(&buf);
        RecordSource source(in, RecordFormat::records, 16, 0);
        ASSERT_TRUE(source.check_magic());
        std::string record;
        EXPECT_EQ(source.next(record).value_or(false), true);
        EXPECT_EQ(source.next(record).error(), "truncated record length");
    }
    {
        // Ten bytes of the frame are its 8-byte length, which promises 6, and only "ab" of the
        // payload.
        FailingBuf buf(std::string(dev::record_magic) + dev::record_frame("abcdef").substr(0, 10));
        std::istream in(&buf);
        RecordSource source(in, RecordFormat::records, 16, 0);
        ASSERT_TRUE(source.check_magic());
        std::string record;
        EXPECT_EQ(source.next(record).error(), "truncated record payload");
    }
    {
        // With chunks of 2, "c" is left over when the read fails. It must give an error and not
        // pass for a short last chunk.
        FailingBuf buf("abc");
        std::istream in(&buf);
        RecordSource source(in, RecordFormat::raw, 16, 2);
        std::string record;
        ASSERT_EQ(source.next(record).value_or(false), true);
        EXPECT_EQ(record, "ab");
        EXPECT_EQ(source.next(record).error(), "raw file read failed");
    }
}

}  // namespace
