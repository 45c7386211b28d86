// bg: runs a command line as a task, on a thread of its own.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/result.hpp"

namespace {

// The task runs the line; one that fails says why where bg was typed (its output is echoed
// there), and the task ends failed with the reason in its record and in /log/tasks, never
// done without a word.
constexpr const char* bg_source =
    "local status, why = exec(arg)\n"
    "if status ~= nil then return status end\n"
    "use('/scripts/lib/ansi').error(tostring(why))\n"
    "error(why, 0)\n";

// Answers as soon as the task has started, so status 0 says nothing about how the command itself
// ends; bg_source reports that later.
infra::Result<int> run_bg(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2) {
        return commands::print_usage(context, "usage: bg <command> [arguments…]",
                                     {"runs it on a thread of its own, with a progress node and a kill verb"});
    }
    if (!context.script) return infra::fail("this build has no interpreter, so there is nothing to run a task in");
    // The flag counts only as the first word. Anywhere later it belongs to the command and is
    // passed on to it.
    const bool quiet = words[1] == "--quiet";
    const std::size_t first = quiet ? 2 : 1;
    // Catches `bg --quiet` with nothing after it: first is 2 and there are only two words.
    if (first >= words.size()) {
        return commands::print_usage(context, "usage: bg [--quiet] <command> [arguments…]");
    }
    // The task gets a word list of its own with the verb's name in front: `bg --quiet cp a b`
    // becomes bg, cp, a, b.
    std::vector<std::string> args{"bg"};
    args.insert(args.end(), words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
    // Left empty for --quiet or a context without a session, in which case the task is given no
    // console to echo to.
    std::string echo;
    if (!quiet && !context.session.empty()) echo = fmt::format("{}/out", context.session);
    auto id = INFRA_TRY(
        infra::tasks::start(bg_source, "bg", {.args = std::move(args), .echo = echo, .parent = &context}));
    const std::string live = infra::tasks::live_path(id);
    // The address is answered as a value for a calling script, apart from the line printed for a
    // person.
    context.answer(infra::path(live));
    commands::print_line(context, fmt::format("watch {}/progress — `{}/bin/kill` stops it", live, live));
    return 0;
}

// The record has to outlive every use of the verb, which a constant at namespace scope does.
constexpr infra::Verb bg_verb{
    .name = "bg",
    .usage = "[--quiet] <command> — run it on a thread of its own",
    .run = run_bg,
    .help =
        "bg <command> [arguments…]\n"
        "\n"
        "Runs a command line as a task: a thread of its own, a console of its own and three\n"
        "nodes — how far it has got, what it is doing, and a verb that stops it:\n"
        "\n"
        "    bg cp /dev/current/storage/log.bin /mnt/os/tmp/log.bin\n"
        "    cat <task>/progress     0-100 while it runs (<task> is the address bg printed)\n"
        "    <task>/bin/kill         change your mind\n"
        "\n"
        "For anything that takes a minute while you want the prompt back, and for anything a\n"
        "window's button presses. The task's progress is drawn wherever progress is drawn: the\n"
        "console's progress bar when watched, a panel's own bar, `ls /tasks/live`.\n"
        "\n"
        "What the task prints shows in this console, the way a shell's background job talks;\n"
        "`--quiet` leaves it in the task's own console, for a caller that wants silence.\n"
        "Questions (`ask`, `choose`) stay on the task's own console.\n",
};

// Initialising this variable is what declares the verb, before anything can be typed.
const bool bg_declared = commands::declare(bg_verb);

}  // namespace
