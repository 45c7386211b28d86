// The Modbus plug-in's compiled half: the module, its /protocols kind and the verb that
// answers the bus channel of two pipes. Requests, replies and register maps are scripts.
#include <string>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/make_kind.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/tree/result.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "plugins/protocols/cpp/plugin.hpp"

namespace protocol {

namespace {

infra::Result<int> modbus_channel_run(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() != 3) return infra::fail("use channel <output pipe> <input pipe>");
    auto channel = INFRA_TRY(ensure("modbus", infra::path(words[1]), infra::path(words[2])));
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
