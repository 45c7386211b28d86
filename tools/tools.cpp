// The tools module's registrations: /tools and its menu, the Tools button's settings, the
// `tool` and `panel-register` verbs, and the tools' face kinds. Both front ends declare them;
// the verbs' bodies and the faces come with the window's libraries.

#include <array>

#include "infra/exec/exec_context.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "tools/module.hpp"
#include "zaqgui/panels/face_info.hpp"

namespace tools {
namespace {

// Unchecked: the program publishes its own tools menu at start.
void tools_made() { (void)infra::unchecked::mkdirp("/tools/menu", nullptr, true); }

// The browser is root's: its menu link leads to a registration that user and poweruser
// sessions may neither run nor see.
void tools_in_menu() {
    // Unchecked: the program publishes its own tools menu at start.
    if (!infra::unchecked::mkdirp("/tools/menu", nullptr, true)) return;
    bool browse = false;
    // Kinds are named by path, so it is the last part that is compared: "tool/browse" in the
    // "/panels" catalog gives "browse" and counts, while the same name in another catalog does
    // not.
    for (const infra::KindInfo& kind : infra::registered_kinds())
        if (kind.catalog == "/panels" && infra::path(kind.name).name() == "browse") browse = true;
    // Without the kind there is nothing for a link to lead to; the menu directory made above
    // stays, and neither link nor access is set.
    if (!browse) return;
    // Resolved against the directory the link will stand in, so that the link and the access set
    // below speak of the same node.
    const infra::path target = infra::resolve_against(zaqgui::panelKindOf("browse"), infra::path("/tools/menu"));
    // A node or a link already under that name is kept as it is. Both are asked for, so that a
    // link counts by itself, whatever it leads to.
    if (!infra::exists("/tools/menu/browse") && !infra::is_link("/tools/menu/browse"))
        (void)infra::unchecked::symlink(target, "/tools/menu/browse", nullptr);
    // Put on the registration and not on the menu link, so the limit holds for whoever reaches the
    // browser by another way. It is outside the test above, so it is set even when the link was
    // there before.
    infra::Access access;
    access.set(infra::AccessOp::exec, infra::Privilege::root);
    access.set(infra::AccessOp::show, infra::Privilege::root);
    (void)infra::unchecked::set_access(target, access);
}

// Like the three definers after it, this describes the face and builds nothing: it is handed to
// register_kind beside a deferred name, under which the code that makes the face is found. A front
// end can therefore list the face without the window's libraries.
void defineBrowseFace(const infra::path& dir, infra::Owner& owner) {
    zaqgui::describeFace(
        dir, owner, {"", "Namespace Browser — the namespace as a window: ls, cat and meta in one place", "tool: 1", 0});
}

void defineEditFace(const infra::path& dir, infra::Owner& owner) {
    zaqgui::describeFace(dir, owner,
                         {"", "Script Editor — one node, and a place to type in it (Save, Revert, Run)", "tool: 1", 0});
}

void defineProgressFace(const infra::path& dir, infra::Owner& owner) {
    zaqgui::describeFace(
        dir, owner,
        {"", "Progress — how far a long operation has got, as a tab, a window or a modal barrier", "tool: 1", 0});
}

// Unlike the three above, this face is registered under device/ and not tool/, and it is described
// with "any: 1" where they have "tool: 1".
void defineUiFace(const infra::path& dir, infra::Owner& owner) {
    zaqgui::describeFace(
        dir, owner,
        {"Layout from a .ui", "Layout from a .ui — a face and its policy, with nothing compiled here", "any: 1", -100});
}

// Constant data, so it is ready before the registrations below run at load. The run entry names a
// body and does not refer to it directly, which lets this file link without the window's code; the
// name has to be the one the body is provided under.
constexpr infra::Verb tools_tool_verb{
    .name = "tool",
    .usage = "[<name> [<node>] | list] — open a tool",
    .run = infra::deferred_verb<"tools/tool">,
    .help =
        "tool                  what there is\n"
        "tool list             the same\n"
        "tool <name>           open it — each opening gets a shared unique instance name\n"
        "tool <name> <node>    open it ABOUT that node — `tool edit /scripts/bin/connect`\n"
        "\n"
        "A tool is a face about nothing in particular: it has no device, it opens because a\n"
        "person asked, and it is hosted wherever panels are hosted. This list is every tool\n"
        "the build has; `/tools` is the MENU — what the Tools button offers, which is what\n"
        "each tool linked itself into. A family's are grouped: `/tools/menu/spectra/spect-lab`\n"
        "points at `/tools/registered/spect-lab`, which is where that kind lives.\n"
        "\n"
        "A PROCEDURE ABOUT AN INSTRUMENT IS NOT IN HERE — calibrating, linearizing or\n"
        "designing a filter is a verb of the DEVICE (`<dev>/bin/energy-calib`,\n"
        "`<dev>/bin/linearize`, `<dev>/bin/filter`), because without an instrument it is\n"
        "about nothing. What it computes is a stage beside it (`ls /stages/registered`).\n"
        "\n"
        "It is an ordinary panel once open, which is worth knowing: `/panels/live/<id>` is its\n"
        "entry, `ls /panels` shows it beside a device's, and closing its window takes the\n"
        "entry with it.\n",
};

// Deferred in the same way as `tool`: the declaration gives both front ends the usage and help,
// and the body is looked up by its name.
constexpr infra::Verb tools_panel_register_verb{
    .name = "panel-register",
    .usage = "<name> <ui> [--for …] [--priority N] — a face from a .ui, without a rebuild",
    .run = infra::deferred_verb<"tools/panel-register">,
    .help =
        "panel-register <name> <ui> [--for \"model: 38\"] [--priority N] [--info …]\n"
        "\n"
        "Adds a panel MODULE whose layout is a Qt Designer .ui read from a node. From then\n"
        "on it is a face like any other: it is in /panels/registered, a policy script can\n"
        "choose it for an instrument, and `panel <name>` opens it.\n"
        "\n"
        "    panel-register alt /mnt/os/home/me/alt.ui --for \"model: 38\"\n"
        "\n"
        "What makes the widgets into NODES is a dynamic property called \"node\" on each\n"
        "widget, holding the slot name (in Designer: \"+\" and then String). The widget's Qt\n"
        "TYPE decides what kind of control it becomes, and a policy then links sources into\n"
        "`<panel>/<slot>/src/0` exactly as it does for a face compiled into the program.\n"
        "\n"
        "The address is read when the panel is BUILT, so editing the file and opening it\n"
        "again shows the new layout. It is not remembered across runs: a face that silently\n"
        "reappeared pointing at a file somebody has since edited is worse than one line.\n",
};

// The defaults hang together with the rest of the file: the command is the verb declared above,
// and the menu is the directory that tools_made and tools_in_menu create. The entries are declared
// one by one by index below, so a fifth needs a larger array and a declare_setting call of its
// own.
constexpr std::array<infra::Setting, 4> tools_button{{
    {.path = "window/toolbar/30-tools/caption",
     .default_value = "Tools",
     .title = "Toolbar: tools — caption",
     .description = "",
     .choices = "",
     .section = ""},
    {.path = "window/toolbar/30-tools/command",
     .default_value = "tool",
     .title = "Toolbar: tools — command",
     .description = "",
     .choices = "",
     .section = ""},
    {.path = "window/toolbar/30-tools/menu",
     .default_value = "/tools/menu",
     .title = "Toolbar: tools — menu from this directory",
     .description = "",
     .choices = "",
     .section = ""},
    {.path = "window/toolbar/30-tools/icon",
     .default_value = ":/window/icons/tools.svg",
     .title = "Toolbar: tools — icon",
     .description = "",
     .choices = "",
     .section = ""},
}};

// Runs while the program's static objects are set up, before main in an ordinary program. It
// therefore just records things with the registries; work on the tree is left to the two startup
// functions, which are passed as pointers.
const bool tools_registered = [] {
    infra::register_startup(infra::Startup::frontend, &tools_made, infra::StartupRank::tools_made);
    infra::declare_setting(tools_button[0]);
    infra::declare_setting(tools_button[1]);
    infra::declare_setting(tools_button[2]);
    infra::register_plugin({.name = "tools",
                            .version = "1",
                            .info = "faces about nothing in particular: /tools and `tool`",
                            .provides = "/tools, tool",
                            .file = ""});
    infra::declare_verb(tools_tool_verb);
    infra::declare_setting(tools_button[3]);
    // Queued ahead of the kinds below, which does no harm: tools_in_menu looks for tool/browse
    // when it is run at start, not here. It also makes /tools/menu itself if need be, so it does
    // not lean on tools_made having succeeded.
    infra::register_startup(infra::Startup::frontend, &tools_in_menu, infra::StartupRank::tools_in_menu);
    // The last part of the kind's name is what tools_in_menu looks for; renaming it here without
    // changing the function would leave the browser out of the menu and its access unset.
    infra::register_kind({"/panels", "tool/browse", &defineBrowseFace, infra::deferred_kind<"tools/browse">});
    infra::register_kind({"/panels", "tool/edit", &defineEditFace, infra::deferred_kind<"tools/edit">});
    infra::register_kind({"/panels", "tool/progress", &defineProgressFace, infra::deferred_kind<"tools/progress">});
    infra::register_kind({"/panels", "device/ui", &defineUiFace, infra::deferred_kind<"tools/ui">});
    infra::declare_verb(tools_panel_register_verb);
    return true;
}();

}  // namespace
}  // namespace tools

namespace tools {

// Reading the flag ties this function to the registrations, so a caller that links it gets them
// too. The lambda returns nothing but true, so 0 can come back just from a call made before this
// file's static objects are set up.
int module_anchor() { return tools_registered ? 1 : 0; }

}  // namespace tools
