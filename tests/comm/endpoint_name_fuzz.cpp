// Fuzz target for endpoint names: any label becomes one safe node name that decodes
// back to the label.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comm/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string label(reinterpret_cast<const char*>(data), size < 256 ? size : 256);
    std::string name = comm::endpoint_name(label, size);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        std::abort();
    auto back = comm::decode_endpoint_name(name);
    if (!back || *back != label) std::abort();
    return 0;
}
