#include "comm/text.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace comm {

namespace {

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool kept_in_name(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

void escape(std::string& out, unsigned char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xf];
}

}  // namespace

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

infra::Result<std::int32_t> number_in_range(std::string_view text, std::int32_t low, std::int32_t high,
                                            std::string_view name) {
    std::string_view digits = text;
    bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    std::uint32_t magnitude = 0;
    if (!all_digits(digits)) return infra::fail("'{}' is not a number", text);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) return infra::fail("'{}' is not a number", text);
    std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return infra::fail("'{}' is not a number", text);
    if (value < low || value > high)
        return infra::fail("{} must be between {} and {} — {} is not", name, low, high, value);
    return static_cast<std::int32_t>(value);
}

std::string endpoint_name(std::string_view label, std::size_t index) {
    if (label.empty()) return fmt::format("%empty{}", index);
    std::string out;
    out.reserve(label.size());
    bool dots = label == "." || label == "..";
    for (unsigned char c : label) {
        if (!dots && kept_in_name(c))
            out += static_cast<char>(c);
        else
            escape(out, c);
    }
    return out;
}

std::optional<std::string> decode_endpoint_name(std::string_view name) {
    if (name.starts_with("%empty") && all_digits(name.substr(6))) return std::string();
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c != '%') {
            if (!kept_in_name(c)) return std::nullopt;
            out += static_cast<char>(c);
            continue;
        }
        if (i + 2 >= name.size()) return std::nullopt;
        int high = hex_digit(name[i + 1]), low = hex_digit(name[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string mask_pin(std::string_view conn) {
    if (!conn.starts_with("BLTH/")) return std::string(conn);
    // BLTH/address/channel/pin/...: the PIN is the fourth field.
    std::size_t start = 0;
    for (int field = 0; field < 3; ++field) {
        start = conn.find('/', start);
        if (start == std::string_view::npos) return std::string(conn);
        ++start;
    }
    std::size_t end = conn.find('/', start);
    std::string out(conn.substr(0, start));
    out += '*';
    if (end != std::string_view::npos) out += conn.substr(end);
    return out;
}

bool is_ipv4(std::string_view text) {
    int parts = 0;
    while (true) {
        std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3 || !all_digits(part)) return false;
        int value = 0;
        std::from_chars(part.data(), part.data() + part.size(), value);
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool is_loopback(std::string_view text) { return is_ipv4(text) && text.starts_with("127."); }

namespace detail {

std::vector<std::string> split_fields(std::string_view conn) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < conn.size()) {
        if (conn[i] == '(') {
            std::size_t close = conn.find(')', i + 1);
            if (close == std::string_view::npos) {
                fields.emplace_back(conn.substr(i + 1));
                break;
            }
            fields.emplace_back(conn.substr(i + 1, close - i - 1));
            i = close + 1;
            if (i < conn.size() && conn[i] == '/') ++i;
            continue;
        }
        std::size_t slash = conn.find('/', i);
        if (slash == std::string_view::npos) {
            fields.emplace_back(conn.substr(i));
            break;
        }
        fields.emplace_back(conn.substr(i, slash - i));
        i = slash + 1;
    }
    return fields;
}

std::string describe_target(std::string_view conn) {
    auto f = split_fields(conn);
    if (f.empty()) return std::string(conn);
    const std::string& tag = f[0];
    auto usb = [&] { return fmt::format("USB {}:{}{}", f[2], f[3], f[1].empty() ? "" : " S/N " + f[1]); };
    if (tag == "USRT" && f.size() >= 3) return fmt::format("serial {} {} baud", f[1], f[2]);
    if ((tag == "USBU" || tag == "USBF" || tag == "USBS") && f.size() >= 4) return usb();
    if (tag == "NETW" && f.size() >= 3) return fmt::format("TCP {}:{}", f[1], f[2]);
    if (tag == "LSTN" && f.size() >= 3) return fmt::format("listening on {}:{}", f[1], f[2]);
    if (tag == "MCST" && f.size() >= 3) return fmt::format("multicast {}:{}", f[1], f[2]);
    if (tag == "BCST" && f.size() >= 2) return fmt::format("broadcast port {}", f[1]);
    if (tag == "BLTH" && f.size() >= 2) return fmt::format("Bluetooth {}", f[1]);
    return std::string(conn);
}

std::string transport_of(std::string_view conn) {
    struct Word {
        std::string_view tag, word;
    };
    static constexpr Word words[] = {{"USBU", "usb"},       {"USBF", "usb"},       {"USBS", "usb"},
                                     {"USRT", "serial"},    {"NETW", "net"},       {"LSTN", "listen"},
                                     {"MCST", "multicast"}, {"BCST", "broadcast"}, {"BLTH", "bluetooth"}};
    if (conn.size() >= 4)
        for (const Word& w : words)
            if (conn.starts_with(w.tag)) return std::string(w.word);
    std::size_t slash = conn.find('/');
    if (conn.empty() || slash == std::string_view::npos) return "?";
    return std::string(conn.substr(0, slash));
}

int receive_size(std::string_view conn) {
    if (!conn.starts_with("NETW/")) return 4096;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = conn.find('/', start);
        parts.push_back(conn.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.size() != 5 || !all_digits(parts[4])) return 4096;
    std::int32_t bytes = 0;
    auto [end, error] = std::from_chars(parts[4].data(), parts[4].data() + parts[4].size(), bytes);
    if (error != std::errc() || end != parts[4].data() + parts[4].size() || bytes <= 0) return 4096;
    return 65536;
}

}  // namespace detail
}  // namespace comm
