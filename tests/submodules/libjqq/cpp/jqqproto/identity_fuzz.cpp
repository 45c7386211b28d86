// Fuzz target for the identity reply. Any payload is taken exactly when its length is one
// of the two layouts; a next-gen record written back from what was read reads the same,
// and the serial and name never hold the padding they were cut from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "submodules/libjqq/cpp/jqqproto/identity.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

void put16(std::string& out, std::size_t at, unsigned v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

// The 52-byte record an instrument with this identity sends.
std::string next_gen_record(const jqqproto::DeviceIdentity& id, std::string_view original) {
    std::string out(original.substr(0, 52));
    out.replace(0, 8, std::string(8, '\0'));
    out.replace(0, id.serial.size(), id.serial);
    out[8] = static_cast<char>(id.protocol_id);
    put16(out, 10, id.protocol_ver);
    put16(out, 12, id.model_id);
    put16(out, 14, id.hw_revision);
    for (int i = 0; i < 4; ++i) out[20 + i] = static_cast<char>(id.capabilities >> (8 * i) & 0xFF);
    out.replace(24, 16, std::string(16, '\0'));
    out.replace(24, id.name.size(), id.name);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::input(data, size);
    const auto id = jqqproto::parse_identity(jqqproto::bytes_of(bytes));
    const bool fits = (bytes.size() >= 1 && bytes.size() <= 16) || bytes.size() >= 52;
    require(id.has_value() == fits);
    if (!id) return 0;
    require(id->serial.find('\0') == std::string::npos && id->name.find('\0') == std::string::npos);
    if (id->generation == "legacy") {
        require(bytes.size() <= 16 && bytes.starts_with(id->serial));
        return 0;
    }
    require(id->generation == "next-gen" && id->serial.size() <= 8 && id->name.size() <= 16);
    require(id->uuid.size() == 24 && id->uuid.find_first_not_of("0123456789abcdef") == std::string::npos);
    const auto again = jqqproto::parse_identity(jqqproto::bytes_of(next_gen_record(*id, bytes)));
    require(again.has_value());
    require(again->serial == id->serial && again->name == id->name && again->firmware == id->firmware);
    require(again->protocol_id == id->protocol_id && again->protocol_ver == id->protocol_ver);
    require(again->model_id == id->model_id && again->hw_revision == id->hw_revision);
    require(again->capabilities == id->capabilities && again->uuid == id->uuid);
    return 0;
}
