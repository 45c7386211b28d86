// help: every command on the search path, or one thing explained.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace {

namespace sgr = commands::sgr;

// Lists the commands on the search path, or explains one name by trying several sources in turn.
// run_help picks list or explain by the word count. explain first looks for the command itself, to
// learn its level and body, then tries the page under /doc, then a device description, and last
// the command's own usage or value. The first source that answers ends the search. Nodes that the
// context may not see or read are passed over on the way, so a listing can be shorter for one
// context than for another.
bool usable(const infra::ExecContext& context, const infra::Node& node) {
    return node.executable() && infra::checked::visible(context, node) &&
           infra::checked::allow(context, node, infra::AccessOp::read).has_value();
}

// The command there, when the context may see and read it.
std::optional<infra::NodeRef> usable_at(const infra::ExecContext& context, const std::string& address) {
    // A failed resolve, a node that does not run and one that is hidden all come back as nullopt,
    // so callers simply move on to their next candidate.
    auto found = infra::checked::resolve(context, infra::path(address), infra::AccessOp::read);
    if (!found || !found->node->executable() || !infra::checked::visible(context, *found->node)) return std::nullopt;
    return std::move(*found);
}

// An absent key and an empty value look the same to the caller, which lets summary_of fall through
// from one source to the next.
std::string extra(const infra::Meta& meta, const char* key) {
    auto it = meta.extra.find(key);
    return it == meta.extra.end() ? std::string() : it->second;
}

// The one-line summary: what follows the usage's " — ", else the whole line.
std::string summary_of(const infra::Meta& meta) {
    // The sources go from the most specific to the least: the verb's own usage, then the caption,
    // then a plain usage entry. Each is consulted only while the text is still empty.
    std::string usage = extra(meta, "verb.usage");
    if (usage.empty()) usage = meta.caption;
    if (usage.empty()) usage = extra(meta, "usage");
    // In UTF-8 the dash takes three bytes, so with its space this is four; the offsets below count
    // bytes, not characters.
    constexpr std::string_view dash = "— ";
    if (usage.starts_with(dash)) return usage.substr(dash.size());
    // The space in front is part of the search, so a dash inside a word does not split the line.
    // For "[name] — this list" the space is at 6, and 6 + 1 + 4 = 11 is where "this list" starts.
    if (auto at = usage.find(std::string(" ") + std::string(dash)); at != std::string::npos)
        return usage.substr(at + 1 + dash.size());
    return usage;
}

// Directories are walked in search order and the first usable entry of a name wins, the same order
// in which explain looks a bare name up. A directory that cannot be listed is skipped, and the
// rest are still shown.
int list(infra::ExecContext& context, const std::vector<std::string>& search) {
    std::set<std::string, std::less<>> shown;
    // The set only answers whether a name was taken already; the rows keep the order in which the
    // entries were found.
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t widest = 0;
    for (const std::string& dir : search) {
        auto entries = infra::checked::list(context, infra::path(dir));
        if (!entries) continue;
        for (const infra::ChildEntry& entry : *entries) {
            // An unusable entry is skipped before its name is recorded, so a usable command of the
            // same name in a later directory can still appear.
            if (!entry.node || !usable(context, *entry.node) || shown.contains(entry.name)) continue;
            shown.insert(entry.name);
            widest = std::max(widest, entry.name.size());
            rows.emplace_back(entry.name, summary_of(infra::node_info(*entry.node)));
        }
    }
    std::string text;
    // The colour codes stand outside the padded field and so do not count towards its width. With
    // "help" and "hexwrite" the widest is 8, the column is 10, and "help" is followed by six
    // spaces.
    for (const auto& [name, summary] : rows)
        fmt::format_to(std::back_inserter(text), "  {}{:<{}}{}{}\n", sgr::cyan, infra::printable(name), widest + 2,
                       sgr::reset, infra::printable(summary));
    fmt::format_to(std::back_inserter(text), "\n{}`help <name>` for the long form, where there is one.{}\n", sgr::dim,
                   sgr::reset);
    commands::print(context, text);
    return 0;
}

// A device's directory holds its identity in info and its verbs in bin; its blocks
// are the children that name their block.
bool is_device(const infra::ExecContext& context, const infra::path& at) {
    // Both halves must hold: a readable info alone, without a bin/run that resolves, does not make
    // a directory a device.
    return infra::checked::read(context, at / "info").has_value() &&
           infra::checked::resolve(context, at / "bin" / "run", infra::AccessOp::read).has_value();
}

// What a person asks of a device: what it is, where it hangs, what it holds and what it runs.
int describe_device(infra::ExecContext& context, const std::string& name, const infra::path& at) {
    const std::string info = infra::checked::read(context, at / "info").value_or("");
    // When the address cannot be made canonical, the absolute one stands in, so there is text to
    // show either way.
    const std::string real = infra::canonical(at).value_or(at.str());
    // An empty value is replaced by the fallback, so an info that could not be read still gives a
    // complete line with question marks.
    const auto field = [&](std::string_view key, std::string_view fallback = "?") {
        std::string value(infra::line_field(info, key));
        return value.empty() ? std::string(fallback) : value;
    };
    // Trailing line ends are cut because the value is placed in the middle of a line. A leaf that
    // cannot be read gives an empty string.
    const auto line_of = [&](std::string_view leaf) {
        std::string text = infra::checked::read(context, at / std::string(leaf)).value_or("");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    };
    std::string text = fmt::format("{}{}{}", sgr::cyan, infra::printable(name), sgr::reset);
    // The comparison is with the name as it was typed, so the arrow appears whenever that differs
    // from the resolved address.
    if (real != name) fmt::format_to(std::back_inserter(text), " → {}", infra::printable(real));
    fmt::format_to(std::back_inserter(text), ": {}\n", infra::printable(field("name", "a device")));
    fmt::format_to(std::back_inserter(text), "  model {}, serial number {}, firmware {}\n",
                   infra::printable(field("model")), infra::printable(field("serial")),
                   infra::printable(field("firmware")));
    const auto target = infra::link_target(at / "link");
    const std::string link = target ? target->str() : std::string("none");
    fmt::format_to(std::back_inserter(text), "  link {}, protocol {}, profile {}\n", infra::printable(link),
                   infra::printable(line_of("protocol")), infra::printable(line_of("profile")));
    // Names and what they are, the second column far enough right for the longest name.
    using Rows = std::vector<std::pair<std::string, std::string>>;
    // Rows arrive already made printable, so the width is measured on what is shown. It starts at
    // 12 and grows only for longer names: "set-speed" is padded from 9 to 12, then two spaces
    // follow. No rows give an empty string, which the callers use to leave out the heading.
    auto columns = [](const Rows& rows) {
        std::size_t width = 12;
        for (const auto& row : rows) width = std::max(width, row.first.size());
        std::string out;
        for (const auto& [left, right] : rows)
            fmt::format_to(std::back_inserter(out), "    {:<{}}  {}\n", left, width, right);
        return out;
    };
    Rows block_rows;
    if (auto entries = infra::checked::list(context, at)) {
        for (const infra::ChildEntry& entry : *entries) {
            // Only visibility is asked here, not usable, since a block does not have to be
            // executable to be listed.
            if (!entry.node || !infra::checked::visible(context, *entry.node)) continue;
            const infra::Meta meta = infra::node_info(*entry.node);
            // The presence of the key is what counts; its value is not looked at.
            if (!meta.extra.contains("dev.block")) continue;
            block_rows.emplace_back(infra::printable(entry.name), infra::printable(meta.caption));
        }
    }
    const std::string blocks = columns(block_rows);
    if (!blocks.empty())
        text += "  blocks — `view-struct " + infra::printable(name) + "/<block>` shows one:\n" + blocks;
    Rows verb_rows;
    // If bin cannot be listed, the rows stay empty and the verbs section is dropped without
    // failing the description.
    if (auto entries = infra::checked::list(context, at / "bin")) {
        for (const infra::ChildEntry& entry : *entries) {
            if (!entry.node || !usable(context, *entry.node)) continue;
            verb_rows.emplace_back(infra::printable(entry.name),
                                   infra::printable(summary_of(infra::node_info(*entry.node))));
        }
    }
    const std::string verbs = columns(verb_rows);
    if (!verbs.empty())
        text += "  verbs — run by name while it is the current device, `help <verb>` for one:\n" + verbs;
    commands::print(context, text);
    return 0;
}

// The level a command needs, from its declaration: the level its node runs at, else the
// level its verb record names for what it sends further in (a device's command, checked
// where it goes out). Empty for a command anyone may run.
std::string level_note(const infra::Node& node) {
    const infra::Privilege needed = infra::checked::run_level(node);
    // The empty note can be joined to other text without a test, and explain checks for it before
    // a separate print.
    if (needed == infra::Privilege::user) return {};
    const std::string_view level = infra::privilege_name(needed);
    return fmt::format("{}needs {} — su {}{}\n", sgr::dim, level, level, sgr::reset);
}

// The first loop only gathers facts about the command and prints nothing, because the page step
// needs them: known and runs decide whether a page belongs to this command, and note is added
// beneath the text that is finally shown.
infra::Result<int> explain(infra::ExecContext& context, const std::string& name,
                           const std::vector<std::string>& search) {
    std::string note;
    bool known = false;
    std::string runs;  // the body of the script verb found, when it is one
    std::vector<std::string> found_at;
    // A name with a slash is a single address, made absolute for this context; a bare name becomes
    // one candidate for each search directory.
    if (name.find('/') != std::string::npos)
        found_at.push_back(commands::absolute(context, name));
    else
        for (const std::string& dir : search) found_at.push_back(infra::join_path_text(dir, name));
    for (const std::string& address : found_at) {
        auto found = usable_at(context, address);
        if (!found) continue;
        known = true;
        // For an executable that is not a VerbNode the body stays empty, and the ownership test on
        // the page below then never rejects the page.
        if (auto* verb = dynamic_cast<const infra::VerbNode*>(found->node.get())) runs = verb->body();
        note = level_note(*found->node);
        if (found->node->exec_kind() == infra::ExecKind::script)
            note += fmt::format("{}(a script — `cat` it, edit it){}\n", sgr::dim, sgr::reset);
        break;
    }

    if (auto page = infra::checked::resolve(context, infra::path(infra::join_path_text("/doc", name)),
                                            infra::AccessOp::read)) {
        infra::Node& node = *page->node;
        if (infra::checked::visible(context, node)) {
            auto text = node.read();
            // A page that opens with its command's address is that command's: a device's verb
            // of the same name that runs another (the Modbus drive's set-speed beside the k512's
            // page) is told by its own usage below.
            const std::string first = text ? text->substr(0, text->find_first_of(" \n")) : std::string();
            // A page is set aside only if the command was found, has a body, and that body does
            // not contain the address opening the page. A page that opens with a plain word, such
            // as "help [name]", is not rejected by this test.
            const bool others = known && !runs.empty() && first.starts_with('/') && !runs.contains(first);
            if (text && !others) {
                // A page off the search path gets its command's level from that command.
                if (!known && first.starts_with('/'))
                    if (auto command = usable_at(context, first)) note = level_note(*command->node) + note;
                // The next output, the note included, starts on a line of its own.
                if (!text->empty() && !text->ends_with('\n')) *text += '\n';
                commands::print(context, *text + note);
                return 0;
            }
        }
    }

    // Only a name with a slash is tried as a device; a bare name goes straight on to the usage
    // lookup.
    if (name.find('/') != std::string::npos) {
        const infra::path at(commands::absolute(context, name));
        if (is_device(context, at)) return describe_device(context, name, at);
        if (at == infra::path("/dev/current") && !infra::exists(at))
            return infra::fail("no device is current — `connect` one; `ls /dev/live` lists what is bound");
    }

    // The candidates are resolved again, as the first loop kept text and no node. One with neither
    // a usage nor a readable value does not end the search; the next directory gets its turn.
    for (const std::string& candidate : found_at) {
        auto found = usable_at(context, candidate);
        if (!found) continue;
        infra::Node& node = *found->node;
        const infra::Meta meta = infra::node_info(node);
        auto verb_usage = meta.extra.find("verb.usage");
        // The whole usage is kept here, arguments included, unlike in summary_of: name "quit" with
        // usage "— leave" prints as "quit — leave".
        const std::string usage = verb_usage != meta.extra.end() ? verb_usage->second : meta.caption;
        if (!usage.empty()) {
            commands::print(context, fmt::format("{} {}\n{}", name, usage, note));
            return 0;
        }
        // With no usage to show, a verb's own value is the last resort. Scripts are left out of
        // this step.
        if (node.exec_kind() == infra::ExecKind::verb && infra::checked::allow(context, node, infra::AccessOp::read)) {
            if (auto value = node.read()) {
                commands::print_line(context, *value);
                if (!note.empty()) commands::print(context, note);
                return 0;
            }
        }
    }
    // A command or page the context may not see ends here with the same words as a name that does
    // not exist.
    return infra::fail("nothing known about {}", infra::in_quotes(name));
}

infra::Result<int> run_help(infra::ExecContext& context, const std::vector<std::string>& words) {
    const std::vector<std::string> search = infra::command_search_path();
    // The first word is the command itself, so fewer than two means no name was given. Words after
    // the second are ignored.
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
        "command: a record format or a concept has as much need of one.\n"
        "\n"
        "With a device's address, says what the device is: its model, serial number\n"
        "and firmware, its link, its blocks and its verbs.\n"
        "\n"
        "A command that needs more than user level says so on its last line, as its\n"
        "declaration has it (\"needs root — su root\").\n"
        "\n"
        "    help /dev/current\n",
};

// Initialising this constant is what makes the declare call run, before any line is typed.
// help_verb is constexpr and therefore complete by then.
const bool help_declared = commands::declare(help_verb);

}  // namespace
