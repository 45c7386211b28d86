// pwd: where relative addresses start.

#include "commands/common.hpp"
#include "infra/tree/result.hpp"

namespace {

// Prints the current directory of the context, or "/" when the context carries none; further words
// on the command line are ignored and the result is 0 either way.
infra::Result<int> run_pwd(infra::ExecContext& context, const std::vector<std::string>&) {
    commands::print_line(context, context.cwd ? *context.cwd : std::string("/"));
    return 0;
}

constexpr infra::Verb pwd_verb{
    .name = "pwd",
    .usage = "— where relative addresses start",
    .run = run_pwd,
    .help =
        "pwd\n"
        "\n"
        "Where relative addresses start. Set with cd.\n",
};

const bool pwd_declared = commands::declare(pwd_verb);

}  // namespace
