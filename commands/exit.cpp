// exit, quit, q: leave the console the line was typed in. The console's read loop
// acts on the mark once the line has finished.

#include "commands/common.hpp"
#include "infra/tree/result.hpp"

namespace {

infra::Result<int> run_exit(infra::ExecContext& context, const std::vector<std::string>&) {
    context.exit_requested = true;
    return 0;
}

constexpr infra::Verb exit_verb{
    .name = "exit",
    .usage = "— leave",
    .run = run_exit,
    .help =
        "exit | quit | q\n"
        "\n"
        "Leaves the console. It does not stop anything the application is doing on\n"
        "its own behalf; a bound instrument is released by disconnecting it.\n",
};
constexpr infra::Verb quit_verb{.name = "quit", .usage = "— leave", .run = run_exit};
constexpr infra::Verb q_verb{.name = "q", .usage = "— leave", .run = run_exit};

const bool exit_declared = commands::declare(exit_verb) && commands::declare(quit_verb) && commands::declare(q_verb);

}  // namespace
