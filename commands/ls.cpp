// ls: what is in a directory, one line per child with a marker for its kind.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace {

namespace sgr = commands::sgr;

// Prints a directory as one coloured line per child, or just the address when the node is not a
// directory. run_ls resolves the path with the list right, asks the node for its children, drops
// those the caller may not see and passes the rest to child_line, which picks marker and colour by
// kind. A region or link needs a further read check before its details are shown; without it the
// line stays, with less on it. The text is gathered in one string and printed at the end.
std::string extra_or_empty(const infra::Meta& meta, const char* key) {
    auto it = meta.extra.find(key);
    return it == meta.extra.end() ? std::string() : it->second;
}

// Names and link targets may come from an instrument's storage, a host or a zip: escaped.
std::string child_line(infra::ExecContext& context, const std::string& raw_name, infra::Node& child) {
    // Escaped before the colour codes are added, so those codes stay intact while control
    // characters in a name do not reach the terminal raw.
    const std::string name = infra::printable(raw_name);
    switch (child.kind()) {
    case infra::NodeKind::directory: return fmt::format("  {}{}/{}\n", sgr::blue, name, sgr::reset);
    case infra::NodeKind::stream: return fmt::format("  {}{}|{}\n", sgr::cyan, name, sgr::reset);
    case infra::NodeKind::region: {
        std::string details;
        if (infra::checked::allow(context, child, infra::AccessOp::read)) {
            const infra::Meta meta = infra::node_info(child);
            // With io.bytes 1024, io.pct 50 and io.state filling this reads "1024 B, 50%,
            // filling"; a missing key leaves its place empty.
            details = infra::printable(fmt::format("{} B, {}%, {}", extra_or_empty(meta, "io.bytes"),
                                                   extra_or_empty(meta, "io.pct"), extra_or_empty(meta, "io.state")));
        }
        return fmt::format("  {}{}#{} {}{}{}\n", sgr::yellow, name, sgr::reset, sgr::dim, details, sgr::reset);
    }
    case infra::NodeKind::link: {
        // The question mark stays both when reading is refused and when the read fails, so one
        // unreadable link does not end the listing.
        std::string target = "?";
        if (infra::checked::allow(context, child, infra::AccessOp::read))
            if (auto stored = child.read()) target = infra::printable(*stored);
        return fmt::format("  {}{} -> {}{}\n", sgr::magenta, name, target, sgr::reset);
    }
    default: break;
    }
    // Reached only by kinds the switch does not return for; a script gets $ and any other
    // executable *.
    if (child.executable())
        return fmt::format("  {}{}{}{}\n", sgr::green, name, child.exec_kind() == infra::ExecKind::script ? "$" : "*",
                           sgr::reset);
    return fmt::format("  {}\n", name);
}

infra::Result<int> run_ls(infra::ExecContext& context, const std::vector<std::string>& words) {
    const std::string address = words.size() > 1 ? commands::absolute(context, words[1])
                                                 : commands::absolute(context, "");
    // The list right is asked for before the kind is known, so it is needed even when the address
    // turns out to be a plain value.
    auto found = INFRA_TRY(infra::checked::resolve(context, infra::path(address), infra::AccessOp::list));
    infra::Node& node = *found.node;
    // Not an error: the address is echoed and the verb succeeds.
    if (node.kind() != infra::NodeKind::directory) {
        commands::print_line(context, infra::printable(address));
        return 0;
    }
    std::string text = fmt::format("{}{}:{}\n", sgr::dim, infra::printable(address), sgr::reset);
    // A listing that fails says why: an instrument's that never ended is no empty folder.
    auto listed = INFRA_TRY(node.list());
    if (listed.empty()) {
        text += "  (empty)\n";
    } else {
        for (const infra::ChildEntry& entry : listed) {
            // An entry may carry no node, so that is tested before the pointer is dereferenced;
            // hidden children are skipped without a word.
            if (!entry.node || !infra::checked::visible(context, *entry.node)) continue;
            text += child_line(context, entry.name, *entry.node);
        }
    }
    commands::print(context, text);
    return 0;
}

constexpr infra::Verb ls_verb{
    .name = "ls",
    .usage = "[path] — what is in a directory",
    .run = run_ls,
    .help =
        "ls [path]\n"
        "\n"
        "Lists a directory, naming the path it listed — with a current directory in play,\n"
        "that is a question the reader has. A trailing / marks a directory, a * a\n"
        "compiled verb, a $ one written in Lua (which you can `cat` and edit), and a |\n"
        "a stream — so one glance says which names can be entered, run,\n"
        "or followed. A link is shown with what it points at.\n"
        "\n"
        "Listing never reads a node's value, so it never reaches an instrument.\n",
};

const bool ls_declared = commands::declare(ls_verb);

}  // namespace
