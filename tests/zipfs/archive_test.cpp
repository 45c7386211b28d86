// Opening archives: the source rules, the index and its refusals, and the first read
// of an entry with its storage and budget charge.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "../infra/tree_fixture.hpp"
#include "fixtures.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/writer.hpp"

namespace {

using zipfs::testing::entry_at;
using zipfs::testing::file_bytes;
using zipfs::testing::fixture;
using zipfs::testing::level_at;
using zipfs::testing::open_bytes;

// A refused archive is recorded as a test failure and comes back as null. The function returns a
// value, so a fatal ASSERT cannot be used in it; a test that must stop there asserts on the
// returned pointer itself.
std::shared_ptr<zipfs::Archive> open_fixture(std::string_view name, std::shared_ptr<zipfs::Budget> budget = nullptr,
                                             zipfs::Limits limits = {}) {
    auto archive = open_bytes(file_bytes(fixture(name)), std::move(budget), limits);
    // The streamed operands are evaluated on failure alone, so error() is not asked of an archive
    // that opened.
    EXPECT_TRUE(archive) << name << ": " << archive.error();
    return archive ? *archive : nullptr;
}

// Folds both outcomes into one string, so a single EXPECT_EQ can state either the exact refusal or
// "<opened>". The archive is gone again when this returns.
std::string open_error(std::string_view name, zipfs::Limits limits = {}) {
    auto archive = open_bytes(file_bytes(fixture(name)), nullptr, limits);
    return archive ? "<opened>" : archive.error();
}

// An empty path means the root level; each further component goes one folder down.
std::vector<std::string> names(const zipfs::Archive& archive, std::initializer_list<std::string_view> path = {}) {
    return zipfs::testing::child_names(archive, zipfs::testing::level_at(archive, path));
}

// The shared_ptr from materialize is a temporary that lives to the end of the return statement,
// which keeps the view's bytes alive while read_whole builds its string. A failing expansion
// throws from here.
std::string expand(zipfs::Archive& archive, const zipfs::Entry& entry) {
    return zipfs::read_whole(archive.materialize(entry, {})->view);
}

// A value of a given kind for the source rules.
class Sized : public infra::MemValue {
public:
    // The declared size is independent of the text, so a test can claim a size that is unknown.
    // wire_ belongs to the base class and therefore has to be assigned in the body, not in the
    // initializer list.
    Sized(std::string text, std::optional<std::uint64_t> size, bool wire) : MemValue(std::move(text)), size_(size) {
        wire_ = wire;
    }
    // nullopt stands for a size the source cannot tell in advance.
    std::optional<std::uint64_t> size() const override { return size_; }

private:
    std::optional<std::uint64_t> size_;
};

// Each refused source breaks the rule in its own way, yet the message must be the same one. The
// sources go to open_archive directly because a directory and a stream are nodes without bytes to
// hand to open_bytes.
TEST(OpenArchive, SourceRulesAreOneMessage) {
    const std::string bytes = file_bytes(fixture("stored"));
    zipfs::Limits limits;
    // The limit is set to the fixture's exact length, so one extra byte in `over` is too much
    // while `exact` lies right on the boundary.
    limits.source_max = bytes.size();
    auto budget = std::make_shared<zipfs::Budget>();
    auto refused = [&](infra::Node& source) {
        auto opened = zipfs::open_archive(source, "/x", budget, limits, {}, false);
        return opened ? "<opened>" : opened.error();
    };
    const std::string message = "zip: source must be a local value of known size within source-max";
    // The first has good bytes but no size, the second a good size but the wire flag, and the
    // third is local and sized but one byte beyond the limit.
    Sized unknown(bytes, std::nullopt, false), wire(bytes, bytes.size(), true),
        over(bytes + "x", bytes.size() + 1, false);
    infra::MemDir dir;
    infra::StreamNode stream(4);
    EXPECT_EQ(refused(unknown), message);
    EXPECT_EQ(refused(wire), message);
    EXPECT_EQ(refused(over), message);
    EXPECT_EQ(refused(dir), message);
    EXPECT_EQ(refused(stream), message);
    // Same bytes, known size, not wire: the bound is inclusive, so size == source_max opens.
    Sized exact(bytes, bytes.size(), false);
    EXPECT_EQ(refused(exact), "<opened>");
    // The opened archive died inside `refused`, so these zeros cover two things: refusals charge
    // nothing that stays, and a successful open returns its charge when released.
    EXPECT_EQ(budget->bytes, 0U);
    EXPECT_EQ(budget->open, 0U);
}

// An unsuitable entry does not refuse the whole archive: the rest opens, and the count in
// `skipped` is what tells that something was left out.
TEST(OpenArchive, UnsafeNamesAndLinksAreSkippedAndCounted) {
    auto archive = open_fixture("unsafe");
    ASSERT_TRUE(archive);
    EXPECT_EQ(names(*archive), std::vector<std::string>{"ok.txt"});
    // The two counters are separate: 1 entry kept and 11 skipped, with the skipped ones not
    // included in `entries`.
    EXPECT_EQ(archive->entries, 1U);
    EXPECT_EQ(archive->skipped, 11U);
    for (const char* name : {"symlink", "symlink_infozip"}) {
        auto linked = open_fixture(name);
        ASSERT_TRUE(linked);
        EXPECT_EQ(linked->skipped, 1U) << name;
        // levels[0] is the root. Counting an entry as skipped is not enough; neither spelling may
        // still be reachable through the index.
        EXPECT_EQ(linked->find_child(linked->levels[0], "link"), zipfs::Level::none) << name;
        EXPECT_EQ(linked->find_child(linked->levels[0], "link.txt"), zipfs::Level::none) << name;
    }
}

TEST(OpenArchive, NamesAreUtf8WhateverTheArchiveStored) {
    EXPECT_EQ(names(*open_fixture("cp437")), std::vector<std::string>{"Ç.txt"});
    EXPECT_EQ(names(*open_fixture("utf8")), std::vector<std::string>{"žluťoučký.txt"});
    // The library reads "a\b" as a/b; the index keeps that reading.
    EXPECT_EQ(names(*open_fixture("backslash"), {"a"}), std::vector<std::string>{"b.txt"});
    // A component of 255 bytes is kept whole, neither cut nor skipped.
    EXPECT_EQ(names(*open_fixture("name255")), std::vector<std::string>{std::string(255, 'n')});
    EXPECT_EQ(open_fixture("deep128")->skipped, 0U);
}

// Unlike skipped entries, these refuse the open altogether. The file and directory collisions have
// different messages according to which of the two came first.
TEST(OpenArchive, StructuralRefusals) {
    struct Case {
        const char* fixture;
        const char* error;
    } cases[] = {
        {"dup", "zip: duplicate or conflicting entry name"},
        {"dir_then_file", "zip: duplicate or conflicting entry name"},
        {"file_then_below", "zip: file/directory name collision"},
        {"file_then_dir", "zip: directory/file name collision"},
        {"encrypted_bit", "zip: encrypted ZIP entries are not supported"},
        {"encrypted_infozip", "zip: encrypted ZIP entries are not supported"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_error(c.fixture), c.error) << c.fixture;
    EXPECT_EQ(open_error("repeated_dir"), "<opened>");  // a repeated directory entry is one directory
    EXPECT_EQ(open_fixture("repeated_dir")->entries, 3U);
}

// The count limit is checked against headers met, not entries kept, so skipped entries cannot be
// used to go past it.
TEST(OpenArchive, EveryHeaderCountsAgainstEntriesMax) {
    zipfs::Limits two;
    // The limit is inclusive: two headers with entries_max = 2 still open, the third is refused.
    two.entries_max = 2;
    EXPECT_EQ(open_error("two", two), "<opened>");
    EXPECT_EQ(open_error("three", two), "zip: entries-max exceeded");  // the third would be skipped
    zipfs::Limits small;
    // The limit looks at the size the header declares, not at what the data expands to: 10 passes
    // under 999, and a larger declaration is refused at open, before anything is expanded.
    small.entry_max = 999;
    EXPECT_EQ(open_error("size_small", small), "<opened>");  // declares 10
    EXPECT_EQ(open_error("size_large", small), "zip: entry size unknown or exceeds entry-max");
}

// One method in use gives its name and several give "mixed". Directories do not count as a method,
// so an archive of nothing else has an empty summary.
TEST(OpenArchive, CompressionSummary) {
    struct Case {
        const char* fixture;
        const char* summary;
    } cases[] = {{"stored", "store"}, {"deflated", "deflate"}, {"mixed", "mixed"},
                 {"only_dirs", ""},   {"empty", "store"},      {"zip64_infozip", "mixed"}};
    for (const auto& c : cases) EXPECT_EQ(open_fixture(c.fixture)->compression, c.summary) << c.fixture;
}

// Files met in any order, beside folders that come after them and names that sort
// around "/": every folder lists exactly its own children in byte order, and every file
// is found by its path and reads its own bytes.
TEST(OpenArchive, EveryFolderListsItsOwnChildrenInOrderWhateverTheHeaderOrder) {
    // The expected tree is built from a second reader's listing rather than from the index under
    // test, then the index is compared with it in both directions: by folder, and by file path.
    auto archive = open_fixture("scrambled");
    ASSERT_TRUE(archive);
    // What zipfile lists, folder by folder.
    std::map<std::string, std::set<std::string>> folders{{"", {}}};
    std::vector<std::string> files;
    const std::string listing = zipfs::testing::python_listing(fixture("scrambled"));
    // `end` gets its value in the condition, before the body or the step uses it. A last piece
    // without a newline would not be taken.
    for (std::size_t line = 0, end; (end = listing.find('\n', line)) != std::string::npos; line = end + 1) {
        std::string name = listing.substr(line, listing.find('|', line) - line);
        if (name.ends_with('/'))
            name.pop_back();
        else
            files.push_back(name);
        // Enters the name under each of its ancestors. For "a/b/c.txt": "" gets "a", then "a" gets
        // "b", then "a/b" gets "c.txt". The sets absorb folders that many files share.
        std::string parent;
        for (std::size_t at = 0;;) {
            const std::size_t slash = name.find('/', at);
            // For the last component slash is npos, and substr clamps the huge count to the end of
            // the name.
            folders[parent].insert(name.substr(at, slash - at));
            if (slash == std::string::npos) break;
            parent = name.substr(0, slash);
            folders.try_emplace(parent);
            at = slash + 1;
        }
    }
    // Keeps the loops below from passing on an empty or broken listing.
    ASSERT_GT(files.size(), 2000U);
    // The index's level at a path; Level::none when a component is missing.
    const auto level_of = [&](const std::string& path) {
        // An empty path stays at level 0, the root. For "a/b" the steps are at = 0 with slash = 1,
        // then at = 2 with slash = 3 (the length), and at = 4 ends the loop. It also ends on
        // Level::none, which must not be used as an index into levels.
        std::uint32_t level = 0;
        for (std::size_t at = 0; !path.empty() && at <= path.size() && level != zipfs::Level::none;) {
            const std::size_t slash = std::min(path.find('/', at), path.size());
            level = archive->find_child(archive->levels[level], path.substr(at, slash - at));
            at = slash + 1;
        }
        return level;
    };
    for (const auto& [folder, children] : folders) {
        const std::uint32_t level = level_of(folder);
        ASSERT_NE(level, zipfs::Level::none) << folder;
        EXPECT_FALSE(archive->levels[level].file) << folder;
        // std::set iterates strings in byte order, so comparing whole vectors checks the order as
        // well as the membership: no missing, extra or repeated child passes.
        EXPECT_EQ(zipfs::testing::child_names(*archive, archive->levels[level]),
                  std::vector<std::string>(children.begin(), children.end()))
            << folder;
    }
    for (const std::string& name : files) {
        const std::uint32_t level = level_of(name);
        ASSERT_NE(level, zipfs::Level::none) << name;
        ASSERT_TRUE(archive->levels[level].file) << name;
        const zipfs::Entry& entry = archive->entry_of(archive->levels[level]);
        EXPECT_EQ(archive->name_of(entry), name);
        // The fixture's files hold their own name twice, so bytes taken from a neighbouring entry
        // would show up as a wrong name.
        EXPECT_EQ(expand(*archive, entry), name + name);
    }
}

TEST(OpenArchive, ImpliedDirectoriesAndEmptyEntries) {
    auto implied = open_fixture("implied");
    // `directory` tells whether the archive has an entry for the folder itself. "top" exists
    // because of the paths below it, so the flag is false, while "void" below has its own entry.
    EXPECT_FALSE(level_at(*implied, {"top"}).directory);
    EXPECT_EQ(names(*implied, {"top", "mid"}), std::vector<std::string>{"leaf.txt"});
    auto empty = open_fixture("empty");
    EXPECT_TRUE(level_at(*empty, {"void"}).directory);
    const auto& file = entry_at(*empty, {"empty.txt"});
    EXPECT_EQ(expand(*empty, file), "");
    // An empty file still gets a cache object with a view of length 0; it is not mistaken for an
    // entry that has not been read.
    EXPECT_EQ(empty->cached(file)->view.length(), 0U);
}

// The failures come at different stages: a conflict found while indexing, bytes that are no
// archive, and no bytes at all. Whatever was charged by then must have come back.
TEST(OpenArchive, NothingIsLeftBehindByAFailedOpen) {
    auto budget = std::make_shared<zipfs::Budget>();
    EXPECT_FALSE(open_bytes(file_bytes(fixture("dup")), budget));
    EXPECT_FALSE(open_bytes("not a zip at all", budget));
    EXPECT_FALSE(open_bytes("", budget));
    EXPECT_EQ(budget->bytes, 0U);
    EXPECT_EQ(budget->open, 0U);
}

TEST(OpenArchive, AnInterruptStopsTheSnapshotAndGivesTheChargeBack) {
    auto budget = std::make_shared<zipfs::Budget>();
    // The source has to be large enough for the snapshot to ask about an interrupt at least four
    // times.
    infra::MemValue source(file_bytes(fixture("nine_mib")));
    int asked = 0;
    // The callback answers false three times and true on the fourth call.
    auto opened = zipfs::open_archive(
        source, "/x", budget, {}, [&] { return ++asked > 3; }, false);
    EXPECT_EQ(opened ? "<opened>" : opened.error(), "zip: open interrupted");
    // Exactly 4 means the open stopped at the first yes and did not ask again.
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(budget->bytes, 0U);
}

TEST(Materialize, StorageFollowsWhereTheBytesLieAndChargesOnlyCopies) {
    auto budget = std::make_shared<zipfs::Budget>();
    auto archive = open_fixture("mixed", budget);
    // Opening has already charged the snapshot of the source, so later charges are measured from
    // this value and not from zero.
    const std::uint64_t source_bytes = budget->bytes;
    const auto& stored = entry_at(*archive, {"s.txt"});
    const auto& deflated = entry_at(*archive, {"d.txt"});
    EXPECT_EQ(expand(*archive, stored), "stored bytes");
    // A stored entry's bytes lie in the snapshot as they are, so its view points there and the
    // budget does not move.
    EXPECT_TRUE(archive->cached(stored)->source_view);
    EXPECT_EQ(budget->bytes, source_bytes);
    std::string expected;
    for (int i = 0; i < 30; ++i) expected += "deflated ";
    EXPECT_EQ(expand(*archive, deflated), expected);
    // The second expansion must be served from the cache; together with the charge below it shows
    // that deflated.size is paid once.
    EXPECT_EQ(expand(*archive, deflated), expected);
    EXPECT_FALSE(archive->cached(deflated)->source_view);
    EXPECT_EQ(budget->bytes, source_bytes + deflated.size);
    // Dropping the last reference gives back both the snapshot's charge and the expanded copy's.
    archive.reset();
    EXPECT_EQ(budget->bytes, 0U);
}

TEST(Materialize, EntriesOf64MiBAndMoreGoToTheDiskCache) {
    // Two fixtures on either side of the boundary: the threshold is inclusive, so the larger goes
    // to disk and the one just under it stays in memory.
    for (const auto& [name, disk] : {std::pair{"zeros64m", true}, std::pair{"zeros64m_less1", false}}) {
        auto archive = open_fixture(name);
        const auto& entry = entry_at(*archive, {"zeros.bin"});
        auto cached = archive->materialize(entry, {});
        EXPECT_EQ(cached->file_cache, disk) << name;
        // A view on the disk cache has no span of bytes to offer, so readers must be ready to go
        // through read_at when bytes() is empty.
        EXPECT_EQ(cached->view.bytes().empty(), disk) << name;
        EXPECT_EQ(cached->view.length(), entry.size);
        // Filled with ones beforehand, so zeros afterwards prove that read_at wrote all 16 places.
        std::vector<std::byte> tail(16, std::byte{1});
        ASSERT_EQ(cached->view.read_at(tail, entry.size - 16).value(), 16U);
        EXPECT_EQ(tail, std::vector<std::byte>(16, std::byte{0}));
    }
}

TEST(Materialize, CorruptionShowsAtTheFirstReadAndEveryRetry) {
    auto budget = std::make_shared<zipfs::Budget>();
    auto archive = open_fixture("flipped", budget);
    ASSERT_TRUE(archive);
    const auto& bad = entry_at(*archive, {"bad.txt"});
    // A failed expansion must not be cached, or the second attempt would hand out bad data or fail
    // in another way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string error = infra::testing::thrown_by([&] { archive->materialize(bad, {}); });
        // rfind with position 0 tests for a prefix, leaving the rest of the message open.
        EXPECT_EQ(error.rfind("zip: ZIP bad CRC", 0), 0U) << error;
        EXPECT_FALSE(archive->cached(bad));
    }
    // One bad entry does not spoil the archive: its neighbour still reads.
    EXPECT_EQ(expand(*archive, entry_at(*archive, {"good.txt"})), "good");
    // These archives open under the default limits, because a wrong declared size shows only once
    // the data is expanded. Which of the two messages comes depends on the check that meets the
    // mismatch first.
    for (const char* name : {"size_large", "size_small"}) {
        auto wrong = open_fixture(name);
        const std::string error = infra::testing::thrown_by(
            [&] { wrong->materialize(entry_at(*wrong, {"f.bin"}), {}); });
        EXPECT_TRUE(error == "zip: ZIP data has gaps or exceeds declared size" ||
                    error.rfind("zip: ZIP uncompressed data is wrong size", 0) == 0)
            << name << ": " << error;
    }
}

TEST(Materialize, AnInterruptStopsTheFirstReadAndLeavesNoCache) {
    auto archive = open_fixture("zeros64m");
    const auto& entry = entry_at(*archive, {"zeros.bin"});
    int blocks = 0;
    // The callback allows five blocks and says stop from the sixth on. materialize reports that by
    // throwing, and an expansion broken off must not be kept as a finished cache.
    EXPECT_EQ(infra::testing::thrown_by([&] { archive->materialize(entry, [&] { return ++blocks > 5; }); }),
              "zip: map interrupted");
    EXPECT_FALSE(archive->cached(entry));
}

TEST(Materialize, ParallelFirstReadersShareOneExpansionAndOneCharge) {
    auto budget = std::make_shared<zipfs::Budget>();
    auto archive = open_fixture("deflated", budget);
    const std::uint64_t before = budget->bytes;
    const auto& entry = entry_at(*archive, {"a.txt"});
    // Each thread writes to its own slot, and both vectors have their full length before the first
    // thread starts, so no lock is needed here.
    std::vector<std::string> seen(8);
    std::vector<std::shared_ptr<zipfs::Cached>> caches(8);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i)
        readers.emplace_back([&, i] {
            caches[i] = archive->materialize(entry, {});
            seen[i] = zipfs::read_whole(caches[i]->view);
        });
    // The joins must come before the results are read; they are what makes the threads' writes
    // visible here.
    for (auto& t : readers) t.join();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].size(), 300U);
        // The same object, not merely equal bytes: late arrivals get the expansion the first
        // reader made.
        EXPECT_EQ(caches[i], caches[0]);
    }
    // 300 bytes once, not 8 * 300 = 2400.
    EXPECT_EQ(budget->bytes, before + 300);
}

TEST(Materialize, LargeSourcesAreParsedThroughWindowsAndEvenStoredEntriesCopied) {
    // 65 MiB stored: too large to parse in place, so its entries cannot be read in place either.
    infra::MemDir dir;
    // 65 * 1048576 - 10 = 68157430 bytes, still over 64 MiB before the archive's own headers are
    // added.
    std::string big((std::uint64_t{65} << 20) - 10, '\0');
    // Marks the start of each 4096-byte block with its number modulo 256 (block 257 gets 1), so
    // the content is not one uniform run of zeros.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
    ASSERT_TRUE(dir.create_value("big.bin", big));
    ASSERT_TRUE(dir.create_value("small.txt", "small"));
    auto budget = std::make_shared<zipfs::Budget>();
    auto bytes = zipfs::create(dir, budget, {}, true, [](infra::Node&) { return infra::Result<void>(); }, {});
    ASSERT_TRUE(bytes) << bytes.error();
    // Secures the premise: a smaller archive would not reach the windowed path this test is about.
    ASSERT_GE(bytes->size(), std::uint64_t{64} << 20);
    // The bytes are moved out to avoid a further copy of 65 MiB; `bytes` must not be read after
    // this.
    auto archive = open_bytes(std::move(*bytes), budget);
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_TRUE((*archive)->source.bytes().empty());
    const auto& small = entry_at(**archive, {"small.txt"});
    EXPECT_EQ(expand(**archive, small), "small");
    // Also stored, but with no in-memory source to point into it has to be a copy, unlike the
    // stored entry of the small "mixed" archive.
    EXPECT_FALSE((*archive)->cached(small)->source_view);
    const auto& large = entry_at(**archive, {"big.bin"});
    auto cached = (*archive)->materialize(large, {});
    EXPECT_TRUE(cached->file_cache);
    // Read back window by window; a window that brings nothing fails instead of looping.
    EXPECT_TRUE(zipfs::read_whole(cached->view) == big);
}

// Where Python's zipfile finds every entry's header, and the bytes of every 997th and the
// last: "name|offset|hex" lines.
std::vector<std::string> python_places(const std::filesystem::path& archive) {
    const std::string script =
        " -c 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1]); n = len(z.infolist())\n"
        "for k, i in enumerate(z.infolist()): print(i.filename, i.header_offset, "
        "z.read(i).hex() if k % 997 == 0 or k == n - 1 else \"-\", sep=\"|\")' ";
    // Error output is merged into the result so that a Python failure turns up as an odd line,
    // which the caller's separator check rejects and prints.
    const auto ran = zipfs::testing::run_tool(std::string(TAVRIN_PYTHON3) + script + "\"" + archive.string() +
                                              "\" 2>&1");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = ran.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(ran.out.substr(at, end - at));
    return lines;
}

// Lowercase with two digits per byte, to match Python's hex(). Going through unsigned char keeps
// bytes from 0x80 up from being formatted as negative numbers.
std::string hex_of(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// A first read goes straight to its entry's header, placed from the central directory;
// where the directory's offsets do not hold as they stand, the headers are walked instead.
TEST(Materialize, FirstReadsFindTheirEntryThroughTheDirectory) {
    const struct {
        const char* fixture;
        bool placed;
    } cases[] = {
        {"many", true},  // zip64 end records
        {"zip64_infozip", true}, {"mixed", true}, {"self_extracting", true}, {"prefixed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto archive = open_fixture(c.fixture);
        ASSERT_TRUE(archive);
        const auto places = python_places(fixture(c.fixture));
        ASSERT_FALSE(places.empty());
        for (const auto& line : places) {
            // Offset and hex hold no '|', so the last one always ends the offset. A line with
            // fewer than two separators, such as an error text, gives first == second and fails
            // with the line shown.
            const auto first = line.find('|'), second = line.rfind('|');
            ASSERT_NE(first, second) << line;
            const std::string name = line.substr(0, first);
            const std::string content = line.substr(second + 1);
            std::vector<std::string> parts;
            // "dir/x" gives "dir" and "x". The fixtures here must list files alone: the check
            // below fails for a name that leads to a directory.
            for (std::size_t at = 0, slash; at <= name.size(); at = slash + 1) {
                slash = std::min(name.find('/', at), name.size());
                parts.push_back(name.substr(at, slash - at));
            }
            std::uint32_t at = 0;
            for (const auto& part : parts) at = archive->find_child(archive->levels[at], part);
            ASSERT_NE(at, zipfs::Level::none) << name;
            ASSERT_TRUE(archive->levels[at].file) << name;
            const auto& entry = archive->entry_of(archive->levels[at]);
            // For "a.txt|57|-" first is 5 and second is 8, so substr(6, 2) gives "57". Where the
            // offsets do not hold, the entry must say so with unknown_offset instead of carrying a
            // wrong place.
            const std::uint64_t offset = c.placed ? std::stoull(line.substr(first + 1, second - first - 1))
                                                  : zipfs::Entry::unknown_offset;
            EXPECT_EQ(entry.local_offset, offset) << name;
            // "-" marks an entry whose bytes were not sampled. An empty file has an empty hex
            // field instead, so it is still compared.
            if (content != "-") {
                EXPECT_EQ(hex_of(expand(*archive, entry)), content) << name;
            }
        }
    }
}

}  // namespace
