// unwatch: stop reporting on a node, by the address the watch was made with.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/log.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/watch/watch_tree.hpp"

namespace {

infra::Result<int> run_unwatch(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2) return infra::fail("usage: unwatch <path>");
    // Not resolved: the node may be gone, which is when cancelling matters most.
    const std::string key = commands::absolute(context, words[1]);
    auto found = context.watches.find(key);
    if (found == context.watches.end()) {
        commands::print_warning(context, fmt::format("{} was not being watched", infra::in_quotes(key)));
        return 1;
    }
    // Dropping the entry cancels its watch and silences a line still on its way.
    context.watches.erase(found);
    infra::log_info(commands::log_module, fmt::format("stopped watching {}", key));
    return 0;
}

constexpr infra::Verb unwatch_verb{
    .name = "unwatch",
    .usage = "<path> — stop reporting on a node",
    .run = run_unwatch,
    .help =
        "unwatch <path>\n"
        "\n"
        "Cancels a watch made by `watch`, by the address it was made with. Works on\n"
        "a node that has since gone away, which is when it is most wanted.\n",
};

const bool unwatch_declared = commands::declare(unwatch_verb);

}  // namespace
