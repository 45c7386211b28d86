// run: runs what a node holds as a script, in the foreground or as a task.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"

namespace {

// Reads a script's text out of a node and hands it to the interpreter, either directly or as a
// task. Options are parsed up to the first word that is not one, checks on their combination
// follow, and only then is the node resolved and read. Both ways of running share the same text
// and argument list. In the foreground the interpreter's result is the command's result; in the
// background the command answers with the task's live address and prints where its output can be
// watched.
constexpr std::string_view usage_text = "usage: run [--bg] [--into <node>] [--log[=<module>]] <path> [args...]";

// The script's file name without its last extension; a leading dot is part of the name.
std::string module_from(const std::string& address) {
    std::string name(infra::path(address).name());
    const auto dot = name.rfind('.');
    // Only the last dot counts: `/mnt/os/probe.v2.lua` gives `probe.v2`, while `.profile` has its
    // dot at position 0 and stays whole.
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

infra::Result<int> run_script(infra::ExecContext& context, const std::vector<std::string>& words) {
    const std::string cwd = context.cwd ? *context.cwd : std::string("/");
    bool background = false;
    bool log_from_script = false;
    std::string log_module;
    std::string into;
    std::size_t at = 1;
    for (; at < words.size(); ++at) {
        const std::string& word = words[at];
        // The index steps past the marker, so the word after it is taken as the path even if it
        // looks like an option.
        if (word == "--") {
            ++at;
            break;
        }
        if (word == "--bg") {
            background = true;
        } else if (word == "--log") {
            log_from_script = true;
        } else if (word.size() >= 6 && word.starts_with("--log=")) {
            log_module = word.substr(6);
            if (log_module.empty())
                return infra::fail("--log=<module> needs a name — or say `--log` and it uses the script's");
            // The later of the two log forms wins. `--log --log=x` clears the flag here and keeps
            // x; `--log=x --log` sets the flag again, and the script's name replaces x before the
            // task starts.
            log_from_script = false;
        } else if (word == "--into") {
            if (at + 1 >= words.size()) return infra::fail("--into needs a node to write the record into");
            // Consumes the following word as well, whatever it looks like, and resolves it against
            // the working directory, so the record's place does not depend on where the task runs.
            into = infra::resolve_path_text(cwd, words[++at]);
        } else {
            // The first word that is no known option is the script's path. Whatever follows
            // belongs to the script, so in `run probe.lua --bg` the `--bg` is an argument and the
            // run stays in the foreground.
            break;
        }
    }
    if (at >= words.size()) return infra::fail(usage_text);
    // Checked after the whole loop because `--bg` may come after the option that needs it.
    if ((log_from_script || !log_module.empty()) && !background)
        return infra::fail("--log is for `--bg`: in the foreground you are reading it as it prints");
    if (!into.empty() && !background)
        return infra::fail("--into is for `--bg`: in the foreground the exit status is the answer");
    if (!context.script) return infra::fail("this build has no interpreter");

    const std::string address = infra::resolve_path_text(cwd, words[at]);
    auto node = INFRA_TRY(infra::checked::resolve(context, infra::path(address), infra::AccessOp::read));
    auto text = node.node->read();
    // The text has been read by now and nothing more is asked of the node, so the handle is let go
    // before a run that may last long.
    node.reset();
    if (!text) return infra::fail("cannot read {}: {}", infra::in_quotes(address), text.error());

    // The resolved address goes first, then the words after the path: with `run x.lua 5` in `/a`,
    // the list is `/a/x.lua`, `5`. The index points at the path, hence the one added to skip it.
    std::vector<std::string> args{address};
    args.insert(args.end(), words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
    if (!background) return context.script->run(*text, args, 0);

    if (log_from_script) log_module = module_from(address);
    // The argument list is moved only here, after the foreground branch has returned. Without
    // `--into` the task gets a default path, and without a log option an empty module name.
    auto id = INFRA_TRY(infra::tasks::start(*text, address,
                                            {.args = std::move(args),
                                             .into = into.empty() ? infra::path() : infra::path(into),
                                             .log_module = log_module,
                                             .parent = &context}));
    const std::string live = infra::tasks::live_path(id);
    // The address goes out through the context's answer, separately from the printed hints, and
    // the zero returned below says that the task started, not how it ended.
    context.answer(infra::path(live));
    if (!into.empty())
        commands::print_line(context,
                             fmt::format("watch {}/state — the record lands there and outlives the task", into));
    else
        commands::print_line(context, fmt::format("watch {}/state — `cat {}/out` while it runs; `--into <node>` if you "
                                                  "want the answer afterwards",
                                                  live, live));
    if (!log_module.empty())
        commands::print_line(
            context, fmt::format("…and every line it prints is also in /log/{} — which outlives it", log_module));
    return 0;
}

constexpr infra::Verb run_verb{
    .name = "run",
    .usage = "[--bg] [--into <node>] [--log[=<module>]] <path> [args...] — run a script",
    .run = run_script,
    .help =
        "run <path> [args...]\n"
        "\n"
        "Runs what a node holds as a script, whatever the node is: a host file, a value written\n"
        "by hand, a value a device published. The arguments arrive as `arg`, with arg[0] the\n"
        "script's own address. A build with no interpreter says so rather than pretending.\n"
        "\n"
        "`--bg` answers with an address instead of a status:\n"
        "\n"
        "    run --bg /mnt/os/probe-loop.lua\n"
        "    cat /tasks/live/<name>/progress   0-100 while it runs, empty when it does not know\n"
        "    cat /tasks/live/<name>/step       what it is doing now, in words\n"
        "    cat /tasks/live/<name>/state      running — and then the record GOES\n"
        "\n"
        "/tasks/live holds what is running, and a task's record goes once the task has written\n"
        "its `state`: watch it while it runs, or name `--into`. A failed task leaves a line in\n"
        "/log/tasks.\n"
        "\n"
        "`--into <node>` leaves the record standing in a directory of yours:\n"
        "\n"
        "    run --bg --into /mnt/mem/nightly /mnt/os/probe-loop.lua\n"
        "\n"
        "with `state` (running | done | failed | killed), `status` the exit status, `error` why\n"
        "it failed, and `out` a link to the task's console that dangles once the task is\n"
        "cleaned. The script finds that address in its own record as\n"
        "`/tasks/live/<name>/into`; nothing there is cleaned up for you.\n"
        "\n"
        "`--log` mirrors every printed line into `/log/<module>`:\n"
        "\n"
        "    run --bg --log /mnt/os/calibrate.lua        → /log/calibrate\n"
        "    run --bg --log=nightly /mnt/os/probe.lua    → /log/nightly\n"
        "\n"
        "It is meant for long, rare runs and not for pollers, which is why you ask for it.\n"
        "\n"
        "There is no `&`: an ampersand is Lua's bitwise and, and this prompt decides between Lua\n"
        "and a command by compiling the line first.\n"
        "\n"
        "A background script can own nodes: `owner()` in Lua answers with its task's owner, so\n"
        "what it creates goes when the task does.\n",
};

const bool run_declared = commands::declare(run_verb);

}  // namespace
