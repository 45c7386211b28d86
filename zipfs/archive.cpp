#include "zipfs/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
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
        raw != nullptr && std::all_of(raw, raw + std::strlen(raw), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return raw;
    if (const char* utf8 = archive_entry_pathname_utf8(header); utf8 != nullptr && is_valid_utf8(utf8)) return utf8;
    if (const char* raw = archive_entry_pathname(header)) return cp437_to_utf8(raw);
    return {};
}

const char* compression_of(archive* a) {
    const char* format = archive_format_name(a);
    if (format != nullptr && std::strstr(format, "(uncompressed)") != nullptr) return "store";
    if (format != nullptr && std::strstr(format, "(deflation)") != nullptr) return "deflate";
    return "unknown";
}

void summarise(Archive& archive, std::string_view compression) {
    if (archive.compression.empty())
        archive.compression = compression;
    else if (archive.compression != compression)
        archive.compression = "mixed";
}

void add_file(Archive& archive, Tree& level, archive_entry* header, std::string name, std::uint64_t index,
              const char* compression) {
    if (level.entry || level.directory || !level.children.empty()) fail("duplicate or conflicting entry name");
    const auto declared = archive_entry_size(header);
    if (!archive_entry_size_is_set(header) || declared < 0 ||
        static_cast<std::uint64_t>(declared) > archive.limits.entry_max)
        fail("entry size unknown or exceeds entry-max");
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->index = index;
    entry->size = static_cast<std::uint64_t>(declared);
    entry->compression = compression;
    if (archive_entry_mtime_is_set(header)) entry->modified = archive_entry_mtime(header);
    if (archive.uncompressed > UINT64_MAX - entry->size) fail("expanded archive size overflows this platform");
    archive.uncompressed += entry->size;
    summarise(archive, entry->compression);
    level.entry = std::move(entry);
}

// Gives every file its local header's offset when the directory lists exactly the headers
// the walk met.
void place_entries(Tree& level, const std::vector<std::uint64_t>& offsets) {
    if (level.entry && level.entry->index < offsets.size()) level.entry->local_offset = offsets[level.entry->index];
    for (auto& [name, child] : level.children) place_entries(*child, offsets);
}

void build_index(Archive& archive, const Interrupt& interrupted) {
    Reader reader(archive.source);
    archive.root = std::make_shared<Tree>();
    archive_entry* header = nullptr;
    for (std::uint64_t i = 0;; ++i) {
        if (asked_to_stop(interrupted)) fail("open interrupted");
        if (!reader.next(header)) {
            if (auto offsets = local_header_offsets(archive.source); offsets && offsets->size() == i)
                place_entries(*archive.root, *offsets);
            return;
        }
        if (i >= archive.limits.entries_max) fail("entries-max exceeded");
        if (archive_entry_is_encrypted(header)) fail("encrypted ZIP entries are not supported");
        std::string name = entry_name(header);
        auto parts = split_entry_path(name);
        const auto type = archive_entry_filetype(header);
        if (!parts || (type != AE_IFREG && type != AE_IFDIR) || archive_entry_symlink(header) != nullptr ||
            archive_entry_hardlink(header) != nullptr) {
            ++archive.skipped;
            reader.skip_data();
            continue;
        }
        Tree* level = archive.root.get();
        for (auto& part : *parts) {
            if (level->entry) fail("file/directory name collision");
            auto& child = level->children[std::move(part)];
            if (!child) child = std::make_shared<Tree>();
            level = child.get();
        }
        if (type == AE_IFREG) {
            add_file(archive, *level, header, std::move(name), i, compression_of(reader.handle()));
        } else {
            if (level->entry) fail("directory/file name collision");
            level->directory = true;
            if (archive_entry_mtime_is_set(header)) level->modified = archive_entry_mtime(header);
        }
        ++archive.entries;
        reader.skip_data();
    }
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
        return make_mount(std::move(archive));
    });
}

std::shared_ptr<Cached> Archive::materialize(Entry& entry, const Interrupt& interrupted) {
    std::lock_guard lock(entry.mutex);
    if (entry.cache) return entry.cache;

    std::optional<Reader> placed;
    archive_entry* header = nullptr;
    // Straight to the entry's own header when the index knows it and the header there is
    // this entry's; otherwise every header before it is walked.
    if (entry.local_offset != Entry::unknown_offset) {
        try {
            placed.emplace(source, entry.local_offset);
            if (!placed->next(header) || entry_name(header) != entry.name) placed.reset();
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
    entry.cache = cached;
    return cached;
}

}  // namespace zipfs
