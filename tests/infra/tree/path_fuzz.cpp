// Fuzz target for address texts. Whatever the bytes: normalising is idempotent and is
// what a path holds; the address relative_text gives, taken against its base, is the
// target again; and joining a relative text is resolving it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "infra/tree/path.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::input(data, size);
    const auto cut = bytes.find('\0');
    const std::string_view base = bytes.substr(0, cut);
    const std::string_view target = cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1);

    const std::string normal = infra::normalize_path_text(base);
    require(infra::normalize_path_text(normal) == normal);
    require(infra::path(base).str() == normal);

    const std::string from = infra::resolve_path_text("/", base);
    const std::string to = infra::resolve_path_text(from, target);
    require(infra::resolve_path_text(from, infra::relative_text(base, target)) == to);

    // Joining nothing onto "/" gives "", not "/": callers never join an empty text.
    if (!target.empty() && !target.starts_with('/'))
        require(infra::normalize_path_text(infra::join_path_text(from, target)) == to);
    return 0;
}
