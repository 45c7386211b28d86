#pragma once
// The JQQ wire frame: assembly, deframing of bytes that arrive in pieces, and the two
// records deframed messages travel in on a link's routing pipes. Pure functions.
//
// A frame: "BRNO", cmd (u16), lendata (u16, payload + 1), status (u16: destination in
// bits 0-6, source in bits 7-13, bit 15 no payload check), error (u8), hdr_cks (XOR of
// bytes 0..10), payload, pay_cks (XOR of the payload). Little-endian throughout.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jqqproto {

inline constexpr std::size_t header_size = 12;
inline constexpr std::size_t frame_overhead = 13;
inline constexpr std::size_t max_payload = 65534;
inline constexpr std::uint16_t status_no_check = 0x8000;  // ADDR_STREAM
inline constexpr unsigned max_address = 127;

using Bytes = std::span<const std::uint8_t>;

// A view of bytes held elsewhere.
inline Bytes bytes_of(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view text_of(Bytes bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline unsigned destination_of(std::uint16_t status) noexcept { return status & 0x7Fu; }
inline unsigned source_of(std::uint16_t status) noexcept { return (status >> 7) & 0x7Fu; }

struct Frame {
    std::uint16_t cmd = 0;
    std::uint16_t status = 0;
    std::uint8_t error = 0;
    Bytes payload;  // inside the deframed buffer
};

struct Deframed {
    std::optional<Frame> frame;
    std::uint64_t end = 0;        // just past the frame; 0 when none
    std::uint64_t keep_from = 1;  // 1-based: every byte before it is garbage
};

struct InRecord {
    std::uint16_t cmd = 0;
    std::uint8_t error = 0;
    std::string payload;
};
struct InRecordView {
    std::uint16_t cmd = 0;
    std::uint8_t error = 0;
    std::string_view payload;
};
struct OutRecord {
    std::uint16_t cmd = 0;
    std::string payload;
};

std::uint8_t xor_checksum(Bytes bytes) noexcept;

// Throws std::length_error for a payload above max_payload.
std::string assemble_frame(std::uint16_t cmd, std::uint16_t status, Bytes payload, std::uint8_t error);
// From the host to `destination`; throws std::out_of_range above max_address.
std::string assemble(std::uint16_t cmd, unsigned destination, Bytes payload);
// Assembles into `out`, reusing its storage; the same refusals.
void assemble_into(std::string& out, std::uint16_t cmd, std::uint16_t status, Bytes payload, std::uint8_t error);

// The first whole frame that passes both checks. `expire_partial` gives up an
// incomplete frame, so a false header cannot stall the stream. Never allocates.
Deframed next_frame(Bytes buffer, bool expire_partial) noexcept;

// Inbound record: cmd (u16), error, payload. Outbound record: cmd (u16), payload.
void append_in(std::string& out, std::uint16_t cmd, std::uint8_t error, Bytes payload);
std::string pack_in(std::uint16_t cmd, std::uint8_t error, Bytes payload);
std::string pack_out(std::uint16_t cmd, Bytes payload);
std::optional<InRecord> unpack_in(std::string_view record);
std::optional<InRecordView> unpack_in_view(std::string_view record) noexcept;
std::optional<OutRecord> unpack_out(std::string_view record);

// Cut at the first NUL byte (NUL-padded text fields).
Bytes trim_nul(Bytes bytes) noexcept;

}  // namespace jqqproto
