#include "zipfs/directory_index.hpp"

#include <algorithm>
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

std::uint64_t little(const std::byte* at, std::size_t bytes) {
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

}  // namespace zipfs
