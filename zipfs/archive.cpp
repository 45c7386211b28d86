#include "zipfs/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "infra/host/os_dir.hpp"
#include "infra/host/os_file_io.hpp"
#include "zipfs/directory_index.hpp"
#include "zipfs/error.hpp"
#include "zipfs/names.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/reader.hpp"

namespace zipfs {

namespace {

bool asked_to_stop(const Interrupt& interrupted) { return interrupted && interrupted(); }

infra::RegionView whole_view(const std::shared_ptr<infra::Region>& region) {
    const infra::RegionStatus status = region->status();
    return infra::must(region->view({status.region_id, status.generation}, 0), "zip");
}

// A private copy of the source node's bytes, taken window by window.
infra::RegionView snapshot(infra::Node& source, std::uint64_t size, const Interrupt& interrupted) {
    if (size == 0) return {};
    auto region = std::make_shared<infra::Region>(size);
    std::vector<std::byte> buffer(block_size);
    for (std::uint64_t copied = 0; copied < size;) {
        if (asked_to_stop(interrupted)) fail("open interrupted");
        const auto window = std::span(buffer).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, block_size)));
        const std::size_t got = infra::must(source.read_into(window, copied), "zip");
        if (got == 0 || got > window.size()) fail("source changed or ended while taking snapshot");
        infra::must(region->write(copied, window.first(got)), "zip");
        copied += got;
    }
    const auto again = source.size();
    if (!again || *again != size) fail("source size changed while taking snapshot");
    if (region->seal() != infra::RegionState::complete) fail("source snapshot incomplete");
    return whole_view(region);
}

infra::RegionView file_window(infra::Node& source, std::uint64_t size) {
    auto* file = dynamic_cast<infra::OsFile*>(&source);
    if (file == nullptr) fail("--mmap requires an OS file; omit it for a namespace snapshot");
    auto region = infra::must(infra::import_file_window(file->host_path(), 0, std::nullopt), "zip");
    if (region->size() != size) fail("source size changed while mapping");
    return whole_view(region);
}

// The library's UTF-8 name; raw bytes without the UTF-8 flag are code page 437.
std::string entry_name(archive_entry* header) {
    // A plain ASCII name reads the same in every encoding; asking the library for its
    // UTF-8 form would convert it through wide characters.
    if (const char* raw = archive_entry_pathname(header);
        raw != nullptr &&
        std::all_of(raw, raw + std::strlen(raw), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return raw;
    if (const char* utf8 = archive_entry_pathname_utf8(header); utf8 != nullptr && is_valid_utf8(utf8)) return utf8;
    if (const char* raw = archive_entry_pathname(header)) return cp437_to_utf8(raw);
    return {};
}

Compression compression_of(archive* a) {
    const char* format = archive_format_name(a);
    if (format != nullptr && std::strstr(format, "(uncompressed)") != nullptr) return Compression::store;
    if (format != nullptr && std::strstr(format, "(deflation)") != nullptr) return Compression::deflate;
    return Compression::unknown;
}

void summarise(Archive& archive, std::string_view compression) {
    if (archive.compression.empty())
        archive.compression = compression;
    else if (archive.compression != compression)
        archive.compression = "mixed";
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

std::string_view without_slash(std::string_view name) {
    return name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
}

// Makes the archive's index as the headers are walked: names go to the one arena, each
// name a level, each file an entry. Paths seen so far are kept only while the index is
// made, so that a name met twice is refused at the header that brings it.
class IndexBuilder {
public:
    explicit IndexBuilder(Archive& archive) : archive_(archive), files_(0, FilePath{&archive}, FilePath{&archive}) {
        archive_.levels.push_back(Level{});  // the root
    }

    void reserve(std::size_t headers) {
        archive_.files.reserve(headers);
        archive_.levels.reserve(headers + 1);
        files_.reserve(headers);
    }

    void add_file(archive_entry* header, std::string_view name, std::uint64_t index, Compression compression,
                  std::uint64_t local_offset) {
        const std::string_view path = without_slash(name);
        const std::size_t slash = path.rfind('/');
        const std::uint32_t parent = directory(
            slash == std::string_view::npos ? std::string_view() : path.substr(0, slash), false);
        if (directories_.contains(path) || files_.contains(path)) fail("duplicate or conflicting entry name");
        const auto declared = archive_entry_size(header);
        if (!archive_entry_size_is_set(header) || declared < 0 ||
            static_cast<std::uint64_t>(declared) > archive_.limits.entry_max)
            fail("entry size unknown or exceeds entry-max");
        Entry entry;
        entry.name_at = add_name(name);
        entry.name_length = static_cast<std::uint32_t>(name.size());
        entry.index = index;
        entry.size = static_cast<std::uint64_t>(declared);
        entry.local_offset = local_offset;
        entry.compression = compression;
        if (archive_.uncompressed > UINT64_MAX - entry.size) fail("expanded archive size overflows this platform");
        // The file's own name is the last component of its whole name, in the arena already.
        const std::uint32_t leaf_at = slash == std::string_view::npos ? 0 : static_cast<std::uint32_t>(slash + 1);
        Level& level = new_level(parent, entry.name_at + leaf_at, static_cast<std::uint32_t>(path.size() - leaf_at));
        level.file = true;
        level.first = static_cast<std::uint32_t>(archive_.files.size());
        if (archive_entry_mtime_is_set(header)) level.modified = archive_entry_mtime(header);
        entry.level = static_cast<std::uint32_t>(archive_.levels.size() - 1);
        archive_.uncompressed += entry.size;
        summarise(archive_, compression_name(compression));
        archive_.files.push_back(entry);
        files_.insert(FileKey{level.first, std::hash<std::string_view>{}(path)});
    }

    void add_directory(archive_entry* header, std::string_view name) {
        Level& level = archive_.levels[directory(without_slash(name), true)];
        level.directory = true;
        if (archive_entry_mtime_is_set(header)) level.modified = archive_entry_mtime(header);
    }

    // Offsets the directory gave do not hold: every entry is found by walking.
    void forget_offsets() {
        for (Entry& entry : archive_.files) entry.local_offset = Entry::unknown_offset;
    }

    // Siblings in byte order of their names, each directory's share of the children noted.
    void finish() {
        std::vector<std::uint32_t>& children = archive_.children;
        children.resize(archive_.levels.size() - 1);
        for (std::uint32_t i = 0; i < children.size(); ++i) children[i] = i + 1;
        const auto key = [&](std::uint32_t i) {
            return std::pair(archive_.levels[i].parent, archive_.name_of(archive_.levels[i]));
        };
        std::sort(children.begin(), children.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
        for (std::size_t at = 0; at < children.size();) {
            const std::uint32_t parent = archive_.levels[children[at]].parent;
            std::size_t end = at + 1;
            while (end < children.size() && archive_.levels[children[end]].parent == parent) ++end;
            archive_.levels[parent].first = static_cast<std::uint32_t>(at);
            archive_.levels[parent].count = static_cast<std::uint32_t>(end - at);
            at = end;
        }
        archive_.files.shrink_to_fit();
        archive_.levels.shrink_to_fit();
        archive_.names.shrink_to_fit();
    }

private:
    // A file's path in the arena, looked up by its text: the arena grows as headers come,
    // so the set holds the entry's place, not a view of its bytes. The hash of the text is
    // held beside it, since the set finds a bucket's end by hashing the entries in it.
    struct FileKey {
        std::uint32_t file;
        std::size_t hash;
    };
    struct FilePath {
        using is_transparent = void;
        const Archive* archive;
        std::string_view text(const FileKey& key) const noexcept {
            const Entry& entry = archive->files[key.file];
            return without_slash(archive->name_of(entry));
        }
        std::string_view text(std::string_view path) const noexcept { return path; }
        std::size_t operator()(const FileKey& key) const noexcept { return key.hash; }
        std::size_t operator()(std::string_view path) const noexcept { return std::hash<std::string_view>{}(path); }
        bool operator()(const auto& a, const auto& b) const noexcept { return text(a) == text(b); }
    };

    std::uint32_t add_name(std::string_view text) {
        if (archive_.names.size() + text.size() > std::numeric_limits<std::uint32_t>::max())
            fail("entry names exceed 4 GiB");
        const auto at = static_cast<std::uint32_t>(archive_.names.size());
        archive_.names.append(text);
        return at;
    }

    Level& new_level(std::uint32_t parent, std::uint32_t name_at, std::uint32_t name_length) {
        if (archive_.levels.size() >= Level::none) fail("entries-max exceeded");
        Level level;
        level.parent = parent;
        level.name_at = name_at;
        level.name_length = name_length;
        return archive_.levels.emplace_back(level);
    }

    // The level of the directory at the path ("" for the root), made with its parents when
    // it is new; own_entry when the header being walked is the directory's own. A path a
    // file holds cannot become a directory.
    std::uint32_t directory(std::string_view path, bool own_entry) {
        if (path.empty()) return 0;
        if (auto found = directories_.find(path); found != directories_.end()) return found->second;
        const std::size_t slash = path.rfind('/');
        const std::uint32_t parent = directory(
            slash == std::string_view::npos ? std::string_view() : path.substr(0, slash), false);
        if (files_.contains(path)) fail(own_entry ? "directory/file name collision" : "file/directory name collision");
        const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
        const std::uint32_t leaf_at = add_name(leaf);
        new_level(parent, leaf_at, static_cast<std::uint32_t>(leaf.size()));
        const auto level = static_cast<std::uint32_t>(archive_.levels.size() - 1);
        directories_.emplace(std::string(path), level);
        return level;
    }

    Archive& archive_;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> directories_;
    std::unordered_set<FileKey, FilePath, FilePath> files_;
};

void build_index(Archive& archive, const Interrupt& interrupted) {
    // The offsets first, so the index is made at its final size, not grown by doubling.
    const std::optional<std::vector<std::uint64_t>> offsets = local_header_offsets(archive.source);
    IndexBuilder index(archive);
    if (offsets) index.reserve(offsets->size());
    Reader reader(archive.source);
    archive_entry* header = nullptr;
    for (std::uint64_t i = 0;; ++i) {
        if (asked_to_stop(interrupted)) fail("open interrupted");
        if (!reader.next(header)) {
            // Offsets are given when the directory lists exactly the headers the walk met.
            if (!offsets || offsets->size() != i) index.forget_offsets();
            index.finish();
            return;
        }
        if (i >= archive.limits.entries_max) fail("entries-max exceeded");
        if (archive_entry_is_encrypted(header)) fail("encrypted ZIP entries are not supported");
        std::string name = entry_name(header);
        const auto type = archive_entry_filetype(header);
        if (!split_entry_path(name) || (type != AE_IFREG && type != AE_IFDIR) ||
            archive_entry_symlink(header) != nullptr || archive_entry_hardlink(header) != nullptr) {
            ++archive.skipped;
            reader.skip_data();
            continue;
        }
        if (type == AE_IFREG)
            index.add_file(header, name, i, compression_of(reader.handle()),
                           offsets && i < offsets->size() ? (*offsets)[i] : Entry::unknown_offset);
        else
            index.add_directory(header, name);
        ++archive.entries;
        reader.skip_data();
    }
}

// The walk of a large archive frees, as it ends, several times what its index keeps (the
// library's own copy of the central directory, the paths seen): the heap would hold that
// for the program's life, so it is given back to the system at once.
void give_back_freed(std::uint64_t entries) {
#ifdef __GLIBC__
    if (entries >= 10000) ::malloc_trim(0);
#else
    (void)entries;
#endif
}

// Where a block handed out by the library lies in the in-place source bytes, if it does.
std::optional<std::uint64_t> offset_inside(std::span<const std::byte> memory, const void* block, std::size_t size) {
    if (memory.empty()) return std::nullopt;
    const auto base = reinterpret_cast<std::uintptr_t>(memory.data());
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    if (at < base || at - base > memory.size() || memory.size() - (at - base) < size) return std::nullopt;
    return static_cast<std::uint64_t>(at - base);
}

}  // namespace

std::string_view compression_name(Compression compression) noexcept {
    switch (compression) {
    case Compression::store: return "store";
    case Compression::deflate: return "deflate";
    case Compression::unknown: break;
    }
    return "unknown";
}

std::uint32_t Archive::find_child(const Level& directory, std::string_view name) const noexcept {
    const auto listed = children_of(directory);
    const auto found = std::lower_bound(
        listed.begin(), listed.end(), name,
        [&](std::uint32_t level, std::string_view wanted) { return name_of(levels[level]) < wanted; });
    return found != listed.end() && name_of(levels[*found]) == name ? *found : Level::none;
}

std::uint64_t Archive::subtree_size(std::uint32_t level) const noexcept {
    std::uint64_t n = 1;
    for (std::uint32_t child : children_of(levels[level])) n += subtree_size(child);
    return n;
}

std::optional<HostStamp> host_stamp(const infra::Node& node) {
    const auto* file = dynamic_cast<const infra::OsFile*>(&node);
    if (file == nullptr) return std::nullopt;
    auto status = infra::os::status(file->host_path());
    if (!status) return std::nullopt;
    return HostStamp{status->size, status->device, status->inode, status->modified_ns};
}

infra::Result<std::shared_ptr<Mount>> open_archive(infra::Node& source, std::string address,
                                                   std::shared_ptr<Budget> budget, Limits limits, Interrupt interrupted,
                                                   bool mmap) {
    return guarded([&]() -> infra::Result<std::shared_ptr<Mount>> {
        const auto size = source.size();
        if (source.kind() != infra::NodeKind::value || source.is_wire() || !size || *size > limits.source_max)
            fail("source must be a local value of known size within source-max");
        auto archive = std::make_shared<Archive>();
        archive->budget = std::move(budget);
        archive->limits = limits;
        archive->access = source.access();
        archive->access.list = archive->access.read;
        archive->path = std::move(address);
        archive->host = host_stamp(source);
        archive->source_charge = charge(archive->budget, *size, true, limits);
        if (mmap) {
            archive->source = file_window(source, *size);
            archive->mmap = true;
        } else {
            archive->source = snapshot(source, *size, interrupted);
        }
        build_index(*archive, interrupted);
        give_back_freed(archive->entries);
        return make_mount(std::move(archive));
    });
}

std::shared_ptr<Cached> Archive::cached(const Entry& entry) {
    std::shared_ptr<Expansion> expansion;
    {
        std::lock_guard lock(expansions_mutex_);
        auto found = expansions_.find(&entry);
        if (found == expansions_.end()) return nullptr;
        expansion = found->second;
    }
    std::lock_guard lock(expansion->mutex);
    return expansion->cache;
}

std::shared_ptr<Cached> Archive::materialize(const Entry& entry, const Interrupt& interrupted) {
    std::shared_ptr<Expansion> expansion;
    {
        std::lock_guard lock(expansions_mutex_);
        auto& held = expansions_[&entry];
        if (!held) held = std::make_shared<Expansion>();
        expansion = held;
    }
    std::lock_guard lock(expansion->mutex);
    if (expansion->cache) return expansion->cache;

    std::optional<Reader> placed;
    archive_entry* header = nullptr;
    // Straight to the entry's own header when the index knows it and the header there is
    // this entry's; otherwise every header before it is walked.
    if (entry.local_offset != Entry::unknown_offset) {
        try {
            placed.emplace(source, entry.local_offset);
            if (!placed->next(header) || entry_name(header) != name_of(entry)) placed.reset();
        } catch (const std::exception&) {
            placed.reset();
        }
    }
    if (!placed) {
        placed.emplace(source);
        for (std::uint64_t i = 0; i <= entry.index; ++i) {
            if (asked_to_stop(interrupted)) fail("map interrupted");
            if (!placed->next(header)) fail("invalid ZIP structure");
            if (i < entry.index) placed->skip_data();
        }
    }
    Reader& reader = *placed;

    auto cached = std::make_shared<Cached>();
    const bool to_disk = entry.size >= file_cache_threshold;
    const std::span<const std::byte> memory = reader.memory();
    std::shared_ptr<infra::Region> copy;
    std::uint64_t start = 0;
    std::uint64_t received = 0;
    // From the first block that is not in place on: every byte lands in a region of its own.
    auto begin_copy = [&] {
        cached->charge = charge(budget, entry.size, false, limits);
        copy = std::make_shared<infra::Region>(entry.size, std::filesystem::path{},
                                               to_disk ? infra::RegionBacking::file : infra::RegionBacking::memory);
        if (received > 0) infra::must(copy->write(0, memory.subspan(static_cast<std::size_t>(start), received)), "zip");
    };
    if (to_disk) begin_copy();
    for (;;) {
        if (asked_to_stop(interrupted)) fail("map interrupted");
        const void* block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader.handle(), &block, &length, &offset);
        if (status == ARCHIVE_EOF) break;
        reader.check(status);
        if (offset < 0 || static_cast<std::uint64_t>(offset) != received || length > entry.size - received)
            fail("ZIP data has gaps or exceeds declared size");
        if (length == 0) continue;
        if (!copy) {
            const auto at = offset_inside(memory, block, length);
            if (at && (received == 0 || *at == start + received)) {
                if (received == 0) start = *at;
                received += length;
                continue;
            }
            begin_copy();
        }
        infra::must(copy->write(received, std::span(static_cast<const std::byte*>(block), length)), "zip");
        received += length;
    }
    if (received != entry.size) fail("expanded data is shorter than declared entry size");
    if (copy) {
        if (copy->seal() != infra::RegionState::complete) fail("entry capture is incomplete");
        cached->view = whole_view(copy);
        cached->file_cache = to_disk;
    } else {
        cached->view = infra::must(source.subview(start, entry.size), "zip");
        cached->source_view = true;
        cached->source_offset = start;
    }
    expansion->cache = cached;
    return cached;
}

}  // namespace zipfs
