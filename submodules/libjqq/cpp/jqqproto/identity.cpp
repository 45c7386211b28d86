/*
 * Turns a device's identity payload into a DeviceIdentity, telling two layouts apart by length
 * alone: up to 16 bytes is a bare serial, 52 or more a record of fixed offsets. The length check
 * comes first because the field readers do no bounds checks of their own.
 */
#include "submodules/libjqq/cpp/jqqproto/identity.hpp"

#include <fmt/format.h>

namespace jqqproto {

namespace {

constexpr std::size_t legacy_max = 16;
constexpr std::size_t next_gen_size = 52;

std::uint16_t u16(Bytes p, std::size_t at) { return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8)); }

std::uint32_t u32(Bytes p, std::size_t at) {
    return static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
           static_cast<std::uint32_t>(p[at + 2]) << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
}

// A field with no NUL is taken at its full width. The text is copied, so the result does not
// depend on the payload's storage.
std::string text_field(Bytes p, std::size_t at, std::size_t size) {
    return std::string(text_of(trim_nul(p.subspan(at, size))));
}

}  // namespace

infra::Result<DeviceIdentity> parse_identity(Bytes payload) {
    const std::size_t n = payload.size();
    // Lengths 17 to 51 fit neither layout.
    if (n == 0 || (n > legacy_max && n < next_gen_size))
        return infra::fail("invalid device identity length: expected 1-16 or at least 52 bytes");
    DeviceIdentity id;
    if (n <= legacy_max) {
        id.generation = "legacy";
        id.serial = std::string(text_of(trim_nul(payload)));
        return id;
    }
    id.generation = "next-gen";
    id.serial = text_field(payload, 0, 8);
    id.protocol_id = payload[8];
    id.protocol_ver = u16(payload, 10);
    id.model_id = u16(payload, 12);
    id.hw_revision = u16(payload, 14);
    id.firmware = fmt::format("{}.{}.{}", payload[16], payload[17], u16(payload, 18));
    id.capabilities = u32(payload, 20);
    id.name = text_field(payload, 24, 16);
    static const char digits[] = "0123456789abcdef";
    // Twelve bytes become 24 lowercase digits without separators, high nibble first: 0xA5 gives
    // "a5".
    for (std::size_t i = 40; i < 52; ++i) {
        id.uuid += digits[payload[i] >> 4];
        id.uuid += digits[payload[i] & 15];
    }
    return id;
}

}  // namespace jqqproto
