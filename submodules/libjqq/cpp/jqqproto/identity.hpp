#pragma once
// What an instrument says about itself in reply to the identity request: its serial
// number alone (the legacy layout, 1 to 16 bytes) or the 52-byte next-gen record.

#include <cstdint>
#include <string>

#include "infra/tree/result.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"

namespace jqqproto {

inline constexpr std::uint16_t cmd_get_serial_no = 8007;
inline constexpr std::uint16_t reply_offset = 1000;
inline constexpr std::uint8_t probe_next_gen_marker = 0xC0;

struct DeviceIdentity {
    std::string generation{};  // "legacy" or "next-gen"
    std::string serial{};
    std::string name{};
    std::uint16_t protocol_id = 0;
    std::uint16_t protocol_ver = 0;
    std::uint16_t model_id = 0;
    std::uint16_t hw_revision = 0;
    std::string firmware{};
    std::uint32_t capabilities = 0;
    std::string uuid{};  // 24 lower-case hexadecimal digits
};

infra::Result<DeviceIdentity> parse_identity(Bytes payload);

}  // namespace jqqproto
