// watch: report what happens to a node, or to everything below it.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/watch/watch_at.hpp"
#include "infra/watch/watch_tree.hpp"

namespace {

namespace sgr = commands::sgr;

// Set while a watch line is being written on this thread, so that the events the
// write itself causes are not printed in turn.
thread_local bool printing = false;

// The table entry is a watch queue whose events are printed rather than queued: its
// state only tells the printer whether the entry still exists.
struct Printer {
    std::weak_ptr<infra::WatchQueue::State> entry;
    std::shared_ptr<infra::Out> out;
    std::string key;
    std::function<std::optional<infra::Event>(const infra::Event&)> filter;
    bool under = false;

    void operator()(const infra::Event& event) const {
        const std::shared_ptr<infra::WatchQueue::State> alive = entry.lock();
        if (!alive || !out || !out->node || printing) return;
        printing = true;
        struct Clear {
            ~Clear() { printing = false; }
        } clear;
        std::optional<infra::Event> seen = filter(event);
        if (!seen) return;
        std::string_view text = seen->name.empty() ? seen->data : seen->name;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        const std::string address = under && !seen->path.empty() ? infra::join_path_text(key, seen->path) : key;
        // A value written from outside (link data, an instrument's record) is shown escaped.
        (void)out->node->write(fmt::format("{}{} {}{}{}{}\n", sgr::dim, infra::printable(address),
                                           infra::event_kind_name(seen->kind), text.empty() ? "" : " ",
                                           infra::printable(text, infra::LineBreaks::kept), sgr::reset));
    }
};

infra::Result<int> run_watch(infra::ExecContext& context, const std::vector<std::string>& words) {
    bool under = false;
    std::vector<std::string_view> operands;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--under" || words[i] == "-r")
            under = true;
        else
            operands.push_back(words[i]);
    }

    if (operands.empty()) {
        if (context.watches.empty()) {
            commands::print_line(context, "nothing is being watched");
            return 0;
        }
        std::string text;
        for (const auto& [key, entry] : context.watches) {
            fmt::format_to(std::back_inserter(text), "  {}{}{}\n", key, entry.below() ? "  (and below)" : "",
                           entry.active() ? "" : "   (gone)");
        }
        commands::print(context, text);
        return 0;
    }

    const std::string key = commands::absolute(context, operands[0]);
    const infra::path address(key);
    // Found first and checked second: what is not there yet gets a hint, a refusal does not.
    auto found = infra::resolve(address);
    if (!found) {
        commands::print_error(context, found.error());
        commands::print_line(context, "watch its parent directory to be told when it appears");
        return 1;
    }
    infra::Node& node = *found->node;
    INFRA_TRY(infra::checked::allow(context, node, infra::AccessOp::read));
    auto existing = context.watches.find(key);
    if (existing != context.watches.end() && existing->second.active()) {
        commands::print_warning(context, fmt::format("{} is already being watched", infra::in_quotes(key)));
        return 1;
    }

    auto state = std::make_shared<infra::WatchQueue::State>(1);
    Printer printer{state, context.out ? std::make_shared<infra::Out>(*context.out) : nullptr, key,
                    infra::event_access(context, infra::path(key), node.id()), under};
    infra::WatchQueue entry = under ? infra::WatchQueue(state, infra::watch_node(address, printer))
                                    : infra::WatchQueue(state, node.add_watch(printer, infra::WatchFilter{}));
    // A gone entry is replaced: moving in cancels its watches before the new ones take its place.
    if (existing != context.watches.end())
        existing->second = std::move(entry);
    else
        context.watches.emplace(key, std::move(entry));
    infra::log(commands::log_module, fmt::format("watching {}{}", key, under ? " and everything below it" : ""),
               infra::LogLevel::debug);
    return 0;
}

constexpr infra::Verb watch_verb{
    .name = "watch",
    .usage = "[path] [--under] — report what happens to a node",
    .run = run_watch,
    .help =
        "watch [path] [--under]\n"
        "\n"
        "Reports every change to a node: a value written, a child created or\n"
        "removed, a stream cleared, a reader attached. With no argument, lists what\n"
        "is being watched; `unwatch` stops one.\n"
        "\n"
        "`--under` watches EVERYTHING BELOW it as well, and says which node moved — what\n"
        "you want when you are trying to find out what a profile actually does to a\n"
        "device. Nodes that appear later are picked up; `infra/watch` warns against\n"
        "doing this over `/`, and means it.\n"
        "\n"
        "The notification carries the value, so what is printed is what was written\n"
        "— not a hint to go and read it, which would show the newest value twice\n"
        "when two writes arrive together.\n"
        "\n"
        "A watch belongs to the session and outlives the verb that made it. It\n"
        "does not keep its node alive: when a device disconnects, its nodes go and\n"
        "the watch is listed as gone.\n",
};

const bool watch_declared = commands::declare(watch_verb);

}  // namespace
