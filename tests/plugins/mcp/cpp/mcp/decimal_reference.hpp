#pragma once
// What the fuzz targets of decimal texts check the parsers against: the value of ASCII
// digits by wider arithmetic of its own, when it fits 64 bits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace mcp::testing {

inline std::optional<std::uint64_t> decimal_reference(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned __int128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT64_MAX) return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace mcp::testing
