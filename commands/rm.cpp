// rm: remove a node, or with -r a whole subtree, by the parent's own decision.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/result.hpp"

namespace {

// Turns one command line into one removal. The parser reduces the words to a subtree flag and a
// single operand, and the operand becomes an absolute address that goes to the checked remove
// call, so the tree itself decides whether the node may go. The verb record ties the name and help
// text to the handler, and the last constant registers it while the program's statics are
// initialised.
constexpr std::string_view usage = "usage: rm [-r] <path>";

infra::Result<int> run_rm(infra::ExecContext& context, const std::vector<std::string>& words) {
    bool subtree = false;
    const std::string* operand = nullptr;
    // Flags and the path may come in either order, so `rm /a -r` and `rm -r /a` parse alike. A
    // second operand is refused before anything is removed.
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "-r" || words[i] == "-R") {
            subtree = true;
        } else if (operand == nullptr) {
            operand = &words[i];
        } else {
            return infra::fail(usage);
        }
    }
    if (operand == nullptr) return infra::fail(usage);
    const std::string address = commands::absolute(context, *operand);
    // A refusal returns from here, so the log line below is written for completed removals only.
    INFRA_TRY(infra::checked::remove(context, infra::path(address), subtree));
    infra::log_info(commands::log_module, fmt::format("removed {}", address));
    return 0;
}

constexpr infra::Verb rm_verb{
    .name = "rm",
    .usage = "[-r] <path> — remove a node",
    .run = run_rm,
    .help =
        "rm [-r] <path>\n"
        "\n"
        "Removes a node. A directory that still holds something is refused unless\n"
        "-r is given, which takes the whole subtree.\n"
        "\n"
        "Much of the namespace cannot be removed at all, and that is not a\n"
        "permission you can raise: a directory belonging to the namespace's own\n"
        "structure has no removal operation, so there is nothing to be allowed. A\n"
        "device's channels are the same — they go when the device does, and not\n"
        "before.\n"
        "\n"
        "There is no partial failure. A directory owns its children, so removing it\n"
        "takes the subtree in one step rather than deleting what it can and\n"
        "reporting the rest — which is what `rm -r` on a real filesystem does, and\n"
        "what would make `rm -r /dev` disconnect every instrument and only then\n"
        "report that it failed.\n",
};

const bool rm_declared = commands::declare(rm_verb);

}  // namespace
