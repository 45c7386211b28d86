// hexcat and hexwrite, driven as command lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "../infra/temp_dir.hpp"
#include "commands/hex.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"
#include "shell.hpp"

namespace {

using commands::testing::pattern;
using commands::testing::Shell;

// What hexdump -C -v prints, without its closing total-length line.
std::string hexdump_of(const std::string& bytes) {
    // hexdump gets the bytes from a file in a directory of its own, so this TempDir has to outlive
    // the pipe below. Locals are destroyed in reverse order, which closes the pipe before the
    // directory goes.
    infra::testing::TempDir dir;
    const auto file = dir / "bytes";
    // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes the
    // file. A named stream could still hold bytes in its buffer when hexdump starts to read.
    std::ofstream(file, std::ios::binary) << bytes;
    // pclose is the deleter, so each return below reaps the child. unique_ptr does not call its
    // deleter on null, so a failed popen needs no care of its own.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("hexdump -C -v '" + file.string() + "'").c_str(), "r"), pclose);
    if (!pipe) return "<no hexdump>";
    std::string out;
    char chunk[4096];
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) out.append(chunk, n);
    // Starting two characters before the end skips the final newline and finds the one that closes
    // the line before. For 5 bytes the output is one dump line and then "00000005"; the cut falls
    // right after the dump line. With no output the subtraction wraps to a huge position, nothing
    // is found and the result is empty.
    const std::size_t last = out.rfind('\n', out.size() - 2);
    return last == std::string::npos ? std::string() : out.substr(0, last + 1);
}

TEST(HexDump, MatchesHexdumpByteForByte) {
    if (std::system("hexdump -C /dev/null > /dev/null 2>&1") != 0) GTEST_SKIP() << "hexdump is not installed";
    // The lengths sit on the edges of the layout: 8 and 9 around the gap in the middle of a line,
    // 15 to 17 around one full line, 31 and 32 around two. 1000 is 62 full lines and a last one of
    // 8 bytes.
    for (std::size_t n : {1U, 5U, 8U, 9U, 15U, 16U, 17U, 31U, 32U, 256U, 1000U}) {
        const std::string bytes = pattern(n);
        EXPECT_EQ(commands::hex_dump(bytes, 0), hexdump_of(bytes)) << n << " bytes";
    }
    EXPECT_EQ(commands::hex_dump("", 0), "");
}

TEST(HexDump, LinesAreNumberedFromTheBase) {
    // 4096 is 0x1000, hence the first address. The newline and 0x7f are shown as dots, while 0x20
    // is printable and appears as itself.
    EXPECT_EQ(commands::hex_dump("hi\n\x7f\x20", 4096),
              "00001000  68 69 0a 7f 20                                    |hi.. |\n");
    const std::string seventeen = commands::hex_dump(std::string(17, 'a'), 0);
    // The first line is full: 60 characters up to the bar, 16 characters between two bars and a
    // newline make 79. The second pads its hex columns to the same 60 and then needs only "|a|"
    // and a newline, 64 in all. The sum is 143.
    EXPECT_EQ(seventeen.size(), 79U + 10 + 3 * 16 + 1 + 2 + 1 + 2);
    EXPECT_NE(seventeen.find("\n00000010  61"), std::string::npos);
}

TEST(HexWords, ParseSeparatorsPrefixesAndPairs) {
    // The loop below goes by the error: empty means the words must parse. Bytes that contain a
    // zero are built with an explicit length, since a conversion from the bare literal would stop
    // at the zero. The rows show that digits pair up across words ("5", "5" is one byte) and that
    // a prefix counts at the start of a group but not inside one, as in "550x12".
    struct Case {
        std::vector<std::string> words;
        std::string bytes;  // empty: the error below
        std::string error;
    } cases[] = {
        {{"55aa0100"}, std::string("\x55\xaa\x01\x00", 4), ""},
        {{"55", "aa", "01", "00"}, std::string("\x55\xaa\x01\x00", 4), ""},
        {{"0x55:0xaa"}, "\x55\xaa", ""},
        {{"5", "5"}, "\x55", ""},
        {{"0X5A,5b-5C_5d"}, "\x5a\x5b\x5c\x5d", ""},
        {{"", "41"}, "A", ""},
        {{"55a"}, "", "3 hex digits is half a byte short — bytes come in pairs"},
        {{"zz"}, "", "'zz' is not hex"},
        {{"0x"}, "", "0x needs hex digits"},
        {{":"}, "", "no bytes given"},
        {{","}, "", "no bytes given"},
        {{"0x55x"}, "", "'0x55x' is not hex"},
        {{"550x12"}, "", "'550x12' is not hex"},
        {{"55 aa"}, "", "'55 aa' is not hex"},
    };
    for (const auto& c : cases) {
        auto got = commands::parse_hex_words(c.words);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.words[0] << ": " << got.error();
            EXPECT_EQ(*got, std::string_view(c.bytes.data(), c.bytes.size())) << c.words[0];
        } else {
            // Words that parse when they should not become "<bytes>", so error() is not asked of a
            // result that holds a value and the mismatch still prints readably.
            EXPECT_EQ(got ? std::string("<bytes>") : got.error(), c.error) << c.words[0];
        }
    }
    // 2097152 digits are 1048576 bytes, exactly the limit, and are accepted. One more digit in a
    // word of its own makes the count both too large and odd, and the reply has to be the limit,
    // not the half byte.
    std::vector<std::string> most{std::string(2097152, 'a')};
    EXPECT_EQ(commands::parse_hex_words(most).value().size(), 1048576U);
    most.push_back("b");
    EXPECT_EQ(commands::parse_hex_words(most).error(), "hexwrite accepts at most 1 MiB");
}

class Hex : public Shell {};

TEST_F(Hex, HexcatWindowsAndRefusals) {
    // The length is given because the third byte is zero; without it the value would be just "ab".
    value("/mnt/mem/five", std::string("ab\0\x01z", 5));
    value("/mnt/mem/big", pattern(5000));
    dir("/mnt/mem/d");
    // An offset at or past the end is an answer with status 0, not a refusal. The count may be
    // exactly 1048576 even for a five-byte value, and one more is refused. 99999999999999999999
    // does not fit 64 bits, so it fails as a number; 18446744073709551615 does fit, and is refused
    // because adding the count 1 would wrap to 0.
    struct Case {
        const char* line;
        std::string out;
        const char* error;
    } cases[] = {
        {"hexcat /mnt/mem/five", "00000000  61 62 00 01 7a                                    |ab..z|\n", ""},
        {"hexcat /mnt/mem/big 4096 1", commands::hex_dump(pattern(5000).substr(4096, 1), 4096), ""},
        {"hexcat /mnt/mem/five 0 0", "nothing at 0\n", ""},
        {"hexcat /mnt/mem/five 5", "nothing at 5\n", ""},
        {"hexcat /mnt/mem/five 99", "nothing at 99\n", ""},
        {"hexcat /mnt/mem/five 0 1048576", "00000000  61 62 00 01 7a                                    |ab..z|\n", ""},
        {"hexcat", "", "usage: hexcat <path> [offset] [count]"},
        {"hexcat /mnt/mem/five 0 1 2", "", "usage: hexcat <path> [offset] [count]"},
        {"hexcat /mnt/mem/five 0x10", "", "hexcat offset/count must be nonnegative decimal integers"},
        {"hexcat /mnt/mem/five -1", "", "hexcat offset/count must be nonnegative decimal integers"},
        {"hexcat /mnt/mem/five ''", "", "hexcat offset/count must be nonnegative decimal integers"},
        {"hexcat /mnt/mem/five 99999999999999999999", "", "hexcat offset/count must be nonnegative decimal integers"},
        {"hexcat /mnt/mem/five 0 1048577", "", "hexcat reads at most 1 MiB and offset + count must not overflow"},
        {"hexcat /mnt/mem/five 18446744073709551615 1", "",
         "hexcat reads at most 1 MiB and offset + count must not overflow"},
        {"hexcat /mnt/mem/d", "", "'/mnt/mem/d' is a directory — try `ls`"},
    };
    for (const auto& c : cases) {
        auto ran = run(c.line);
        const std::string expected_error = c.error;
        if (expected_error.empty()) {
            EXPECT_EQ(ran.out, c.out) << c.line;
            EXPECT_EQ(ran.status, 0) << c.line;
        } else {
            EXPECT_EQ(ran.error, expected_error) << c.line;
            // A refusal is seen twice: as plain text in error, and on the output wrapped in the
            // red and reset escapes.
            EXPECT_EQ(ran.out, "\033[91m" + expected_error + "\033[0m\n") << c.line;
            EXPECT_EQ(ran.status, 1) << c.line;
        }
    }
}

TEST_F(Hex, HexcatOfAStreamDumpsTheRecordsAsOneRun) {
    // Three records go into eight slots, so none is pushed out before the dumps below.
    auto stream = infra::unchecked::make_stream_at("/mnt/mem/s", 8, nullptr);
    ASSERT_TRUE(stream);
    EXPECT_EQ(run("hexcat /mnt/mem/s").out, "nothing is held\n");
    for (const char* r : {"abcd", "efgh", "ijkl"}) ASSERT_TRUE((*stream)->write(r));
    EXPECT_EQ(run("hexcat /mnt/mem/s").out, commands::hex_dump("abcdefghijkl", 0) + "12 bytes in 3 record(s)\n");
    // Six bytes take "abcd" whole and cut "efgh" after two. The cut record adds its bytes to the
    // total but is not counted as a record, hence 6 bytes in 1. The notice about the limit is
    // printed before the dump.
    EXPECT_EQ(run("hexcat /mnt/mem/s 0 6").out, "\033[93mhexcat reached its byte limit\033[0m\n" +
                                                    commands::hex_dump("abcdef", 0) + "6 bytes in 1 record(s)\n");
    EXPECT_EQ(run("hexcat /mnt/mem/s 4").error, "stream hexcat has no byte offset; use offset 0");
}

TEST_F(Hex, HexwriteWritesBytesAndLogs) {
    value("/mnt/mem/v", "old");
    auto stream = infra::unchecked::make_stream_at("/mnt/mem/s", 8, nullptr);
    ASSERT_TRUE(stream);

    auto ran = run("hexwrite /mnt/mem/v");
    EXPECT_EQ(ran.out,
              "\033[91musage: hexwrite <path> <hex bytes>\033[0m\n"
              "hexwrite <link>/out/0 55 aa 01   —  spaces, 0x and : are all ignored\n");
    EXPECT_EQ(ran.status, 1);
    // The usage went to the output and the verb only returned 1, so the error holds this general
    // text instead of the usage.
    EXPECT_EQ(ran.error, "the verb returned status 1");

    EXPECT_EQ(run("hexwrite /mnt/mem/v 41 00 0x42").status, 0);
    // The three words become one value that replaces "old" whole. The length of 3 matters again,
    // as the middle byte is zero.
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/v").value(), std::string("A\0B", 3));
    EXPECT_EQ(logged("commands").back(), "[info] 3 byte(s) written");

    EXPECT_EQ(run("hexwrite /mnt/mem/s 55aa").status, 0);
    // The reader is opened after the write and still gets the two bytes, since the ring keeps the
    // record.
    auto reader = (*stream)->open(false);
    EXPECT_EQ(reader->read().bytes, "\x55\xaa");

    // Parsing comes first; a missing node is never made.
    EXPECT_EQ(run("hexwrite /mnt/mem/none zz").error, "'zz' is not hex");
    // The words are valid here, so the refusal comes from the missing node. Its text is compared
    // with that of a plain read, so the test does not fix the wording.
    ran = run("hexwrite /mnt/mem/none 55");
    EXPECT_EQ(ran.error, infra::unchecked::read("/mnt/mem/none").error());
    EXPECT_FALSE(infra::exists("/mnt/mem/none"));
}

}  // namespace
