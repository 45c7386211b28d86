// The Modbus plug-in's compiled half: the module, its /protocols kind and the verb that
// answers the bus channel of two pipes. Requests, replies and register maps are scripts.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "comm/frame_gate.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/instrument_change.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/make_kind.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/tree/result.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "plugins/protocols/cpp/plugin.hpp"

namespace protocol {

namespace {

enum class Effect : std::uint8_t { reads, changes };

struct Function {
    std::uint8_t code;
    std::string_view name;
    Effect effect;
};

// The functions a console sends, and what each does to the unit.
constexpr Function functions[] = {
    {0x01, "read coils", Effect::reads},
    {0x02, "read discrete inputs", Effect::reads},
    {0x03, "read holding registers", Effect::reads},
    {0x04, "read input registers", Effect::reads},
    {0x05, "write single coil", Effect::changes},
    {0x06, "write single register", Effect::changes},
    {0x08, "diagnostics", Effect::changes},
    {0x0f, "write multiple coils", Effect::changes},
    {0x10, "write multiple registers", Effect::changes},
    {0x16, "mask write register", Effect::changes},
    {0x17, "read/write multiple registers", Effect::changes},
};

// A read request is the unit, the function, an address and a count, and the CRC.
constexpr std::size_t read_request_size = 8;

std::uint16_t modbus_crc(std::span<const std::byte> bytes) {
    std::uint16_t crc = 0xffff;
    for (std::byte b : bytes) {
        crc ^= static_cast<std::uint8_t>(b);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xa001) : crc >> 1;
    }
    return crc;
}

// Below poweruser a write into a Modbus link is one whole read request, its CRC right:
// anything else (a write function, a frame cut in two, bytes around a frame) may set a
// register, so it is refused as a change of the unit.
infra::Result<void> modbus_may_send(std::span<const std::byte> bytes) {
    const Function* function = nullptr;
    if (bytes.size() >= 2)
        for (const auto& f : functions)
            if (f.code == static_cast<std::uint8_t>(bytes[1])) function = &f;
    if (function && function->effect == Effect::reads && bytes.size() == read_request_size) {
        const auto crc = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[6]) |
                                                    static_cast<std::uint8_t>(bytes[7]) << 8);
        if (modbus_crc(bytes.first(6)) == crc) return {};
    }
    if (!function) return infra::may_change_instrument("a frame that is not one whole Modbus read");
    if (function->effect == Effect::reads)
        return infra::may_change_instrument(fmt::format("a {} frame that is not one whole request", function->name));
    return infra::may_change_instrument(fmt::format("{} (function 0x{:02x})", function->name, function->code));
}

infra::Result<int> modbus_channel_run(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() != 3) return infra::fail("use channel <output pipe> <input pipe>");
    auto channel = INFRA_TRY(ensure("modbus", infra::path(words[1]), infra::path(words[2])));
    // The link speaks Modbus from now on: what changes a unit needs poweruser, whoever writes it.
    INFRA_TRY(comm::gate_frames(infra::path(words[1]), modbus_may_send));
    return context.answer(channel->address);
}

constexpr infra::Verb modbus_channel_verb{
    .name = "channel",
    .usage = "<output> <input> — get the Modbus bus instance",
    .run = modbus_channel_run,
    .dir = "protocols/registered/modbus/bin",
};

const bool registered = [] {
    infra::register_plugin({"modbus", "1", "Modbus RTU: read and write holding registers, bind by address",
                            "/protocols/registered/modbus", ""});
    infra::register_kind({std::string(catalog), "modbus", nullptr, &infra::make_kind<Channel>});
    infra::declare_verb(modbus_channel_verb);
    return true;
}();

}  // namespace

int plugin_anchor() { return registered ? 1 : 0; }

}  // namespace protocol
