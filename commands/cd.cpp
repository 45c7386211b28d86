// cd: where relative addresses start.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace {

infra::Result<int> run_cd(infra::ExecContext& context, const std::vector<std::string>& words) {
    const std::string target = words.size() > 1 ? commands::absolute(context, words[1]) : std::string("/");
    // Unchecked: cd keeps an address and does nothing there; what is done there later is checked then.
    auto found = INFRA_TRY(infra::resolve(infra::path(target)));
    if (found.node->kind() != infra::NodeKind::directory)
        return infra::fail("{} is not a directory", infra::in_quotes(target));
    // The address as typed, not the link's target: `cd ..` steps back the way it came.
    if (context.cwd)
        *context.cwd = target;
    else
        context.cwd = std::make_shared<std::string>(target);
    return 0;
}

constexpr infra::Verb cd_verb{
    .name = "cd",
    .usage = "[path] — go there; bare cd returns to /",
    .run = run_cd,
    .help =
        "cd [path]\n"
        "\n"
        "Sets where relative addresses start. Bare cd returns to /.\n"
        "\n"
        "It refuses anything that is not a directory: entering a value would leave every\n"
        "relative address afterwards failing, which is a confusing state to notice.\n",
};

const bool cd_declared = commands::declare(cd_verb);

}  // namespace
