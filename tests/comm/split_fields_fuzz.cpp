// Fuzz target for the connection-string field splitter: any bytes split without
// reading out of bounds, never into more fields than the text has bytes, and a text
// without parentheses joins back to itself less a trailing slash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comm/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size < 256 ? size : 256);
    auto fields = comm::detail::split_fields(text);
    if (fields.size() > text.size()) std::abort();
    std::size_t bytes = 0;
    for (const auto& f : fields) bytes += f.size();
    if (bytes > text.size()) std::abort();
    if (text.find('(') == std::string::npos) {
        std::string joined;
        for (std::size_t i = 0; i < fields.size(); ++i) joined += (i ? "/" : "") + fields[i];
        std::string expected = text;
        if (!expected.empty() && expected.back() == '/') expected.pop_back();
        if (joined != expected) std::abort();
    }
    (void)comm::detail::describe_target(text);
    (void)comm::detail::transport_of(text);
    (void)comm::detail::receive_size(text);
    return 0;
}
