// The entry name texts on arbitrary bytes: an accepted name splits into safe components
// that join back to it; decoded and escaped texts are always valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_input.hpp"
#include "zipfs/names.hpp"

namespace {

using fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    if (auto parts = zipfs::split_entry_path(name)) {
        std::string joined;
        for (const auto& part : *parts) {
            require(zipfs::is_one_safe_name(part));
            joined += (joined.empty() ? "" : "/") + part;
        }
        require(joined == name || joined + "/" == name);
        require(parts->size() <= zipfs::max_depth);
    }
    require(zipfs::is_valid_utf8(zipfs::cp437_to_utf8(name)));
    const std::string shown = zipfs::escape_bytes(name);
    require(zipfs::is_valid_utf8(shown));
    for (char c : shown) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    bool control = false;
    for (char c : name) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (zipfs::is_valid_utf8(name) && !control) require(shown == name);
    return 0;
}
