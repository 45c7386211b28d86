/*
 * Turns the words of a create command into a panel. parsePanelArgs sorts them into an id, an
 * optional device, a placement and the wiring, resolving addresses against the caller's working
 * directory. panel_args_create then takes one of two paths: a dialog is asked and waited for, and
 * its answer becomes the exit status, while the other placements answer with the new panel's
 * address. The verb is registered by name when the library loads.
 */
#include "zaqgui/panels/panel_args.hpp"

#include <fmt/format.h>

#include <memory>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace zaqgui {
namespace {

infra::path panel_args_resolve(std::string_view word, std::string_view base) {
    return infra::path(infra::resolve_path_text(base, word));
}

bool panel_args_one_word(const std::string& id) {
    return !id.empty() && id.find('/') == std::string::npos && id != "." && id != "..";
}

}  // namespace

infra::Result<int> panel_args_create(const std::string& kind, infra::ExecContext& ctx,
                                     const std::vector<std::string>& args) {
    // Element 0 is the verb itself, so a size of 1 means that no id was typed.
    if (args.size() <= 1) {
        if (ctx.out) {
            ctx.out->error(
                fmt::format("usage: {}/bin/create <id> [device] [--tab|--window|--dialog|--modal|--exclusive] "
                            "[--src <node>]… [--into <node>] [--under <panel-id>]",
                            panelKindOf(kind).str()));
            ctx.out->line("the CALLER names the instance, so it knows the address it made");
        }
        return 1;
    }
    auto parsed = INFRA_TRY(parsePanelArgs(args, ctx.cwd ? std::string_view(*ctx.cwd) : std::string_view("/")));
    // Dialogs must branch off here, since createPanel refuses How::dialog. The call returns once
    // the question is over, and an answer other than accepted gives status 1.
    if (parsed.how == How::dialog) {
        auto asked = askPanelOf(kind, parsed.id, parsed.device, parsed.wiring);
        if (!asked) return ctx.error(asked.error());
        infra::log("panels", *asked == 0 ? "panel accepted" : "panel cancelled", infra::LogLevel::debug);
        return *asked == 0 ? 0 : 1;
    }
    auto made = createPanel(kind, parsed.id, parsed.device, parsed.how, parsed.wiring);
    if (!made) return ctx.error(made.error());
    return ctx.answer(*made);
}

infra::Result<PanelArgs> parsePanelArgs(const std::vector<std::string>& args, std::string_view base) {
    // Names written with a trailing = carry a value and are looked up below without the sign.
    const infra::Args words = INFRA_TRY(infra::parse_args(
        args, {"--window", "--dialog", "--tab", "--modal", "--exclusive", "--src=", "--into=", "--under="}));
    if (words.words.empty() || words.words.size() > 2)
        return infra::fail("expected a panel kind/id and at most one device");
    PanelArgs parsed;
    parsed.id = words.words[0];
    // Fixed precedence, whatever the order on the line: the later flag in this list wins.
    static constexpr std::pair<std::string_view, How> placements[] = {{"--window", How::window},
                                                                      {"--dialog", How::dialog},
                                                                      {"--tab", How::tab},
                                                                      {"--modal", How::modal},
                                                                      {"--exclusive", How::exclusive}};
    // There is no break, so a later table row overwrites an earlier one: `--exclusive --window`
    // gives exclusive. With none of the flags the default, tab, stays.
    for (const auto& [flag, how] : placements)
        if (words.find(flag)) parsed.how = how;
    // Order matters: applyWiring numbers the links under src in the order collected here. Whether
    // a source exists is checked there, not here.
    for (const std::string& source : words.all("--src"))
        parsed.wiring.sources.push_back(panel_args_resolve(source, base));
    if (const std::string* into = words.find("--into")) parsed.wiring.into = panel_args_resolve(*into, base);
    if (const std::string* under = words.find("--under")) {
        // The name is later appended to /panels/live/, so a slash or ".." would lead to something
        // other than a direct child of that directory.
        if (!panel_args_one_word(*under)) return infra::fail("an instance's name is one word, not a path");
        parsed.wiring.under = *under;
    }
    if (words.words.size() == 2) {
        parsed.device = panel_args_resolve(words.words[1], base);
        // Checked before anything is built, so a mistyped device leaves no half-made panel behind.
        if (!infra::exists(parsed.device)) return infra::fail("{}: no such node", parsed.device.str());
    }
    return parsed;
}

// The create verb every kind publishes calls this once the window's libraries are in.
[[maybe_unused]] const bool panel_args_provided = (infra::provide("zaqgui/panel-create", &panel_args_create), true);

}  // namespace zaqgui
