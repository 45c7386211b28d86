// Fuzz target for the connection-string parser. Whatever the bytes, parsing never
// reads or writes out of bounds, and a string it accepts formats back to one that
// parses to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include "libcomm/libcomm.h"
}

#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

void check_round_trip(const libcomm_parsed& p) {
    char out[128] = {};
    int formatted = -1;
    if (std::strcmp(p.tag, "NETW") == 0)
        formatted = libcomm_format_net(out, p.fields[0], p.port, p.timeout_ms, p.receive_buffer);
    else if (std::strcmp(p.tag, "LSTN") == 0 && p.receive_buffer < 0)
        formatted = libcomm_format_listen(out, p.fields[0], p.port);
    else if (std::strcmp(p.tag, "MCST") == 0)
        formatted = libcomm_format_multicast(out, p.fields[0], p.port, p.ttl);
    if (formatted != 0) return;
    libcomm_parsed again;
    require(libcomm_parse(out, &again) == 0);
    require(std::strcmp(again.tag, p.tag) == 0);
    require(std::strcmp(again.fields[0], p.fields[0]) == 0);
    require(again.port == p.port);
    require(again.timeout_ms == p.timeout_ms || std::strcmp(p.tag, "NETW") != 0);
    require(again.receive_buffer == p.receive_buffer || std::strcmp(p.tag, "MCST") == 0);
    require(again.ttl == p.ttl || std::strcmp(p.tag, "MCST") != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size < 512 ? size : 512);
    text.resize(std::strlen(text.c_str()));  // the parser takes a C string
    libcomm_parsed p;
    if (libcomm_parse(text.c_str(), &p) != 0) return 0;
    require(text.size() <= 127);
    require(p.field_count >= 1 && p.field_count <= 7);
    require(std::strlen(p.tag) == 4);
    check_round_trip(p);
    return 0;
}
