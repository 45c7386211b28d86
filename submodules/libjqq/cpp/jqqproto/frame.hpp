#pragma once
// The JQQ wire frame: assembly, deframing of bytes that arrive in pieces, and the two
// records deframed messages travel in on a link's routing pipes. Pure functions.
//
// A frame: "BRNO", cmd (u16), lendata (u16, payload + 1), status (u16: destination in
// bits 0-6, source in bits 7-13, bit 15 no payload check), error (u8), hdr_cks (XOR of
// bytes 0..10), payload, pay_cks (XOR of the payload). Little-endian throughout.

#include <bit>
#include <cstdint>
#include <cstring>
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

// The first whole frame anywhere in the buffer that passes both checks, and every case
// next_frame's short path leaves to it.
Deframed search_frame(Bytes buffer, bool expire_partial) noexcept;

namespace short_frame {

inline constexpr std::uint32_t magic_word = 'B' | 'R' << 8 | 'N' << 16 | 'O' << 24;

// The top n bytes of a word (a shift by a count in a register is three operations on
// the CPUs this runs on).
inline constexpr std::uint64_t top_bytes[8] = {0,
                                               0xFF00'0000'0000'0000,
                                               0xFFFF'0000'0000'0000,
                                               0xFFFF'FF00'0000'0000,
                                               0xFFFF'FFFF'0000'0000,
                                               0xFFFF'FFFF'FF00'0000,
                                               0xFFFF'FFFF'FFFF'0000,
                                               0xFFFF'FFFF'FFFF'FF00};

// The bytes of a short frame's payload and its check XORed into one word, not yet folded
// to a byte: fewer than 64 of them, right after the frame's 12-byte header. The last few
// are read as the word ending where they end, the bytes before them (payload or header,
// inside the buffer either way) masked off, so no length needs a loop or a byte at a time.
[[gnu::always_inline]] inline std::uint64_t payload_sum(const std::uint8_t* p, std::size_t n) noexcept {
    using Lane = std::uint64_t __attribute__((vector_size(16)));
    auto lane = [](const std::uint8_t* at) {
        Lane l;
        std::memcpy(&l, at, sizeof l);
        return l;
    };
    auto word = [](const std::uint8_t* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    Lane a{};
    if (n >= 32) {
        a = lane(p) ^ lane(p + 16);
        p += 32;
        n -= 32;
    }
    if (n >= 16) {
        a ^= lane(p);
        p += 16;
        n -= 16;
    }
    std::uint64_t wide = a[0] ^ a[1];
    if (n >= 8) {
        wide ^= word(p);
        p += 8;
        n -= 8;
    }
    return wide ^ (word(p + n - 8) & top_bytes[n]);
}

}  // namespace short_frame

// The first whole frame that passes both checks. `expire_partial` gives up an
// incomplete frame, so a false header cannot stall the stream. Never allocates.
//
// A buffer most often starts with a whole short frame: that one is taken here, inline in
// the caller (a call, its saved registers and a result returned through memory cost
// more than the frame's checks), in a few loads, both checks folded together and
// compared at once. Everything else, a long frame at the start too, is left to the
// search, which takes a whole frame at its start as this does.
inline Deframed next_frame(Bytes buffer, bool expire_partial) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint8_t* h = buffer.data();
        const std::size_t n = buffer.size();
        if (n >= header_size) {
            // Bytes 0-7 (magic, cmd, lendata) and 4-11 (cmd to the header's check).
            std::uint64_t first, rest;
            std::memcpy(&first, h, 8);
            std::memcpy(&rest, h + 4, 8);
            const auto lendata = static_cast<std::size_t>(first >> 48);
            if (static_cast<std::uint32_t>(first) == short_frame::magic_word && lendata - 1 < 63 &&
                n - header_size >= lendata) {
                // Each check byte is the XOR of what it covers, so a sound header's 12 bytes
                // XOR to zero, and so do a sound payload and its check byte.
                // The header's sum folded to 32 bits at once, the magic's bytes known: only
                // the status is kept from the second word, the rest read again if it passes.
                const auto tail = static_cast<std::uint32_t>(rest >> 32);
                const std::uint32_t head = short_frame::magic_word ^ static_cast<std::uint32_t>(first >> 32) ^ tail;
                const std::uint64_t body = short_frame::payload_sum(h + header_size, lendata);
                // Both folded side by side in one word, then to a byte at once: the header's
                // lands in byte 0, the payload's in byte 4.
                std::uint64_t both = std::uint64_t{head} | (body ^ (body >> 32)) << 32;
                both ^= both >> 16;
                both ^= both >> 8;
                const auto status = static_cast<std::uint16_t>(tail);
                const std::uint64_t checked = (status & status_no_check) ? 0xFF : 0xFF'0000'00FF;
                if ((both & checked) == 0) [[likely]] {
                    std::uint16_t cmd;
                    std::memcpy(&cmd, h + 4, 2);
                    const Bytes payload{h + header_size, lendata - 1};
                    return {Frame{cmd, status, h[10], payload}, header_size + lendata, 1};
                }
            }
        }
    }
    return search_frame(buffer, expire_partial);
}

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
