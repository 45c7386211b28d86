// The window settings as declared and the readers the window code shares, over a real tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/plugins/declarations.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "tests/commands/shell.hpp"
#include "window/settings.hpp"

namespace {

using commands::testing::Shell;

// Compares the declared settings below window/ with a fixed table and with the values in
// /settings, then tries the readers on text they cannot parse, on paths that do not exist and on
// links. The tests work on the tree of the Shell fixture and reach it through infra calls, the
// window readers or command lines given to run. The last test depends on its order: the toolbar
// guard is set up first, the refused writes follow, and only then is the privilege raised.
class WindowSettings : public Shell {};

TEST_F(WindowSettings, TheTwentyNineAreDeclaredInOrderWithTheirDefaults) {
    struct Row {
        const char* path;
        const char* value;
        const char* title;
        const char* choices;
    };
    // Rows are matched by index, so a new setting has to be entered at its place in the
    // declaration order. The four icons therefore stand at the end and not beside the captions of
    // their buttons.
    const std::vector<Row> rows{
        {"window/layout", "console-bottom", "Where the console sits", "console-bottom console-right"},
        {"window/console/min", "48", "Smallest console", ""},
        {"window/console/collapsible", "1", "Dragging may hide it completely", "0 1"},
        {"window/console/hidden", "0", "Hidden", "0 1"},
        {"window/tabs/source", "/panels/live", "What the tabs follow", ""},
        {"window/tabs/closable", "1", "A close button on every tab", "0 1"},
        {"window/remember-geometry", "1", "Come back the size it was", "0 1"},
        {"window/faces/on-connect", "1", "Open an instrument's face when it connects", "0 1"},
        {"window/status-bar/enabled", "1", "Show the line at the bottom", "0 1"},
        {"window/status-bar/source", "/dev/current", "Which device the bottom line is about", ""},
        {"window/status-bar/progress", "/tty/0/progress", "Whose progress the bar shows", ""},
        {"window/status-bar/identity", "{info#name}|S/N {info#serial}|FW {info#firmware}|{link/conn}|UUID {jqq/uuid}",
         "The bottom line itself", ""},
        {"window/status-bar/separator", "  \u00b7  ", "What joins the segments", ""},
        {"window/status-bar/version", "1", "Show the build at the right", "0 1"},
        {"window/toolbar/10-connect/caption", "Connect\u2026", "Toolbar: connect \u2014 caption", ""},
        {"window/toolbar/10-connect/command", "connect --gui", "Toolbar: connect \u2014 command", ""},
        {"window/toolbar/20-disconnect/caption", "Disconnect", "Toolbar: disconnect \u2014 caption", ""},
        {"window/toolbar/20-disconnect/command", "disconnect current", "Toolbar: disconnect \u2014 command", ""},
        {"window/toolbar/80-settings/caption", "Settings\u2026", "Toolbar: settings \u2014 caption", ""},
        {"window/toolbar/80-settings/command", "settings-ui", "Toolbar: settings \u2014 command", ""},
        {"window/toolbar/80-settings/visible-when", "/bin/settings-ui",
         "Toolbar: settings \u2014 shown while this exists", ""},
        {"window/toolbar/80-settings/needs", "poweruser", "Toolbar: settings \u2014 level it needs",
         "root poweruser user"},
        {"window/toolbar/90-quit/caption", "Quit", "Toolbar: quit \u2014 caption", ""},
        {"window/toolbar/90-quit/command", "exit", "Toolbar: quit \u2014 command", ""},
        {"window/toolbar/90-quit/align", "right", "Toolbar: quit \u2014 side", "left right"},
        {"window/toolbar/10-connect/icon", ":/window/icons/connect.svg", "Toolbar: connect \u2014 icon", ""},
        {"window/toolbar/20-disconnect/icon", ":/window/icons/disconnect.svg", "Toolbar: disconnect \u2014 icon", ""},
        {"window/toolbar/80-settings/icon", ":/window/icons/settings.svg", "Toolbar: settings \u2014 icon", ""},
        {"window/toolbar/90-quit/icon", ":/window/icons/quit.svg", "Toolbar: quit \u2014 icon", ""},
    };
    // The list of declarations also holds settings outside window/; the prefix drops those and the
    // order of the rest is kept.
    std::vector<const infra::Setting*> declared;
    for (const infra::Setting* setting : infra::declared_settings())
        if (setting->path.starts_with("window/")) declared.push_back(setting);
    // Has to stop the test, because the loop indexes both lists up to the number of rows.
    ASSERT_EQ(declared.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(declared[i]->path, rows[i].path) << i;
        EXPECT_EQ(declared[i]->default_value, rows[i].value) << rows[i].path;
        EXPECT_EQ(declared[i]->title, rows[i].title) << rows[i].path;
        EXPECT_EQ(declared[i]->choices, rows[i].choices) << rows[i].path;
        // Checks the tree as well as the declaration: an untouched setting holds its default, so
        // window/console/min reads 48.
        EXPECT_EQ(infra::unchecked::read_or_empty(infra::path("/settings") / rows[i].path), rows[i].value)
            << rows[i].path;
    }
}

TEST_F(WindowSettings, ReadersFallBackOnWhatDoesNotParse) {
    struct Case {
        const char* text;
        bool flag;
        int number;
    };
    // The same text goes into a flag and into a number, whose declared defaults are 0 and 48. So
    // yes is true as a flag but 48 as a number, and 0 is a parsed 0, not a fallback. 99999999999
    // is all digits but too large for a 32-bit int, so it gives 48 too.
    for (const Case& c : std::vector<Case>{{"yes", true, 48},
                                           {"maybe", false, 48},
                                           {"0", false, 0},
                                           {"12", false, 12},
                                           {"abc", false, 48},
                                           {"99999999999", false, 48}}) {
        setting("window/console/hidden", c.text);
        setting("window/console/min", c.text);
        EXPECT_EQ(infra::setting_flag(window::console_hidden_setting), c.flag) << c.text;
        EXPECT_EQ(window::settingInt(window::console_min_setting), c.number) << c.text;
    }
    constexpr infra::Setting missing_text{.path = "window/no/such", .default_value = ""};
    // A default of 1 tells the fallback apart from a reader that answers false for a missing node.
    constexpr infra::Setting missing_flag{.path = "window/no/such", .default_value = "1"};
    EXPECT_EQ(infra::setting_text(missing_text), "");
    EXPECT_TRUE(infra::setting_flag(missing_flag));
    EXPECT_EQ(window::settingPath("window/layout"), "/settings/window/layout");
    // A missing child reads as an empty string.
    EXPECT_EQ(window::readChild(infra::path("/settings/window"), "nothing"), "");
    EXPECT_EQ(window::readChild(infra::path("/settings/window"), "layout"), "console-bottom");
    EXPECT_EQ(window::currentPanelNode().str(), "/panels/current");
}

TEST_F(WindowSettings, ResolveAddressFollowsOneLinkEvenToNothing) {
    dir("/mnt/mem/dev");
    dir("/mnt/mem/dev/a");
    ASSERT_TRUE(infra::unchecked::symlink(infra::path("/mnt/mem/dev/a"), infra::path("/mnt/mem/dev/current"), nullptr));
    ASSERT_TRUE(
        infra::unchecked::symlink(infra::path("/mnt/mem/dev/gone"), infra::path("/mnt/mem/dev/dangling"), nullptr));
    EXPECT_EQ(window::resolveAddress(infra::path("/mnt/mem/dev/current")).str(), "/mnt/mem/dev/a");
    // The target's address comes back though no node is there, so a caller that needs the node has
    // to check for it.
    EXPECT_EQ(window::resolveAddress(infra::path("/mnt/mem/dev/dangling")).str(), "/mnt/mem/dev/gone");
    EXPECT_EQ(window::resolveAddress(infra::path("/mnt/mem/dev/a")).str(), "/mnt/mem/dev/a");
    // A missing node gives the root, while a node that is no link, as above, gives itself.
    EXPECT_EQ(window::resolveAddress(infra::path("/mnt/mem/dev/none")).str(), "/");
}

TEST_F(WindowSettings, BelowPoweruserNobodyChoosesWhatAToolbarClickRuns) {
    // Has to run before the writes below, which are meant to meet its limits.
    window::guardToolbarEntries();
    EXPECT_NE(run("write /settings/window/toolbar/90-quit/command \"rm -r /\"").status, 0);
    EXPECT_EQ(infra::unchecked::read_or_empty("/settings/window/toolbar/90-quit/command"), "exit");
    // A new entry could bring a command of its own, so making one is refused as well as changing
    // an existing command.
    EXPECT_NE(run("mkdir /settings/window/toolbar/50-mine").status, 0);
    // menu does not exist under this entry: adding a child is refused like overwriting one, and no
    // node may be left behind.
    EXPECT_NE(run("write /settings/window/toolbar/10-connect/menu /bin").status, 0);
    EXPECT_FALSE(infra::exists("/settings/window/toolbar/10-connect/menu"));
    // What a button says is anybody's.
    EXPECT_EQ(run("write /settings/window/toolbar/90-quit/caption Leave").status, 0);
    // From here on the same command node takes a write, which shows that the level decides and not
    // the path.
    set_privilege(infra::Privilege::poweruser);
    EXPECT_EQ(run("write /settings/window/toolbar/90-quit/command quit").status, 0);
    EXPECT_EQ(infra::unchecked::read_or_empty("/settings/window/toolbar/90-quit/command"), "quit");
}

}  // namespace
