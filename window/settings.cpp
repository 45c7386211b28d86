/*
 * Holds the defaults and descriptions of the window's settings, the small readers that turn
 * settings and addresses into values, and the guard on the toolbar's entries. Static
 * initialisation drives it: the constants are built from top to bottom, then the initialiser near
 * the end registers the plugin, declares both lists and books guardToolbarEntries for boot. That
 * order matters, because the lists copy or point to the constants above them, and the guard can
 * only raise access on nodes that already exist.
 */
#include "window/settings.hpp"
#include "window/module.hpp"

#include <array>
#include <limits>

#include "infra/plugins/declarations.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"

namespace window {

using infra::Setting;

// The window's own settings; the toolbar's defaults follow in their own list.
const Setting layout_setting{
    .path = "window/layout",
    .default_value = "console-bottom",
    .title = "Where the console sits",
    .description = "console-bottom is the classic shape; console-right puts the panels and the console side by side",
    .choices = "console-bottom console-right",
};
// Defaults are text even where the value is a number; settingInt does the conversion for a caller
// that wants an int.
const Setting console_min_setting{
    .path = "window/console/min",
    .default_value = "48",
    .title = "Smallest console",
    .description = "px — how small dragging may make it while it is on screen; never less than eight lines of its text",
    .choices = "",
};
const Setting console_collapsible_setting{
    .path = "window/console/collapsible",
    .default_value = "1",
    .title = "Dragging may hide it completely",
    .description =
        "1 lets the splitter take the console to nothing — below `min`, it disappears; 0 makes `min` a floor",
    .choices = "0 1",
};
// setConsoleHidden stores its choice under this same key, so the console verb and a script that
// writes the setting work on one value.
const Setting console_hidden_setting{
    .path = "window/console/hidden",
    .default_value = "0",
    .title = "Hidden",
    .description =
        "1 takes the console off the screen and gives its room to the panels — the window watches this, so "
        "writing it is how a script hides the console. A hidden console takes its splitter handle with it: "
        "the way back is this box, or `/plugins/window/bin/console show`",
    .choices = "0 1",
};
const Setting tabs_source_setting{
    .path = "window/tabs/source",
    .default_value = "/panels/live",
    .title = "What the tabs follow",
    .description =
        "the directory the panels that are open live in — `/panels/registered` beside it is the repository "
        "of modules, which is not something to draw tabs for",
    .choices = "",
};
const Setting tabs_closable_setting{
    .path = "window/tabs/closable",
    .default_value = "1",
    .title = "A close button on every tab",
    .description = "1 adds one; what closing MEANS is /settings/panels/release-on-close",
    .choices = "0 1",
};
const Setting remember_geometry_setting{
    .path = "window/remember-geometry",
    .default_value = "1",
    .title = "Come back the size it was",
    .description =
        "1 remembers the window's place and the splitter's; 0 opens the default every time — the geometry "
        "itself lives in QSettings, not here",
    .choices = "0 1",
};
const Setting faces_on_connect_setting{
    .path = "window/faces/on-connect",
    .default_value = "1",
    .title = "Open an instrument's face when it connects",
    .description =
        "1 opens the face that suits a device as a tab once it is bound, unless one of its faces is open "
        "already; the keyboard stays in the console. 0 leaves the panel area alone — `panel <kind>` opens one",
    .choices = "0 1",
};
const Setting status_bar_enabled_setting{
    .path = "window/status-bar/enabled",
    .default_value = "1",
    .title = "Show the line at the bottom",
    .description = "",
    .choices = "0 1",
};
const Setting status_bar_source_setting{
    .path = "window/status-bar/source",
    .default_value = "/dev/current",
    .title = "Which device the bottom line is about",
    .description = "a symlink the active device owns — moving it moves the line",
    .choices = "",
};
const Setting status_bar_progress_setting{
    .path = "window/status-bar/progress",
    .default_value = "/tty/0/progress",
    .title = "Whose progress the bar shows",
    .description = "a session's progress directory; empty for no bar in the bottom line",
    .choices = "",
};
const Setting status_bar_identity_setting{
    .path = "window/status-bar/identity",
    .default_value = "{info#name}|S/N {info#serial}|FW {info#firmware}|{link/conn}|UUID {jqq/uuid}",
    .title = "The bottom line itself",
    .description =
        "segments split on |, {node} and {node#field} read the device, and a segment whose references are "
        "all empty disappears",
    .choices = "",
};
// The spaces are part of the value, two on each side of the dot, five characters in all; trimming
// it would close the segments up.
const Setting status_bar_separator_setting{
    .path = "window/status-bar/separator",
    .default_value = "  \u00b7  ",
    .title = "What joins the segments",
    .description = "the classic two spaces and a middle dot",
    .choices = "",
};
const Setting status_bar_version_setting{
    .path = "window/status-bar/version",
    .default_value = "1",
    .title = "Show the build at the right",
    .description = "greyed, and always on screen — the first question about any misbehaviour is which build it was",
    .choices = "0 1",
};

// Stands apart from the toolbar's list because the start text of the empty panel area reads it by
// name. The list takes a copy, so path and default are written once and the text names the same
// button as the toolbar.
const Setting toolbar_connect_caption_setting{
    .path = "window/toolbar/10-connect/caption",
    .default_value = "Connect\u2026",
    .title = "Toolbar: connect — caption",
    .description = "",
    .choices = "",
};

namespace {

// In this order; the toolbar's icons come last.
const Setting toolbar_settings[]{
    // A copy, so the constant must be initialised before this array; within one file the order of
    // definition ensures that. The entries share a pattern, window/toolbar/<entry>/<field>, and
    // guardToolbarEntries relies on it when it lists the entries and appends field names.
    toolbar_connect_caption_setting,
    {.path = "window/toolbar/10-connect/command",
     .default_value = "connect --gui",
     .title = "Toolbar: connect — command",
     .description = "",
     .choices = ""},
    {.path = "window/toolbar/20-disconnect/caption",
     .default_value = "Disconnect",
     .title = "Toolbar: disconnect — caption",
     .description = "",
     .choices = ""},
    {.path = "window/toolbar/20-disconnect/command",
     .default_value = "disconnect current",
     .title = "Toolbar: disconnect — command",
     .description = "",
     .choices = ""},
    {.path = "window/toolbar/80-settings/caption",
     .default_value = "Settings\u2026",
     .title = "Toolbar: settings — caption",
     .description = "empty removes the button",
     .choices = ""},
    {.path = "window/toolbar/80-settings/command",
     .default_value = "settings-ui",
     .title = "Toolbar: settings — command",
     .description = "",
     .choices = ""},
    {.path = "window/toolbar/80-settings/visible-when",
     .default_value = "/bin/settings-ui",
     .title = "Toolbar: settings — shown while this exists",
     .description = "",
     .choices = ""},
    {.path = "window/toolbar/80-settings/needs",
     .default_value = "poweruser",
     .title = "Toolbar: settings — level it needs",
     .description = "root, poweruser or user; empty means anybody",
     .choices = "root poweruser user"},
    {.path = "window/toolbar/90-quit/caption",
     .default_value = "Quit",
     .title = "Toolbar: quit — caption",
     .description = "",
     .choices = ""},
    {.path = "window/toolbar/90-quit/command",
     .default_value = "exit",
     .title = "Toolbar: quit — command",
     .description = "",
     .choices = ""},
    {.path = "window/toolbar/90-quit/align",
     .default_value = "right",
     .title = "Toolbar: quit — side",
     .description = "",
     .choices = "left right"},
    {.path = "window/toolbar/10-connect/icon",
     .default_value = ":/window/icons/connect.svg",
     .title = "Toolbar: connect — icon",
     .description = "",
     .choices = ""},
    {.path = "window/toolbar/20-disconnect/icon",
     .default_value = ":/window/icons/disconnect.svg",
     .title = "Toolbar: disconnect — icon",
     .description = "",
     .choices = ""},
    {.path = "window/toolbar/80-settings/icon",
     .default_value = ":/window/icons/settings.svg",
     .title = "Toolbar: settings — icon",
     .description = "",
     .choices = ""},
    {.path = "window/toolbar/90-quit/icon",
     .default_value = ":/window/icons/quit.svg",
     .title = "Toolbar: quit — icon",
     .description = "",
     .choices = ""},
};

// The size must match the list. A fifteenth pointer would not compile without raising it, while a
// size larger than the list would leave null pointers at the end, which declareSettings
// dereferences. A new window setting therefore needs its constant, a line here and a higher count.
const std::array<const Setting*, 14> window_settings{&layout_setting,
                                                     &console_min_setting,
                                                     &console_collapsible_setting,
                                                     &console_hidden_setting,
                                                     &tabs_source_setting,
                                                     &tabs_closable_setting,
                                                     &remember_geometry_setting,
                                                     &faces_on_connect_setting,
                                                     &status_bar_enabled_setting,
                                                     &status_bar_source_setting,
                                                     &status_bar_progress_setting,
                                                     &status_bar_identity_setting,
                                                     &status_bar_separator_setting,
                                                     &status_bar_version_setting};

// Tightens access and does not loosen it: an operation whose level already grants poweruser keeps
// that level, and the others are set to poweruser. Operations that are not passed in stay as they
// were.
void raise_to_poweruser(const infra::path& address, std::initializer_list<infra::AccessOp> ops) {
    infra::NodeStatus found = infra::symlink_status(address);
    // An absent node is passed over. The defaults above give no entry a `menu`, for example, so
    // the guard's call for that field ends here unless one has been added.
    if (found.kind == infra::NodeKind::none) return;
    // The changes gather in a copy that is written back once, after the loop, so the node does not
    // pass through half-raised states.
    infra::Access access = found.access;
    for (infra::AccessOp op : ops)
        if (!infra::grants(access.level(op), infra::Privilege::poweruser)) access.set(op, infra::Privilege::poweruser);
    // Unchecked: the program guards its own toolbar settings at start.
    (void)infra::unchecked::set_access(address, access);
}

}  // namespace

// The key comes without a leading slash: "window/layout" becomes "/settings/window/layout".
std::string settingPath(std::string_view key) { return "/settings/" + std::string(key); }

int settingInt(const Setting& setting) {
    // The setting's own default as a number, or 0 when that text is not one.
    const int fallback = static_cast<int>(infra::as_integer(setting.default_value, 0));
    const std::int64_t value = infra::setting_integer(setting);
    // The stored value is 64 bits wide. With 3000000000, above the int limit of 2147483647, a bare
    // cast would typically wrap to a negative number, so the default is returned instead; for
    // console_min_setting that is 48.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return fallback;
    return static_cast<int>(value);
}

// A child that cannot be read gives an empty string, so callers cannot tell it from one that is
// there and empty.
std::string readChild(const infra::path& base, std::string_view name) {
    infra::path child = base;
    child /= std::string(name);
    // Unchecked: the toolbar's settings and menus, drawn at the console's level; a click is a console line.
    return infra::unchecked::read(child).value_or(std::string());
}

// A link gives its target, a plain node gives itself, and a missing node or a link whose target
// cannot be had gives "/". The root thus doubles as the answer for nothing found, and callers
// cannot tell it from a link to the root.
infra::path resolveAddress(const infra::path& address) {
    if (infra::is_link(address)) {
        // The target is returned without asking whether it exists; the exists check below covers
        // plain addresses only.
        auto target = infra::link_target(address);
        return target ? *target : infra::path("/");
    }
    return infra::exists(address) ? address : infra::path("/");
}

// PanelTabs tests, publishes and writes the node through this one function, so those uses cannot
// drift apart.
infra::path currentPanelNode() { return infra::path("/panels") / "current"; }

void declareSettings() {
    // A function-local static runs its lambda on the first call only, so declareSettings may be
    // called again, from any thread, without declaring anything twice.
    static const bool declared = [] {
        for (const Setting* setting : window_settings) infra::declare_setting(*setting);
        for (const Setting& setting : toolbar_settings) infra::declare_setting(setting);
        return true;
    }();
    (void)declared;
}

void guardToolbarEntries() {
    using infra::AccessOp;
    const infra::path toolbar(settingPath("window/toolbar"));
    // Guards the directory itself, since an entry that does not exist yet has no access of its own
    // to raise.
    raise_to_poweruser(toolbar, {AccessOp::create, AccessOp::remove});
    // Unchecked: the program guards its own toolbar settings at start.
    for (const std::string& entry : infra::unchecked::list_names(toolbar)) {
        const infra::path at = toolbar / entry;
        // The same reason one level down: a missing `command` or `menu` can only be guarded
        // through the entry that would hold it.
        raise_to_poweruser(at, {AccessOp::create, AccessOp::remove});
        // Only these two fields are raised; caption, icon, align and the others keep the levels
        // they have.
        for (const char* field : {"command", "menu"})
            raise_to_poweruser(at / field, {AccessOp::write, AccessOp::remove});
    }
}

namespace {

// The window's record and settings are there in both front ends; the window comes with the
// window's libraries.
[[maybe_unused]] const bool window_declared = [] {
    infra::register_plugin({"window", "1", "the Qt window: toolbar, panel tabs, console, status line",
                            "hosts panels; reads /settings/window/*", ""});
    // Needs both lists above to be built already, so this initialiser has to stay below them in
    // the file.
    declareSettings();
    // Only booked here and run at boot; raising access during static initialisation would miss any
    // entry not yet in the tree.
    infra::register_startup(infra::Startup::boot, &guardToolbarEntries, infra::StartupRank::toolbar_guard);
    return true;
}();

}  // namespace

// The value means nothing. A reference from outside makes the linker take this object file out of
// a static library, and the initialiser above comes with it.
int module_anchor() { return 1; }

}  // namespace window
