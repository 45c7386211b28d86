// Fuzz target for the two texts a user writes into settings that the window parses itself:
// the status line's identity template and a stylesheet's first background colour. Any text
// must format or be judged without a fault; the template's output never grows a segment
// from nothing (a template without braces formats to its non-empty segments, joined).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "infra/tree/create.hpp"
#include "infra/tree/root.hpp"
#include "themes/themes.hpp"
#include "window/status_line.hpp"

namespace {

std::string joined_plain(std::string_view identity, std::string_view separator) {
    std::string out;
    std::size_t start = 0;
    while (start <= identity.size()) {
        std::size_t bar = identity.find('|', start);
        if (bar == std::string_view::npos) bar = identity.size();
        const std::string_view segment = identity.substr(start, bar - start);
        if (!segment.empty()) {
            if (!out.empty()) out.append(separator);
            out.append(segment);
        }
        start = bar + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto root = [] {
        auto made = std::make_unique<infra::Root>();
        (void)infra::unchecked::mkdirp(infra::path("/mnt/mem/d/info"), nullptr, true);
        (void)infra::unchecked::mkvalue(infra::path("/mnt/mem/d/name"), "Virela", nullptr);
        return made;
    }();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)themes::darkBackground(text);
    const std::string line = window::StatusLine::formatIdentity(text, " | ", infra::path("/mnt/mem/d"));
    if (text.find('{') == std::string_view::npos && line != joined_plain(text, " | ")) std::abort();
    if (!window::StatusLine::formatIdentity(text, " | ", infra::path("/")).empty()) std::abort();
    return 0;
}
