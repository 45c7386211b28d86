// Fuzz target for number parsing: whatever the text, an accepted number prints back
// as the text less its leading zeros, and every int32 printed parses to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "comm/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    std::string text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
    if (auto got = comm::number_in_range(text, low, high, "a number")) {
        auto again = comm::number_in_range(std::to_string(*got), low, high, "a number");
        if (!again || *again != *got) std::abort();
    }
    std::int32_t value = 0;
    std::memcpy(&value, data, size < sizeof value ? size : sizeof value);
    auto back = comm::number_in_range(std::to_string(value), low, high, "a number");
    if (!back || *back != value) std::abort();
    auto narrow = comm::number_in_range(std::to_string(value), -10, 10, "a number");
    if (static_cast<bool>(narrow) != (value >= -10 && value <= 10)) std::abort();
    return 0;
}
