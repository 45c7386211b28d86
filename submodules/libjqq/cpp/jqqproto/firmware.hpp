#pragma once
// Firmware containers (.tfw): a 72-byte little-endian header and the image as the
// instrument's loader takes it, padded and unless asked otherwise scrambled word by word.
// Scrambling and the checksums carry no key: they only detect damage. Pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace jqqproto {

inline constexpr std::size_t firmware_header_size = 72;
inline constexpr std::string_view firmware_magic = "TORVELIN FIRMWARE";
inline constexpr std::uint32_t firmware_scrambled = 1;  // bit 0 of flags

struct FirmwareHeader {
    std::array<char, 20> magic{};
    std::array<char, 20> desc{};
    std::uint32_t length = 0;
    std::uint32_t device_id = 0;
    std::uint32_t version = 0;  // bytes minor, major, patch, 0
    std::uint32_t raw_chsum = 0;
    std::uint32_t enc_chsum = 0;
    std::uint32_t date = 0;  // year << 16 | month << 8 | day
    std::uint32_t time = 0;  // hour << 16 | minute << 8 | second
    std::uint32_t flags = 0;

    unsigned major() const noexcept { return (version >> 8) & 0xFFu; }
    unsigned minor() const noexcept { return version & 0xFFu; }
    unsigned patch() const noexcept { return (version >> 16) & 0xFFu; }
    // desc up to its first zero byte.
    std::string_view label() const noexcept;
};

struct WrapOptions {
    std::span<const std::uint8_t> description;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::uint32_t device_id = 0;
    bool scramble = true;
    std::int64_t payload_size = -1;          // negative: the default size rule
    std::optional<std::int64_t> build_time;  // seconds since 1970; absent: now
};

struct FirmwareInspection {
    FirmwareHeader header;
    bool magic_matches = false;
    std::uint32_t plain_fold = 0;
    std::uint32_t stored_fold = 0;

    bool plain_ok() const noexcept { return plain_fold == header.raw_chsum; }
    bool stored_ok() const noexcept { return stored_fold == header.enc_chsum; }
    bool adds_up() const noexcept { return magic_matches && plain_ok() && stored_ok(); }
};

// The stored payload size for an image: the request when it is 0 or more, else the image
// length plus its length modulo 4; empty when that cannot hold the image or fit 32 bits.
std::optional<std::uint32_t> firmware_payload_size(std::uint64_t image_length, std::int64_t requested) noexcept;

// The whole container; empty when the image or the options are refused.
std::vector<std::uint8_t> wrap_firmware(std::span<const std::uint8_t> image, const WrapOptions& options);
// Empty when the bytes are too short for the header or for the payload it claims.
std::optional<FirmwareInspection> inspect_firmware(std::span<const std::uint8_t> bytes);

// XOR of the payload's whole little-endian words; the tail enters nothing.
std::uint32_t xor_fold(std::span<const std::uint8_t> payload) noexcept;
// The mask of payload word `index`: a fixed function of the index alone.
std::uint32_t word_mask(std::uint32_t index) noexcept;

}  // namespace jqqproto
