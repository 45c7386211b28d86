// A layout's splitter-sizes: the sizes written, joined by commas, are the sizes read back,
// and whatever the text, only non-negative integers come out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_input.hpp"
#include "tools/ui_face.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::input(data, size);
    for (int size_read : tools::splitterSizes(bytes)) fuzz::require(size_read >= 0);

    std::vector<int> written;
    std::string text;
    for (std::size_t i = 0; i + 3 < bytes.size() && written.size() < 64; i += 4) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i + k])); };
        const int value = static_cast<int>((b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24) & 0x7fffffffU);
        if (!written.empty()) text += ',';
        text += std::to_string(value);
        written.push_back(value);
    }
    fuzz::require(tools::splitterSizes(text) == written);
    return 0;
}
