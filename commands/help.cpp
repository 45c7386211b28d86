// help: every command on the search path, or one thing explained.

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace {

namespace sgr = commands::sgr;

bool usable(const infra::ExecContext& context, const infra::Node& node) {
    return node.executable() && infra::checked::visible(context, node) &&
           infra::checked::allow(context, node, infra::AccessOp::read).has_value();
}

// The command there, when the context may see and read it.
std::optional<infra::NodeRef> usable_at(const infra::ExecContext& context, const std::string& address) {
    auto found = infra::checked::resolve(context, infra::path(address), infra::AccessOp::read);
    if (!found || !found->node->executable() || !infra::checked::visible(context, *found->node)) return std::nullopt;
    return std::move(*found);
}

std::string extra(const infra::Meta& meta, const char* key) {
    auto it = meta.extra.find(key);
    return it == meta.extra.end() ? std::string() : it->second;
}

// The one-line summary: what follows the usage's " — ", else the whole line.
std::string summary_of(const infra::Meta& meta) {
    std::string usage = extra(meta, "verb.usage");
    if (usage.empty()) usage = meta.caption;
    if (usage.empty()) usage = extra(meta, "usage");
    constexpr std::string_view dash = "— ";
    if (usage.starts_with(dash)) return usage.substr(dash.size());
    if (auto at = usage.find(std::string(" ") + std::string(dash)); at != std::string::npos)
        return usage.substr(at + 1 + dash.size());
    return usage;
}

int list(infra::ExecContext& context, const std::vector<std::string>& search) {
    std::set<std::string, std::less<>> shown;
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t widest = 0;
    for (const std::string& dir : search) {
        auto entries = infra::checked::list(context, infra::path(dir));
        if (!entries) continue;
        for (const infra::ChildEntry& entry : *entries) {
            if (!entry.node || !usable(context, *entry.node) || shown.contains(entry.name)) continue;
            shown.insert(entry.name);
            widest = std::max(widest, entry.name.size());
            rows.emplace_back(entry.name, summary_of(infra::node_info(*entry.node)));
        }
    }
    std::string text;
    for (const auto& [name, summary] : rows)
        fmt::format_to(std::back_inserter(text), "  {}{:<{}}{}{}\n", sgr::cyan, infra::printable(name), widest + 2,
                       sgr::reset, infra::printable(summary));
    fmt::format_to(std::back_inserter(text), "\n{}`help <name>` for the long form, where there is one.{}\n", sgr::dim,
                   sgr::reset);
    commands::print(context, text);
    return 0;
}

infra::Result<int> explain(infra::ExecContext& context, const std::string& name,
                           const std::vector<std::string>& search) {
    std::string note;
    for (const std::string& dir : search) {
        auto found = usable_at(context, infra::join_path_text(dir, name));
        if (!found) continue;
        if (found->node->exec_kind() == infra::ExecKind::script)
            note = fmt::format("{}(a script — `cat` it, edit it){}\n", sgr::dim, sgr::reset);
        break;
    }

    if (auto page = infra::checked::resolve(context, infra::path(infra::join_path_text("/doc", name)),
                                            infra::AccessOp::read)) {
        infra::Node& node = *page->node;
        if (infra::checked::visible(context, node)) {
            if (auto text = node.read()) {
                // The note goes on a line of its own whatever the page ends with.
                if (!note.empty() && !text->empty() && !text->ends_with('\n')) *text += '\n';
                commands::print(context, *text + note);
                return 0;
            }
        }
    }

    std::vector<std::string> candidates;
    if (name.find('/') != std::string::npos)
        candidates.push_back(commands::absolute(context, name));
    else
        for (const std::string& dir : search) candidates.push_back(infra::join_path_text(dir, name));
    for (const std::string& candidate : candidates) {
        auto found = usable_at(context, candidate);
        if (!found) continue;
        infra::Node& node = *found->node;
        const infra::Meta meta = infra::node_info(node);
        auto verb_usage = meta.extra.find("verb.usage");
        const std::string usage = verb_usage != meta.extra.end() ? verb_usage->second : meta.caption;
        if (!usage.empty()) {
            commands::print(context, fmt::format("{} {}\n{}", name, usage, note));
            return 0;
        }
        if (node.exec_kind() == infra::ExecKind::verb && infra::checked::allow(context, node, infra::AccessOp::read)) {
            if (auto value = node.read()) {
                commands::print_line(context, *value);
                return 0;
            }
        }
    }
    return infra::fail("nothing known about {}", infra::in_quotes(name));
}

infra::Result<int> run_help(infra::ExecContext& context, const std::vector<std::string>& words) {
    const std::vector<std::string> search = infra::command_search_path();
    if (words.size() < 2) return list(context, search);
    return explain(context, words[1], search);
}

constexpr infra::Verb help_verb{
    .name = "help",
    .usage = "[name] — this list, or one thing explained",
    .run = run_help,
    .help =
        "help [name]\n"
        "\n"
        "Without an argument, lists every directory on the search path, /bin and\n"
        "/scripts/bin, which is where the commands are, so the list cannot fall out\n"
        "of step with them.\n"
        "\n"
        "With a name, reads /doc/<name>. Anything may put a page there, not only a\n"
        "command: a record format or a concept has as much need of one.\n",
};

const bool help_declared = commands::declare(help_verb);

}  // namespace
