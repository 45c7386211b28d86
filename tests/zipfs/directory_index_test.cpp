// The index read from the central directory against the index the library's walk over
// every header makes, field by field, over archives of real tools and archives edited by
// hand; and where the two readings part on purpose.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "../infra/temp_dir.hpp"
#include "../infra/tree_fixture.hpp"
#include "fixtures.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/writer.hpp"

namespace {

using zipfs::IndexSource;
using zipfs::testing::file_bytes;

const std::filesystem::path& cases_folder() {
    static const infra::testing::TempDir folder;
    static const bool made = [] {
        const auto ran = zipfs::testing::run_tool(std::string(TAVRIN_PYTHON3) + " " + TAVRIN_ZIPFS_INDEX_CASES + " '" +
                                                  folder.path().string() + "' 2>&1");
        EXPECT_EQ(ran.status, 0) << ran.out;
        return true;
    }();
    (void)made;
    return folder.path();
}

std::string case_bytes(std::string_view name) { return file_bytes(cases_folder() / (std::string(name) + ".zip")); }

infra::Result<std::shared_ptr<zipfs::Archive>> open_as(std::string bytes, IndexSource source,
                                                       zipfs::Limits limits = {}) {
    infra::MemValue value(std::move(bytes));
    auto mount = INFRA_TRY(
        zipfs::open_archive(value, "/test/source.zip", std::make_shared<zipfs::Budget>(), limits, {}, false, source));
    return mount->archive();
}

enum class Offsets : std::uint8_t { compared, left_out };

// Every field of the index, a line each, so that a difference names its place.
std::string dump(const zipfs::Archive& a, Offsets offsets) {
    std::string out = fmt::format("entries {} skipped {} uncompressed {} compression '{}'\n", a.entries, a.skipped,
                                  a.uncompressed, a.compression);
    for (std::size_t i = 0; i < a.levels.size(); ++i) {
        const zipfs::Level& l = a.levels[i];
        out += fmt::format("level {} '{}' parent {} first {} count {} file {} directory {} modified {}\n", i,
                           a.name_of(l), l.parent, l.first, l.count, l.file, l.directory, l.modified);
    }
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const zipfs::Entry& e = a.files[i];
        out += fmt::format("file {} '{}' header {} size {} level {} compression {} offset {}\n", i, a.name_of(e),
                           e.index, e.size, e.level, zipfs::compression_name(e.compression),
                           offsets == Offsets::compared ? std::to_string(e.local_offset) : "-");
    }
    out += "children";
    for (const std::uint32_t child : a.children) out += fmt::format(" {}", child);
    return out + "\n";
}

// Both readings of the bytes under the limits: the same index, or the same refusal; and
// which reading the open took.
void expect_same_index(const std::string& bytes, IndexSource expected, zipfs::Limits limits = {}) {
    auto walked = open_as(bytes, IndexSource::header_walk, limits);
    auto read = open_as(bytes, IndexSource::directory_where_plain, limits);
    if (!walked) {
        ASSERT_FALSE(read) << "the walk refused: " << walked.error();
        EXPECT_EQ(read.error(), walked.error());
        return;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*walked)->index_source, IndexSource::header_walk);
    EXPECT_EQ((*read)->index_source, expected);
    // The walk knows offsets only where the directory's agree with its headers.
    const bool known = std::ranges::none_of(
        (*walked)->files, [](const zipfs::Entry& e) { return e.local_offset == zipfs::Entry::unknown_offset; });
    const Offsets offsets = known ? Offsets::compared : Offsets::left_out;
    EXPECT_EQ(dump(**read, offsets), dump(**walked, offsets));
}

// The same again under limits at and around what the archive holds.
void expect_same_index_under_limits(const std::string& bytes, IndexSource expected) {
    expect_same_index(bytes, expected);
    for (const std::uint64_t entries : {1, 2, 3, 7}) {
        SCOPED_TRACE(fmt::format("entries-max {}", entries));
        zipfs::Limits limits;
        limits.entries_max = entries;
        expect_same_index(bytes, expected, limits);
    }
    for (const std::uint64_t size : {0, 4}) {
        SCOPED_TRACE(fmt::format("entry-max {}", size));
        zipfs::Limits limits;
        limits.entry_max = size;
        expect_same_index(bytes, expected, limits);
    }
}

struct Case {
    const char* name;
    IndexSource expected;
};

constexpr IndexSource directory = IndexSource::directory_where_plain;
constexpr IndexSource walk = IndexSource::header_walk;

// Archives of our own fixtures and of the cases made for this test.
const Case fixtures[] = {
    {"stored", directory},
    {"deflated", directory},
    {"mixed", directory},
    {"empty", directory},
    {"only_dirs", directory},
    {"implied", directory},
    {"unsafe", walk},
    {"backslash", walk},
    {"name255", directory},
    {"deep128", directory},
    {"dup", directory},
    {"dir_then_file", directory},
    {"file_then_below", directory},
    {"file_then_dir", directory},
    {"repeated_dir", directory},
    {"three", directory},
    {"two", directory},
    {"symlink", directory},
    {"encrypted_bit", directory},
    {"encrypted_infozip", directory},
    {"symlink_infozip", directory},
    {"zip64_infozip", directory},
    {"flipped", directory},
    {"size_large", directory},
    {"size_small", directory},
    {"cp437", directory},
    {"utf8", directory},
    {"scrambled", directory},
    {"self_extracting", directory},
    {"prefixed", walk},
};
const Case cases[] = {
    {"times", directory},
    {"kinds", directory},
    {"names", directory},
    {"raw_names", walk},  // a name the library might read as CESU-8
    {"flagged_invalid", walk},
    {"descriptors", directory},
    {"forced_zip64", directory},
    {"reordered", directory},
    {"repeated_offset", directory},
    {"count_high", walk},
    {"count_low", walk},
    {"truncated_directory", walk},
    {"encrypted_later", directory},
    {"dos_attributes_with_slash", directory},
    {"unicode_edges", walk},
    {"backslash", walk},
    {"info_zip_tree", directory},
    {"info_zip_zip64", directory},
    {"info_zip_stream", directory},
};

// Under a zone with daylight saving time too, where DOS times near its changes are no
// simple sums.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::optional<std::string> previous_;
};

TEST(DirectoryIndex, EqualsTheWalkOverArchivesOfRealToolsAndHandEdits) {
    for (const char* zone : {"UTC", "Europe/Prague", "America/St_Johns"}) {
        SCOPED_TRACE(zone);
        ZoneScope scope(zone);
        for (const Case& c : fixtures) {
            SCOPED_TRACE(c.name);
            expect_same_index_under_limits(file_bytes(zipfs::testing::fixture(c.name)), c.expected);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            expect_same_index_under_limits(case_bytes(c.name), c.expected);
        }
    }
}

TEST(DirectoryIndex, EqualsTheWalkOverSeventyThousandEntriesWithZip64EndRecords) {
    expect_same_index(file_bytes(zipfs::testing::fixture("many")), directory);
}

// Archives as the library's own writer makes them, through ours: data descriptors, the
// extended timestamp and Unix modes, stored and deflated, nested and empty.
TEST(DirectoryIndex, EqualsTheWalkOverArchivesOfTheLibrarysWriter) {
    infra::MemDir tree;
    ASSERT_TRUE(tree.create_value("top.txt", "top"));
    ASSERT_TRUE(tree.create_value("empty", ""));
    auto sub = std::make_shared<infra::MemDir>();
    ASSERT_TRUE(tree.insert("sub", sub));
    ASSERT_TRUE(sub->create_value("inner.bin", std::string(5000, 'x')));
    ASSERT_TRUE(sub->insert("hollow", std::make_shared<infra::MemDir>()));
    for (const bool store : {true, false}) {
        SCOPED_TRACE(store ? "store" : "deflate");
        auto bytes = zipfs::create(tree, std::make_shared<zipfs::Budget>(), {}, store,
                                   [](infra::Node&) { return infra::Result<void>(); }, {});
        ASSERT_TRUE(bytes) << bytes.error();
        expect_same_index_under_limits(*bytes, directory);
    }
    // No entries at all: the library reads the bare end record without its directory reader.
    infra::MemDir nothing;
    auto bytes = zipfs::create(nothing, std::make_shared<zipfs::Budget>(), {}, true,
                               [](infra::Node&) { return infra::Result<void>(); }, {});
    ASSERT_TRUE(bytes) << bytes.error();
    expect_same_index(*bytes, walk);
}

// Where the directory and a local header disagree, the directory is what the index
// holds: the open does not read every header to find out. A header that is not one at
// all shows at that entry's first read, and only there.
TEST(DirectoryIndex, TheDirectoryIsTrustedOverLocalHeadersUntilTheFirstRead) {
    auto renamed = open_as(case_bytes("mismatched_local"), directory);
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ((*renamed)->index_source, directory);
    EXPECT_EQ(zipfs::testing::child_names(**renamed, (*renamed)->levels[0]),
              (std::vector<std::string>{"localname", "same"}));
    const auto& local = zipfs::testing::entry_at(**renamed, {"localname"});
    EXPECT_EQ(zipfs::read_whole((*renamed)->materialize(local, {})->view), "l");

    // The second entry's offset moved onto bytes that are no local header.
    std::string bytes = file_bytes(zipfs::testing::fixture("two"));
    const std::size_t directory_at = bytes.find("PK\x01\x02");
    const std::size_t second = bytes.find("PK\x01\x02", directory_at + 4);
    ASSERT_NE(second, std::string::npos);
    const std::size_t garbage = bytes.find('1');  // the first entry's data byte
    for (int i = 0; i < 4; ++i) bytes[second + 42 + i] = static_cast<char>((garbage >> (8 * i)) & 0xff);
    EXPECT_FALSE(open_as(bytes, walk));
    auto opened = open_as(bytes, directory);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)->index_source, directory);
    EXPECT_EQ(zipfs::read_whole((*opened)->materialize(zipfs::testing::entry_at(**opened, {"one"}), {})->view), "1");
    const auto& broken = zipfs::testing::entry_at(**opened, {"two"});
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(infra::testing::thrown_by([&] { (*opened)->materialize(broken, {}); }), "zip: Damaged Zip archive");
}

}  // namespace
