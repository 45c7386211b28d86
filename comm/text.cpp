/*
 * Checks, splits and rewords connection strings, and turns endpoint labels into node names and
 * back. A connection string is a four-letter tag and fields separated by slashes, with parentheses
 * around a field that holds slashes itself. conn_fault lets libcomm judge a string first and uses
 * its tables of field rules only to word the reason for a refusal. The describing and masking
 * functions do not validate: they return the text itself or a default when the shape does not fit.
 * No state is kept between calls.
 */
#include "comm/text.hpp"

#include <charconv>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "libcomm/libcomm.h"

namespace comm {

namespace {

// Empty text is not a number, so callers need no check of their own. Comparing characters directly
// avoids std::isdigit, which is undefined for negative char values.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// endpoint_name and decode_endpoint_name share this set, and the decoder refuses a bare character
// outside it, so a change here alters which existing names still decode. '%' has to stay out
// because it starts an escape.
bool kept_in_name(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Writes two uppercase digits, so '/' becomes %2F. The parameter is unsigned because a negative
// char would index outside the table.
void escape(std::string& out, unsigned char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xf];
}

}  // namespace

// Takes both cases, 'b' and 'B' giving 11. Callers have to test for -1 before they calculate with
// the result.
int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

infra::Result<std::int32_t> number_in_range(std::string_view text, std::int32_t low, std::int32_t high,
                                            std::string_view name) {
    std::string_view digits = text;
    // One minus sign is taken off before the digit check, so "-5" passes while "-", "--5" and "+5"
    // are refused.
    bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    // Unsigned so that it can hold 2147483648, the magnitude of the lowest 32-bit value.
    std::uint32_t magnitude = 0;
    if (!all_digits(digits)) return infra::fail("'{}' is not a number", text);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Digits alone do not make it fit: 4294967296 overflows the magnitude and is refused here.
    if (error != std::errc() || end != digits.data() + digits.size()) return infra::fail("'{}' is not a number", text);
    // Widened before negating, because negating the unsigned value would wrap around.
    std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    // 3000000000 fits the magnitude but not the result type. It is reported as no number, so the
    // range message below is kept for values that fit.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return infra::fail("'{}' is not a number", text);
    if (value < low || value > high)
        return infra::fail("{} must be between {} and {} — {} is not", name, low, high, value);
    return static_cast<std::int32_t>(value);
}

std::string endpoint_name(std::string_view label, std::size_t index) {
    // The index keeps several unlabelled endpoints apart. The marker cannot collide with an
    // escaped label, where two hex digits follow each '%' and "em" is not such a pair.
    if (label.empty()) return fmt::format("%empty{}", index);
    std::string out;
    out.reserve(label.size());
    // These two names mean the current and the parent directory in a path, so even their dots are
    // escaped: ".." becomes %2E%2E.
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
    // Has to come before the loop, which would reject "%em" as a bad escape. The index is lost,
    // and the result is an empty string, distinct from the nullopt of a malformed name.
    if (name.starts_with("%empty") && all_digits(name.substr(6))) return std::string();
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c != '%') {
            if (!kept_in_name(c)) return std::nullopt;
            out += static_cast<char>(c);
            continue;
        }
        // Two characters must follow the '%': "a%2F" has them, "a%2" does not.
        if (i + 2 >= name.size()) return std::nullopt;
        int high = hex_digit(name[i + 1]), low = hex_digit(name[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // Decoding is wider than encoding: %2f and %2F both give '/', and %41 gives 'A' although
        // endpoint_name would have left that letter bare.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string mask_pin(std::string_view conn) {
    if (!conn.starts_with("BLTH/")) return std::string(conn);
    // BLTH/address/channel/pin/...: the PIN is the fourth field.
    std::size_t start = 0;
    // Stepping over three slashes leaves start at the first byte of the fourth field. With fewer
    // slashes there is no such field and the string is returned as it is.
    for (int field = 0; field < 3; ++field) {
        start = conn.find('/', start);
        if (start == std::string_view::npos) return std::string(conn);
        ++start;
    }
    // When the PIN is the last field there is nothing to append. The single asterisk does not show
    // how long it was.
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
        // Three digits at most keep the value under 1000, so the conversion below cannot overflow.
        // A trailing dot leaves an empty part, which fails here.
        if (part.empty() || part.size() > 3 || !all_digits(part)) return false;
        int value = 0;
        std::from_chars(part.data(), part.data() + part.size(), value);
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    // The loop does not stop at four parts, so "1.2.3.4.5" is read to its end and fails on the
    // count.
    return parts == 4;
}

// Covers the whole 127 block, not just 127.0.0.1. Host names such as localhost are not resolved
// and give false.
bool is_loopback(std::string_view text) { return is_ipv4(text) && text.starts_with("127."); }

namespace detail {

// USRT/(/dev/ttyS0)/115200 gives USRT, /dev/ttyS0 and 115200. A parenthesis has this meaning only
// as the first character of a field.
std::vector<std::string> split_fields(std::string_view conn) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < conn.size()) {
        if (conn[i] == '(') {
            std::size_t close = conn.find(')', i + 1);
            // An unclosed parenthesis takes the rest of the string as one field.
            if (close == std::string_view::npos) {
                fields.emplace_back(conn.substr(i + 1));
                break;
            }
            fields.emplace_back(conn.substr(i + 1, close - i - 1));
            i = close + 1;
            // The slash after the closing parenthesis belongs to it; left in place it would
            // produce an empty field.
            if (i < conn.size() && conn[i] == '/') ++i;
            continue;
        }
        // Two slashes in a row give an empty field, but a slash at the very end adds none, since
        // the loop stops there.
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
    // Reads up to f[3], so it may run only after the check for four fields. USBU/A1/1234/5678
    // reads "USB 1234:5678 S/N A1", and an empty serial leaves the last part out.
    auto usb = [&] { return fmt::format("USB {}:{}{}", f[2], f[3], f[1].empty() ? "" : " S/N " + f[1]); };
    // Each branch checks the field count before indexing. A string that is too short for its tag
    // falls through to the raw text at the end.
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
    // open_link compares the result with "listen", "multicast" and "broadcast", so those words
    // have to change in both places.
    static constexpr Word words[] = {{"USBU", "usb"},       {"USBF", "usb"},       {"USBS", "usb"},
                                     {"USRT", "serial"},    {"NETW", "net"},       {"LSTN", "listen"},
                                     {"MCST", "multicast"}, {"BCST", "broadcast"}, {"BLTH", "bluetooth"}};
    if (conn.size() >= 4)
        for (const Word& w : words)
            if (conn.starts_with(w.tag)) return std::string(w.word);
    // An unknown tag is returned as written, ABCD/1 giving "ABCD"; text without a slash gives "?".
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

namespace conn_rules {

struct ConnForm {
    std::string_view tag, form;
};

// The forms are quoted in messages, with optional parts in brackets. A tag added here also needs
// its own branch in conn_fault, or the USB rules in the final else would judge it.
constexpr ConnForm conn_forms[] = {
    {"USRT", "USRT/(<path>)/<baud>/<data bits>/<stop bits>/<parity>/<flow>"},
    {"USBU", "USBU/<serial>/<vid>/<pid>"},
    {"USBF", "USBF/<serial>[/<vid>/<pid>]"},
    {"USBS", "USBS/<serial>/<baud>/<data bits>/<stop bits>/<parity>/<flow>"},
    {"NETW", "NETW/<host>/<port>/<timeout ms>[/<receive bytes>]"},
    {"LSTN", "LSTN/<bind address>/<port>"},
    {"BCST", "BCST/<port>[/<address>]"},
    {"MCST", "MCST/<group>/<port>[/<ttl>]"},
    {"BLTH", "BLTH/<address>/<channel>/<pin>/<timeout ms>[/<class>/<name>]"},
};

bool digits_within(std::string_view text, long long low, long long high) {
    // Ten digits stay far below the limit of long long, so the conversion cannot overflow. Leading
    // zeros count towards the length.
    if (text.empty() || text.size() > 10 || !all_digits(text)) return false;
    long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value >= low && value <= high;
}

// One to four hex digits without a prefix: "0x12" fails on the x, and "0000" fails because zero is
// refused.
bool hex_id(std::string_view text) {
    if (text.empty() || text.size() > 4) return false;
    unsigned value = 0;
    for (char c : text) {
        if (hex_digit(c) < 0) return false;
        value = value * 16 + static_cast<unsigned>(hex_digit(c));
    }
    return value > 0;
}

// A message reads name, the field's text, "is not", then expect, so expect has to be worded to
// follow those two words.
struct FieldRule {
    std::string_view name;
    std::string_view expect;
    bool (*fits)(std::string_view);
};

bool any_text(std::string_view text) { return !text.empty(); }
bool an_ipv4(std::string_view text) { return is_ipv4(text); }
bool a_port(std::string_view text) { return digits_within(text, 1, 65535); }
// Zero passes here, while a_baud refuses it; both stop at the largest signed 32-bit value.
bool a_count(std::string_view text) { return digits_within(text, 0, 2147483647); }
bool a_baud(std::string_view text) { return digits_within(text, 1, 2147483647); }
bool data_bits(std::string_view text) { return digits_within(text, 5, 8); }
bool stop_bits(std::string_view text) { return digits_within(text, 1, 2); }
bool parity(std::string_view text) { return digits_within(text, 0, 2); }
bool flow(std::string_view text) { return digits_within(text, 0, 1); }
bool a_group(std::string_view text) { return is_ipv4(text) && digits_within(text.substr(0, text.find('.')), 224, 239); }
bool a_ttl(std::string_view text) { return digits_within(text, 1, 255); }
bool a_channel(std::string_view text) { return digits_within(text, 1, 30); }
bool a_pin(std::string_view text) { return !text.empty() && text.size() <= 16; }
// Six hex pairs with colons between them make 17 characters, and the colons fall where i % 3 is 2:
// positions 2, 5, 8, 11 and 14.
bool a_bt_address(std::string_view text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < 17; ++i)
        if (i % 3 == 2 ? text[i] != ':' : hex_digit(text[i]) < 0) return false;
    return true;
}
bool a_class(std::string_view text) { return digits_within(text, 0, 16777215); }
bool a_name(std::string_view text) { return text.size() <= 63; }
bool an_id(std::string_view text) { return hex_id(text); }

// Shared by USRT and USBS, which both take six fields and differ only in the first.
constexpr FieldRule line_rules[] = {
    {"port", "a port name", any_text},
    {"baud", "a whole number of bits per second", a_baud},
    {"data bits", "5, 6, 7 or 8", data_bits},
    {"stop bits", "1 or 2", stop_bits},
    {"parity", "0 (none), 1 (odd) or 2 (even)", parity},
    {"flow", "0 (none) or 1 (hardware)", flow},
};

}  // namespace conn_rules

// An empty result means that the string has no fault.
std::string conn_fault(std::string_view conn) {
    using namespace conn_rules;
    // A NUL would cut the C string short, and libcomm would then judge only part of the text. The
    // copy supplies the terminator that a string_view does not promise.
    if (conn.size() <= 127 && conn.find('\0') == std::string_view::npos) {
        std::string copy(conn);
        libcomm_parsed parsed;
        // Acceptance by the library is final: the rules below never refuse a string that it
        // parses.
        if (libcomm_parse(copy.c_str(), &parsed) == 0) return {};
    }
    const std::string_view see = "/doc/connection-strings gives every form";
    if (conn.size() > 127)
        return fmt::format("a connection string is at most 127 bytes — this one has {}", conn.size());
    if (conn.find('\0') != std::string_view::npos) return "a connection string holds no NUL byte";
    std::string_view tag = conn.substr(0, conn.find('/'));
    const ConnForm* form = nullptr;
    for (const ConnForm& f : conn_forms)
        if (f.tag == tag) form = &f;
    // A known tag with nothing after its slash is five bytes and stops here as well. Past this
    // point at least one byte follows the slash, which the substr(5, 1) below relies on.
    if (!form || conn.size() <= 5)
        return fmt::format(
            "`{}` is no transport tag: a connection string starts with USRT, USBU, USBF, USBS, NETW, "
            "LSTN, BCST, MCST or BLTH and a \"/\", as NETW/127.0.0.1/502/3000 — {}",
            tag, see);
    auto fields = detail::split_fields(conn);
    // The first field is the tag; without it the indexes of fields and rules line up.
    fields.erase(fields.begin());
    auto wrong_count = [&] {
        return fmt::format("{} takes {} — this one has {} field(s) after the tag", tag, form->form, fields.size());
    };
    // The rules give the most fields allowed and `least` the fewest, so rules past `least` are
    // optional. The count is tested before any rule is indexed, and the first field that does not
    // fit is the one reported.
    auto check = [&](std::span<const FieldRule> rules, std::size_t least) -> std::string {
        if (fields.size() < least || fields.size() > rules.size()) return wrong_count();
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!rules[i].fits(fields[i]))
                return fmt::format("{} `{}` is not {} ({})", rules[i].name, fields[i], rules[i].expect, form->form);
        return {};
    };
    std::string fault;
    if (tag == "USRT" || tag == "USBS") {
        fault = check(line_rules, 6);
        // Position 5 is the first byte after "USRT/". A port outside parentheses has to be COM and
        // a number, as COM3; ttyS0 gets the advice about parentheses instead.
        if (fault.empty() && tag == "USRT" && conn.substr(5, 1) != "(" &&
            !(fields[0].starts_with("COM") && a_port(std::string_view(fields[0]).substr(3))))
            fault = fmt::format("port `{}` is a path: put it in parentheses, as USRT/({})/115200/8/1/0/0", fields[0],
                                fields[0]);
    } else if (tag == "NETW") {
        static constexpr FieldRule rules[] = {{"host", "an IPv4 address such as 127.0.0.1", an_ipv4},
                                              {"port", "a number from 1 to 65535", a_port},
                                              {"timeout", "a number of milliseconds", a_count},
                                              {"receive buffer", "a number of bytes", a_count}};
        fault = check(rules, 3);
    } else if (tag == "LSTN") {
        static constexpr FieldRule rules[] = {{"bind address", "an IPv4 address such as 127.0.0.1", an_ipv4},
                                              {"port", "a number from 1 to 65535", a_port}};
        fault = check(rules, 2);
    } else if (tag == "BCST") {
        static constexpr FieldRule rules[] = {{"port", "a number from 1 to 65535", a_port},
                                              {"address", "an IPv4 address", an_ipv4}};
        fault = check(rules, 1);
    } else if (tag == "MCST") {
        static constexpr FieldRule rules[] = {
            {"group", "a multicast address from 224.0.0.0 to 239.255.255.255", a_group},
            {"port", "a number from 1 to 65535", a_port},
            {"ttl", "a number from 1 to 255", a_ttl}};
        fault = check(rules, 2);
    } else if (tag == "BLTH") {
        static constexpr FieldRule rules[] = {
            {"address", "a Bluetooth address such as 00:11:22:33:44:55", a_bt_address},
            {"channel", "a number from 1 to 30", a_channel},
            {"pin", "1 to 16 characters", a_pin},
            {"timeout", "a number of milliseconds", a_count},
            {"class", "a class of device number", a_class},
            {"name", "a name of at most 63 bytes", a_name}};
        fault = check(rules, 4);
        // Class and name come as a pair. The rules accept four to six fields, so a class without
        // its name has to be caught here.
        if (fault.empty() && fields.size() == 5) fault = wrong_count();
    } else {
        static constexpr FieldRule rules[] = {{"serial", "a serial number of 1 to 63 bytes", a_name},
                                              {"vendor id", "a hexadecimal number from 1 to FFFF", an_id},
                                              {"product id", "a hexadecimal number from 1 to FFFF", an_id}};
        fault = check(rules, tag == "USBU" ? 3 : 1);
        // The same holds for the vendor and product ids of USBF: one without the other is a wrong
        // count.
        if (fault.empty() && fields.size() == 2) fault = wrong_count();
    }
    // Reached when every rule fits but libcomm still refused the string. Showing the form keeps
    // the result from being empty, which would mean no fault.
    if (fault.empty()) fault = fmt::format("{} takes {}", tag, form->form);
    return fault;
}

}  // namespace detail
}  // namespace comm
