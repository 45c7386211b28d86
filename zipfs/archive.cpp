#include "zipfs/archive.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <ctime>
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
#include "zipfs/libarchive.hpp"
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

// A private copy of the source node's bytes, read window by window straight into the copy.
infra::RegionView snapshot(infra::Node& source, std::uint64_t size, const Interrupt& interrupted) {
    if (size == 0) return {};
    // Large enough that a window's read costs more than its call, small enough that an
    // interrupt is seen soon.
    constexpr std::uint64_t window = std::uint64_t{4} << 20;
    auto region = std::make_shared<infra::Region>(size);
    for (std::uint64_t copied = 0; copied < size;) {
        if (asked_to_stop(interrupted)) fail("open interrupted");
        const auto length = static_cast<std::size_t>(std::min(size - copied, window));
        const std::size_t got = infra::must(
            region->write_from(copied, length,
                               [&](std::span<std::byte> into) { return source.read_into(into, copied); }),
            "zip");
        if (got == 0) fail("source changed or ended while taking snapshot");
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
    if (const char* raw = libarchive().archive_entry_pathname(header);
        raw != nullptr &&
        std::all_of(raw, raw + std::strlen(raw), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return raw;
    if (const char* utf8 = libarchive().archive_entry_pathname_utf8(header); utf8 != nullptr && is_valid_utf8(utf8))
        return utf8;
    if (const char* raw = libarchive().archive_entry_pathname(header)) return cp437_to_utf8(raw);
    return {};
}

Compression compression_of(archive* a) {
    const char* format = libarchive().archive_format_name(a);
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

// The files' paths met so far, by their hash: open addressing over the files' places, each
// beside the top half of its path's hash, so that a probe reads a name only when the
// halves are equal. The arena grows as headers come, so no slot holds a view of its text.
class FileSet {
public:
    void reserve(std::size_t files) {
        if (files * 2 > slots_.size()) rehash(std::bit_ceil(std::max<std::size_t>(files * 2, 16)));
    }

    template <typename SamePath>
    bool contains(std::size_t hash, const SamePath& same_path) const {
        if (slots_.empty()) return false;
        const std::uint32_t tag = tag_of(hash);
        for (std::size_t at = tag & mask();; at = (at + 1) & mask()) {
            const std::uint64_t slot = slots_[at];
            if (slot == 0) return false;
            if (static_cast<std::uint32_t>(slot >> 32) == tag && same_path(static_cast<std::uint32_t>(slot) - 1))
                return true;
        }
    }

    // A path not in the set yet.
    void insert(std::uint32_t file, std::size_t hash) {
        if ((used_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(slots_.size() * 2, 16));
        place((std::uint64_t{tag_of(hash)} << 32) | (std::uint64_t{file} + 1));
        ++used_;
    }

private:
    static std::uint32_t tag_of(std::size_t hash) noexcept {
        return static_cast<std::uint32_t>(std::uint64_t{hash} >> 32);
    }
    std::size_t mask() const noexcept { return slots_.size() - 1; }
    void place(std::uint64_t slot) {
        std::size_t at = static_cast<std::uint32_t>(slot >> 32) & mask();
        while (slots_[at] != 0) at = (at + 1) & mask();
        slots_[at] = slot;
    }
    void rehash(std::size_t size) {
        std::vector<std::uint64_t> old(size, 0);
        old.swap(slots_);
        for (const std::uint64_t slot : old)
            if (slot != 0) place(slot);
    }

    std::vector<std::uint64_t> slots_;  // 0 when free, else the tag above the file's place plus one
    std::size_t used_ = 0;
};

enum class HeaderKind : std::uint8_t { file, directory, other };

// What the index takes from one header, however it was read.
struct Header {
    std::string name;           // UTF-8
    bool plainly_safe = false;  // name seen to pass plainly_safe already
    HeaderKind kind = HeaderKind::other;
    bool link = false;
    bool encrypted = false;
    std::optional<std::uint64_t> size;  // the declared expanded size, when one is given
    std::optional<std::int64_t> modified;
    Compression compression = Compression::unknown;
    std::uint64_t local_offset = Entry::unknown_offset;
};

// Makes the archive's index as the headers are walked: names go to the one arena, each
// name a level, each file an entry. Paths seen so far are kept only while the index is
// made, so that a name met twice is refused at the header that brings it.
class IndexBuilder {
public:
    explicit IndexBuilder(Archive& archive) : archive_(archive) {
        archive_.levels.push_back(Level{});  // the root
    }

    void reserve(std::size_t headers, std::uint64_t name_bytes = 0) {
        infra::bulk::reserve(archive_.files, headers);
        // Room for folders comes with what the files take.
        infra::bulk::reserve(archive_.levels, headers + 1);
        // The files' names, and room for the folders' own that come with them.
        if (name_bytes > 0) infra::bulk::reserve(archive_.names, static_cast<std::size_t>(name_bytes + name_bytes / 8));
        files_expected_ = headers;
    }

    void add_file(const Header& header, std::uint64_t index) {
        const std::string_view name = header.name;
        const std::string_view path = without_slash(name);
        const std::size_t slash = path.rfind('/');
        const std::uint32_t parent = directory(
            slash == std::string_view::npos ? std::string_view() : path.substr(0, slash), false);
        // While the files come in order the set of paths is not made, and needs no hash; a
        // path after the last one is new.
        const std::size_t hash = in_order_ ? 0 : std::hash<std::string_view>{}(path);
        const bool after_last = in_order_ && after_last_file(path);
        if ((!directories_.empty() && directories_.contains(path)) || (!after_last && has_file(path, hash)))
            fail("duplicate or conflicting entry name");
        if (!header.size || *header.size > archive_.limits.entry_max) fail("entry size unknown or exceeds entry-max");
        Entry entry;
        entry.name_at = add_name(name);
        entry.name_length = static_cast<std::uint32_t>(name.size());
        entry.index = index;
        entry.size = *header.size;
        entry.local_offset = header.local_offset;
        entry.compression = header.compression;
        if (archive_.uncompressed > UINT64_MAX - entry.size) fail("expanded archive size overflows this platform");
        // The file's own name is the last component of its whole name, in the arena already.
        const std::uint32_t leaf_at = slash == std::string_view::npos ? 0 : static_cast<std::uint32_t>(slash + 1);
        Level& level = new_level(parent, entry.name_at + leaf_at, static_cast<std::uint32_t>(path.size() - leaf_at));
        level.file = true;
        level.first = static_cast<std::uint32_t>(archive_.files.size());
        if (header.modified) level.modified = *header.modified;
        entry.level = static_cast<std::uint32_t>(archive_.levels.size() - 1);
        archive_.uncompressed += entry.size;
        if (header.compression != summarised_) {
            summarise(archive_, compression_name(header.compression));
            summarised_ = header.compression;
        }
        archive_.files.push_back(entry);
        if (!after_last) note_file(level.first, path, hash);
    }

    void add_directory(const Header& header) {
        Level& level = archive_.levels[directory(without_slash(header.name), true)];
        level.directory = true;
        if (header.modified) level.modified = *header.modified;
    }

    // Offsets the directory gave do not hold: every entry is found by walking.
    void forget_offsets() {
        for (Entry& entry : archive_.files) entry.local_offset = Entry::unknown_offset;
    }

    // Siblings in byte order of their names, each directory's share of the children noted.
    void finish() {
        auto& children = archive_.children;
        children.resize(archive_.levels.size() - 1);
        for (std::uint32_t i = 0; i < children.size(); ++i) children[i] = i + 1;
        const auto key = [&](std::uint32_t i) {
            return std::pair(archive_.levels[i].parent, archive_.name_of(archive_.levels[i]));
        };
        const auto before = [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); };
        // Archives are mostly written in order already.
        if (!std::is_sorted(children.begin(), children.end(), before))
            std::sort(children.begin(), children.end(), before);
        for (std::size_t at = 0; at < children.size();) {
            const std::uint32_t parent = archive_.levels[children[at]].parent;
            std::size_t end = at + 1;
            while (end < children.size() && archive_.levels[children[end]].parent == parent) ++end;
            archive_.levels[parent].first = static_cast<std::uint32_t>(at);
            archive_.levels[parent].count = static_cast<std::uint32_t>(end - at);
            at = end;
        }
        infra::bulk::shrink(archive_.files);
        infra::bulk::shrink(archive_.levels);
        infra::bulk::shrink(archive_.names);
    }

private:
    std::string_view path_of(std::uint32_t file) const { return without_slash(archive_.name_of(archive_.files[file])); }

    bool after_last_file(std::string_view path) const {
        return archive_.files.empty() || path > path_of(static_cast<std::uint32_t>(archive_.files.size() - 1));
    }

    // While the files come in byte order of their paths, as most archives list them, a
    // path after the last one is new and an earlier one is found by bisection; the set of
    // paths is made only once a file comes out of order.
    bool has_file(std::string_view path, std::size_t hash) const {
        if (!in_order_) return files_.contains(hash, [&](std::uint32_t file) { return path_of(file) == path; });
        const auto count = static_cast<std::uint32_t>(archive_.files.size());
        if (count == 0 || path > path_of(count - 1)) return false;
        std::uint32_t low = 0, high = count;
        while (low < high) {
            const std::uint32_t middle = low + (high - low) / 2;
            if (path_of(middle) < path)
                low = middle + 1;
            else
                high = middle;
        }
        return low < count && path_of(low) == path;
    }

    // The hash is given only once the files came out of order.
    void note_file(std::uint32_t file, std::string_view path, std::size_t hash) {
        if (in_order_ && (file == 0 || path > path_of(file - 1))) return;
        if (in_order_) {
            in_order_ = false;
            files_.reserve(std::max<std::size_t>(files_expected_, archive_.files.size()));
            for (std::uint32_t earlier = 0; earlier < file; ++earlier)
                files_.insert(earlier, std::hash<std::string_view>{}(path_of(earlier)));
            hash = std::hash<std::string_view>{}(path);
        }
        files_.insert(file, hash);
    }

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
        if (has_file(path, in_order_ ? 0 : std::hash<std::string_view>{}(path)))
            fail(own_entry ? "directory/file name collision" : "file/directory name collision");
        const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
        const std::uint32_t leaf_at = add_name(leaf);
        new_level(parent, leaf_at, static_cast<std::uint32_t>(leaf.size()));
        const auto level = static_cast<std::uint32_t>(archive_.levels.size() - 1);
        directories_.emplace(std::string(path), level);
        return level;
    }

    Archive& archive_;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> directories_;
    bool in_order_ = true;
    std::optional<Compression> summarised_;  // the last file's, summarised already
    std::size_t files_expected_ = 0;
    FileSet files_;
};

// A name split_entry_path surely accepts, seen without splitting it, which at 100 000
// entries costs more than the rest of reading a header: no byte it refuses, components
// neither empty (but after a last slash) nor starting with a dot nor too long, and not
// too many of them. Any other name is judged by split_entry_path itself. Ascii::only
// refuses every byte above 0x7f too.
enum class Ascii : std::uint8_t { any, only };

template <Ascii ascii = Ascii::any>
bool plainly_safe(std::string_view name) noexcept {
    if (name.empty()) return false;
    std::size_t depth = 1, length = 0;
    for (std::size_t at = 0; at < name.size(); ++at) {
        const auto c = static_cast<unsigned char>(name[at]);
        if (c < 0x20 || c == 0x7f || c == ':' || c == '\\' || (ascii == Ascii::only && c > 0x7f)) return false;
        if (c == '/') {
            if (length == 0) return false;
            length = 0;
            if (at + 1 < name.size() && ++depth > max_depth) return false;
        } else if ((length == 0 && c == '.') || ++length > max_name_bytes) {
            return false;
        }
    }
    return true;
}

// One header into the index, in the order the library gives them: index is its place
// among all headers, skipped ones counted.
void index_header(Archive& archive, IndexBuilder& index, std::uint64_t at, const Header& header) {
    if (at >= archive.limits.entries_max) fail("entries-max exceeded");
    if (header.encrypted) fail("encrypted ZIP entries are not supported");
    if (header.kind == HeaderKind::other || header.link ||
        (!header.plainly_safe && !plainly_safe(header.name) && !split_entry_path(header.name))) {
        ++archive.skipped;
        return;
    }
    if (header.kind == HeaderKind::file)
        index.add_file(header, at);
    else
        index.add_directory(header);
    ++archive.entries;
}

// The index made by walking every header through the library.
void walk_headers(Archive& archive, const Interrupt& interrupted) {
    // The offsets first, so the index is made at its final size, not grown by doubling.
    const std::optional<std::vector<std::uint64_t>> offsets = local_header_offsets(archive.source);
    IndexBuilder index(archive);
    if (offsets) index.reserve(offsets->size());
    Reader reader(archive.source);
    archive_entry* entry = nullptr;
    Header header;
    for (std::uint64_t i = 0;; ++i) {
        if (asked_to_stop(interrupted)) fail("open interrupted");
        if (!reader.next(entry)) {
            // Offsets are given when the directory lists exactly the headers the walk met.
            if (!offsets || offsets->size() != i) index.forget_offsets();
            index.finish();
            return;
        }
        header.name = entry_name(entry);
        header.plainly_safe = false;
        const auto type = libarchive().archive_entry_filetype(entry);
        header.kind = type == AE_IFREG   ? HeaderKind::file
                      : type == AE_IFDIR ? HeaderKind::directory
                                         : HeaderKind::other;
        header.link = libarchive().archive_entry_symlink(entry) != nullptr ||
                      libarchive().archive_entry_hardlink(entry) != nullptr;
        header.encrypted = libarchive().archive_entry_is_encrypted(entry) != 0;
        const auto declared = libarchive().archive_entry_size(entry);
        header.size = libarchive().archive_entry_size_is_set(entry) && declared >= 0
                          ? std::optional(static_cast<std::uint64_t>(declared))
                          : std::nullopt;
        header.modified = libarchive().archive_entry_mtime_is_set(entry)
                              ? std::optional<std::int64_t>(libarchive().archive_entry_mtime(entry))
                              : std::nullopt;
        header.compression = compression_of(reader.handle());
        header.local_offset = offsets && i < offsets->size() ? (*offsets)[i] : Entry::unknown_offset;
        index_header(archive, index, i, header);
        reader.skip_data();
    }
}

// DOS times as the library makes them, through mktime in local time, without its cost of
// a microsecond an entry: each (date, hour) is converted once, and where the clock runs
// evenly through that hour, minutes and seconds are added to its start.
class DosTimes {
public:
    std::int64_t of(std::uint16_t date, std::uint16_t time) {
        const int minute = (time >> 5) & 0x3f, second = (time << 1) & 0x3e;
        const std::uint32_t key = (std::uint32_t{date} << 5) | ((time >> 11) & 0x1fU);
        if (key != last_key_) {
            last_key_ = key;
            auto found = hours_.find(key);
            if (found == hours_.end()) found = hours_.emplace(key, hour_start(date, time)).first;
            last_start_ = found->second;
        }
        // Past the hour's last second, or an hour the clock does not run evenly through.
        if (!last_start_ || minute > 59 || second > 59) return convert(date, time, minute, second);
        return *last_start_ + minute * 60 + second;
    }

private:
    static std::int64_t convert(std::uint16_t date, std::uint16_t time, int minute, int second) {
        std::tm parts{};
        parts.tm_year = ((date >> 9) & 0x7f) + 80;
        parts.tm_mon = ((date >> 5) & 0x0f) - 1;
        parts.tm_mday = date & 0x1f;
        parts.tm_hour = (time >> 11) & 0x1f;
        parts.tm_min = minute;
        parts.tm_sec = second;
        parts.tm_isdst = -1;
        return static_cast<std::int64_t>(std::mktime(&parts));
    }
    static long utc_offset(std::time_t at) {
        std::tm parts{};
        return ::localtime_r(&at, &parts) == nullptr ? LONG_MIN : parts.tm_gmtoff;
    }
    // The hour's start when its wall times and the seconds of that hour match one to one:
    // one offset from UTC from just before it to just after it.
    static std::optional<std::int64_t> hour_start(std::uint16_t date, std::uint16_t time) {
        const std::int64_t start = convert(date, time, 0, 0);
        if (start == -1 || convert(date, time, 59, 58) - start != 3598) return std::nullopt;
        const auto at = static_cast<std::time_t>(start);
        const long offset = utc_offset(at);
        if (offset == LONG_MIN || utc_offset(at - 1) != offset || utc_offset(at + 3599) != offset ||
            utc_offset(at + 3600) != offset)
            return std::nullopt;
        return start;
    }

    std::uint32_t last_key_ = ~std::uint32_t{0};
    std::optional<std::int64_t> last_start_;
    std::unordered_map<std::uint32_t, std::optional<std::int64_t>> hours_;
};

std::uint32_t crc32_of(std::span<const std::byte> bytes) {
    std::uint32_t crc = ~std::uint32_t{0};
    for (std::byte b : bytes) {
        crc ^= std::to_integer<std::uint32_t>(b);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
    }
    return ~crc;
}

std::uint32_t little32(std::span<const std::byte> bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) value = (value << 8) | std::to_integer<std::uint32_t>(bytes[i]);
    return value;
}

std::string_view text_of(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A name without the bytes the library reads otherwise than we would: a NUL ends its
// text, and a backslash becomes a slash by a field of the local header.
bool plain_bytes(std::string_view name) {
    return std::ranges::none_of(name, [](char c) { return c == '\0' || c == '\\'; });
}

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What the archive library makes of a file's mode bits.
constexpr std::uint32_t type_mask = 0170000, type_fifo = 0010000, type_file = 0100000, type_directory = 0040000,
                        type_link = 0120000;
constexpr std::uint16_t flag_encrypted = 1U << 0, flag_strong_encryption = 1U << 6, flag_utf8 = 1U << 11;
constexpr std::uint16_t timestamp_extra = 0x5455, old_unix_extra = 0x5855, unicode_name_extra = 0x7075,
                        attributes_extra = 0x6c78;
constexpr std::uint64_t link_target_max = 64 * 1024;

// A symlink's target the library reads at the walk, found where its local header says: a
// stored target of at most 64 KiB before the directory. Other links are left to the walk.
bool link_target_readable(const infra::RegionView& source, const CentralDirectory& directory,
                          const DirectoryRecord& record) {
    if (record.method != 0 || record.compressed_size > link_target_max) return false;
    std::array<std::byte, 30> local{};
    const auto got = source.read_at(local, record.local_offset);
    if (!got || *got != local.size() || little32(local) != 0x04034b50) return false;
    const auto field = [&](std::size_t at, std::size_t bytes) {
        std::uint64_t value = 0;
        for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | std::to_integer<std::uint64_t>(local[at + i]);
        return value;
    };
    const std::uint64_t compressed = field(18, 4);
    if (compressed != 0 && compressed != record.compressed_size) return false;
    const std::uint64_t data_at = record.local_offset + 30 + field(26, 2) + field(28, 2);
    return data_at <= directory.start && directory.start - data_at >= record.compressed_size;
}

// The header the walk would give for a central record, read from the record alone: the
// directory is what a reader trusts, and every tool writes the local header to match.
// False where this reading would not match the library's exactly.
bool read_header(const infra::RegionView& source, const CentralDirectory& directory, const DirectoryRecord& record,
                 DosTimes& times, Header& header) {
    std::string_view raw = text_of(directory.name(record));
    if ((record.flags & flag_strong_encryption) != 0 || record.method > 0xff) return false;
    // Most names are ASCII and plainly safe: one look then answers what the looks below
    // would each ask of them.
    bool printable_safe = plainly_safe<Ascii::only>(raw);
    if (!printable_safe && !plain_bytes(raw)) return false;
    // A name flagged UTF-8 that is not would fail the library's conversion.
    if ((record.flags & flag_utf8) != 0 && !printable_safe && !is_valid_utf8(raw)) return false;
    header.link = false;
    header.modified = times.of(record.dos_date, record.dos_time);
    bool unicode_path = false;
    for (auto rest = directory.extra(record); const auto field = next_extra(rest);) {
        switch (field->id) {
        case timestamp_extra:
            if ((std::to_integer<unsigned>(field->data[0]) & 1U) != 0 && field->data.size() >= 5)
                header.modified = little32(field->data.subspan(1, 4));
            break;
        case old_unix_extra:
            if (field->data.size() >= 8) header.modified = little32(field->data.subspan(4, 4));
            break;
        case unicode_name_extra: {
            if (unicode_path) return false;  // a second one is checked against the first
            unicode_path = true;
            // Taken when its CRC is that of the stored name; its version is not looked at.
            if (field->data.size() < 5 || little32(field->data.subspan(1, 4)) != crc32_of(directory.name(record)))
                break;
            const std::string_view path = text_of(field->data.subspan(5));
            if (path.empty() || !plain_bytes(path) || !is_valid_utf8(path)) return false;
            raw = path;
            printable_safe = false;
            break;
        }
        case attributes_extra: return false;  // replaces the mode the library takes
        default: break;
        }
    }

    std::uint32_t mode = 0;
    switch (record.version_made_by >> 8) {
    case 3: mode = record.external_attributes >> 16; break;
    case 0: mode = (record.external_attributes & 0x10) != 0 ? type_directory : type_file; break;
    default: break;
    }
    if ((mode & type_mask) == type_fifo) mode = (mode & ~type_mask) | type_file;
    std::string& name = header.name;
    name.assign(raw);
    if ((mode & type_mask) != type_directory) {
        if (name.ends_with('/'))
            mode = (mode & ~type_mask) | type_directory;
        else if ((mode & type_mask) == 0)
            mode |= type_file;
    }
    if ((mode & type_mask) == type_directory && !name.empty() && !name.ends_with('/')) name += '/';

    header.encrypted = (record.flags & flag_encrypted) != 0;
    if ((mode & type_mask) == type_link) {
        if (header.encrypted || !link_target_readable(source, directory, record)) return false;
        header.link = true;
    }
    header.kind = (mode & type_mask) == type_file        ? HeaderKind::file
                  : (mode & type_mask) == type_directory ? HeaderKind::directory
                                                         : HeaderKind::other;
    // As entry_name reads the library's name: UTF-8 as it is, anything else code page 437,
    // except byte runs its conversion might take as CESU-8.
    if (!printable_safe && !is_ascii(name) && !is_valid_utf8(name)) {
        if (std::ranges::find(name, '\xed') != name.end()) return false;
        name = cp437_to_utf8(name);
    }
    // A slash added after a plainly safe name leaves it so.
    header.plainly_safe = printable_safe;
    header.compression = record.method == 0   ? Compression::store
                         : record.method == 8 ? Compression::deflate
                                              : Compression::unknown;
    header.size = record.uncompressed_size;
    header.local_offset = record.local_offset;
    return true;
}

// The index from the central directory, in the library's order: by local header offset,
// one entry for each offset (the first record that names it). False, with the index
// half made, when an entry needs the walk to be read exactly.
bool index_from_directory(Archive& archive, const CentralDirectory& directory, const Interrupt& interrupted) {
    const bool ascending = directory.ascending;
    std::vector<std::uint32_t> order;
    if (!ascending) {
        std::vector<std::uint64_t> offsets(directory.size());
        for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = directory.record(i).local_offset;
        order.resize(offsets.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::ranges::stable_sort(order, {}, [&](std::uint32_t i) { return offsets[i]; });
        const auto repeated = std::ranges::unique(order, {}, [&](std::uint32_t i) { return offsets[i]; });
        order.erase(repeated.begin(), repeated.end());
    }
    const std::size_t count = ascending ? directory.size() : order.size();
    IndexBuilder index(archive);
    index.reserve(count, directory.name_bytes);
    DosTimes times;
    Header header;
    for (std::size_t i = 0; i < count; ++i) {
        if (asked_to_stop(interrupted)) fail("open interrupted");
        if (!read_header(archive.source, directory, directory.record(ascending ? i : order[i]), times, header))
            return false;
        index_header(archive, index, i, header);
    }
    index.finish();
    return true;
}

void clear_index(Archive& archive) {
    archive.names.clear();
    archive.files.clear();
    archive.levels.clear();
    archive.children.clear();
    archive.entries = archive.skipped = archive.uncompressed = 0;
    archive.compression.clear();
}

void build_index(Archive& archive, const Interrupt& interrupted, IndexSource source) {
    if (source == IndexSource::directory_where_plain) {
        if (auto directory = read_directory(archive.source);
            directory && index_from_directory(archive, *directory, interrupted)) {
            archive.index_source = IndexSource::directory_where_plain;
            return;
        }
        clear_index(archive);
    }
    archive.index_source = IndexSource::header_walk;
    walk_headers(archive, interrupted);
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
                                                   bool mmap, IndexSource index_source) {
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
        build_index(*archive, interrupted, index_source);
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
        const int status = libarchive().archive_read_data_block(reader.handle(), &block, &length, &offset);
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
