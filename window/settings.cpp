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
namespace {

using infra::Setting;

// In this order; the toolbar's icons come last.
constexpr Setting setting(std::string_view path, std::string_view value, std::string_view title,
                          std::string_view description, std::string_view choices) {
    return Setting{path, value, title, description, choices, ""};
}

const std::array<Setting, 28> window_settings{
    setting("window/layout", "console-bottom", "Where the console sits",
            "console-bottom is the classic shape; console-right puts the panels and the console side by side",
            "console-bottom console-right"),
    setting("window/console/min", "48", "Smallest console", "px — how small dragging may make it while it is on screen",
            ""),
    setting("window/console/collapsible", "1", "Dragging may hide it completely",
            "1 lets the splitter take the console to nothing — below `min`, it disappears; 0 makes `min` a floor",
            "0 1"),
    setting("window/console/hidden", "0", "Hidden",
            "1 takes the console off the screen and gives its room to the panels — the window watches this, so "
            "writing it is how a script hides the console. A hidden console takes its splitter handle with it: "
            "the way back is this box, or `/plugins/window/bin/console show`",
            "0 1"),
    setting("window/tabs/source", "/panels/live", "What the tabs follow",
            "the directory the panels that are open live in — `/panels/registered` beside it is the repository "
            "of modules, which is not something to draw tabs for",
            ""),
    setting("window/tabs/closable", "1", "A close button on every tab",
            "1 adds one; what closing MEANS is /settings/panels/release-on-close", "0 1"),
    setting("window/remember-geometry", "1", "Come back the size it was",
            "1 remembers the window's place and the splitter's; 0 opens the default every time — the geometry "
            "itself lives in QSettings, not here",
            "0 1"),
    setting("window/status-bar/enabled", "1", "Show the line at the bottom", "", "0 1"),
    setting("window/status-bar/source", "/dev/current", "Which device the bottom line is about",
            "a symlink the active device owns — moving it moves the line", ""),
    setting("window/status-bar/progress", "/tty/0/progress", "Whose progress the bar shows",
            "a session's progress directory; empty for no bar in the bottom line", ""),
    setting("window/status-bar/identity",
            "{link/conn}|{info#name}|S/N {info#serial}|FW {info#firmware}|UUID {jqq/uuid}", "The bottom line itself",
            "segments split on |, {node} and {node#field} read the device, and a segment whose references are "
            "all empty disappears",
            ""),
    setting("window/status-bar/separator", "  \u00b7  ", "What joins the segments",
            "the classic two spaces and a middle dot", ""),
    setting("window/status-bar/version", "1", "Show the build at the right",
            "greyed, and always on screen — the first question about any misbehaviour is which build it was", "0 1"),
    setting("window/toolbar/10-connect/caption", "Connect\u2026", "Toolbar: connect — caption", "", ""),
    setting("window/toolbar/10-connect/command", "connect --gui", "Toolbar: connect — command", "", ""),
    setting("window/toolbar/20-disconnect/caption", "Disconnect", "Toolbar: disconnect — caption", "", ""),
    setting("window/toolbar/20-disconnect/command", "disconnect current", "Toolbar: disconnect — command", "", ""),
    setting("window/toolbar/80-settings/caption", "Settings\u2026", "Toolbar: settings — caption",
            "empty removes the button", ""),
    setting("window/toolbar/80-settings/command", "settings-ui", "Toolbar: settings — command", "", ""),
    setting("window/toolbar/80-settings/visible-when", "/bin/settings-ui",
            "Toolbar: settings — shown while this exists", "", ""),
    setting("window/toolbar/80-settings/needs", "poweruser", "Toolbar: settings — level it needs",
            "root, poweruser or user; empty means anybody", "root poweruser user"),
    setting("window/toolbar/90-quit/caption", "Quit", "Toolbar: quit — caption", "", ""),
    setting("window/toolbar/90-quit/command", "exit", "Toolbar: quit — command", "", ""),
    setting("window/toolbar/90-quit/align", "right", "Toolbar: quit — side", "", "left right"),
    setting("window/toolbar/10-connect/icon", ":/window/icons/connect.svg", "Toolbar: connect — icon", "", ""),
    setting("window/toolbar/20-disconnect/icon", ":/window/icons/disconnect.svg", "Toolbar: disconnect — icon", "", ""),
    setting("window/toolbar/80-settings/icon", ":/window/icons/settings.svg", "Toolbar: settings — icon", "", ""),
    setting("window/toolbar/90-quit/icon", ":/window/icons/quit.svg", "Toolbar: quit — icon", "", ""),
};

void raise_to_poweruser(const infra::path& address, std::initializer_list<infra::AccessOp> ops) {
    infra::NodeStatus found = infra::symlink_status(address);
    if (found.kind == infra::NodeKind::none) return;
    infra::Access access = found.access;
    for (infra::AccessOp op : ops)
        if (access.level(op) > static_cast<std::uint8_t>(infra::Privilege::poweruser))
            access.set(op, infra::Privilege::poweruser);
    (void)infra::unchecked::set_access(address, access);
}

}  // namespace

std::string settingPath(std::string_view key) { return "/settings/" + std::string(key); }

std::string settingText(std::string_view key) { return infra::text_or(infra::path(settingPath(key)), ""); }

bool settingFlag(std::string_view key, bool fallback) {
    return infra::flag_or(infra::path(settingPath(key)), fallback);
}

int settingInt(std::string_view key, int fallback) {
    const std::int64_t value = infra::integer_or(infra::path(settingPath(key)), fallback);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return fallback;
    return static_cast<int>(value);
}

std::string readChild(const infra::path& base, std::string_view name) {
    infra::path child = base;
    child /= std::string(name);
    // Unchecked: the toolbar's settings and menus, drawn at the console's level; a click is a console line.
    return infra::unchecked::read(child).value_or(std::string());
}

infra::path resolveAddress(const infra::path& address) {
    if (infra::is_link(address)) {
        auto target = infra::link_target(address);
        return target ? *target : infra::path("/");
    }
    return infra::exists(address) ? address : infra::path("/");
}

infra::path currentPanelNode() { return infra::path("/panels") / "current"; }

void declareSettings() {
    static const bool declared = [] {
        for (const Setting& setting : window_settings) infra::declare_setting(setting);
        return true;
    }();
    (void)declared;
}

void guardToolbarEntries() {
    using infra::AccessOp;
    const infra::path toolbar(settingPath("window/toolbar"));
    raise_to_poweruser(toolbar, {AccessOp::create, AccessOp::remove});
    for (const std::string& entry : infra::unchecked::list_names(toolbar)) {
        const infra::path at = toolbar / entry;
        raise_to_poweruser(at, {AccessOp::create, AccessOp::remove});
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
    declareSettings();
    infra::register_startup(infra::Startup::boot, &guardToolbarEntries, infra::StartupRank::toolbar_guard);
    return true;
}();

}  // namespace

int module_anchor() { return 1; }

}  // namespace window
