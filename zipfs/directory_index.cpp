#include "zipfs/directory_index.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace zipfs {

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t end64_locator_signature = 0x07064b50;
constexpr std::uint32_t end64_signature = 0x06064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::size_t end_size = 22;
constexpr std::size_t end64_locator_size = 20;
constexpr std::size_t end64_size = 56;
constexpr std::size_t central_size = 46;
constexpr std::uint16_t zip64_extra = 0x0001;

// A field of 2, 4 or 8 bytes as one load: a byte at a time, a record's dozen fields cost
// more than the rest of reading it.
std::uint64_t little(const std::byte* at, std::size_t bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        if (bytes == 2) {
            std::uint16_t value;
            std::memcpy(&value, at, 2);
            return value;
        }
        if (bytes == 4) {
            std::uint32_t value;
            std::memcpy(&value, at, 4);
            return value;
        }
        if (bytes == 8) {
            std::uint64_t value;
            std::memcpy(&value, at, 8);
            return value;
        }
    }
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | std::to_integer<std::uint64_t>(at[i]);
    return value;
}

// The source's bytes at [offset, offset + length), read in place or copied.
class Window {
public:
    explicit Window(const infra::RegionView& source) : source_(source), bytes_(source.bytes()) {}

    std::optional<std::span<const std::byte>> at(std::uint64_t offset, std::uint64_t length) {
        if (offset > source_.length() || length > source_.length() - offset) return std::nullopt;
        if (!bytes_.empty()) return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
        copy_.resize(static_cast<std::size_t>(length));
        auto got = source_.read_at(copy_, offset);
        if (!got || *got != length) return std::nullopt;
        return std::span<const std::byte>(copy_);
    }

private:
    const infra::RegionView& source_;
    std::span<const std::byte> bytes_;
    std::vector<std::byte> copy_;
};

}  // namespace

std::optional<std::vector<std::uint64_t>> local_header_offsets(const infra::RegionView& source) {
    const std::uint64_t size = source.length();
    if (size < end_size) return std::nullopt;
    Window window(source);
    // The end record is the last 22 bytes unless a comment (at most 65535 bytes) follows it.
    const std::uint64_t tail = std::min<std::uint64_t>(size, end_size + 65535);
    auto tail_bytes = window.at(size - tail, tail);
    if (!tail_bytes) return std::nullopt;
    const std::vector<std::byte> end_area(tail_bytes->begin(), tail_bytes->end());
    std::optional<std::uint64_t> end_at;
    for (std::size_t i = end_area.size() - end_size + 1; i-- > 0;) {
        if (little(&end_area[i], 4) == end_signature &&
            i + end_size + little(&end_area[i + 20], 2) == end_area.size()) {
            end_at = size - tail + i;
            break;
        }
    }
    if (!end_at) return std::nullopt;
    const std::byte* end = &end_area[static_cast<std::size_t>(*end_at - (size - tail))];
    std::uint64_t count = little(end + 10, 2);
    std::uint64_t directory_size = little(end + 12, 4);
    std::uint64_t directory_at = little(end + 16, 4);
    std::uint64_t directory_end = *end_at;
    if (*end_at >= end64_locator_size) {
        if (auto locator = window.at(*end_at - end64_locator_size, end64_locator_size);
            locator && little(locator->data(), 4) == end64_locator_signature) {
            const std::uint64_t end64_at = little(locator->data() + 8, 8);
            auto end64 = window.at(end64_at, end64_size);
            if (!end64 || little(end64->data(), 4) != end64_signature) return std::nullopt;
            count = little(end64->data() + 32, 8);
            directory_size = little(end64->data() + 40, 8);
            directory_at = little(end64->data() + 48, 8);
            directory_end = end64_at;
        }
    }
    // Data in front of the archive (a self-extractor) shifts every offset: walk instead.
    if (directory_at > directory_end || directory_end - directory_at != directory_size) return std::nullopt;
    auto directory = window.at(directory_at, directory_size);
    if (!directory) return std::nullopt;
    const std::vector<std::byte> records(directory->begin(), directory->end());

    std::vector<std::uint64_t> offsets;
    offsets.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, records.size() / central_size)));
    std::size_t at = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
        if (records.size() - at < central_size || little(&records[at], 4) != central_signature) return std::nullopt;
        const std::byte* record = &records[at];
        const std::size_t name = little(record + 28, 2), extra = little(record + 30, 2),
                          comment = little(record + 32, 2);
        if (records.size() - at - central_size < name + extra + comment) return std::nullopt;
        std::uint64_t offset = little(record + 42, 4);
        if (offset == 0xffffffff) {
            // The 64-bit fields of the zip64 extra come in a fixed order, each only when its
            // 32-bit field is saturated.
            const bool sizes[2] = {little(record + 24, 4) == 0xffffffff, little(record + 20, 4) == 0xffffffff};
            bool found = false;
            for (std::size_t e = 0; e + 4 <= extra;) {
                const std::byte* field = record + central_size + name + e;
                const std::size_t length = little(field + 2, 2);
                if (e + 4 + length > extra) return std::nullopt;
                if (little(field, 2) == zip64_extra) {
                    const std::size_t skip = 8 * (sizes[0] + sizes[1]);
                    if (length < skip + 8) return std::nullopt;
                    offset = little(field + 4 + skip, 8);
                    found = true;
                    break;
                }
                e += 4 + length;
            }
            if (!found) return std::nullopt;
        }
        offsets.push_back(offset);
        at += central_size + name + extra + comment;
    }
    std::ranges::sort(offsets);
    // The library keeps one entry per offset.
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return offsets;
}

namespace {

constexpr std::uint64_t saturated32 = 0xffffffff;
constexpr std::uint64_t largest_signed = 0x7fffffffffffffff;
// The library looks for the end record only this far from the end.
constexpr std::uint64_t end_search = 16384;
constexpr std::uint16_t extended_time_extra = 0x5455;
constexpr std::uint16_t aes_extra = 0x9901;

// The extra fields as the library's parser checks them: a field may not run past the
// end, a short tail must be zeros, and the fields whose content it requires must hold it.
// With them, the zip64 values for the saturated fields, in their fixed order.
bool read_extra(std::span<const std::byte> extra, DirectoryRecord& record) {
    if (extra.size() < 4) return std::ranges::all_of(extra, [](std::byte b) { return b == std::byte{0}; });
    bool zip64_seen = false;
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::uint16_t id = static_cast<std::uint16_t>(little(&extra[at], 2));
        const std::size_t length = little(&extra[at + 2], 2);
        at += 4;
        if (length > extra.size() - at) return false;
        const std::byte* data = extra.data() + at;
        if (id == zip64_extra) {
            if (zip64_seen) return false;  // a second one would be read against widened values
            zip64_seen = true;
            std::size_t used = 0;
            for (std::uint64_t* field : {&record.uncompressed_size, &record.compressed_size, &record.local_offset}) {
                if (*field != saturated32) continue;
                if (length - used < 8) return false;
                *field = little(data + used, 8);
                if (*field > largest_signed) return false;
                used += 8;
            }
        } else if ((id == extended_time_extra && length == 0) || (id == aes_extra && length < 6)) {
            return false;
        }
        at += length;
    }
    return true;
}

// A record's fields at its place in a directory read_directory checked.
DirectoryRecord decode(std::span<const std::byte> records, std::size_t at) {
    const std::byte* fixed = &records[at];
    DirectoryRecord record;
    record.version_made_by = static_cast<std::uint16_t>(little(fixed + 4, 2));
    record.flags = static_cast<std::uint16_t>(little(fixed + 8, 2));
    record.method = static_cast<std::uint16_t>(little(fixed + 10, 2));
    record.dos_time = static_cast<std::uint16_t>(little(fixed + 12, 2));
    record.dos_date = static_cast<std::uint16_t>(little(fixed + 14, 2));
    record.crc = static_cast<std::uint32_t>(little(fixed + 16, 4));
    record.compressed_size = little(fixed + 20, 4);
    record.uncompressed_size = little(fixed + 24, 4);
    record.external_attributes = static_cast<std::uint32_t>(little(fixed + 38, 4));
    record.local_offset = little(fixed + 42, 4);
    record.name_at = static_cast<std::uint32_t>(at + central_size);
    record.name_length = static_cast<std::uint16_t>(little(fixed + 28, 2));
    record.extra_length = static_cast<std::uint16_t>(little(fixed + 30, 2));
    return record;
}

}  // namespace

DirectoryRecord CentralDirectory::record(std::size_t i) const noexcept {
    DirectoryRecord record = decode(bytes_, record_at_[i]);
    // Checked when the directory was read: this only widens the saturated fields again.
    if (record.uncompressed_size == saturated32 || record.compressed_size == saturated32 ||
        record.local_offset == saturated32)
        (void)read_extra(bytes_.subspan(std::size_t{record.name_at} + record.name_length, record.extra_length), record);
    return record;
}

std::optional<ExtraField> next_extra(std::span<const std::byte>& rest) noexcept {
    if (rest.size() < 4) return std::nullopt;
    const std::size_t length = std::min<std::size_t>(little(&rest[2], 2), rest.size() - 4);
    ExtraField field{static_cast<std::uint16_t>(little(&rest[0], 2)), rest.subspan(4, length)};
    rest = rest.subspan(4 + length);
    return field;
}

std::optional<CentralDirectory> read_directory(const infra::RegionView& source) {
    const std::uint64_t size = source.length();
    Window window(source);
    // The last end signature in the final 16 KiB, not at the very first byte of that
    // window, is the one the library takes, whatever a comment holds after it.
    const std::uint64_t tail = std::min(size, end_search);
    if (tail < end_size + 1) return std::nullopt;
    auto tail_bytes = window.at(size - tail, tail);
    if (!tail_bytes) return std::nullopt;
    const std::vector<std::byte> end_area(tail_bytes->begin(), tail_bytes->end());
    std::size_t found = 0;
    for (std::size_t i = end_area.size() - end_size; i > 0; --i) {
        if (little(&end_area[i], 4) == end_signature) {
            found = i;
            break;
        }
    }
    // The comment length must account for what follows: otherwise the record is not the
    // archive's own end.
    if (found == 0 || found + end_size + little(&end_area[found + 20], 2) != end_area.size()) return std::nullopt;
    const std::uint64_t end_at = size - tail + found;
    const std::byte* end = &end_area[found];
    std::uint64_t count = 0, directory_size = 0, directory_at = 0, directory_end = end_at;
    if (found >= end64_locator_size && little(end - end64_locator_size, 4) == end64_locator_signature) {
        // The zip64 record wins whenever its locator is there; the library's own checks
        // of it, and that it lies just before the locator.
        const std::byte* locator = end - end64_locator_size;
        if (little(locator + 4, 4) != 0 || little(locator + 16, 4) != 1) return std::nullopt;
        const std::uint64_t end64_at = little(locator + 8, 8);
        auto end64 = window.at(end64_at, end64_size);
        if (!end64) return std::nullopt;
        const std::byte* record = end64->data();
        const std::uint64_t record_size = little(record + 4, 8);
        if (little(record, 4) != end64_signature || record_size != end64_size - 12 ||
            end64_at + end64_size != end_at - end64_locator_size || little(record + 16, 4) != 0 ||
            little(record + 20, 4) != 0 || little(record + 24, 8) != little(record + 32, 8))
            return std::nullopt;
        count = little(record + 32, 8);
        directory_size = little(record + 40, 8);
        directory_at = little(record + 48, 8);
        directory_end = end64_at;
    } else {
        // One disk only, and the directory ends where the end record starts: nothing in
        // front of the archive for the library to correct.
        if (little(end + 4, 2) != 0 || little(end + 6, 2) != 0 || little(end + 8, 2) != little(end + 10, 2))
            return std::nullopt;
        count = little(end + 10, 2);
        directory_size = little(end + 12, 4);
        directory_at = little(end + 16, 4);
    }
    if (directory_at > directory_end || directory_end - directory_at != directory_size) return std::nullopt;
    // Every record is at least its fixed part long.
    if (count > directory_size / central_size || directory_size > UINT32_MAX) return std::nullopt;

    CentralDirectory directory;
    directory.start = directory_at;
    if (const auto bytes = source.bytes(); !bytes.empty()) {
        directory.bytes_ = bytes.subspan(static_cast<std::size_t>(directory_at),
                                         static_cast<std::size_t>(directory_size));
    } else {
        auto copied = window.at(directory_at, directory_size);
        if (!copied) return std::nullopt;
        directory.copy_.assign(copied->begin(), copied->end());
        directory.bytes_ = directory.copy_;
    }
    const std::span<const std::byte> records = directory.bytes_;
    directory.record_at_.reserve(static_cast<std::size_t>(count));
    std::size_t at = 0;
    std::uint64_t previous_offset = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
        if (records.size() - at < central_size || little(&records[at], 4) != central_signature) return std::nullopt;
        const std::byte* fixed = &records[at];
        const std::size_t name = little(fixed + 28, 2), extra = little(fixed + 30, 2), comment = little(fixed + 32, 2);
        if (records.size() - at - central_size < name + extra + comment) return std::nullopt;
        DirectoryRecord record = decode(records, at);
        if (!read_extra(records.subspan(at + central_size + name, extra), record)) return std::nullopt;
        // A local header is at least its fixed part, all before the directory.
        if (record.local_offset > directory_at || directory_at - record.local_offset < 30) return std::nullopt;
        if (n > 0 && record.local_offset <= previous_offset) directory.ascending = false;
        previous_offset = record.local_offset;
        directory.name_bytes += name;
        directory.record_at_.push_back(static_cast<std::uint32_t>(at));
        at += central_size + name + extra + comment;
    }
    if (at != records.size()) return std::nullopt;
    return directory;
}

}  // namespace zipfs
