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
#include <string>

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

struct Entry {
    std::string name;
    std::string compression;    // "store", "deflate" or "unknown"
    std::int64_t modified = 0;  // seconds since the epoch; 0 when the archive gives none
    std::uint64_t index = 0;    // of its header among all headers, skipped ones counted
    std::uint64_t size = 0;     // declared expanded size
    // Where its local header starts, from the central directory; unknown_offset when the
    // directory could not be read plainly, and the entry is found by walking the headers.
    std::uint64_t local_offset = unknown_offset;
    static constexpr std::uint64_t unknown_offset = ~std::uint64_t{0};
    std::mutex mutex;           // held for the whole first expansion
    std::shared_ptr<Cached> cache;
};

// One level of the index: a file exactly when entry is set.
struct Tree {
    bool directory = false;     // the archive holds an explicit entry for it
    std::int64_t modified = 0;  // that entry's time, seconds since the epoch
    std::map<std::string, std::shared_ptr<Tree>> children;
    std::shared_ptr<Entry> entry;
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

struct Archive {
    std::shared_ptr<Budget> budget;
    Limits limits;
    infra::Access access;
    std::shared_ptr<Charge> source_charge;
    infra::RegionView source;
    std::string path;
    std::shared_ptr<Tree> root;
    bool mmap = false;
    std::uint64_t entries = 0;
    std::uint64_t skipped = 0;
    std::uint64_t uncompressed = 0;
    std::string compression;        // "", "store", "deflate", "unknown" or "mixed"
    std::optional<HostStamp> host;  // the OS file as it was before the source was read

    // The entry's verified bytes, expanded on the first call; throws through zipfs::fail.
    std::shared_ptr<Cached> materialize(Entry& entry, const Interrupt& interrupted);
};

// Opens the source node as an archive and wraps it in a read-only mount.
infra::Result<std::shared_ptr<Mount>> open_archive(infra::Node& source, std::string address,
                                                   std::shared_ptr<Budget> budget, Limits limits, Interrupt interrupted,
                                                   bool mmap);

}  // namespace zipfs
