// Fuzz target for firmware containers. Whatever image, size and version the bytes make,
// a container the builder accepts inspects as adding up with the same header, a flipped
// bit in a payload word mismatches both folds and one in the tail neither; and the bytes
// themselves, taken as a container, never make the inspection read outside them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "submodules/libjqq/cpp/jqqproto/firmware.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

struct Input {
    std::string_view bytes;
    std::size_t at = 0;
    std::uint8_t byte() { return at < bytes.size() ? static_cast<std::uint8_t>(bytes[at++]) : 0; }
    std::uint32_t word() { return byte() | byte() << 8 | byte() << 16 | static_cast<std::uint32_t>(byte()) << 24; }
};

std::uint32_t le32(std::string_view bytes, std::size_t at) {
    Input in{bytes, at};
    return in.word();
}

// Too short exactly when the header or the payload it claims does not fit.
void check_inspection(std::string_view bytes) {
    auto found = jqqproto::inspect_firmware(jqqproto::bytes_of(bytes));
    const bool fits = bytes.size() >= 72 && bytes.size() - 72 >= le32(bytes, 40);
    require(found.has_value() == fits);
    if (!found) return;
    require(found->header.length == le32(bytes, 40) && found->header.flags == le32(bytes, 68));
    require(found->magic_matches == bytes.starts_with("TORVELIN FIRMWARE"));
}

void check_round_trip(Input& in) {
    const std::uint8_t shape = in.byte();
    jqqproto::WrapOptions options;
    // Components above 255 now and then, so refusals are met too.
    options.major = shape & 1 ? 256 + in.byte() : in.byte();
    options.minor = in.byte();
    options.patch = in.byte();
    options.device_id = in.word();
    options.scramble = shape & 2;
    options.payload_size = shape & 4 ? static_cast<std::int64_t>(in.word() % 2048) : -1;
    options.build_time = static_cast<std::int64_t>(in.word()) * (shape & 8 ? 1 : 1 << 20);
    const std::size_t desc_size = in.byte() % 32;
    const std::string desc(in.bytes.substr(std::min(in.at, in.bytes.size()), desc_size));
    in.at += desc.size();
    options.description = jqqproto::bytes_of(desc);
    const std::string image(in.bytes.substr(std::min(in.at, in.bytes.size())));

    const auto container = jqqproto::wrap_firmware(jqqproto::bytes_of(image), options);
    const auto size = jqqproto::firmware_payload_size(image.size(), options.payload_size);
    if (!size || options.major > 255) {
        require(container.empty());
        return;
    }
    require(container.size() == 72 + *size);
    const std::string bytes(jqqproto::text_of(container));
    auto found = jqqproto::inspect_firmware(jqqproto::bytes_of(bytes));
    require(found.has_value() && found->adds_up());
    const auto& h = found->header;
    require(h.length == *size && h.device_id == options.device_id);
    require(h.major() == options.major && h.minor() == options.minor && h.patch() == options.patch);
    require(h.flags == (options.scramble ? 1u : 0u));
    const std::string_view stored = std::string_view(desc).substr(0, 20);
    require(h.label() == stored.substr(0, stored.find('\0')));
    require(bytes.compare(72, image.size(), image) == 0 || options.scramble);

    if (*size == 0) return;
    std::string damaged = bytes;
    const std::size_t at = in.word() % *size;
    damaged[72 + at] = static_cast<char>(damaged[72 + at] ^ (1 << (in.byte() % 8)));
    auto again = jqqproto::inspect_firmware(jqqproto::bytes_of(damaged));
    require(again.has_value());
    if (at < *size / 4 * 4)
        require(!again->plain_ok() && !again->stored_ok());
    else
        require(again->adds_up());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::input(data, size);
    check_inspection(bytes);
    Input in{bytes};
    check_round_trip(in);
    return 0;
}
