// Where a link's records go: the command channel of a route or of plain pipes, and the
// routing directory's link to it.
#include <fmt/format.h>

#include "infra/plugins/instances.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"

namespace jqqproto {

std::optional<unsigned> parse_address(std::string_view text) noexcept {
    if (text.empty() || text.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 127) return std::nullopt;
    return value;
}

std::string pump_key(const infra::path& link, std::uint64_t in) {
    std::string key(link.name());
    if (in != 0) key += fmt::format(":{}", in);
    return key;
}

infra::path pump_marker(const infra::path& link, std::uint64_t in) {
    return link / (in == 0 ? std::string("jqq/pump") : fmt::format("jqq/pump-{}", in));
}

infra::Result<std::shared_ptr<protocol::Channel>> command_channel(const infra::path& output, const infra::path& input) {
    auto found = INFRA_TRY(infra::resolve(output));
    // Binding follows links, so a device's view of its route counts as the route.
    const infra::path bound = infra::bind(output, found);
    found.reset();
    // The channel link leads out of the link's subtree, so it is followed from the root.
    const infra::path routing(bound.parent().parent().str());
    if (routing.name() != "jqq") return protocol::ensure("jqq", output, input);
    auto channel_node = infra::resolve(routing / "channel");
    if (!channel_node) return infra::fail("the JQQ route has no command channel: start its pump first");
    const infra::path instance = infra::bind(routing / "channel", *channel_node);
    auto channel = protocol::channel_object(instance.name());
    if (!channel) return infra::fail("the JQQ command channel is no longer available");
    return channel;
}

infra::Result<std::shared_ptr<protocol::Channel>> setup_routing(const infra::path& link, std::uint64_t in,
                                                                std::uint64_t out, bool route_out) {
    auto found = INFRA_TRY(infra::resolve(link));
    const infra::path bound = infra::bind(link, found);
    found.reset();
    const infra::path input = bound / fmt::format("in/{}", in);
    // Inbound only, the input stands in both roles: such a pump gets a channel of its
    // own and never takes over the one of the pump that sends.
    const infra::path output = route_out ? bound / fmt::format("out/{}", out) : input;
    auto channel = INFRA_TRY(protocol::ensure("jqq", output, input));
    if (!route_out) return channel;
    auto owner = infra::instance_owner(protocol::catalog, channel->address.name());
    if (!owner) return infra::fail("the protocol instance disappeared during routing setup");
    INFRA_TRY(infra::unchecked::mkdirp(bound / "jqq", nullptr, true));
    // The channel link leads out of the link's subtree, so it is followed from the root.
    const infra::path routing(bound.str() + "/jqq");
    if (infra::exists(routing / "channel")) {
        auto there = infra::resolve(routing / "channel");
        auto ours = infra::resolve(channel->address);
        if (there && ours && there->node == ours->node) return channel;
        return infra::fail("this JQQ routing directory already has another command channel");
    }
    INFRA_TRY(infra::unchecked::symlink(infra::path(channel->address.str()), routing / "channel", owner.get()));
    return channel;
}

}  // namespace jqqproto
