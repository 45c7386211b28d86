// mkdir: one directory, made by the directory it goes in.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace {

// Makes one directory through the checked call, after turning the operand into an absolute
// address. A refusal is returned as this verb's own error, and nothing is printed on the console
// by the verb itself when it succeeds.
infra::Result<int> run_mkdir(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2) return infra::fail("usage: mkdir <path>");
    const infra::path address(commands::absolute(context, words[1]));
    INFRA_TRY(infra::checked::mkdir(context, address));
    // Reached only after the directory was made, since INFRA_TRY returns on failure; for
    // /mnt/mem/data the record reads "created /mnt/mem/data/".
    infra::log_info(commands::log_module, fmt::format("created {}/", address.str()));
    return 0;
}

constexpr infra::Verb mkdir_verb{
    .name = "mkdir",
    .usage = "<path> — make a directory",
    .run = run_mkdir,
    .help =
        "mkdir <path>\n"
        "\n"
        "Makes one directory, in a place that allows it. Whether a place does is\n"
        "the directory's own business: the namespace's own structure does not, and\n"
        "the refusal names it rather than pointing at a permission to raise.\n"
        "\n"
        "One level at a time. There is no -p, because it would have to decide what\n"
        "to undo when the third of five fails.\n",
};

const bool mkdir_declared = commands::declare(mkdir_verb);

}  // namespace
