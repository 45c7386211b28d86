#include "tools/verbs.hpp"

#include "tools/ui_bounds.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace tools {
namespace {

std::string_view verbs_short_name(std::string_view name) {
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name;
}

std::string verbs_trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Every registered layout's maker, one function here: the face itself is the Designer face's
// library's (with Qt's UI loader), loaded when the first such face opens.
infra::Result<std::shared_ptr<void>> makeRegisteredUiFace(const infra::NodeRef& dir, const infra::path& at,
                                                          infra::Owner& owner,
                                                          const std::vector<std::string>& options) {
    auto make = infra::provided_as<infra::KindSignature>("tools/ui");
    if (!make) return infra::fail(std::move(make.error()));
    return (*make)(dir, at, owner, options);
}

// The first line whose key is "tool" decides; its value must be exactly "1".
}  // namespace

bool isToolRecord(std::string_view record) {
    while (!record.empty()) {
        const auto end = record.find('\n');
        const std::string_view line = record.substr(0, end);
        record = end == std::string_view::npos ? std::string_view() : record.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (verbs_trim(line.substr(0, colon)) != "tool") continue;
        return verbs_trim(line.substr(colon + 1)) == "1";
    }
    return false;
}

namespace {

void verbs_write(infra::ExecContext& context, std::string_view text) {
    if (context.out) context.out->write(text);
}

void verbs_print_tools(infra::ExecContext& context, const std::vector<std::string>& names) {
    if (names.empty()) {
        verbs_write(context,
                    fmt::format("{}this build has no tools linked in{}\n", infra::sgr::yellow, infra::sgr::reset));
        return;
    }
    std::string listing;
    for (const std::string& name : names) {
        // Unchecked: the kinds' own registrations, read to describe them.
        std::string what = infra::unchecked::read_or_empty(zaqgui::panelKindOf(name) / "info");
        while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
        listing += what.empty() ? name + "\n" : name + "   " + what + "\n";
    }
    verbs_write(context, listing);
}

std::string verbs_resolve(infra::ExecContext& context, std::string_view word) {
    return infra::resolve_path_text(context.cwd ? std::string_view(*context.cwd) : std::string_view("/"), word);
}

}  // namespace

std::vector<std::string> listTools() {
    std::vector<std::string> names;
    for (const infra::KindInfo& kind : infra::registered_kinds()) {
        if (kind.catalog != "/panels") continue;
        const std::string name(verbs_short_name(kind.name));
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        // Unchecked: the kinds' own registrations, read to describe them.
        if (isToolRecord(infra::unchecked::read_or_empty(zaqgui::panelKindOf(name) / "for"))) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

infra::Result<int> toolVerb(infra::ExecContext& context, const std::vector<std::string>& words) {
    const std::vector<std::string> tools = listTools();
    if (words.size() <= 1 || words[1] == "list") {
        verbs_print_tools(context, tools);
        return 0;
    }
    if (std::find(tools.begin(), tools.end(), words[1]) == tools.end()) {
        verbs_write(context, fmt::format("{}{}: no such tool{}\n", infra::sgr::red, words[1], infra::sgr::reset));
        verbs_print_tools(context, tools);  // one more write: a session's output keeps both
        return 1;
    }
    const infra::path about(words.size() > 2 ? verbs_resolve(context, words[2]) : std::string("/"));
    if (!infra::exists(about) && !infra::is_link(about))
        return infra::fail(fmt::format("{}: no such node", about.str()));
    // A kind's registration may be closed to the session (the browser reads with the program's
    // rights, so only root runs it): the tool verb keeps that rule as the Tools button does.
    if (auto found = infra::resolve(zaqgui::panelKindOf(words[1])); found)
        INFRA_TRY(infra::checked::allow(context, *found->node, infra::AccessOp::exec));
    // A tool shows what it is about (the editor, a value's text): only what the session may read.
    if (!about.is_root() && infra::exists(about))
        INFRA_TRY(infra::checked::resolve(context, about, infra::AccessOp::read));
    auto made = zaqgui::createPanel(words[1], "", about, zaqgui::How::tab, zaqgui::Wiring{});
    if (!made) return infra::fail(made.error());
    return context.answer(*made);
}

RegisteredLayouts& registeredLayouts() {
    static auto* layouts = new RegisteredLayouts;  // kept to the end of the process
    return *layouts;
}

infra::Result<int> panelRegisterVerb(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto args = INFRA_TRY(infra::parse_args(words, {"--for=", "--priority=", "--info="}));
    const std::int64_t priority = INFRA_TRY(args.number("--priority", 0));
    if (priority < INT32_MIN || priority > INT32_MAX)
        return infra::fail(fmt::format("--priority: '{}' is out of range", *args.find("--priority")));
    const std::string* for_text = args.find("--for");
    const std::string info = for_text && !for_text->empty() ? *for_text + "\n" : std::string("any: 1\n");
    const std::string* info_text = args.find("--info");
    if (args.words.size() < 2) {
        verbs_write(
            context,
            fmt::format("{}usage: panel-register <name> <ui> [--for \"model: 38\"] [--priority N] [--info …]{}\n"
                        "`<ui>` is the address of a node holding a Qt Designer .ui — /mnt/os/… is a file\n",
                        infra::sgr::red, infra::sgr::reset));
        return 1;
    }
    const std::string& name = args.words[0];
    const infra::path address(verbs_resolve(context, args.words[1]));
    if (!infra::exists(address)) {
        // An agent is told of a host path outside its folders as of one that is there.
        INFRA_TRY(infra::checked::allow_missing(context, address, infra::AccessOp::read));
        return infra::fail(fmt::format("{}: there is no node there to read a layout from", address.str()));
    }
    // The face reads the layout with the program's rights later: only what this session may
    // read is registered, and only a layout the window may take.
    const auto found = INFRA_TRY(infra::checked::resolve(context, address, infra::AccessOp::read));
    const std::string xml = INFRA_TRY(readLayout(*found.node));
    if (auto bounded = boundedUi(xml); !bounded) return infra::fail("{}: {}", address.str(), bounded.error());
    RegisteredLayout layout{
        .description = info_text && !info_text->empty() ? *info_text : fmt::format("Layout from {}", address.str()),
        .info = info,
        .ui = address.str(),
        .priority = static_cast<std::int32_t>(priority),
    };
    const std::string category = info.find("tool: 1") != std::string::npos ? "tool" : "device";
    const infra::KindInfo kind{"/panels", category + "/" + name, &defineUiKind, &makeRegisteredUiFace};
    // A name registered again takes the new layout, for, info and priority whole.
    std::optional<RegisteredLayout> before;
    {
        RegisteredLayouts& layouts = registeredLayouts();
        std::lock_guard lock(layouts.mutex);
        if (auto found = layouts.by_name.find(name); found != layouts.by_name.end()) before = found->second;
        layouts.by_name[name] = layout;
    }
    try {
        infra::register_kind(kind);
        if (before) infra::republish_kind(kind);
    } catch (const std::exception& refused) {
        RegisteredLayouts& layouts = registeredLayouts();
        std::lock_guard lock(layouts.mutex);
        if (before)
            layouts.by_name[name] = *before;
        else
            layouts.by_name.erase(name);
        return infra::fail(refused.what());
    }
    if (before) {
        const std::string said = fmt::format("{} replaced — {} (was {})", zaqgui::panelKindOf(name).str(),
                                             address.str(), before->ui);
        infra::log_info("panels", said);
        context.out->line(said);
    } else
        infra::log_info("panels", fmt::format("{} — {}", zaqgui::panelKindOf(name).str(), address.str()));
    return 0;
}

void defineUiKind(const infra::path& dir, infra::Owner& owner) {
    RegisteredLayout layout;
    {
        RegisteredLayouts& layouts = registeredLayouts();
        std::lock_guard lock(layouts.mutex);
        if (auto found = layouts.by_name.find(std::string(dir.name())); found != layouts.by_name.end())
            layout = found->second;
    }
    zaqgui::describeFace(dir, owner, {layout.description, layout.description, layout.info, layout.priority});
    infra::Meta meta;
    meta.caption = "Layout";
    meta.hint = "the address of the node this face reads its .ui from";
    (void)infra::publish(dir / "ui", layout.ui + "\n", &owner, std::move(meta));
}

namespace {

[[maybe_unused]] const bool verbs_provided = [] {
    infra::provide("tools/tool", &toolVerb);
    infra::provide("tools/panel-register", &panelRegisterVerb);
    return true;
}();

}  // namespace

}  // namespace tools
