/*
 * Turns the word given to a transport's verb into the address of an endpoint directory the caller
 * may list, and turns the outcome of opening a link into the verb's answer. endpoint_with_conn
 * first goes through endpoint_argument and then asks for a `conn` inside, so the rules for names
 * are kept in one place.
 */
#include "comm/endpoints.hpp"

#include "comm/registry.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"

namespace comm {

namespace {

// A directory at the address that the caller may look into.
bool directory_for(const infra::ExecContext& context, const infra::path& at) {
    auto found = infra::checked::resolve(context, at, infra::AccessOp::list);
    return found && found->node->kind() == infra::NodeKind::directory;
}

}  // namespace

std::string bus_path(std::string_view transport) { return "/transports/" + std::string(transport) + "/bus"; }

infra::Result<infra::path> endpoint_argument(const infra::ExecContext& context, std::string_view transport,
                                             std::string_view word) {
    if (word.empty()) return infra::fail("an endpoint is needed");
    infra::path home = infra::path("/transports") / transport;
    infra::path bus(bus_path(transport));
    // The parent has to be the bus itself: /transports/usb/bus/a is accepted,
    // /transports/usb/bus/a/b is not.
    if (word.front() == '/') {
        infra::path address(word);
        if (address != home / "manual" && address.parent() != bus)
            return infra::fail("use an endpoint from this transport's bus or its manual draft");
        if (!directory_for(context, address)) return infra::fail("{}: no such endpoint", address.str());
        return address;
    }
    // A slash or a dot name would carry the join below out of the bus directory; `..` there would
    // mean the transport itself.
    if (word.find('/') != std::string_view::npos || word == "." || word == "..")
        return infra::fail("use one endpoint name from this transport's bus");
    // The bus is tried first, so a name present in both places means the one on the bus.
    for (const infra::path& candidate : {bus / word, home / word})
        if (directory_for(context, candidate)) return candidate;
    return infra::fail("{}: no such endpoint — `ls {}` shows what was found", word, bus.str());
}

infra::Result<infra::path> endpoint_with_conn(const infra::ExecContext& context, std::string_view transport,
                                              std::string_view word) {
    infra::path endpoint = INFRA_TRY(endpoint_argument(context, transport, word));
    if (!infra::checked::stat(context, endpoint / "conn"))
        return infra::fail("{}: not an endpoint — no `conn` inside it", endpoint.str());
    return endpoint;
}

int answer_link(infra::ExecContext& context, const infra::Result<std::string>& opened) {
    if (!opened) return context.error(opened.error());
    return context.answer(detail::link_path(*opened));
}

}  // namespace comm
