// Fuzz target for PIN masking: masking twice changes nothing more, only the PIN
// field changes, and a BLTH string the library parses still parses once masked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comm/text.hpp"
#include "libcomm/libcomm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size < 200 ? size : 200);
    std::string masked = comm::mask_pin(text);
    if (comm::mask_pin(masked) != masked) std::abort();
    if (!text.starts_with("BLTH/") && masked != text) std::abort();
    if (text.find('\0') != std::string::npos) return 0;
    libcomm_parsed before, after;
    if (libcomm_parse(text.c_str(), &before) == 0 && std::string(before.tag) == "BLTH") {
        if (libcomm_parse(masked.c_str(), &after) != 0) std::abort();
        if (std::string(after.fields[0]) != before.fields[0] || after.channel != before.channel) std::abort();
        if (std::string(after.fields[2]) != "*") std::abort();
    }
    return 0;
}
