/*
 * Exercises the region itself: a block of bytes sized once, written at offsets by one or more
 * writers, then sealed as complete or torn. The region keeps the intervals it has received, and
 * the filled count, prefix, holes and readable windows are all derived from them. The tests follow
 * the life of a capture through sizing, writing, sealing, acquiring again and exporting, and also
 * cover read-only imports of host files and scratch files written by a callback. Refusals are
 * compared as exact text, so rewording a message means changing it here too.
 */
#include "infra/host/region.hpp"
#include "infra/host/os_file_io.hpp"

#include "../temp_dir.hpp"
#include "tests/infra/pattern.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using infra::Region;
using infra::RegionBacking;
using infra::RegionState;
using infra::testing::TempDir;

namespace {

using infra::testing::bytes;
using infra::testing::slurp;

// The letters repeat every 26 bytes, which does not divide a page of 4096, so a read that lands
// one page off shows different text. The seed shifts the start: with 3, the first letter is d.
std::string pattern(std::size_t n, std::size_t seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + seed) % 26);
    return s;
}

// Scratch files land in a private temporary directory for each test.
class RegionTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TMPDIR", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TMPDIR"); }
    // Must match the folder name that the region code adds below TMPDIR.
    fs::path scratch_folder() const { return dir.path() / "tavrin-console-regions"; }

    TempDir dir;
};

}  // namespace

TEST(RegionNames, ByteSizesParseLikePeopleTypeThem) {
    struct Case {
        std::string text;
        // No value means the text was refused, which keeps it apart from 0, the valid answer for
        // "auto" and "0".
        std::optional<std::uint64_t> value;
    };
    // Suffixes are powers of 1024 in either case, so 6G is 6 times 2^30. Blanks and newlines may
    // follow but not lead. 17179869184 is 2^34, so with G it reaches 2^64 and no longer fits,
    // while one less still does.
    const Case cases[] = {
        {"6G", 6442450944ull},
        {"64M", 67108864ull},
        {"1024", 1024},
        {"1k", 1024},
        {"2g", 2147483648ull},
        {"auto", 0},
        {"0", 0},
        {"12 \n \n", 12},
        {"3K\n", 3072},
        {"", std::nullopt},
        {" 12", std::nullopt},
        {"  ", std::nullopt},
        {"1.5G", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"K", std::nullopt},
        {"12KB", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},  // 2^64
        {"17179869184G", std::nullopt},          // the product overflows
        {"17179869183G", 17179869183ull << 30},
        {"auto ", 0},
        {"Auto", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(infra::parse_byte_size(c.text), c.value) << '"' << c.text << '"';
}

TEST(RegionNames, StatesAndBackingsHaveNames) {
    EXPECT_EQ(infra::region_state_name(RegionState::empty), "empty");
    EXPECT_EQ(infra::region_state_name(RegionState::filling), "filling");
    EXPECT_EQ(infra::region_state_name(RegionState::complete), "complete");
    EXPECT_EQ(infra::region_state_name(RegionState::torn), "torn");
    // A value outside the enumeration gets a placeholder name, so a caller can print whatever it
    // holds.
    EXPECT_EQ(infra::region_state_name(static_cast<RegionState>(9)), "?");
    EXPECT_EQ(infra::region_backing_name(RegionBacking::automatic), "auto");
    EXPECT_EQ(infra::region_backing_name(RegionBacking::file), "file");
    EXPECT_EQ(infra::region_backing_name(RegionBacking::memory), "memory");
    EXPECT_EQ(infra::region_backing_name(static_cast<RegionBacking>(7)), "?");
}

TEST_F(RegionTest, AnUnsizedRegionRefusesBytesAndSealsTorn) {
    auto r = std::make_shared<Region>();
    auto s = r->status();
    EXPECT_EQ(s.state, RegionState::empty);
    EXPECT_EQ(s.holes, 0u);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(r->write(0, bytes("x")).error(), "this region has no size yet");
    EXPECT_EQ(r->append(bytes("x")).error(), "this region has no size yet");
    EXPECT_EQ(r->read_value(100).value(), "");
    // Nothing was expected and nothing arrived, yet this counts as torn, not complete. Once
    // sealed, the region must be acquired again before it accepts a size.
    EXPECT_EQ(r->seal(), RegionState::torn);
    EXPECT_EQ(r->set_size(10).error(), "clear the unfinished region before sizing it");
    ASSERT_TRUE(r->acquire());
    EXPECT_TRUE(r->set_size(10));
}

TEST_F(RegionTest, BackingFollowsSizeAndChoice) {
    struct Case {
        std::uint64_t size;
        RegionBacking backing;
        bool file;
    };
    // The threshold itself already belongs to the file side, so the first two rows sit on either
    // side of the switch. An explicit choice wins over the size in both directions.
    const Case cases[] = {
        {infra::region_file_threshold - 1, RegionBacking::automatic, false},
        {infra::region_file_threshold, RegionBacking::automatic, true},
        {10, RegionBacking::file, true},
        {infra::region_file_threshold * 2, RegionBacking::memory, false},
    };
    // The process id in the name keeps two running programs from choosing the same scratch file.
    const infra::testing::Pattern scratch_name(fmt::format(R"(region-{}-[0-9]+\.bin)", infra::os::process_id()));
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes, {}", c.size, infra::region_backing_name(c.backing)));
        // Declared outside the block, so the name is still known after the region has been
        // destroyed.
        fs::path path;
        {
            Region r(c.size, {}, c.backing);
            path = r.backing_path();
            EXPECT_EQ(r.size(), c.size);
            EXPECT_EQ(path.empty(), !c.file);
            // Memory regions have no path, so the file checks do not apply, including the one
            // after the block.
            if (!c.file) continue;
            EXPECT_EQ(path.parent_path(), scratch_folder());
            EXPECT_TRUE(scratch_name.matches(path.filename().string())) << path;
            // Captured bytes may be read and written by the owner alone.
            EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(fs::file_size(path), c.size);
        }
        EXPECT_FALSE(fs::exists(path)) << "a scratch file goes with its region";
    }
}

TEST_F(RegionTest, ScratchFilesAreSparse) {
    Region r(infra::region_file_threshold);
    const auto path = r.backing_path();
    ASSERT_FALSE(path.empty());
    const std::string piece = pattern(4096);
    // Writing 4 KiB at 32 MiB leaves a long untouched stretch before it. The file reports its full
    // size, yet the space allocated must stay below 1 MiB.
    ASSERT_TRUE(r.write(32u << 20, bytes(piece)));
    auto st = infra::os::status(path);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, infra::region_file_threshold);
    EXPECT_LT(st->allocated, 1u << 20) << "only the written block should take disk space";
    EXPECT_EQ(r.read_window(32u << 20, piece.size()).value(), piece);
}

TEST_F(RegionTest, ScratchNumbersAdvanceAndTheFolderIsMadeWhenMissing) {
    ASSERT_FALSE(fs::exists(scratch_folder()));
    // Two calls in a row must differ although no region was made from the first name, so
    // uniqueness cannot depend on the file already being there.
    auto a = infra::scratch_path();
    auto b = infra::scratch_path();
    EXPECT_TRUE(fs::is_directory(scratch_folder()));
    EXPECT_EQ(a.parent_path(), scratch_folder());
    EXPECT_NE(a, b);
}

TEST_F(RegionTest, ReceivedIntervalsMerge) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
        std::uint64_t filled, prefix, holes;
    };
    // In the bridge row, 5 to 55 overlaps 0 to 10 and 50 to 60 and swallows 20 to 30, leaving one
    // run from 0 to 60 and one hole after it. The end of the region counts as a hole boundary, so
    // 0 to 40 and 60 to 80 leave two.
    const Case cases[] = {
        {"later then earlier", {{10, 20}, {0, 10}}, 20, 20, 1},
        {"touching", {{0, 5}, {5, 8}}, 8, 8, 1},
        {"same twice", {{0, 10}, {0, 10}}, 10, 10, 1},
        {"gap and tail", {{0, 40}, {60, 80}}, 60, 40, 2},
        {"bridge over three", {{50, 60}, {0, 10}, {20, 30}, {5, 55}}, 60, 60, 1},
        {"only the end", {{90, 100}}, 10, 0, 1},
        {"inside another", {{0, 50}, {10, 20}}, 50, 50, 1},
        {"whole", {{0, 60}, {40, 100}}, 100, 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Region r(100);
        const std::string all = pattern(100);
        // Each write carries the slice of the pattern that belongs at its offset, so overlapping
        // writes agree and the prefix can be compared with the pattern directly.
        for (auto [b, e] : c.writes) ASSERT_TRUE(r.write(b, bytes(std::string_view(all).substr(b, e - b))));
        auto s = r.status();
        EXPECT_EQ(s.filled, c.filled);
        EXPECT_EQ(s.received_prefix, c.prefix);
        EXPECT_EQ(s.holes, c.holes);
        // Even the row that receives every byte stays filling: only sealing turns a full region
        // into a complete one.
        EXPECT_EQ(s.state, RegionState::filling);
        EXPECT_EQ(r.read_value(100).value(), all.substr(0, c.prefix));
    }
}

TEST_F(RegionTest, WindowsReadOnlyBytesThatArrived) {
    Region r(100);
    const std::string all = pattern(100);
    ASSERT_TRUE(r.write(0, bytes(all.substr(0, 40))));
    ASSERT_TRUE(r.write(60, bytes(all.substr(60, 20))));
    EXPECT_EQ(r.read_window(60, 20).value(), all.substr(60, 20));
    // An empty window may sit exactly at the end, but not one step past it, as offset 101 shows
    // below.
    EXPECT_EQ(r.read_window(100, 0).value(), "");
    // Bytes 30 to 40 are there and 40 to 50 are not. A window is given whole or refused, never
    // shortened.
    EXPECT_EQ(r.read_window(30, 20).error(), "the requested window contains bytes that never arrived");
    EXPECT_EQ(r.read_window(90, 11).error(), "the requested window is outside the region");
    EXPECT_EQ(r.read_window(101, 0).error(), "the requested window is outside the region");

    std::array<std::byte, 16> buf{};
    // Unlike a window, a prefix read gives what there is: from 30 the prefix ends at 40, so 10 of
    // the 16 bytes are filled. At 40 it gives 0.
    EXPECT_EQ(r.read_prefix_into(buf, 30).value(), 10u);
    EXPECT_EQ(std::memcmp(buf.data(), all.data() + 30, 10), 0);
    EXPECT_EQ(r.read_prefix_into(buf, 40).value(), 0u);

    EXPECT_EQ(r.seal(), RegionState::torn);
    EXPECT_EQ(r.measurement_snapshot(1000).error(), "seal a complete region before reading a measurement snapshot");
    EXPECT_EQ(r.export_to(dir / "out").error(), "this region is in memory — copy it with `cp` instead");
}

TEST_F(RegionTest, AppendLandsAfterTheHighestByte) {
    Region r(100);
    ASSERT_TRUE(r.write(0, bytes("0123456789")));
    ASSERT_TRUE(r.write(50, bytes("abcdefghij")));
    // Append goes by the highest byte received, 60, and not by the first gap at 10, so it never
    // fills holes.
    EXPECT_EQ(r.append(bytes("XYZ")).value(), 60u);
    EXPECT_EQ(r.read_window(60, 3).value(), "XYZ");
    Region fresh(10);
    EXPECT_EQ(fresh.append(bytes("abc")).value(), 0u);
    EXPECT_EQ(fresh.append(bytes("de")).value(), 3u);
}

TEST_F(RegionTest, WritesStayInsideTheRegion) {
    Region r(100);
    EXPECT_EQ(r.write(100, bytes("x")).error(), "1 byte(s) at 100 would run past the end of 100 byte(s)");
    EXPECT_EQ(r.write(95, bytes("0123456789")).error(), "10 byte(s) at 95 would run past the end of 100 byte(s)");
    // Offset plus length wraps round to 0 here, so a bounds check that simply added the two would
    // let the write through.
    EXPECT_EQ(r.write(~std::uint64_t{0}, bytes("x")).error(),
              "1 byte(s) at 18446744073709551615 would run past the end of 100 byte(s)");
    // Writing no bytes succeeds even at an offset far outside, and must not move the region out of
    // its empty state.
    ASSERT_TRUE(r.write(555, {}));
    EXPECT_EQ(r.state(), RegionState::empty);
    EXPECT_EQ(r.size(), 100u);
    EXPECT_EQ(r.set_size(5).error(), "this region is already 100 byte(s) — a region is sized once");
    Region unsized;
    EXPECT_EQ(unsized.set_size(0).error(), "a region of nought bytes cannot hold anything");
}

TEST_F(RegionTest, SealAndAcquireCycleCaptures) {
    auto r = std::make_shared<Region>(8);
    ASSERT_TRUE(r->write(0, bytes("abcdefgh")));
    EXPECT_EQ(r->seal(), RegionState::complete);
    // Sealing again is harmless and gives the same answer.
    EXPECT_EQ(r->seal(), RegionState::complete);
    EXPECT_EQ(r->write(0, bytes("x")).error(), "this region has been sealed — clear it to use it again");
    // A limit equal to the size is enough, and one byte less is refused instead of cutting the
    // snapshot short.
    EXPECT_EQ(r->measurement_snapshot(8).value(), "abcdefgh");
    EXPECT_EQ(r->measurement_snapshot(7).error(), "the complete capture exceeds the snapshot byte limit");

    // Acquiring opens the next generation: the size stays, while the record of received bytes is
    // emptied. Views are asked for by generation, so those of the old capture can be told from the
    // new.
    ASSERT_TRUE(r->acquire());
    auto s = r->status();
    EXPECT_EQ(s.generation, 1u);
    EXPECT_EQ(s.state, RegionState::empty);
    EXPECT_EQ(s.filled, 0u);
    EXPECT_EQ(s.size, 8u);
    EXPECT_EQ(r->read_window(0, 1).error(), "the requested window contains bytes that never arrived");
    // Five new bytes arrive out of order and join into one prefix. The last three of the old
    // capture must not show up after them.
    ASSERT_TRUE(r->write(4, bytes("E")));
    ASSERT_TRUE(r->write(0, bytes("ABCD")));
    EXPECT_EQ(r->read_value(100).value(), "ABCDE") << "old bytes count as not received";
}

TEST_F(RegionTest, ValuesAreCappedBySizeNotByWhatArrived) {
    // One byte more than 8 MiB. The limit is inclusive, so the region of exactly 8 MiB further
    // down is still readable.
    Region big(8388609);
    ASSERT_TRUE(big.write(0, bytes("x")));
    EXPECT_EQ(big.read_value(8u << 20).error(),
              "8388609 byte(s) — too big to read as a value; use a window, or `cp` it to a file");
    Region exact(8u << 20);
    ASSERT_TRUE(exact.write(0, bytes("x")));
    EXPECT_EQ(exact.read_value(8u << 20).value(), "x");
}

TEST_F(RegionTest, ExportGivesThePrefixAwayAsAHostFile) {
    const auto backing = dir / "capture.bin";
    const auto target = dir / "saved.bin";
    const std::string data = pattern(600);
    {
        // A path given by the caller makes the region file-backed even though 1000 bytes is far
        // below the threshold.
        Region r(1000, backing, RegionBacking::automatic);
        ASSERT_TRUE(r.write(0, bytes(data)));
        // Exporting cuts the region to the 600 bytes it received, while the expected size still
        // says 1000. That difference is why it ends torn with one hole, although the saved file
        // itself has no gap.
        ASSERT_TRUE(r.export_to(target));
        auto s = r.status();
        EXPECT_EQ(s.size, 600u);
        EXPECT_EQ(s.expected, 1000u);
        EXPECT_EQ(s.state, RegionState::torn);
        EXPECT_EQ(s.holes, 1u);
        EXPECT_EQ(s.backing_path, target);
        EXPECT_FALSE(fs::exists(backing));
        EXPECT_EQ(fs::file_size(target), 600u);
        EXPECT_EQ(r.read_value(1000).value(), data) << "the bytes are read from the file's new place";

        const auto saved = target.string();
        // From here on the region is the saved file, so a second export, more bytes and a new
        // capture would all change what was given away, and each is refused.
        EXPECT_EQ(r.export_to(dir / "again").error(),
                  "this region was already saved as " + saved + " — it is that file now");
        EXPECT_EQ(r.write(0, bytes("x")).error(), "this region was saved as " + saved + " — it takes no more bytes");
        EXPECT_EQ(r.acquire().error(), "the region was exported; create another region to acquire again");
    }
    EXPECT_EQ(slurp(target), data) << "an exported file stays when the region goes";
}

TEST_F(RegionTest, ExportOfAWholeScratchCaptureCompletesIt) {
    const auto target = dir / "whole.bin";
    Region r(5, {}, RegionBacking::file);
    const auto scratch = r.backing_path();
    // An untouched region has no prefix to give, so it is refused with the same words as one with
    // a hole in the middle.
    EXPECT_EQ(r.export_to(target).error(), "the capture has gaps; export its received intervals explicitly");
    ASSERT_TRUE(r.write(0, bytes("ab")));
    ASSERT_TRUE(r.write(3, bytes("de")));
    EXPECT_EQ(r.export_to(target).error(), "the capture has gaps; export its received intervals explicitly");
    ASSERT_TRUE(r.write(2, bytes("c")));
    // A failed export must leave the region and its scratch file as they were, since the same
    // region is exported successfully just below.
    EXPECT_EQ(r.export_to(dir / "missing" / "x").error(),
              fmt::format("{} → {}: {}", scratch.string(), (dir / "missing" / "x").string(),
                          std::make_error_code(std::errc::no_such_file_or_directory).message()));
    ASSERT_TRUE(r.export_to(target));
    // Every expected byte had arrived, so exporting completes the region without a separate seal.
    EXPECT_EQ(r.state(), RegionState::complete);
    EXPECT_EQ(slurp(target), "abcde");
    EXPECT_FALSE(fs::exists(scratch));
}

TEST_F(RegionTest, FailedSizingThrowsFromTheConstructorAndLeavesNoFile) {
    const auto missing = dir / "no-such-folder" / "r.bin";
    try {
        // The constructor has no result to return, so a sizing failure comes out as an exception
        // with the same kind of text that sizing returns.
        Region r(10, missing, RegionBacking::file);
        FAIL() << "sizing into a missing folder should throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  missing.string() + ": " + std::make_error_code(std::errc::no_such_file_or_directory).message());
    }
    std::ofstream(dir / "taken.bin") << "mine";
    // A size of 0 leaves the region unsized, so the constructor does not touch the path. Sizing
    // then refuses a file that is already there instead of truncating it.
    Region r(0, dir / "taken.bin", RegionBacking::file);
    EXPECT_EQ(r.set_size(10).error(),
              (dir / "taken.bin").string() + ": " + std::make_error_code(std::errc::file_exists).message());
    EXPECT_EQ(slurp(dir / "taken.bin"), "mine");
}

TEST_F(RegionTest, ImportReadsAWindowOfAHostFileInPlace) {
    const auto file = dir / "source.bin";
    const std::string data = pattern(10000, 3);
    std::ofstream(file, std::ios::binary) << data;

    auto r = infra::import_file_window(file, 5001, 3000);  // an offset off every page boundary
    ASSERT_TRUE(r) << r.error();
    auto s = (*r)->status();
    EXPECT_EQ(s.size, 3000u);
    EXPECT_EQ(s.state, RegionState::complete);
    EXPECT_TRUE(s.read_only);
    // The offset is where the window starts in the host file, while reads on the region count from
    // its own 0.
    EXPECT_EQ(s.file_offset, 5001u);
    EXPECT_EQ(s.backing_path, file);
    EXPECT_EQ((*r)->read_value(1u << 20).value(), data.substr(5001, 3000));
    EXPECT_EQ((*r)->write(0, bytes("x")).error(),
              "this region is read-only or pinned by a reader; create another region");
    EXPECT_EQ((*r)->export_to(dir / "t").error(),
              "this region is read-only or pinned by a reader; release readers or copy it");

    // With no length, the window takes what is left: the last 10 of 10000 bytes.
    auto rest = infra::import_file_window(file, 9990, std::nullopt);
    ASSERT_TRUE(rest);
    EXPECT_EQ((*rest)->read_value(100).value(), data.substr(9990));

    // Another program cuts the file short: reads fail with a message, not a SIGBUS.
    fs::resize_file(file, 6000);
    // Offset 2000 in the region is 7001 in the file, which now ends at 6000.
    EXPECT_EQ((*r)->read_window(2000, 100).error(),
              file.string() + ": the file is shorter than the region now — import it again");
    EXPECT_FALSE(fs::exists(dir / "t"));
    EXPECT_TRUE(fs::exists(file)) << "an import never owns its file";
}

TEST_F(RegionTest, ImportRefusesWindowsOutsideTheFile) {
    const auto file = dir / "ten.bin";
    std::ofstream(file, std::ios::binary) << "0123456789";
    // An offset equal to the file's size gives an empty region that is already complete. One more
    // is refused, and so is 5 plus 6, which would end at 11 in a file of 10.
    auto end = infra::import_file_window(file, 10, std::nullopt);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)->size(), 0u);
    EXPECT_EQ((*end)->state(), RegionState::complete);
    EXPECT_EQ(infra::import_file_window(file, 11, std::nullopt).error(),
              "the requested region window is outside the file");
    EXPECT_EQ(infra::import_file_window(file, 5, 6).error(), "the requested region window is outside the file");
    EXPECT_EQ(infra::import_file_window(dir.path(), 0, std::nullopt).error(),
              "region import needs a regular file with a known size");
    EXPECT_EQ(infra::import_file_window(dir / "absent", 0, std::nullopt).error(),
              (dir / "absent").string() + ": " + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(RegionTest, ScratchFilesWrittenByACallbackGoWithTheirRegion) {
    fs::path path;
    {
        // The callback pushes its content through the sink piece by piece, and the pieces join in
        // order. The region that comes back is already complete, so the caller does not seal it.
        auto r = infra::write_scratch_file([](const infra::HostFileSink& sink) -> infra::Result<void> {
            INFRA_TRY(sink("generated "));
            return sink("content");
        });
        ASSERT_TRUE(r) << r.error();
        path = (*r)->backing_path();
        EXPECT_EQ(path.parent_path(), scratch_folder());
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ((*r)->read_value(100).value(), "generated content");
        EXPECT_EQ((*r)->state(), RegionState::complete);
    }
    EXPECT_FALSE(fs::exists(path));
    // The callback's own reason is kept at the end of the message, and the half-made file must be
    // gone, which the empty folder shows.
    auto failed = infra::write_scratch_file(
        [](const infra::HostFileSink&) -> infra::Result<void> { return infra::fail("no data"); });
    EXPECT_EQ(failed.error(), "writing the temporary file failed; the destination was retained: no data");
    EXPECT_TRUE(fs::is_empty(scratch_folder()));
}

TEST_F(RegionTest, ConcurrentWritersFillEveryByteOnce) {
    for (auto backing : {RegionBacking::memory, RegionBacking::file}) {
        SCOPED_TRACE(infra::region_backing_name(backing));
        constexpr std::size_t threads = 4, pieces = 64, piece = 512;
        // 4 threads with 64 pieces of 512 bytes make 128 KiB in all, and every piece has exactly
        // one writer.
        Region r(threads * pieces * piece, {}, backing);
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                // Each thread writes its own letter, so the finished bytes tell who filled which
                // piece. An assertion that fails in here ends only this worker, not the test.
                const std::string bytes_of_t(piece, static_cast<char>('A' + t));
                for (std::size_t p = 0; p < pieces; ++p)  // interleaved offsets: thread t takes every 4th piece
                    ASSERT_TRUE(r.write((p * threads + t) * piece, bytes(bytes_of_t)));
            });
        // The workers use the region by reference, so all of them have to finish before it is
        // measured, sealed or destroyed.
        for (auto& w : workers) w.join();
        auto s = r.status();
        EXPECT_EQ(s.filled, threads * pieces * piece);
        EXPECT_EQ(s.holes, 0u);
        EXPECT_EQ(r.seal(), RegionState::complete);
        auto all = r.measurement_snapshot(1u << 20).value();
        // Looks at the first byte of each piece: piece 5, for example, belongs to thread 1 and
        // must hold B.
        for (std::size_t i = 0; i < all.size(); i += piece)
            EXPECT_EQ(all[i], static_cast<char>('A' + (i / piece) % threads));
    }
}

TEST_F(RegionTest, IntervalsAgreeWithAByteMapUnderRandomWrites) {
    // A fixed seed repeats the same writes on each run, so a failure can be reproduced.
    std::mt19937 gen(12345);
    for (int round = 0; round < 50; ++round) {
        Region r(200);
        std::vector<bool> got(200, false);
        for (int w = 0; w < 30; ++w) {
            const auto b = std::uniform_int_distribution<std::uint64_t>(0, 199)(gen);
            // The length is cut to what fits, between 1 and 20: a write at 195 takes at most 5
            // bytes, so no write here is refused for its range.
            const auto n = std::uniform_int_distribution<std::uint64_t>(1, std::min<std::uint64_t>(20, 200 - b))(gen);
            ASSERT_TRUE(r.write(b, bytes(std::string(n, 'x'))));
            for (auto i = b; i < b + n; ++i) got[i] = true;

            std::uint64_t filled = 0, holes = 0, prefix = 0;
            for (std::size_t i = 0; i < 200; ++i) {
                filled += got[i];
                // A hole is counted once, at its first missing byte, which is either byte 0 or one
                // right after a received byte.
                if (!got[i] && (i == 0 || got[i - 1])) ++holes;
            }
            while (prefix < 200 && got[prefix]) ++prefix;
            auto s = r.status();
            ASSERT_EQ(s.filled, filled);
            ASSERT_EQ(s.holes, holes);
            ASSERT_EQ(s.received_prefix, prefix);
        }
    }
}

TEST_F(RegionTest, AFillWritesInPlaceOrThroughABufferAndCountsWhatItGave) {
    struct Case {
        RegionBacking backing;
        std::size_t gives;  // of the 6 bytes it is offered
        std::string value;
        RegionState state;
    };
    const Case cases[] = {
        {RegionBacking::memory, 6, "..abcdef", RegionState::filling},
        {RegionBacking::memory, 2, "..ab", RegionState::filling},
        {RegionBacking::memory, 0, "", RegionState::empty},
        {RegionBacking::file, 6, "..abcdef", RegionState::filling},
        {RegionBacking::file, 3, "..abc", RegionState::filling},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}, gives {}", infra::region_backing_name(c.backing), c.gives));
        Region r(10, {}, c.backing);
        ASSERT_TRUE(r.write(0, bytes("..")));
        std::size_t offered = 0;
        // The region hands the callback room for 6 bytes at offset 2, and only as many as it says
        // it gave are marked as received.
        const auto got = r.write_from(2, 6, [&](std::span<std::byte> into) -> infra::Result<std::size_t> {
            offered = into.size();
            std::memcpy(into.data(), "abcdef", c.gives);
            return c.gives;
        });
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.gives);
        EXPECT_EQ(offered, 6u);
        // A fill that gives nothing still succeeds, leaving just the two bytes written before it.
        EXPECT_EQ(r.read_value(100).value(), c.gives == 0 ? ".." : c.value);
        EXPECT_EQ(r.filled(), 2 + c.gives);
        EXPECT_EQ(r.state(), RegionState::filling);
    }
}

TEST_F(RegionTest, AFillIsRefusedBeforeItRunsAndItsFaultsAreReported) {
    int calls = 0;
    // Counts its calls, so the test can show that a sealed, too small or unsized region refuses
    // before the source is asked. Otherwise bytes taken from a stream would be lost.
    const auto fill = [&](std::span<std::byte> into) -> infra::Result<std::size_t> {
        ++calls;
        return into.size();
    };
    Region sealed(4);
    ASSERT_TRUE(sealed.write(0, bytes("abcd")));
    sealed.seal();
    Region small(4);
    Region unsized;
    EXPECT_EQ(sealed.write_from(0, 1, fill).error(), "this region has been sealed — clear it to use it again");
    EXPECT_EQ(small.write_from(2, 3, fill).error(), "3 byte(s) at 2 would run past the end of 4 byte(s)");
    EXPECT_EQ(unsized.write_from(0, 1, fill).error(), "this region has no size yet");
    EXPECT_EQ(calls, 0);

    // A count larger than the room offered is reported as an error and not believed, since it
    // would mark a byte as received that was never given.
    EXPECT_EQ(small.write_from(0, 2, [](std::span<std::byte>) -> infra::Result<std::size_t> { return 3; }).error(),
              "a fill gave 3 byte(s) into room for 2");
    EXPECT_EQ(small
                  .write_from(0, 2,
                              [](std::span<std::byte>) -> infra::Result<std::size_t> {
                                  return infra::fail("the source went away");
                              })
                  .error(),
              "the source went away");
    EXPECT_EQ(small.filled(), 0u) << "a failed fill marks nothing as received";
}

TEST_F(RegionTest, AFileBackedRegionIsFilledAMebibyteAtATime) {
    // A mebibyte is not a multiple of 26 either, so pieces swapped or written to the wrong place
    // would not match this text.
    const std::string text = pattern(3 << 20);
    Region r(text.size(), {}, RegionBacking::file);
    std::vector<std::size_t> offered;
    // Each round asks for all that is left but is offered at most 1 MiB, so the caller has to step
    // on by what it got and ask again. The callback takes the whole offer, so every round moves
    // forward.
    for (std::uint64_t at = 0; at < text.size();) {
        const auto got = r.write_from(at, text.size() - at,
                                      [&](std::span<std::byte> into) -> infra::Result<std::size_t> {
                                          offered.push_back(into.size());
                                          // The position is captured by reference and moves only
                                          // after the call returns, so it still marks the start of
                                          // this piece.
                                          std::memcpy(into.data(), text.data() + at, into.size());
                                          return into.size();
                                      });
        ASSERT_TRUE(got) << got.error();
        at += *got;
    }
    EXPECT_EQ(offered, (std::vector<std::size_t>{1 << 20, 1 << 20, 1 << 20}));
    EXPECT_EQ(r.seal(), RegionState::complete);
    EXPECT_EQ(r.read_value(text.size()).value(), text);
}
