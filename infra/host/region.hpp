#pragma once
// Byte regions: one block of bytes, sized once, filled at offsets in any order,
// held in anonymous memory or in a sparse scratch file mapped into memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "infra/host/fs.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/setting.hpp"

namespace infra {

// Where big captures are kept: a folder, empty for the system's temporary one.
extern const Setting region_scratch_setting;

class Node;
class Region;

enum class RegionBacking : std::uint8_t { automatic = 0, file = 1, memory = 2 };
enum class RegionState : std::uint8_t { empty = 0, filling = 1, complete = 2, torn = 3 };

std::string_view region_backing_name(RegionBacking backing) noexcept;
std::string_view region_state_name(RegionState state) noexcept;

// A byte count as people type it: digits with an optional K, M or G (powers of
// 1024), or "auto" for 0. Trailing spaces and newlines are ignored.
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// A host path as UTF-8 text, for messages and metadata.
inline std::string path_utf8(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return {reinterpret_cast<const char*>(u8.data()), u8.size()};
}

// The host path of a new scratch file; makes its folder when missing.
std::filesystem::path scratch_path();
// Sets a file's length, leaving a hole where it grows; a negative length is EFBIG.
std::expected<void, std::error_code> set_sparse_length(int fd, std::int64_t length);

// Regions of this size or more live in a scratch file unless memory is asked for.
inline constexpr std::uint64_t region_file_threshold = std::uint64_t{64} << 20;

struct RegionStatus {
    std::uint64_t size = 0;
    std::uint64_t expected = 0;
    std::uint64_t filled = 0;
    std::uint64_t holes = 0;
    RegionState state = RegionState::empty;
    std::filesystem::path backing_path;
    std::uint64_t region_id = 0;
    std::uint64_t generation = 0;
    std::uint64_t readers = 0;
    bool is_view = false;
    bool read_only = false;
    std::uint64_t file_offset = 0;
    std::uint64_t received_prefix = 0;
};

// One capture of one region, as a reader saw it in a status.
struct RegionCapture {
    std::uint64_t region_id = 0;
    std::uint64_t generation = 0;
};

class RegionRead {
public:
    // One reader's hold on a region: while any pin lives, the region's bytes cannot change.
    class Pin {
    public:
        ~Pin();
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;
        Region& region() const noexcept { return *region_; }

    private:
        friend class Region;
        // The region's readers count was raised by the maker, under its lock.
        explicit Pin(std::shared_ptr<Region> region) noexcept : region_(std::move(region)) {}
        std::shared_ptr<Region> region_;
    };
};

// A window on a complete capture; copies share one pin.
class RegionView {
public:
    RegionView() = default;

    bool pinned() const noexcept { return pin_ != nullptr; }
    std::uint64_t region_id() const noexcept { return region_id_; }
    std::uint64_t generation() const noexcept { return generation_; }
    std::uint64_t length() const noexcept { return length_; }

    // A length with all bits set means to the end of the view.
    Result<RegionView> subview(std::uint64_t offset, std::uint64_t length) const;
    // Reads from offset (relative to the view) with at most one host read of 1 GiB;
    // the count may be short, and is 0 at the end of the view.
    Result<std::size_t> read_at(std::span<std::byte> buffer, std::uint64_t offset) const;
    // The view's bytes in place when the region holds them in memory; empty when they
    // live in a file (read those with read_at). Valid while this view or a copy lives.
    std::span<const std::byte> bytes() const;

private:
    friend class Region;
    friend Result<std::shared_ptr<Region>> view_from_pin(RegionView view, std::shared_ptr<Node> keep_alive);
    std::shared_ptr<RegionRead::Pin> pin_;
    std::uint64_t region_id_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t offset_ = 0;  // of the view's first byte within the pinned region
    std::uint64_t length_ = 0;
};

// A read-only region showing a pinned view; keep_alive lives as long as it does.
Result<std::shared_ptr<Region>> view_from_pin(RegionView view, std::shared_ptr<Node> keep_alive);

// A read-only region over [offset, offset + length) of a host file, read in
// place with positioned reads; length absent means to the end of the file.
Result<std::shared_ptr<Region>> import_file_window(const std::filesystem::path& path, std::uint64_t offset,
                                                   std::optional<std::uint64_t> length);
// A new scratch file written by the writer, imported whole; the file goes with the region.
Result<std::shared_ptr<Region>> write_scratch_file(const HostFileWriter& writer);

class Region : public std::enable_shared_from_this<Region> {
public:
    // A size above 0 sizes the region at once and throws std::runtime_error when that fails.
    explicit Region(std::uint64_t size = 0, std::filesystem::path backing_path = {},
                    RegionBacking backing = RegionBacking::automatic);
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    std::uint64_t id() const noexcept { return id_; }

    Result<void> set_size(std::uint64_t bytes);
    std::uint64_t size() const;
    std::uint64_t filled() const;
    std::uint64_t holes() const;
    std::uint64_t received_prefix() const;
    RegionState state() const;
    std::filesystem::path backing_path() const;
    RegionStatus status() const;

    Result<void> write(std::uint64_t offset, std::span<const std::byte> bytes);
    // Writes what fill puts into the span it is handed, straight into a memory region's own
    // bytes (through a buffer of at most 1 MiB for a file-backed one), so bytes read from
    // elsewhere are copied once; answers how many fill gave, which may be fewer than length.
    // fill runs with the region locked and must not use the region itself.
    Result<std::size_t> write_from(std::uint64_t offset, std::size_t length,
                                   const std::function<Result<std::size_t>(std::span<std::byte>)>& fill);
    // Writes after the highest byte that arrived; answers where the bytes landed.
    Result<std::uint64_t> append(std::span<const std::byte> bytes);
    RegionState seal();
    // Begins a new capture: nothing counts as received any more; size and bytes stay.
    Result<void> acquire();

    Result<std::string> read_value(std::uint64_t limit) const;
    Result<std::size_t> read_prefix_into(std::span<std::byte> buffer, std::uint64_t offset) const;
    Result<std::string> read_window(std::uint64_t offset, std::uint64_t length) const;
    Result<std::string> measurement_snapshot(std::uint64_t limit) const;

    // Gives a file-backed region's bytes away as the host file at target (a rename).
    Result<void> export_to(const std::filesystem::path& target);

    // Pins the capture for zero-copy reading; length absent means to the end.
    Result<RegionView> view(RegionCapture capture, std::uint64_t offset,
                            std::optional<std::uint64_t> length = std::nullopt);

private:
    friend class RegionRead::Pin;
    friend class RegionView;
    friend Result<std::shared_ptr<Region>> view_from_pin(RegionView view, std::shared_ptr<Node> keep_alive);
    friend Result<std::shared_ptr<Region>> import_file_window(const std::filesystem::path& path, std::uint64_t offset,
                                                              std::optional<std::uint64_t> length);
    friend Result<std::shared_ptr<Region>> write_scratch_file(const HostFileWriter& writer);

    struct Interval {
        std::uint64_t begin;
        std::uint64_t end;
    };
    enum class ReadCalls { one, until_full };

    // All of these expect the lock to be held.
    bool refuses_changes() const noexcept { return read_only_ || readers_ > 0; }
    Result<void> set_size_locked(std::uint64_t bytes);
    Result<void> write_locked(std::uint64_t offset, std::span<const std::byte> bytes);
    void mark_received(std::uint64_t begin, std::uint64_t end);
    std::uint64_t filled_locked() const noexcept;
    std::uint64_t holes_locked() const noexcept;
    std::uint64_t prefix_locked() const noexcept;
    Result<std::size_t> copy_locked(std::uint64_t offset, std::span<std::byte> out, ReadCalls calls) const;
    std::span<const std::byte> memory_locked(std::uint64_t offset, std::uint64_t length) const;
    void release_storage() noexcept;

    const std::uint64_t id_;
    std::uint64_t generation_ = 0;
    std::uint64_t readers_ = 0;
    bool read_only_ = false;
    std::shared_ptr<Node> keep_alive_;
    RegionView source_view_;
    std::uint64_t file_offset_ = 0;
    void* mapping_base_ = nullptr;
    std::uint64_t mapping_length_ = 0;
    bool exported_ = false;
    mutable std::mutex mutex_;
    std::byte* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t expected_ = 0;
    int fd_ = -1;
    std::filesystem::path backing_path_;
    bool owns_file_ = false;
    RegionBacking backing_ = RegionBacking::automatic;
    RegionState state_ = RegionState::empty;
    std::vector<Interval> intervals_;
};

}  // namespace infra
