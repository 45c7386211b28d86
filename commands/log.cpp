// log: one record in the program's log, as against a line on this console.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"

namespace {

// Writes one record to a module's log stream. The words are split into the --level option and
// operands: the first operand names the module, and the rest are joined into the text. With too
// few operands it explains itself instead, and when /log exists it also offers the streams there
// as ready-made cat commands.
infra::Result<int> run_log(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto args = INFRA_TRY(infra::parse_args(words, {"--level="}));
    const std::string* word = args.find("--level");
    // A missing option goes through the same parser as the word "info", so one test below covers
    // both cases.
    auto level = infra::parse_log_level(word ? std::string_view(*word) : std::string_view("info"));
    // Tested before the operands are counted, so a bad level is reported even when the module and
    // text are missing too.
    if (!level) return infra::fail("--level needs trace, debug, info, warning or error");

    const std::vector<std::string>& operands = args.words;
    // A module alone is not enough: `log k38` ends here, because a record needs at least one word
    // of text.
    if (operands.size() < 2) {
        commands::print_error(context, "usage: log [--level <severity>] <module> <text…>");
        // Unchecked: the names of the log streams, for the usage hint; nothing is read from them.
        if (infra::exists("/log")) {
            commands::print_line(context, "what has recorded so far:");
            for (const std::string& name : infra::unchecked::list_names("/log"))
                commands::print_line(context, fmt::format("    cat /log/{}", name));
        } else {
            commands::print_line(context, "nothing has recorded anything yet — the first record makes /log");
        }
        // A plain nonzero result and not fail(), since the explanation has already been printed.
        return 1;
    }
    std::string text = operands[1];
    // Starts at 2 because operands[1] already seeds the text: k38, spectrum, started gives
    // "spectrum started", with no space at either end.
    for (std::size_t i = 2; i < operands.size(); ++i) {
        text += ' ';
        text += operands[i];
    }
    infra::log(operands[0], text, *level);
    return 0;
}

constexpr infra::Verb log_verb{
    .name = "log",
    .usage = "[--level severity] <module> <text…> — record what happened, where it survives the session",
    .run = run_log,
    .help =
        "log [--level <severity>] <module> <text…>\n"
        "\n"
        "A record in the PROGRAM's log — as against `print` in Lua, which talks to the person\n"
        "at this console. The difference is whose the line is: your console is what you are\n"
        "being shown right now and goes when the session does; `/log` is what the program\n"
        "did, read later and often by somebody else („disconnected at 16:00\").\n"
        "\n"
        "    log k38 spectrum started, 60 s      →  /log/k38  and  /log/all\n"
        "    cat /log/k38                        this module only\n"
        "    cat /log/all                        everything, each line with [module]\n"
        "    watch /log/all                      …as it happens\n"
        "\n"
        "ONE STREAM PER MODULE, so the ADDRESS is the filter and no `--from` had to be\n"
        "invented for it. `/log/all` carries the same records in time order.\n"
        "\n"
        "Each stream is a ring of `/settings/log/keep` records (2000), so it never grows\n"
        "and the oldest line is the one that goes. It does not survive the process — that\n"
        "is a different promise, and the day something mounts a file under `/log` no\n"
        "caller has to change for it.\n",
};

const bool log_declared = commands::declare(log_verb);

}  // namespace
