/*
 * Converts stored text to numbers, flags, words and samples, formats numbers and times as text,
 * and hashes text. Number reading rests on as_number, which trims, calls parse_double and accepts
 * the result if the whole text was consumed and is finite; text_to_double, parse_samples and the
 * non-digit case of as_integer build on it. Unusable text comes back as an empty optional, the
 * caller's fallback or an error Result, depending on the function.
 */
#include "infra/tree/value_text.hpp"
#include "infra/tree/result.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace infra {

namespace {

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool is_separator(char c) { return is_blank(c) || c == ','; }

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && is_blank(text[first])) ++first;
    std::size_t last = text.size();
    while (last > first && is_blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

const char* parse_double(const char* first, const char* last, double& out) {
    // from_chars ignores the locale and takes neither leading blanks nor a plus sign, so callers
    // trim first and "+5" is no number.
    auto [ptr, ec] = std::from_chars(first, last, out, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // The digits were consumed but do not fit: keep it refusable as non-finite.
        out = (first != last && *first == '-') ? -HUGE_VAL : HUGE_VAL;
        // Returns the end of the digits rather than null, so as_number sees a consumed text and
        // turns it away at its isfinite check.
        return ptr;
    }
    if (ec != std::errc()) return nullptr;
    return ptr;
}

std::optional<double> as_number(std::string_view text) {
    auto t = trim(text);
    if (t.empty()) return std::nullopt;
    double value = 0;
    const char* end = parse_double(t.data(), t.data() + t.size(), value);
    // Rejects trailing characters: "5x" stops at the x, short of the end.
    if (end == nullptr || end != t.data() + t.size()) return std::nullopt;
    // Needed for more than overflow: from_chars also accepts the words "inf" and "nan".
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

double text_to_double(std::string_view text, double fallback) { return as_number(text).value_or(fallback); }

// Plain digits are summed as integers because a double cannot hold every value above 2^53, such as
// 9007199254740993. Anything else goes through as_number, so "1e3" gives 1000 and "-2.9" gives -2.
std::int64_t as_integer(std::string_view text, std::int64_t fallback) {
    auto t = trim(text);
    if (t.empty()) return fallback;
    std::size_t i = 0;
    bool negative = false;
    if (t[0] == '-') {
        negative = true;
        i = 1;
    }
    std::size_t digits_start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i > digits_start && i == t.size()) {
        // All digits: exact, or the fallback when it does not fit.
        std::uint64_t magnitude = 0;
        // 2^63, the magnitude of the smallest int64 and one more than the largest.
        constexpr std::uint64_t limit = std::uint64_t{1} << 63;
        for (std::size_t k = digits_start; k < t.size(); ++k) {
            std::uint64_t d = static_cast<std::uint64_t>(t[k] - '0');
            // Tests before multiplying, so magnitude never passes limit. At 922337203685477580 a
            // next digit of 8 lands exactly on limit and is kept, while 9 returns the fallback.
            if (magnitude > (limit - d) / 10) return fallback;
            magnitude = magnitude * 10 + d;
        }
        if (negative) {
            // This magnitude has no positive int64 to negate, so the minimum is returned directly.
            if (magnitude == limit) return std::numeric_limits<std::int64_t>::min();
            return -static_cast<std::int64_t>(magnitude);
        }
        if (magnitude >= limit) return fallback;
        return static_cast<std::int64_t>(magnitude);
    }
    auto number = as_number(t);
    if (!number) return fallback;
    double x = *number;
    // Both bounds are exact doubles, and the upper one is excluded because 2^63 does not fit.
    // Converting a double outside this range would be undefined behaviour.
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) return static_cast<std::int64_t>(x);
    return fallback;
}

bool as_flag(std::string_view text, bool fallback) {
    std::string word(trim(text));
    // Lowers ASCII letters by hand, independent of the locale; " YES " ends up as "yes".
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "off" || word == "no" || word == "false") return false;
    return fallback;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_separator(text[i])) ++i;
        // Trailing separators leave an empty run, which is dropped. Neighbouring commas make no
        // empty word either: "a,,b " gives a and b.
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

infra::Result<std::vector<double>> parse_samples(std::string_view text) {
    std::vector<double> samples;
    std::size_t i = 0;
    std::size_t position = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_separator(text[i])) ++i;
        if (i == start) continue;
        // Counts samples from 1 for the error text: in "1, 2 x" the x is reported as sample 3. One
        // bad sample refuses the whole list.
        ++position;
        auto token = text.substr(start, i - start);
        auto value = as_number(token);
        if (!value) return fail("sample {} is not a finite number: {}", position, token);
        samples.push_back(*value);
    }
    return samples;
}

std::vector<double> try_parse_samples(std::string_view text) {
    auto samples = parse_samples(text);
    // An empty result can mean either no samples or a bad one; call parse_samples to tell them
    // apart.
    if (!samples) return {};
    return std::move(*samples);
}

std::string format_samples(std::span<const double> samples, bool whole) {
    std::string out;
    out.reserve(samples.size() * 6);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i > 0) out += ' ';
        // Truncated first because "{:.0f}" alone would round: 2.7 becomes 2, not 3. Otherwise "{}"
        // writes the shortest text that reads back as the same double.
        if (whole)
            fmt::format_to(std::back_inserter(out), "{:.0f}", std::trunc(samples[i]));
        else
            fmt::format_to(std::back_inserter(out), "{}", samples[i]);
    }
    return out;
}

std::string compact_number(double x) {
    if (x >= 1000000) return fmt::format("{:.2f}M", x / 1000000);
    if (x >= 1000) return fmt::format("{:.1f}k", x / 1000);
    return fmt::format("{:.0f}", x);
}

std::string now_text() {
    // Without the floor to whole seconds, %S would print the clock's fraction as well.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", now);
}

std::string end_with_newline(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Text made of nothing but line ends becomes empty and gets no newline, while "a\r\n\n"
    // becomes "a\n".
    if (text.empty()) return text;
    text += '\n';
    return text;
}

namespace {

// Indexed by round in compress; the order matters as much as the values.
constexpr std::array<std::uint32_t, 64> k_round = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, since a shift by 32 is undefined.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one 64-byte block into h. Blocks must come in text order, as each starts from the state
// the last one left.
void compress(std::array<std::uint32_t, 8>& h, const unsigned char* block) {
    std::array<std::uint32_t, 64> w{};
    // Shifts assemble each word high byte first, whatever the byte order of the host.
    for (int i = 0; i < 16; ++i)
        w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
               (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
    // Stretches 16 words to 64; the unsigned sums wrap modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto [a, b, c, d, e, f, g, hh] = h;
    for (int i = 0; i < 64; ++i) {
        std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        std::uint32_t ch = (e & f) ^ (~e & g);
        std::uint32_t t1 = hh + s1 + ch + k_round[i] + w[i];
        std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        std::uint32_t t2 = s0 + maj;
        // Moves from hh back to a, so each variable takes its neighbour's value before that is
        // overwritten.
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
    std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Whole blocks are hashed in place and the rest is padded in tail: 130 bytes give full 128 and
    // rest 2.
    std::size_t full = text.size() / 64 * 64;
    for (std::size_t i = 0; i < full; i += 64) compress(h, bytes + i);
    std::array<unsigned char, 128> tail{};
    std::size_t rest = text.size() - full;
    for (std::size_t i = 0; i < rest; ++i) tail[i] = bytes[full + i];
    tail[rest] = 0x80;
    // The rest needs room for the 0x80 marker and an 8-byte length. A rest of 55 fills 64 bytes
    // exactly; 56 needs a second block.
    std::size_t tail_size = rest + 1 + 8 <= 64 ? 64 : 128;
    std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
    // Writes the length in bits, high byte first, into the last eight bytes; the gap before it
    // stays zero from the initialisation.
    for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    compress(h, tail.data());
    if (tail_size == 128) compress(h, tail.data() + 64);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(64, '0');
    // Takes the high four bits of each word first: the shift runs from 28 down to 0.
    for (int i = 0; i < 8; ++i)
        for (int n = 0; n < 8; ++n) out[8 * i + n] = digits[(h[i] >> (28 - 4 * n)) & 0xf];
    return out;
}

}  // namespace infra
