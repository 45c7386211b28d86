// The UI verbs without a Qt application: each checks its words first and answers with its
// own lines and status, and those that need a window say so without blocking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "tests/commands/shell.hpp"
#include "tests/window/shipped_themes.hpp"
#include "themes/themes.hpp"
#include "window/module.hpp"
#include "zaqgui/panels/views.hpp"

namespace {

using commands::testing::Shell;

// Runs the UI verbs as command lines with no Qt application and compares their status and printed
// text with what is expected, then checks in the tree that a refused verb changed nothing. Most
// expected texts are built from the escape strings below through in_red, so colour and line ends
// are compared too. UiWords publishes the panels before each of its tests. The palette table needs
// no tree: it hands stylesheet text straight to themes::darkBackground, and the last test does the
// same with the sheets stored under /themes.
const std::string red = "\033[91m";
const std::string yellow = "\033[93m";
const std::string off = "\033[0m";

// The newline comes after the reset, so a hint appended behind the result starts on a new line in
// the plain colour.
std::string in_red(const std::string& text) { return red + text + off + "\n"; }

class UiWords : public Shell {
protected:
    // Runs before each test, so that the panel verb has kinds such as lines and array to list and
    // to check a word against.
    void SetUp() override { zaqgui::publishPanels(); }
};

TEST_F(UiWords, EachVerbAnswersItsWordsWithItsOwnLinesAndStatus) {
    struct Case {
        const char* line;
        int status;
        // Compared whole, not searched: an empty string means that the line must print nothing and
        // tell its failure by the status alone.
        std::string out;
    };
    // Two wordings are in use: panel and view report the missing application, settings-ui and
    // edit-ui the missing event loop.
    const std::string no_window = in_red("there is no window to open — this build has no Qt application running");
    const std::string no_loop = in_red("there is no window to open — nothing is running a Qt event loop");
    // Shared by three cases: too few words, an unknown mode and one word too many.
    const std::string file_usage = "usage: file-ui <into> open|save|directory <title> [preset] [filter]";
    // Words are judged before the window is missed: panel lines /nowhere reports the node, while
    // panel lines alone gets as far as the missing window. Levels are case-sensitive, so Info is
    // refused. For choose-ui, --at=q is reported as no number, but --at=7 with two options passes
    // the word check and ends silently with 1.
    const std::vector<Case> cases{
        {"notify-ui", 1, in_red("usage: notify-ui <info|warning|error> <text>")},
        {"notify-ui error", 1, in_red("usage: notify-ui <info|warning|error> <text>")},
        {"notify-ui Info x", 1,
         in_red("no such level: Info") + "info, warning or error — the same three the console's own output uses\n"},
        {"notify-ui warning a b", 1, ""},
        {"ask-ui /mnt/mem/a", 1,
         in_red("usage: ask-ui <into> <prompt> [preset]") +
             "the answer is written to <into>; exit 1 means cancelled and nothing was written\n"},
        {"ask-ui /mnt/mem/a Seconds 60", 1, ""},
        {"choose-ui /mnt/mem/a t", 1,
         in_red("usage: choose-ui <into> <title> <option> [<option>…] [--at=N]") +
             "the index (from 1) is written to <into>; exit 1 means cancelled\n"},
        {"choose-ui /mnt/mem/a t x y --at=q", 1, in_red("--at: 'q' is not a number")},
        {"choose-ui /mnt/mem/a t x y --at=7", 1, ""},
        {"choose-ui /mnt/mem/a t x --bogus", 1, in_red("--bogus: no such option — this takes --at")},
        {"file-ui /mnt/mem/a open", 1, in_red(file_usage)},
        {"file-ui /mnt/mem/a copy Title", 1, in_red(file_usage)},
        {"file-ui /mnt/mem/a open Title /tmp *.csv extra", 1, in_red(file_usage)},
        {"file-ui /mnt/mem/a save Title /tmp \"CSV (*.csv)\"", 1, ""},
        {"panel a/b", 1, in_red("a/b is an address, not a panel module — `view a/b` puts a picture on it")},
        {"panel mnt", 1, in_red("mnt is an address, not a panel module — `view mnt` puts a picture on it")},
        {"panel lines", 1, no_window},
        {"panel lines --window --tab", 1, no_window},
        {"panel lines /nowhere", 1, in_red("/nowhere: no such node")},
        {"view", 1,
         in_red("usage: view <address> [trace|lines|array|table|trend|task]") +
             "one node, one picture — `panel <kind>` is the other thing: an instrument's own face\n"},
        {"view /log/all", 1, no_window},
        {"settings-ui", 1, no_loop},
        {"edit-ui", 1, in_red("usage: edit-ui <block>")},
        {"edit-ui /settings", 1, no_loop},
    };
    for (const Case& c : cases) {
        auto ran = run(c.line);
        EXPECT_EQ(ran.status, c.status) << c.line;
        EXPECT_EQ(ran.out, c.out) << c.line;
    }
    // The ask-ui, choose-ui and file-ui cases above all aim at this node.
    EXPECT_FALSE(infra::exists("/mnt/mem/a")) << "no verb wrote an answer";
}

TEST_F(UiWords, AnAnswerGoesOnlyWhereTheSessionCouldWriteIt) {
    value("/mnt/mem/kept", "old");
    // Only the write level is raised; the other members of Access keep their defaults.
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/kept", [] {
        infra::Access access;
        access.write = infra::Privilege::poweruser;
        return access;
    }()));
    for (const char* line :
         {"ask-ui /mnt/mem/kept Name", "choose-ui /mnt/mem/kept Pick a b", "file-ui /mnt/mem/kept open Data"}) {
        auto ran = run(line);
        EXPECT_EQ(ran.status, 1) << line;
        // Status 1 is also what a missing window gives, so the text has to show that the refusal
        // came from the privilege.
        EXPECT_NE(ran.out.find("needs poweruser"), std::string::npos) << line << ": " << ran.out;
    }
    auto ran = run("ask-ui /nowhere/at/all Name");
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.out.find(red), std::string::npos) << ran.out;
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/kept"), "old");
}

TEST_F(UiWords, PanelListsTheKindsItCanMake) {
    auto listed = run("panel list");
    EXPECT_EQ(listed.status, 0);
    // Every description starts in one column, the room of the longest name and two blanks.
    EXPECT_NE(listed.out.find("lines  Standalone lines view\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("array  Indexed numeric arrays\n"), std::string::npos) << listed.out;
    // Without a kind the verb fails and prints three parts: the usage in red, the same list as
    // panel list, and a pointer to view.
    auto bare = run("panel");
    EXPECT_EQ(bare.status, 1);
    EXPECT_TRUE(
        bare.out.starts_with(in_red("usage: panel <kind> [device] [--tab|--window|--dialog|--modal|--exclusive]\n"
                                    "                     [--src <node>]… [--into <node>] [--under <panel-id>]")))
        << bare.out;
    EXPECT_NE(bare.out.find(listed.out), std::string::npos);
    EXPECT_TRUE(bare.out.ends_with("`view <address>` is the other thing: one picture on one node\n")) << bare.out;
    auto unknown = run("panel frobnicator");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, in_red("frobnicator: no such panel module") + listed.out);
}

TEST_F(UiWords, TheWindowVerbsRefuseWithoutAWindow) {
    infra::ExecContext& ctx = context;
    // Called directly to read the error without colour. The word is checked before the window, so
    // Show fails on its capital, while console without a word gets as far as the missing window.
    EXPECT_EQ(window::consoleVerb(ctx, {"console", "Show"}).error(), "Show: say show, hide or toggle");
    EXPECT_EQ(window::consoleVerb(ctx, {"console"}).error(),
              "the main window is gone — nothing to show, hide or rebuild");
    EXPECT_EQ(window::rebuildVerb(ctx, {"rebuild"}).error(),
              "the main window is gone — nothing to show, hide or rebuild");
}

TEST_F(UiWords, ThemeListsSwitchesAndRefuses) {
    // dark and light lead, and the stylesheets from /themes follow by name. The arrow marks the
    // theme in /settings/theme, which starts as dark.
    const std::string list = "dark   \u2190 on screen\nlight\naqua\nelegant-dark\nmanjaro-mix\nmaterial-dark\nubuntu\n";
    EXPECT_EQ(run("theme").out, list);
    EXPECT_EQ(run("theme list").out, list);
    auto unknown = run("theme nope");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, in_red("nope: no such theme") + list);
    // A refused name must leave the setting as it was.
    EXPECT_EQ(infra::unchecked::read_or_empty("/settings/theme"), "dark");

    auto switched = run("theme ubuntu");
    EXPECT_EQ(switched.status, 0);
    EXPECT_EQ(switched.out, "");
    EXPECT_EQ(infra::unchecked::read_or_empty("/settings/theme"), "ubuntu");
    // The switch prints nothing to the console; its message is the newest line of the themes log.
    EXPECT_EQ(logged("themes").back(), "[info] theme: ubuntu");

    // The node exists, so the name is known, but an empty sheet is refused and ubuntu from the
    // step before stays set.
    value("/themes/blank", "");
    auto blank = run("theme blank");
    EXPECT_EQ(blank.status, 1);
    EXPECT_TRUE(blank.out.starts_with(in_red("blank: that theme is empty — write a stylesheet into /themes/blank")))
        << blank.out;
    EXPECT_EQ(infra::unchecked::read_or_empty("/settings/theme"), "ubuntu");
    // A sheet written into /themes by hand can be chosen like a shipped one.
    value("/themes/mine", "QWidget { background-color: #101010; }");
    EXPECT_EQ(run("theme mine").status, 0);
    EXPECT_EQ(infra::unchecked::read_or_empty("/settings/theme"), "mine");
}

TEST(ThemePalette, TheFirstBackgroundColourPicksDarkOrLight) {
    struct Case {
        const char* sheet;
        bool dark;
    };
    // For greys the limit lies between 127 and 128: #7F7F7F and rgb(127, 127, 127) are dark,
    // #808080 is not. Only the first background counts, so white followed by #000000 is light.
    // What is not read as a colour counts as light: rgba(), the g in #7g7f7f, a number too large
    // for an int, or no background at all. A negative channel is still read, and rgb(-5, 0, 0) is
    // dark.
    const std::vector<Case> cases{
        {"QWidget { background-color: #101010; }", true},
        {"QWidget { background-color: #fff; color: black; }", false},
        {"QWidget { color: black; padding: 4px; }", false},
        {"QWidget { background-color: rgb(10, 10, 10); }", true},
        {"QWidget { background-color:rgb(10,10,10) }", true},
        {"QWidget { background-color: rgba(10, 10, 10, 255); }", false},
        {"QWidget { background-color: rgb(128, 128, 128); }", false},
        {"QWidget { background-color: rgb(127, 127, 127); }", true},
        {"QWidget { background-color: #808080; }", false},
        {"QWidget { background-color: #7F7F7F; }", true},
        {"QWidget { background-color: #7g7f7f; }", false},
        {"QWidget { background-color:\t #202020; } QLabel { background-color: white; }", true},
        {"QWidget { background-color: white; } QLabel { background-color: #000000; }", false},
        {"QWidget { background-color: rgb(-5, 0, 0); }", true},
        {"QWidget { background-color: rgb(99999999999, 0, 0); }", false},
        {"background-color", false},
        {"#000", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(themes::darkBackground(c.sheet), c.dark) << c.sheet;
}

TEST_F(UiWords, TheShippedStylesheetsSitOnTheirPalettes) {
    for (const window_test::ShippedTheme& c : window_test::shipped_themes) {
        const std::string sheet = infra::unchecked::read_or_empty(infra::path("/themes") / c.name);
        // An empty sheet counts as light, so without this check a missing ubuntu or aqua would
        // pass the comparison below.
        ASSERT_FALSE(sheet.empty()) << c.name;
        EXPECT_EQ(themes::darkBackground(sheet), c.dark) << c.name;
    }
}

}  // namespace
