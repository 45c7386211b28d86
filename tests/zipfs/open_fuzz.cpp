// open_archive on arbitrary bytes: it opens or fails with a "zip: " text; every name it
// accepts is safe; an index read from the central directory is the one the library's walk
// makes wherever the local headers say what the directory says; and what it opened,
// written out and opened again, is the same tree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>

#include "infra/tree/value.hpp"
#include "tests/fuzz/fuzz_input.hpp"
#include "zipfs/directory_index.hpp"
#include "zipfs/names.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/writer.hpp"

namespace {

using fuzz::require;

zipfs::Limits small_limits() {
    zipfs::Limits limits;
    limits.entry_max = 1 << 20;  // declared sizes beyond this are refused at the open
    limits.entries_max = 4096;
    return limits;
}

std::shared_ptr<zipfs::Archive> open(std::string bytes,
                                     zipfs::IndexSource index = zipfs::IndexSource::directory_where_plain) {
    infra::MemValue source(std::move(bytes));
    auto mount = zipfs::open_archive(source, "/fuzz", std::make_shared<zipfs::Budget>(), small_limits(), {}, false,
                                     index);
    if (!mount) {
        require(mount.error().starts_with("zip: "));
        return nullptr;
    }
    return mount.value()->archive();
}

// The tree's shape and, where both sides can read them, its bytes; directories implied
// by their files are the same as explicit ones here, since the writer makes every one explicit.
void same_tree(zipfs::Archive& a, const zipfs::Level& x, zipfs::Archive& b, const zipfs::Level& y) {
    require(a.children_of(x).size() == b.children_of(y).size());
    for (const std::uint32_t at : a.children_of(x)) {
        const zipfs::Level& child = a.levels[at];
        const std::string_view name = a.name_of(child);
        require(zipfs::is_one_safe_name(name) && zipfs::is_valid_utf8(name));
        const std::uint32_t found = b.find_child(y, name);
        require(found != zipfs::Level::none);
        const zipfs::Level& other = b.levels[found];
        require(child.file == other.file);
        if (child.file) {
            const zipfs::Entry& mine = a.entry_of(child);
            const zipfs::Entry& theirs = b.entry_of(other);
            require(mine.size == theirs.size);
            const std::string right = zipfs::read_whole(b.materialize(theirs, {})->view);
            try {
                require(zipfs::read_whole(a.materialize(mine, {})->view) == right);
            } catch (const std::exception&) {
                // The writer reads no bytes of an empty entry, so a broken one gets through it.
                require(mine.size == 0);
            }
        } else {
            same_tree(a, child, b, other);
        }
    }
}

std::uint64_t little(std::span<const std::byte> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
    return value;
}

// Whether every local header repeats its directory record: the directory reading trusts
// the record, the walk reads the header, and they part only where the two disagree.
bool local_headers_agree(const infra::RegionView& source) {
    const auto directory = zipfs::read_directory(source);
    const auto bytes = source.bytes();
    if (!directory || bytes.empty()) return false;
    for (std::size_t i = 0; i < directory->size(); ++i) {
        const zipfs::DirectoryRecord record = directory->record(i);
        const auto local = bytes.subspan(static_cast<std::size_t>(record.local_offset));
        if (local.size() < 30 || little(local.first(4)) != 0x04034b50) return false;
        const std::size_t name = little(local.subspan(26, 2)), extra = little(local.subspan(28, 2));
        if (local.size() - 30 < name + extra) return false;
        const auto same = [](std::span<const std::byte> a, std::span<const std::byte> b) {
            return std::ranges::equal(a, b);
        };
        const auto given = [](std::uint64_t local_value, std::uint64_t central, std::uint64_t saturated) {
            return local_value == 0 || local_value == saturated || local_value == central;
        };
        if (little(local.subspan(6, 2)) != record.flags || little(local.subspan(8, 2)) != record.method ||
            little(local.subspan(10, 2)) != record.dos_time || little(local.subspan(12, 2)) != record.dos_date ||
            !given(little(local.subspan(14, 4)), record.crc, 0) ||
            !given(little(local.subspan(18, 4)), record.compressed_size, 0xffffffff) ||
            !given(little(local.subspan(22, 4)), record.uncompressed_size, 0xffffffff) ||
            !same(local.subspan(30, name), directory->name(record)) ||
            !same(local.subspan(30 + name, extra), directory->extra(record)))
            return false;
    }
    return true;
}

// Every field of both indexes.
void same_index(const zipfs::Archive& a, const zipfs::Archive& b) {
    require(a.entries == b.entries && a.skipped == b.skipped && a.uncompressed == b.uncompressed &&
            a.compression == b.compression && a.children == b.children);
    require(a.levels.size() == b.levels.size() && a.files.size() == b.files.size());
    for (std::size_t i = 0; i < a.levels.size(); ++i) {
        const zipfs::Level &x = a.levels[i], &y = b.levels[i];
        require(a.name_of(x) == b.name_of(y) && x.parent == y.parent && x.first == y.first && x.count == y.count &&
                x.file == y.file && x.directory == y.directory && x.modified == y.modified);
    }
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const zipfs::Entry &x = a.files[i], &y = b.files[i];
        require(a.name_of(x) == b.name_of(y) && x.index == y.index && x.size == y.size && x.level == y.level &&
                x.compression == y.compression);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    auto archive = open(bytes);
    if (!archive) return 0;
    if (archive->index_source == zipfs::IndexSource::directory_where_plain && local_headers_agree(archive->source)) {
        auto walked = open(bytes, zipfs::IndexSource::header_walk);
        require(walked != nullptr);
        same_index(*archive, *walked);
    }
    auto files = zipfs::make_mount(archive)->lookup("files").value();
    for (const bool store : {true, false}) {
        auto written = zipfs::create(*files, std::make_shared<zipfs::Budget>(), small_limits(), store,
                                     [](infra::Node&) { return infra::Result<void>(); }, {});
        if (!written) {
            // Only an entry that fails its verified first read may stop the write.
            require(written.error().starts_with("zip: "));
            return 0;
        }
        auto again = open(std::move(*written));
        require(again != nullptr && again->skipped == 0);
        same_tree(*archive, archive->levels[0], *again, again->levels[0]);
    }
    return 0;
}
