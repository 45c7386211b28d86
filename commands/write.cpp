// write: put a value there, making the node when it is missing.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/tree/result.hpp"

namespace {

infra::Result<int> run_write(infra::ExecContext& context, const std::vector<std::string>& words) {
    // The flag counts only directly after the verb: `write /n --append` stores the text "--append"
    // in /n.
    const bool append = words.size() > 1 && (words[1] == "--append" || words[1] == "-a");
    const std::size_t at = append ? 2 : 1;
    // `at` is the index of the path, and one more word must follow it. `write -a /n` has three
    // words where at + 2 is 4, so it gets the usage text. A quoted empty value is still a word and
    // passes.
    if (words.size() < at + 2) return infra::fail("usage: write [--append] <path> <value>");
    std::string value = words[at + 1];
    // The words arrive already split, so the spacing between them is lost: unquoted `a   b` is
    // stored as "a b".
    for (std::size_t i = at + 2; i < words.size(); ++i) {
        value += ' ';
        value += words[i];
    }
    const std::string address = commands::absolute(context, words[at]);
    if (append) {
        // Added unconditionally, so an empty value appends a blank line and a value that already
        // ends in a newline gains a second one. A plain write adds nothing to the value.
        value += '\n';
        INFRA_TRY(infra::checked::append_creating(context, infra::path(address), value));
    } else {
        INFRA_TRY(infra::checked::write_creating(context, infra::path(address), value));
    }
    // Logs the address and which kind of write it was, but not the value.
    infra::log(commands::log_module, fmt::format("{}: {}", address, append ? "appended" : "written"),
               infra::LogLevel::debug);
    return 0;
}

constexpr infra::Verb write_verb{
    .name = "write",
    .usage = "[--append] <path> <value> — put a value there",
    .run = run_write,
    .help =
        "write [--append] <path> <value>\n"
        "\n"
        "Words after the path are joined with spaces. Quote an argument to keep\n"
        "its whitespace or pass an empty value. Quotes and backslash escapes use\n"
        "the common command grammar; no shell expansion is performed.\n"
        "\n"
        "The node is made if it is missing, because otherwise there would be nothing\n"
        "to write to — and whether that is allowed is the parent directory's\n"
        "decision, so a refusal comes back in the parent's own words.\n"
        "\n"
        "  --append   add a LINE to the end instead of replacing the value. On a host\n"
        "             file that is one open in append mode, however long the file is;\n"
        "             on a stream it is one record; on anything else it is read, add,\n"
        "             write. A plain write of a host file goes through a sibling and a\n"
        "             rename, which is right for a whole file and quadratic for a log.\n",
};

const bool write_declared = commands::declare(write_verb);

}  // namespace
