#pragma once
// Record bytes written out by hand, little-endian, and shown as hexadecimal pairs.

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace schema_test {

using Bytes = std::vector<std::byte>;

inline Bytes bytes(std::initializer_list<unsigned> values) {
    Bytes out;
    for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

inline std::string hex(std::span<const std::byte> data) {
    std::string out;
    for (std::byte b : data) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", static_cast<unsigned>(b));
    return out;
}

}  // namespace schema_test
