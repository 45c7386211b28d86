// memcpy baselines that say which of glibc's copies they measured.
//
// glibc 2.36 on x86-64 copies from its rep_movsb_threshold on (4 KiB with AVX2) with
// rep movsb. On this CPU class that runs at a fraction of the vector loop's speed when
// source and destination are mutually misaligned, and for copies that leave the caches,
// so a baseline laid out that way flatters whatever it is compared with. A baseline
// therefore copies between buffers it places itself, at a chosen offset of the
// destination from the source's alignment (0: the full-speed layout), and its label says
// whether the process runs with the threshold raised past every size here
// (GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=2000000), where glibc copies every
// such size with vector code. The tunable is read once at process start, so both figures
// come from two runs of the same program, one with it and one without; bench/medians.py
// runs them so and reports each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

constexpr std::string_view rep_movsb_tunable = "glibc.cpu.x86_rep_movsb_threshold=2000000";

// Whether this process started with glibc's rep movsb threshold raised.
inline bool rep_movsb_raised() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables != nullptr && std::string_view(tunables).find("x86_rep_movsb_threshold") != std::string_view::npos;
}

// A source and a destination of `size` bytes each in one arena: the source on a cache
// line's start, the destination `skew` bytes past a line's start, far enough apart that
// the two never share a line.
class CopyLayout {
public:
    CopyLayout(std::size_t size, std::size_t skew) : arena_(2 * size + 4 * line + skew, 'x') {
        const auto base = (reinterpret_cast<std::uintptr_t>(arena_.data()) + line - 1) & ~std::uintptr_t{line - 1};
        source_ = reinterpret_cast<char*>(base);
        destination_ = source_ + (size + 2 * line - 1) / line * line + line + skew;
    }
    char* source() { return source_; }
    char* destination() { return destination_; }

private:
    static constexpr std::size_t line = 64;
    std::vector<char> arena_;
    char* source_ = nullptr;
    char* destination_ = nullptr;
};

// The label of a memcpy baseline: its layout and glibc's copy.
inline std::string copy_label(std::size_t skew) {
    std::string label = skew == 0 ? "same alignment" : "mutually misaligned";
    label += rep_movsb_raised() ? ", rep movsb threshold raised" : ", glibc default";
    return label;
}

}  // namespace bench
