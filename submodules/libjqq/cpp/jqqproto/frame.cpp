#include "submodules/libjqq/cpp/jqqproto/frame.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace jqqproto {

namespace {

constexpr std::uint8_t magic[4] = {'B', 'R', 'N', 'O'};

std::uint16_t word_at(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put_word(char* p, std::uint16_t value) noexcept {
    p[0] = static_cast<char>(value & 0xFF);
    p[1] = static_cast<char>(value >> 8);
}

}  // namespace

namespace {

// Inlined into the codec below: the exported one is reached through the PLT.
[[gnu::always_inline]] inline std::uint8_t checksum_of(Bytes bytes) noexcept {
    // Sixty-four bytes a step in four vector lanes: the payload check runs over every
    // frame the pump sees and should cost about what reading the bytes costs.
    using Lane = std::uint64_t __attribute__((vector_size(16)));
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    Lane a{}, b{}, c{}, d{};
    // Each lane loaded on its own: a 64-byte array of them is copied through the stack.
    auto lane = [](const std::uint8_t* at) {
        Lane l;
        std::memcpy(&l, at, sizeof l);
        return l;
    };
    for (; n >= 64; p += 64, n -= 64) {
        a ^= lane(p);
        b ^= lane(p + 16);
        c ^= lane(p + 32);
        d ^= lane(p + 48);
    }
    a ^= b ^ c ^ d;
    for (; n >= 16; p += 16, n -= 16) a ^= lane(p);
    std::uint64_t wide = a[0] ^ a[1];
    if (n >= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p, 8);
        wide ^= chunk;
        p += 8;
        n -= 8;
    }
    // The last bytes as one word ending where they end; the bytes it shares with what
    // came before (the low ones, little-endian) are shifted out, since a byte taken
    // twice would cancel itself.
    if (n > 0 && bytes.size() >= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p + n - 8, 8);
        wide ^= chunk >> (8 * (8 - n));
    } else if (n >= 4) {
        std::uint32_t low, high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + n - 4, 4);
        wide ^= low ^ (std::uint64_t{high} >> (8 * (8 - n)));
    } else {
        for (; n > 0; ++p, --n) wide ^= *p;
    }
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    return static_cast<std::uint8_t>(wide);
}

// The header's check over its first 11 bytes: a word and the three bytes after it, read
// as the word ending at byte 11 with the five it shares shifted out.
std::uint8_t header_check(const void* header) noexcept {
    std::uint64_t first, last;
    std::memcpy(&first, header, 8);
    std::memcpy(&last, static_cast<const char*>(header) + 3, 8);
    std::uint64_t wide = first ^ (last >> 40);
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    return static_cast<std::uint8_t>(wide);
}

// The payload copied into its frame with its check folded in the same pass, so each byte
// is read once: the check as checksum_of makes it. The copy is vector code of our own:
// glibc copies 4 KiB and more with rep movsb, which some CPUs run several times slower
// when source and destination sit at different offsets in a cache line, as a payload
// moved to offset 12 of a frame always does. The tails are copied as the words their
// check reads, overlapping bytes stored already with the same values. A lane is 32 bytes
// where the CPU has AVX2, half the steps of 16.
using Half = std::uint64_t __attribute__((vector_size(16)));
using Whole = std::uint64_t __attribute__((vector_size(32)));

template <typename Lane>
[[gnu::always_inline]] inline std::uint8_t copy_with_checksum_in(char* to, const std::uint8_t* from,
                                                                 std::size_t size) noexcept {
    constexpr std::size_t width = sizeof(Lane);
    // Through references: a wide vector passed by value would change how the call is made.
    auto load = [](Lane& l, const std::uint8_t* at) { std::memcpy(&l, at, sizeof l); };
    auto store = [](char* at, const Lane& l) { std::memcpy(at, &l, sizeof l); };
    std::size_t n = size;
    Lane a{}, b{}, c{}, d{};
    for (; n >= 4 * width; from += 4 * width, to += 4 * width, n -= 4 * width) {
        Lane w, x, y, z;
        load(w, from);
        load(x, from + width);
        load(y, from + 2 * width);
        load(z, from + 3 * width);
        store(to, w);
        store(to + width, x);
        store(to + 2 * width, y);
        store(to + 3 * width, z);
        a ^= w;
        b ^= x;
        c ^= y;
        d ^= z;
    }
    a ^= b ^ c ^ d;
    for (; n >= width; from += width, to += width, n -= width) {
        Lane w;
        load(w, from);
        store(to, w);
        a ^= w;
    }
    Half h;
    if constexpr (width == 32) {
        h = Half{a[0] ^ a[2], a[1] ^ a[3]};
        if (n >= 16) {
            Half w;
            std::memcpy(&w, from, 16);
            std::memcpy(to, &w, 16);
            h ^= w;
            from += 16;
            to += 16;
            n -= 16;
        }
    } else {
        h = Half{a[0], a[1]};
    }
    std::uint64_t wide = h[0] ^ h[1];
    if (n >= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, from, 8);
        std::memcpy(to, &chunk, 8);
        wide ^= chunk;
        from += 8;
        to += 8;
        n -= 8;
    }
    if (n > 0 && size >= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, from + n - 8, 8);
        std::memcpy(to + n - 8, &chunk, 8);
        wide ^= chunk >> (8 * (8 - n));
    } else if (n >= 4) {
        std::uint32_t low, high;
        std::memcpy(&low, from, 4);
        std::memcpy(&high, from + n - 4, 4);
        std::memcpy(to, &low, 4);
        std::memcpy(to + n - 4, &high, 4);
        wide ^= low ^ (std::uint64_t{high} >> (8 * (8 - n)));
    } else {
        for (; n > 0; ++from, ++to, --n) {
            *to = static_cast<char>(*from);
            wide ^= *from;
        }
    }
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    return static_cast<std::uint8_t>(wide);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Stores the check after the copy itself, so the caller reaches it by a jump.
[[gnu::target("avx2")]] void copy_with_checksum_avx2(char* to, const std::uint8_t* from, std::size_t size) noexcept {
    to[size] = static_cast<char>(copy_with_checksum_in<Whole>(to, from, size));
}

// Asked as the library loads, before the CPU's features may have been read otherwise.
const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The payload copied to `to` and its check stored after it.
[[gnu::always_inline]] inline void copy_with_checksum(char* to, const std::uint8_t* from, std::size_t size) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    // Below two lanes the wide code has nothing to gain.
    if (size >= 64 && has_avx2) return copy_with_checksum_avx2(to, from, size);
#endif
    to[size] = static_cast<char>(copy_with_checksum_in<Half>(to, from, size));
}

}  // namespace

std::uint8_t xor_checksum(Bytes bytes) noexcept { return checksum_of(bytes); }

namespace {

[[noreturn, gnu::noinline, gnu::cold]] void payload_too_long() {
    throw std::length_error("JQQ payload exceeds 65534 bytes; split it into smaller commands");
}

// A buffer of another size is sized first, then framed again. Out of line, so the frame
// of a reused buffer makes no call that returns: it saves no registers.
[[gnu::noinline]] void resize_and_assemble(std::string& out, std::uint16_t cmd, std::uint16_t status, Bytes payload,
                                           std::uint8_t error) {
    out.resize(payload.size() + frame_overhead);
    assemble_into(out, cmd, status, payload, error);
}

}  // namespace

void assemble_into(std::string& out, std::uint16_t cmd, std::uint16_t status, Bytes payload, std::uint8_t error) {
    if (payload.size() > max_payload) payload_too_long();
    if (out.size() != payload.size() + frame_overhead) [[unlikely]]
        return resize_and_assemble(out, cmd, status, payload, error);
    char* p = out.data();
    const auto length = static_cast<std::uint16_t>(payload.size() + 1);
    if constexpr (std::endian::native == std::endian::little) {
        // The header built in registers and stored whole: its check read back from bytes
        // just stored one by one would wait for each store to land.
        std::uint32_t leading;
        std::memcpy(&leading, magic, 4);
        // Every byte of the word is set: the magic's four below, the command and length above.
        const std::uint64_t first = leading | std::uint64_t{cmd} << 32 | std::uint64_t{length} << 48;
        std::uint64_t rest = std::uint64_t{status} | std::uint64_t{error} << 16;
        std::uint64_t wide = first ^ rest;
        wide ^= wide >> 32;
        wide ^= wide >> 16;
        wide ^= wide >> 8;
        const auto last = static_cast<std::uint32_t>(rest | (wide & 0xFF) << 24);
        std::memcpy(p, &first, 8);
        std::memcpy(p + 8, &last, 4);
    } else {
        std::memcpy(p, magic, 4);
        put_word(p + 4, cmd);
        put_word(p + 6, length);
        put_word(p + 8, status);
        p[10] = static_cast<char>(error);
        p[11] = static_cast<char>(header_check(p));
    }
    copy_with_checksum(p + header_size, payload.data(), payload.size());
}

std::string assemble_frame(std::uint16_t cmd, std::uint16_t status, Bytes payload, std::uint8_t error) {
    std::string out;
    assemble_into(out, cmd, status, payload, error);
    return out;
}

std::string assemble(std::uint16_t cmd, unsigned destination, Bytes payload) {
    if (destination > max_address) throw std::out_of_range("JQQ source and destination must be between 0 and 127");
    return assemble_frame(cmd, static_cast<std::uint16_t>(destination), payload, 0);
}

Deframed search_frame(Bytes buffer, bool expire_partial) noexcept {
    const std::uint8_t* data = buffer.data();
    const std::size_t n = buffer.size();
    std::size_t start = 0;
    while (n >= 4 && start <= n - 4) {
        // A buffer most often starts with its frame: no search for that one.
        const void* hit = data[start] == 'B' ? data + start : std::memchr(data + start, 'B', n - 3 - start);
        if (!hit) break;
        std::size_t p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
        if (std::memcmp(data + p, magic, 4) != 0) {
            start = p + 1;
            continue;
        }
        if (n - p < header_size) return {std::nullopt, 0, p + 1};
        const std::uint8_t* h = data + p;
        std::uint16_t lendata = word_at(h + 6);
        if (h[11] != header_check(h) || lendata == 0) {
            start = p + 1;
            continue;
        }
        if (n - p < header_size + lendata) {
            if (!expire_partial) return {std::nullopt, 0, p + 1};
            start = p + 1;
            continue;
        }
        std::uint16_t status = word_at(h + 8);
        Bytes payload{h + header_size, static_cast<std::size_t>(lendata - 1)};
        if (!(status & status_no_check) && checksum_of(payload) != h[11 + lendata]) {
            start = p + 1;
            continue;
        }
        return {Frame{word_at(h + 4), status, h[10], payload}, p + header_size + lendata, 1};
    }
    return {std::nullopt, 0, (n > 3 ? n : 3) - 2};
}

void append_in(std::string& out, std::uint16_t cmd, std::uint8_t error, Bytes payload) {
    std::size_t at = out.size();
    out.resize(at + 3 + payload.size());
    put_word(out.data() + at, cmd);
    out[at + 2] = static_cast<char>(error);
    if (!payload.empty()) std::memcpy(out.data() + at + 3, payload.data(), payload.size());
}

std::string pack_in(std::uint16_t cmd, std::uint8_t error, Bytes payload) {
    std::string out;
    append_in(out, cmd, error, payload);
    return out;
}

std::string pack_out(std::uint16_t cmd, Bytes payload) {
    std::string out(2 + payload.size(), '\0');
    put_word(out.data(), cmd);
    if (!payload.empty()) std::memcpy(out.data() + 2, payload.data(), payload.size());
    return out;
}

std::optional<InRecordView> unpack_in_view(std::string_view record) noexcept {
    if (record.size() < 3) return std::nullopt;
    auto* p = reinterpret_cast<const std::uint8_t*>(record.data());
    return InRecordView{word_at(p), p[2], record.substr(3)};
}

std::optional<InRecord> unpack_in(std::string_view record) {
    auto view = unpack_in_view(record);
    if (!view) return std::nullopt;
    return InRecord{view->cmd, view->error, std::string(view->payload)};
}

std::optional<OutRecord> unpack_out(std::string_view record) {
    if (record.size() < 2) return std::nullopt;
    return OutRecord{word_at(reinterpret_cast<const std::uint8_t*>(record.data())), std::string(record.substr(2))};
}

Bytes trim_nul(Bytes bytes) noexcept {
    const void* nul = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
    if (!nul) return bytes;
    return bytes.first(static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes.data()));
}

}  // namespace jqqproto
