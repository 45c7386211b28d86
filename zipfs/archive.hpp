#pragma once
// One opened archive generation: a private snapshot (or a positioned-read window on an
// OS file the user promised not to change), its index of entries, and the verified
// bytes of every entry read so far.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/host/bulk_memory.hpp"
#include "infra/host/region.hpp"
#include "infra/tree/node.hpp"
#include "zipfs/limits.hpp"

namespace zipfs {

class Mount;

using Interrupt = std::function<bool()>;

// Entries from this size up are expanded into a scratch file, never into memory.
inline constexpr std::uint64_t file_cache_threshold = std::uint64_t{64} << 20;
// The largest entry or edited file a whole read hands out.
inline constexpr std::uint64_t whole_read_limit = std::uint64_t{8} << 20;

// The verified bytes of one entry.
struct Cached {
    std::uint64_t source_offset = 0;
    bool source_view = false;
    std::shared_ptr<Charge> charge;
    bool file_cache = false;
    infra::RegionView view;
};

enum class Compression : std::uint8_t { store, deflate, unknown };
// "store", "deflate" or "unknown".
std::string_view compression_name(Compression compression) noexcept;

// One file of the archive, in Archive::files, which keeps every entry where it is from
// the open on: a node holds its entry by an aliasing pointer into the archive.
struct Entry {
    std::uint64_t index = 0;  // of its header among all headers, skipped ones counted
    std::uint64_t size = 0;   // declared expanded size
    // Where its local header starts, from the central directory; unknown_offset when the
    // directory could not be read plainly, and the entry is found by walking the headers.
    std::uint64_t local_offset = unknown_offset;
    static constexpr std::uint64_t unknown_offset = ~std::uint64_t{0};
    std::uint32_t name_at = 0;  // its whole name in Archive::names
    std::uint32_t name_length = 0;
    std::uint32_t level = 0;  // its place in Archive::levels
    Compression compression = Compression::unknown;
};

// One name of the index, a file or a directory, in Archive::levels (the root first). A
// directory's children are the levels Archive::children lists from first on, count of
// them, in byte order of their names.
struct Level {
    static constexpr std::uint32_t none = ~std::uint32_t{0};
    std::int64_t modified = 0;  // its entry's time, seconds since the epoch; 0 when none is given
    std::uint32_t name_at = 0;  // its own name (the last component) in Archive::names
    std::uint32_t name_length = 0;
    std::uint32_t parent = none;
    std::uint32_t first = 0;  // a file's entry in Archive::files, a directory's first child
    std::uint32_t count = 0;  // a directory's children
    bool file = false;
    bool directory = false;  // a directory the archive holds an explicit entry for
};

// What identifies the bytes of a host file: any replacement or rewrite changes it.
struct HostStamp {
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const HostStamp&, const HostStamp&) = default;
};
// The stamp of the host file behind an OS file node; nothing for other nodes.
std::optional<HostStamp> host_stamp(const infra::Node& node);

// How an open reads the index: from the central directory where the archive is plain,
// walking every header through the library otherwise; or always by walking (the reading
// the directory's is checked against).
enum class IndexSource : std::uint8_t { directory_where_plain, header_walk };

struct Archive {
    std::shared_ptr<Budget> budget;
    Limits limits;
    infra::Access access;
    std::shared_ptr<Charge> source_charge;
    infra::RegionView source;
    std::string path;
    // The index, one arena of names and flat records, made once by the open: a few dozen
    // bytes an entry where a map of strings and shared nodes took several hundred.
    // On huge pages when large: for 100 000 entries these are made in thousands of page
    // faults otherwise, the larger part of the open.
    std::basic_string<char, std::char_traits<char>, infra::BulkAllocator<char>> names;
    std::vector<Entry, infra::BulkAllocator<Entry>> files;
    std::vector<Level, infra::BulkAllocator<Level>> levels;
    std::vector<std::uint32_t, infra::BulkAllocator<std::uint32_t>> children;
    bool mmap = false;
    std::uint64_t entries = 0;
    std::uint64_t skipped = 0;
    std::uint64_t uncompressed = 0;
    std::string compression;                              // "", "store", "deflate", "unknown" or "mixed"
    IndexSource index_source = IndexSource::header_walk;  // how this index was read
    std::optional<HostStamp> host;                        // the OS file as it was before the source was read

    // The entry's verified bytes, expanded on the first call; throws through zipfs::fail.
    std::shared_ptr<Cached> materialize(const Entry& entry, const Interrupt& interrupted);
    // Its bytes if a first expansion finished, without making one.
    std::shared_ptr<Cached> cached(const Entry& entry);

    std::string_view name_of(const Entry& entry) const noexcept {
        return {names.data() + entry.name_at, entry.name_length};
    }
    std::string_view name_of(const Level& level) const noexcept {
        return {names.data() + level.name_at, level.name_length};
    }
    // The child of a directory level with that name; Level::none when it has none.
    std::uint32_t find_child(const Level& directory, std::string_view name) const noexcept;
    std::span<const std::uint32_t> children_of(const Level& directory) const noexcept {
        return directory.file ? std::span<const std::uint32_t>()
                              : std::span(children).subspan(directory.first, directory.count);
    }
    const Entry& entry_of(const Level& file) const noexcept { return files[file.first]; }
    // The level and every level below it.
    std::uint64_t subtree_size(std::uint32_t level) const noexcept;

private:
    // An entry's first expansion, made when first asked for: most entries are never read.
    struct Expansion {
        std::mutex mutex;  // held for the whole first expansion
        std::shared_ptr<Cached> cache;
    };
    std::mutex expansions_mutex_;
    std::map<const Entry*, std::shared_ptr<Expansion>> expansions_;
};

// Opens the source node as an archive and wraps it in a read-only mount.
infra::Result<std::shared_ptr<Mount>> open_archive(infra::Node& source, std::string address,
                                                   std::shared_ptr<Budget> budget, Limits limits, Interrupt interrupted,
                                                   bool mmap,
                                                   IndexSource index_source = IndexSource::directory_where_plain);

}  // namespace zipfs
