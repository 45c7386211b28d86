#pragma once
// One reader of the archive library over an archive's source bytes: in place from
// memory when the source is a memory capture under 64 MiB, else through positioned
// reads of the source view in 64 KiB windows.

#include <cstdint>
#include <span>
#include <vector>

#include "infra/host/region.hpp"
#include "zipfs/thread_locale.hpp"

struct archive;
struct archive_entry;

namespace zipfs {

// Sources from this size up are read through callbacks, never as one buffer.
inline constexpr std::uint64_t memory_parse_limit = std::uint64_t{64} << 20;
inline constexpr std::size_t block_size = 65536;

class Reader {
public:
    // Throws through zipfs::fail.
    explicit Reader(infra::RegionView source);
    // A reader of the one entry whose local header starts at `offset`, read forward from
    // there without the central directory; memory() still spans the whole source.
    Reader(infra::RegionView source, std::uint64_t offset);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    archive* handle() const noexcept { return archive_; }
    // The bytes the library reads in place; empty in callback mode.
    std::span<const std::byte> memory() const noexcept { return memory_; }

    // Throws the library's current error text, or "invalid ZIP structure".
    void check(int status) const;
    // The next header: true with the entry, false at the end; throws on anything else.
    bool next(archive_entry*& entry) const;
    void skip_data() const;

private:
    static long read(archive* a, void* self, const void** block);
    static long read_in_place(archive* a, void* self, const void** block);
    static std::int64_t seek(archive* a, void* self, std::int64_t offset, int whence);

    ThreadUtf8Locale locale_;
    archive* archive_ = nullptr;
    infra::RegionView source_;
    std::span<const std::byte> memory_;
    std::uint64_t position_ = 0;
    std::vector<std::byte> buffer_;
};

}  // namespace zipfs
