// The listen transport: a link that waits on a local TCP port for clients.
#include <fmt/format.h>

#include "comm/endpoints.hpp"
#include "comm/registry.hpp"
#include "comm/text.hpp"
#include "comm/transports.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_options.hpp"

namespace comm {
namespace transports {

namespace {

// Builds links that wait on a local TCP port, either from the open verb or from a draft filled in
// by hand. Both routes check the port range first and then let bound_conn turn address and port
// into a conn. There is no scan, because a listening link has nothing to discover. This port is
// the draft's starting value and the one named in the verb's usage hint.
constexpr int jqq_port = 4004;

// The library's grammar takes a dotted IPv4 address and nothing else to bind.
infra::Result<std::string> bound_conn(std::string_view bind, std::int32_t port) {
    // An empty conn is the sign of failure. The message blames only the address, so callers must
    // have range-checked the port already.
    std::string conn = listen_conn(bind, port);
    if (conn.empty()) return infra::fail("`{}` is not an IPv4 address", bind);
    return conn;
}

infra::Result<std::string> build_listen_draft(const std::function<std::string(std::string_view)>& field) {
    // A bad port returns from here at once, so it is reported before the bind address is looked
    // at.
    auto port = INFRA_TRY(number_in_range(field("port"), 1, 65535, "a port"));
    return bound_conn(field("bind"), port);
}

infra::Result<int> listen_open(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto args = infra::parse_args(words, {"--service"});
    if (!args) return context.error(args.error());
    // Option words are split off and the verb name is not counted: `open 4004 --service` leaves
    // one word, the port, at index 0.
    if (args->words.empty() || args->words.size() > 2)
        return usage(
            context, "usage: /transports/listen/bin/open <port> [bind-address] [--service]",
            {fmt::format("{} is what JQQ devices talk on, so it is what a simulator of one should listen on", jqq_port),
             "no bind address means this machine only; 0.0.0.0 is every interface (needs poweruser)"});
    auto port = number_in_range(args->words[0], 1, 65535, "a port");
    if (!port) return refuse(context, port.error());
    // A missing address is passed on as an empty string, the same value the draft starts with.
    auto conn = bound_conn(args->words.size() > 1 ? args->words[1] : std::string(), *port);
    if (!conn) return refuse(context, conn.error());
    // The flag changes only how the link is opened; the conn text is the same either way.
    if (args->find("--service")) return answer_link(context, detail::open_service(*conn, &context));
    return answer_link(context, detail::open_connection(*conn, &context));
}

}  // namespace

Draft listen_draft() {
    Draft draft;
    // The keys must match the names build_listen_draft asks for, and values are text, so the port
    // is converted.
    draft.values = {{"bind", ""}, {"port", std::to_string(jqq_port)}};
    draft.hints = {{"bind", "empty = this machine only (127.0.0.1); 0.0.0.0 = every interface"}};
    draft.build = build_listen_draft;
    return draft;
}

Transport listen_record() {
    Transport t;
    t.name = "listen";
    t.caption = "Listen";
    t.draft = listen_draft;
    t.verbs = {{"open", "<port> [bind-address] [--service] — wait for something to connect to us", listen_open}};
    t.meta = {{"connect.hidden", "1"}};
    return t;
}

}  // namespace transports

infra::Result<void> add_listen_transport() {
    INFRA_TRY(publish_transport(transports::listen_record()));
    return {};
}

}  // namespace comm
