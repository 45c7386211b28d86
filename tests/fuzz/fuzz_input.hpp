#pragma once
// What every fuzz target does with its input: a bounded view of the bytes, cut into
// parts at NUL, and a failed property ending the run where libFuzzer sees it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline void require(bool ok) {
    if (!ok) std::abort();
}

// The same, saying first what did not hold, for a property a run can fail by more than one way.
inline void require(bool ok, const std::string& why) {
    if (ok) return;
    std::fprintf(stderr, "fuzz: %s\n", why.c_str());
    std::abort();
}

// Room for whole frames, transfers and archives; past that an input only slows the run.
inline std::string_view input(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t most = std::size_t{1} << 20;
    return {reinterpret_cast<const char*>(data), size < most ? size : most};
}

// The parts between NUL bytes; the empty input is one empty part.
inline std::vector<std::string> split_at_nul(std::string_view bytes) {
    std::vector<std::string> parts(1);
    for (char c : bytes) {
        if (c == '\0')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

}  // namespace fuzz
