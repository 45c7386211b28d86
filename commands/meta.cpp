// meta: what a node is, rather than what it holds.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"

namespace {

// Captions, hints and extra entries may come from an instrument or a file: shown escaped.
void field(std::string& text, std::string_view label, std::string_view value) {
    // Dropping empty values here lets run_meta pass every annotation without testing it. Labels
    // are padded to ten columns; a longer one such as metadata_revision, with 17 characters, is
    // not cut and pushes its value to the right.
    if (!value.empty())
        fmt::format_to(std::back_inserter(text), "  {:<10} {}\n", infra::printable(label), infra::printable(value));
}

// Builds the whole report from a single checked stat and prints it in one go, so a failed stat
// prints nothing but its error.
infra::Result<int> run_meta(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2) return infra::fail("usage: meta <path> [--no-follow]");
    const std::string address = commands::absolute(context, words[1]);
    // The option counts only as the word right after the path; with anything else there, links are
    // followed.
    const bool follow = !(words.size() > 2 && words[2] == "--no-follow");
    auto about = INFRA_TRY(infra::checked::stat(context, infra::path(address), follow));

    const infra::Meta& info = about;
    std::string text = fmt::format("{}:\n", infra::printable(address));
    field(text, "id", fmt::format("{}", info.id));
    // Tests whether a revision is present, not its value, so a revision of 0 is still shown.
    if (info.revision) field(text, "revision", fmt::format("{}", *info.revision));
    field(text, "metadata_revision", fmt::format("{}", info.metadata_revision));
    field(text, "caption", info.caption);
    field(text, "hint", info.hint);
    field(text, "section", info.section);
    field(text, "unit", info.unit);
    field(text, "format", info.format);
    // Shown only when set, so a missing line means the node is not marked read-only.
    if (info.readonly) field(text, "readonly", "yes");
    // One line per lock, each repeating the label, and no line at all when the list is empty.
    for (const std::string& lock : info.locks) field(text, "locks", lock);
    // The keys of extra entries become labels as they stand, for example io.backing, which is why
    // field escapes the label as well as the value.
    for (const auto& [key, value] : info.extra) field(text, key, value);
    commands::print(context, text);
    return 0;
}

constexpr infra::Verb meta_verb{
    .name = "meta",
    .usage = "<path> — what a node is, rather than what it holds",
    .run = run_meta,
    .help =
        "meta <path>\n"
        "\n"
        "Caption, unit, format, and which verbs a field locks while it is set.\n"
        "\n"
        "An operation on every node, which is why it works on a channel as readily\n"
        "as on a setting. The value itself never carries this: `cat` on a node has\n"
        "to return the value and not a document, and one source of truth is what\n"
        "stops the two from drifting apart.\n"
        "\n"
        "Every node exposes its instance id and metadata revision. Providers may\n"
        "also expose a value revision; annotations may be empty.\n",
};

const bool meta_declared = commands::declare(meta_verb);

}  // namespace
