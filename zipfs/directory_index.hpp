#pragma once
// The central directory read by our own parser: where every entry's local header lies, so a
// first read goes straight to its entry, and every record's fields, so a plain archive's
// index is made without walking its headers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "infra/host/region.hpp"

namespace zipfs {

// The local header offsets in ascending order, the order the archive library gives the
// headers in; nothing when the directory is not plain (prefixed data, a damaged record),
// and the entries are then found by walking.
std::optional<std::vector<std::uint64_t>> local_header_offsets(const infra::RegionView& source);

// One central directory record; sizes and offset already widened from the zip64 extra.
struct DirectoryRecord {
    std::uint64_t local_offset = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t crc = 0;
    std::uint32_t external_attributes = 0;
    std::uint32_t name_at = 0;  // in CentralDirectory::bytes; its extra fields follow the name
    std::uint16_t name_length = 0;
    std::uint16_t extra_length = 0;
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
};

struct ExtraField {
    std::uint16_t id = 0;
    std::span<const std::byte> data;
};

// The first extra field of the rest, which then holds those after it; the parse checked
// that they fit.
std::optional<ExtraField> next_extra(std::span<const std::byte>& rest) noexcept;

// A plain central directory: the records in the order the directory lists them, over
// its bytes (in place in the source, or a copy when the source is not in memory). A record
// is decoded when asked for: a list of them would be written and freed again, several
// megabytes for a large archive, only to be read once.
class CentralDirectory {
public:
    CentralDirectory() = default;
    CentralDirectory(CentralDirectory&&) noexcept = default;  // a moved vector keeps its bytes where they were
    CentralDirectory& operator=(CentralDirectory&&) noexcept = default;
    CentralDirectory(const CentralDirectory&) = delete;
    CentralDirectory& operator=(const CentralDirectory&) = delete;

    std::uint64_t start = 0;       // where the directory lies in the source
    bool ascending = true;         // the records' local headers lie in the order they are listed
    std::uint64_t name_bytes = 0;  // every record's name together

    std::size_t size() const noexcept { return record_at_.size(); }
    DirectoryRecord record(std::size_t i) const noexcept;

    std::span<const std::byte> name(const DirectoryRecord& record) const noexcept {
        return bytes_.subspan(record.name_at, record.name_length);
    }
    std::span<const std::byte> extra(const DirectoryRecord& record) const noexcept {
        return bytes_.subspan(std::size_t{record.name_at} + record.name_length, record.extra_length);
    }

private:
    friend std::optional<CentralDirectory> read_directory(const infra::RegionView& source);
    std::vector<std::byte> copy_;
    std::span<const std::byte> bytes_;
    std::vector<std::uint32_t> record_at_;  // where each record starts in bytes_
};

// The central directory when the archive library would read it from where its end record
// says, with nothing it would refuse or correct: the end record it finds (the last within
// 16 KiB of the end) and its zip64 record sane, the directory exactly between its start
// and the end record, exactly the number of records the end record counts, every record
// inside the directory with its signature, extra fields well formed, zip64 values where
// the 32-bit fields are saturated, and every local header before the directory. Nothing
// otherwise, and the archive is read by walking its headers.
std::optional<CentralDirectory> read_directory(const infra::RegionView& source);

}  // namespace zipfs
