// cat: what a node holds.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/stream_types.hpp"

namespace {

using commands::sgr::reset;
using commands::sgr::yellow;

// What a device's field or block says while its instrument cannot be heard.
constexpr std::string_view not_live_key = "dev.not-live";

infra::Result<int> run_cat(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2) return infra::fail("usage: cat <path>");
    const std::string address = commands::absolute(context, words[1]);
    auto found = INFRA_TRY(infra::checked::resolve(context, infra::path(address), infra::AccessOp::read));
    infra::Node& node = *found.node;
    if (node.kind() == infra::NodeKind::directory)
        return infra::fail("{} is a directory — try `ls`", infra::in_quotes(address));

    if (auto reader = node.open(false)) {
        // Only what is held now: records arriving meanwhile cannot keep cat reading.
        const std::uint64_t held = reader->pending();
        std::string text;
        std::string record;
        std::uint64_t discarded = 0;
        for (std::uint64_t i = 0; i < held; ++i) {
            infra::StreamRead got = reader->read_into(record);
            if (got.status != infra::StreamRead::record) break;
            text += record;
            discarded += got.dropped;
        }
        // What a node holds may come from outside: shown with its lines, never its sequences.
        if (!text.empty()) commands::print(context, infra::printable(text, infra::LineBreaks::kept));
        if (discarded != 0)
            commands::print(context,
                            fmt::format("{}{} record(s) were discarded before this{}\n", yellow, discarded, reset));
        return 0;
    }

    auto value = INFRA_TRY(node.read());
    commands::print(context, fmt::format("{}\n", infra::printable(value, infra::LineBreaks::kept)));
    // The last value read from an instrument that cannot be heard now says so, on the error
    // stream, so a script that reads the value from the output still gets the value alone.
    const infra::Meta about = node.meta();
    if (auto stale = about.extra.find(std::string(not_live_key)); stale != about.extra.end() && !stale->second.empty())
        commands::print_error(context, fmt::format("{}: {}", address, stale->second));
    return 0;
}

constexpr infra::Verb cat_verb{
    .name = "cat",
    .usage = "<path> — what a node holds",
    .run = run_cat,
    .help =
        "cat <path>\n"
        "\n"
        "What a node holds. On a verb that is its usage line, since asking what a\n"
        "command does and reading it are the same question.\n"
        "\n"
        "A directory has no value; use ls.\n"
        "\n"
        "A device's field whose instrument cannot be heard (its link is down or its\n"
        "poll failed) prints the last value read, then \"<path>: not live — <reason>,\n"
        "since <time>\" (when its poll began to fail) or \"…, last read <time>\" (its\n"
        "link is down) on the error stream; the status stays 0, so a script reading\n"
        "the value from the output gets the value alone. `meta <path>` gives its age.\n",
};

const bool cat_declared = commands::declare(cat_verb);

}  // namespace
