/*
 * Publishes a tool as a directory of nodes and keeps a matching link under /tools/menu.
 * describeTool writes the nodes, puts watches on three of them and then calls rebuildMenu once;
 * later, a change to a watched node runs the same rebuildMenu. That function gets only the
 * directory address and reads everything else back from the tree, so the nodes are the single
 * source for what the menu shows. The watches are the one piece of state held here, in a
 * process-wide store behind a mutex.
 */
#include "tools/catalog.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "infra/exec/command_line.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "infra/tree/watch.hpp"
#include "infra/watch/watch_at.hpp"

namespace tools {
namespace {

const infra::path menu_root("/tools/menu");

// Strips line ends from the tail only: "1\r\n" becomes "1", while spaces and inner newlines stay.
std::string catalog_trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

// A failed read and an empty node both give an empty string, so rebuildMenu falls back to its
// defaults in either case.
std::string catalog_text(const infra::path& address) {
    // Unchecked: the program publishes its own tool catalog; a person opens a tool through the console.
    auto text = infra::unchecked::read(address);
    return text ? catalog_trimmed(*text) : std::string();
}

// The entries' watches live until the process ends.
struct CatalogWatches {
    std::mutex mutex;
    std::vector<infra::Watch> watches;
};

CatalogWatches& catalog_watches() {
    static auto* kept = new CatalogWatches;  // never destroyed: watch callbacks may run at exit
    return *kept;
}

void catalog_publish(const infra::path& address, std::string_view value, infra::Owner& owner, infra::Meta meta) {
    (void)infra::publish(address, std::string(value), &owner, std::move(meta));
}

// True only strictly below the menu root. The length test comes first so that the index is in
// range; the root has 11 characters, so text[11] must be the slash. "/tools/menu/x" passes,
// "/tools/menu" is too short, and "/tools/menus/x" has an 's' there.
bool catalog_below_menu(const infra::path& link) {
    const std::string& text = link.str();
    return text.size() > menu_root.str().size() && text.starts_with(menu_root.str()) &&
           text[menu_root.str().size()] == '/';
}

}  // namespace

void describeTool(const infra::path& dir, infra::Owner& owner, const ToolInfo& info) {
    infra::Meta meta;
    meta.caption = std::string(info.title.empty() ? info.description : info.title);
    meta.section = "tools";
    // Unchecked: the program publishes its own tool catalog; a person opens a tool through the console.
    (void)infra::unchecked::set_meta(dir, std::move(meta));

    infra::Meta what;
    what.caption = "What this is";
    what.readonly = true;
    catalog_publish(dir / "info", catalog_trimmed(info.description), owner, std::move(what));
    infra::Meta attaches;
    attaches.caption = "What it attaches to";
    attaches
        .hint = "a `key: value` record — a node-tool says `tool: 1`. Read by whoever is choosing, not by the catalog";
    catalog_publish(dir / "for", catalog_trimmed(info.info), owner, std::move(attaches));
    infra::Meta offered;
    offered.caption = "Offered in the menu";
    offered.hint = "1 links it into the Tools button, 0 takes it out — now, not at the next start";
    catalog_publish(dir / "menu", info.menu ? "1\n" : "0\n", owner, std::move(offered));
    infra::Meta group;
    group.caption = "Submenu";
    group.hint = "which group in the button; empty is straight in it";
    catalog_publish(dir / "group", catalog_trimmed(info.group), owner, std::move(group));
    infra::Meta opens;
    opens.caption = "What the menu entry types";
    opens.hint = "empty means `panel browse` on this directory";
    catalog_publish(dir / "opens", catalog_trimmed(info.opens), owner, std::move(opens));
    // What a click on the entry runs: a user-level session or agent must not choose it.
    infra::Access typed;
    typed.set(infra::AccessOp::write, infra::Privilege::poweruser);
    (void)infra::unchecked::set_access(dir / "opens", typed);

    if (!info.verb_name.empty()) {
        (void)infra::unchecked::mkdirp(dir / "bin", &owner, true);
        const infra::path verb = dir / "bin" / info.verb_name;
        // Whatever already stands at this address is kept, so describing the tool again does not
        // replace its verb.
        if (!infra::exists(verb) && !infra::is_link(verb)) {
            auto node = infra::VerbNode::script_verb(std::string(info.verb_script), std::string(info.verb_usage));
            (void)infra::unchecked::insert(verb, std::move(node), &owner);
        }
    }

    for (std::string_view name : {"menu", "group", "opens"}) {
        // The callback holds its own copy of dir because it outlives this call and the caller's
        // reference.
        infra::Watch watch = infra::add_watch(dir / name, [dir](const infra::Event&) { rebuildMenu(dir); });
        CatalogWatches& kept = catalog_watches();
        std::lock_guard lock(kept.mutex);
        kept.watches.push_back(std::move(watch));
    }
    // On a first call the values were published before the watches existed, so this call is what
    // builds the entry.
    rebuildMenu(dir);
}

// The link is named after the directory and sits under the group, if there is one: for /tools/x
// with group "net" it is /tools/menu/net/x, with no group /tools/menu/x.
void rebuildMenu(const infra::path& dir) {
    const std::string group = catalog_text(dir / "group");
    infra::path link = menu_root;
    if (!group.empty()) link = infra::path(infra::join_path_text(link.str(), group));
    link = infra::path(infra::join_path_text(link.str(), dir.name()));

    const std::string opens = catalog_text(dir / "opens");
    // The address is quoted to stay one word of the command; a text from opens is already a whole
    // line and is used as it is.
    const std::string command = opens.empty() ? "panel browse " + infra::quote_word(dir.str()) : opens;
    // Unchecked: the program publishes its own tool catalog; a person opens a tool through the console.
    infra::Meta meta = infra::unchecked::stat(dir);
    // Added to the meta just read, so the caption and section set by describeTool survive the
    // write. This happens even when the tool is not offered.
    meta.extra["menu.command"] = command;
    (void)infra::unchecked::set_meta(dir, std::move(meta));

    if (!catalog_below_menu(link)) return;  // a group that climbs out of the menu links nothing
    auto flag = infra::unchecked::read(dir / "menu");
    // A flag node that cannot be read counts as not offered.
    const bool offered = flag && infra::as_flag(catalog_trimmed(*flag), false);
    const bool present = infra::exists(link) || infra::is_link(link);
    if (offered) {
        if (present) return;
        (void)infra::unchecked::mkdirp(link.parent(), nullptr, true);
        (void)infra::unchecked::symlink(dir, link, nullptr);
    } else if (infra::exists(link)) {
        (void)infra::unchecked::remove(link);
    }
}

}  // namespace tools
