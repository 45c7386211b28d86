// The network transport: TCP links by address or to a published endpoint, and
// multicast groups joined as service links.
#include <fmt/format.h>

#include "comm/endpoints.hpp"
#include "comm/registry.hpp"
#include "comm/text.hpp"
#include "comm/transports.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/plugins/declarations.hpp"

namespace comm {
namespace transports {

namespace {

// Opens TCP links from a typed address, a published endpoint or a draft, and joins multicast
// groups as service links. Typed input and discovered ip and port values are checked, then made
// into a conn by tcp_conn, which applies this timeout to each. An endpoint that already has a conn
// is opened by its path instead. Multicast has its own conn builder and adds a time-to-live and a
// scope. The draft's host and port are tied to two declared settings.
constexpr int connect_timeout_ms = 1000;

// The library's grammar takes a dotted IPv4 address and nothing else for a host.
infra::Result<std::string> tcp_conn(std::string_view host, std::int32_t port) {
    // The builder answers a host it cannot take with an empty string, turned into an error here.
    // Only the host is named in it, so the port must be in range before the call.
    std::string conn = net_conn(host, port, connect_timeout_ms);
    if (conn.empty()) return infra::fail("`{}` is not an IPv4 address", host);
    return conn;
}

infra::Result<std::string> build_net_draft(const std::function<std::string(std::string_view)>& field) {
    std::string host = field("host");
    // Tested before the port, so an untouched draft complains about the missing host first.
    if (host.empty()) return infra::fail("a host or IP is needed");
    auto port = INFRA_TRY(number_in_range(field("port"), 1, 65535, "a port"));
    return tcp_conn(host, port);
}

infra::Result<int> net_open(infra::ExecContext& context, const std::vector<std::string>& words) {
    // The first word is the verb itself, so two words mean one argument, taken as an endpoint, and
    // three mean host and port.
    if (words.size() < 2) return usage(context, "usage: /transports/net/bin/open <host> <port>");
    if (words.size() == 2) {
        auto endpoint = endpoint_argument(context, "net", words[1]);
        if (!endpoint) return refuse(context, endpoint.error());
        // Published endpoints come in two shapes. One with a conn node is opened by its path; one
        // without must supply ip and port nodes, from which a conn is built further down.
        if (infra::checked::stat(context, *endpoint / "conn")) {
            auto conn = infra::checked::read(context, *endpoint / "conn");
            if (auto allowed = conn ? detail::check_discovered_conn(*endpoint, *conn, words[1]) : infra::Result<void>();
                !allowed)
                return context.error(allowed.error());
            return answer_link(context, detail::open_connection(endpoint->str(), &context));
        }
        auto ip = infra::checked::read(context, *endpoint / "ip");
        auto port_text = infra::checked::read(context, *endpoint / "port");
        // An unreadable ip or port, or an empty ip, means the endpoint cannot be opened by name
        // alone, so the user is pointed to the two-argument form. Port text that can be read but
        // is not a number from 1 to 65535 is refused later with its own message.
        if (!ip || !port_text || ip->empty())
            return refuse(context, fmt::format("{}: a port is needed — `open <host> <port>`", words[1]));
        // A discovery answer is untrusted: only an address and a port open from it.
        if (!is_ipv4(*ip)) return refuse(context, fmt::format("{}: `{}` is not an IPv4 address", words[1], *ip));
        auto port = number_in_range(*port_text, 1, 65535, "a port");
        if (!port) return refuse(context, port.error());
        auto conn = tcp_conn(*ip, *port);
        if (!conn) return refuse(context, conn.error());
        // The endpoint goes along with the conn, since the conn was built from its ip and port and
        // does not itself name it.
        return answer_link(context, detail::open_connection_from(*conn, *endpoint, &context));
    }
    // With a port given, the first argument is used directly as the host and is not looked up
    // among the endpoints.
    auto port = number_in_range(words[2], 1, 65535, "a port");
    if (!port) return refuse(context, port.error());
    auto conn = tcp_conn(words[1], *port);
    if (!conn) return refuse(context, conn.error());
    return answer_link(context, detail::open_connection(*conn, &context));
}

infra::Result<int> net_open_multicast(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto args = infra::parse_args(words, {"--loopback"});
    if (!args) return refuse(context, args.error());
    const auto& bare = args->words;
    // These words exclude the verb and the flag, so counting starts at the group: `open-multicast
    // <group> 5000 4 --loopback` gives three words, with port 5000 at index 1 and ttl 4 at index
    // 2.
    if (bare.size() < 2 || bare.size() > 3)
        return usage(context, "usage: /transports/net/bin/open-multicast <group> <port> [ttl] [--loopback]",
                     {"ttl defaults to 1 — the same subnet, which is where discovery happens",
                      "--loopback joins on this machine only; every interface needs poweruser"});
    auto port = number_in_range(bare[1], 1, 65535, "a port");
    if (!port) return refuse(context, port.error());
    // Stays at 1 when no third word is given; a given value must lie in 1 to 255, so 0 is refused.
    std::int32_t ttl = 1;
    if (bare.size() > 2) {
        auto given = number_in_range(bare[2], 1, 255, "a ttl");
        if (!given) return refuse(context, given.error());
        ttl = *given;
    }
    std::string conn = multicast_conn(bare[0], *port, ttl);
    // Port and ttl have passed their range checks by now, so an empty conn is put down to the
    // group address.
    if (conn.empty()) return refuse(context, fmt::format("`{}` is not a multicast group address", bare[0]));
    // Scope travels beside the conn rather than inside it, and without the flag the join is not
    // limited to this machine.
    auto scope = args->find("--loopback") ? detail::LinkScope::loopback : detail::LinkScope::any;
    return answer_link(context, detail::open_service(conn, &context, scope));
}

// The paths are repeated as plain strings in net_draft, so renaming one here means renaming it
// there too.
constexpr infra::Setting net_settings[] = {
    {.path = "net/manual-host",
     .default_value = "",
     .title = "Last host typed by hand",
     .description = "filled into the connection dialog's address; written when it connects to one"},
    {.path = "net/manual-port",
     .default_value = "",
     .title = "Last port typed by hand",
     .description = "filled into the connection dialog's port; written when it connects to one",
     .kind = infra::SettingKind::port},
};

// Initialising this constant declares the settings, so they do not depend on add_net_transport
// being called.
const bool net_declared = [] {
    for (const auto& setting : net_settings) infra::declare_setting(setting);
    return true;
}();

}  // namespace

Draft net_draft() {
    Draft draft;
    draft.values = {{"host", ""}, {"port", ""}};
    draft.hints = {{"host", "e.g. 10.0.0.188"}};
    // Maps a draft field to the setting path that belongs to it. The keys must be the same as in
    // values, and the same names build_net_draft asks for.
    draft.settings = {{"host", "net/manual-host"}, {"port", "net/manual-port"}};
    draft.build = build_net_draft;
    return draft;
}

Transport net_record() {
    Transport t;
    t.name = "net";
    t.caption = "Network";
    t.draft = net_draft;
    t.verbs = {
        {"open-multicast", "<group> <port> [ttl] [--loopback] — join a multicast group as a link", net_open_multicast},
        {"open", "<host> <port> | <endpoint> — open a link, by address or to a published endpoint", net_open}};
    t.meta = {{"connect.columns", "name: Name\nserial: Serial\nip: IP address\nmode: Mode\nport: Port"},
              {"connect.address-group", "1"},
              {"connect.list-caption", "Discovered devices"},
              {"dev.order", "0"},
              {"connect.caption", "Network"}};
    // Raises the draft's remember verb from the default user level.
    t.remember_privilege = infra::Privilege::poweruser;
    return t;
}

}  // namespace transports

infra::Result<void> add_net_transport() {
    INFRA_TRY(publish_transport(transports::net_record()));
    return {};
}

}  // namespace comm
