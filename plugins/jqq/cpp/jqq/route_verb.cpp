// route: the pipes of one bus address on a link, the out pipe checked for commands
// that change an instrument.
#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "plugins/jqq/cpp/jqq/command_gate.hpp"
#include "plugins/jqq/cpp/jqq/verbs.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"

namespace jqq {

infra::Result<int> route_run(infra::ExecContext& context, const std::vector<std::string>& words) {
    // The verb's own name is the first word, so three words mean one link and one address.
    if (words.size() != 3) return infra::fail("use route <link> <address>");
    auto address = jqqproto::parse_address(words[2]);
    if (!address) return infra::fail("'{}': a bus address is a whole number between 0 and 127", words[2]);
    const infra::path link = link_address(words[1]);
    auto found = INFRA_TRY(infra::checked::resolve(context, link, infra::AccessOp::read));
    // The pipes are made under the node that was resolved and checked, not under the typed name.
    const infra::path bound = infra::bind(link, found);
    found.reset();
    // A path can be readable and still be no link; the out directory is what tells them apart.
    if (!infra::exists(bound / "out"))
        return infra::fail("{}: not a link — /conn/bin/list shows what is open", link.str());
    // The gate is in place before the route is made, so a failure here leaves no new pipes.
    if (const infra::path output = bound / "out/0"; infra::exists(output)) INFRA_TRY(gate_link(output));
    auto route = INFRA_TRY(make_route(bound, *address));
    return context.answer(route);
}

}  // namespace jqq
