/*
 * Builds firmware containers and takes them apart again. Wrapping settles the payload size, copies
 * the image into a zero-filled buffer, folds the payload before and after the optional scrambling,
 * and then writes the header around those results. Inspecting reads the same header offsets back
 * and recomputes both folds, leaving the comparison to the result's own methods. Both directions
 * share the word mask and the XOR fold, so a change to either one or to an offset must keep the
 * two in step.
 */
#include "submodules/libjqq/cpp/jqqproto/firmware.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>

namespace jqqproto {

namespace {

constexpr std::uint64_t largest_length = std::numeric_limits<std::uint32_t>::max();

// Assembled byte by byte, so neither the host's byte order nor the pointer's alignment matters.
std::uint32_t load32(const std::uint8_t* at) noexcept {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void store32(std::uint8_t* at, std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// XOR in place, so a second pass restores the payload. One to three bytes after the last whole
// word stay as they are: of 6 bytes, the last two are untouched.
void scramble(std::span<std::uint8_t> payload) noexcept {
    const std::size_t words = payload.size() / 4;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint8_t* at = payload.data() + 4 * i;
        store32(at, load32(at) ^ word_mask(static_cast<std::uint32_t>(i)));
    }
}

struct BuildStamp {
    std::uint32_t date = 0;
    std::uint32_t time = 0;
};

// Local broken-down time; both 0 when the conversion fails or the year does not fit
// the date's 16 bits.
BuildStamp build_stamp(std::optional<std::int64_t> when) {
    std::int64_t seconds = when ? *when
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
    // Checked before the cast, which could otherwise change a value that a narrower time_t cannot
    // hold.
    if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max())
        return {};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    tzset();  // localtime_r need not look at TZ again by itself
    if (!localtime_r(&t, &parts)) return {};
    const long year = static_cast<long>(parts.tm_year) + 1900;
    if (year < 0 || year > 0xFFFF) return {};
    // 5 March 2024 packs to 0x07E80305; tm_mon counts from 0, hence the added 1.
    return {static_cast<std::uint32_t>(year) << 16 | static_cast<std::uint32_t>(parts.tm_mon + 1) << 8 |
                static_cast<std::uint32_t>(parts.tm_mday),
            static_cast<std::uint32_t>(parts.tm_hour) << 16 | static_cast<std::uint32_t>(parts.tm_min) << 8 |
                static_cast<std::uint32_t>(parts.tm_sec)};
}

}  // namespace

// A description filling all 20 bytes has no terminator; the search then stops at the array's end
// and the label is the full 20 characters.
std::string_view FirmwareHeader::label() const noexcept {
    const auto end = std::find(desc.begin(), desc.end(), '\0');
    return {desc.data(), static_cast<std::size_t>(end - desc.begin())};
}

std::uint32_t word_mask(std::uint32_t index) noexcept {
    std::uint32_t x = index * 0x9E3779B9u + 0x6D2B79F5u;
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

std::uint32_t xor_fold(std::span<const std::uint8_t> payload) noexcept {
    std::uint32_t fold = 0;
    // Comparing at + 4 with the size, not at with size - 4, keeps payloads under 4 bytes from
    // wrapping the unsigned subtraction; they fold to 0.
    for (std::size_t at = 0; at + 4 <= payload.size(); at += 4) fold ^= load32(payload.data() + at);
    return fold;
}

std::optional<std::uint32_t> firmware_payload_size(std::uint64_t image_length, std::int64_t requested) noexcept {
    // Refusing large lengths first also keeps the sum below from wrapping 64 bits.
    if (image_length > largest_length) return std::nullopt;
    const std::uint64_t n = requested >= 0 ? static_cast<std::uint64_t>(requested) : image_length + image_length % 4;
    // A request smaller than the image is refused, never met by cutting the image short.
    if (n < image_length || n > largest_length) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

std::vector<std::uint8_t> wrap_firmware(std::span<const std::uint8_t> image, const WrapOptions& options) {
    const auto n = firmware_payload_size(image.size(), options.payload_size);
    // Each version part gets one byte in the header, so a larger one would spill into its
    // neighbour.
    if (!n || options.major > 255 || options.minor > 255 || options.patch > 255) return {};

    std::vector<std::uint8_t> container(firmware_header_size + *n, 0);
    const std::span<std::uint8_t> payload(container.data() + firmware_header_size, *n);
    std::copy(image.begin(), image.end(), payload.begin());
    // Must be taken before scrambling, which overwrites the payload in place. The zeros after the
    // image belong to both folds.
    const std::uint32_t raw = xor_fold(payload);
    if (options.scramble) scramble(payload);
    const std::uint32_t stored = xor_fold(payload);
    const BuildStamp stamp = build_stamp(options.build_time);

    std::uint8_t* header = container.data();
    std::memcpy(header, firmware_magic.data(), firmware_magic.size());
    // Longer descriptions are cut at 20 bytes; shorter ones keep the buffer's zeros behind them.
    std::copy_n(options.description.begin(), std::min<std::size_t>(options.description.size(), 20), header + 20);
    store32(header + 40, *n);
    store32(header + 44, options.device_id);
    // Version 2.1.3 is stored as 0x00030201: minor lowest, then major, then patch.
    store32(header + 48, options.minor | options.major << 8 | options.patch << 16);
    store32(header + 52, raw);
    store32(header + 56, stored);
    store32(header + 60, stamp.date);
    store32(header + 64, stamp.time);
    store32(header + 68, options.scramble ? firmware_scrambled : 0);
    return container;
}

std::optional<FirmwareInspection> inspect_firmware(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < firmware_header_size) return std::nullopt;
    const std::uint8_t* at = bytes.data();
    FirmwareInspection found;
    FirmwareHeader& h = found.header;
    std::memcpy(h.magic.data(), at, 20);
    std::memcpy(h.desc.data(), at + 20, 20);
    // The order here is the file layout: entry i is read from offset 40 + 4 * i, ending with flags
    // at 68.
    std::uint32_t* words[] = {&h.length,    &h.device_id, &h.version, &h.raw_chsum,
                              &h.enc_chsum, &h.date,      &h.time,    &h.flags};
    for (std::size_t i = 0; i < std::size(words); ++i) *words[i] = load32(at + 40 + 4 * i);
    // The size check above keeps this subtraction from wrapping. Bytes beyond the claimed payload
    // are accepted and enter neither fold.
    if (bytes.size() - firmware_header_size < h.length) return std::nullopt;

    found.magic_matches = std::memcmp(at, firmware_magic.data(), firmware_magic.size()) == 0;
    const auto payload = bytes.subspan(firmware_header_size, h.length);
    found.stored_fold = xor_fold(payload);
    found.plain_fold = found.stored_fold;
    if (h.flags & firmware_scrambled) {
        // Unscrambling word i XORs in mask(i), so the plain fold is the stored fold with
        // every mask folded in; no copy of the payload is needed.
        for (std::uint32_t i = 0; i < h.length / 4; ++i) found.plain_fold ^= word_mask(i);
    }
    return found;
}

}  // namespace jqqproto
