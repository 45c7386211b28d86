// `tool` lists the /panels kinds whose record says "tool: 1" and opens one about a node;
// `panel-register` adds a kind whose face is a layout read from a node.
#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "tests/infra/capture.hpp"
#include "tests/tools/ui_documents.hpp"
#include "tests/zaqgui/support/tabs.hpp"
#include "tools/verbs.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace {

using Words = std::vector<std::string>;

// Kinds whose records decide whether they are tools.
void verbs_define_walker(const infra::path& dir, infra::Owner& owner) {
    // The tool line stands second among the claims, so a reader that looks at the first line alone
    // would miss it. The info ends in a carriage return and newline, which the list must drop: it
    // prints "alpha   Namespace walker" and one newline.
    zaqgui::describeFace(dir, owner, {"", "Namespace walker\r\n", "any: 1\ntool: 1", 0});
}
void verbs_define_tight(const infra::path& dir, infra::Owner& owner) {
    // Without a blank after the colon the claim still counts as tool 1. The empty info makes the
    // list show the bare name, with no padding after it.
    zaqgui::describeFace(dir, owner, {"", "", "tool:1", 0});
}
void verbs_define_ten(const infra::path& dir, infra::Owner& owner) {
    // A near miss: the claim begins with "tool: 1", so a comparison by prefix would wrongly list
    // this kind.
    zaqgui::describeFace(dir, owner, {"", "ten", "tool: 10", 0});
}
void verbs_define_yes(const infra::path& dir, infra::Owner& owner) {
    // A value other than 1, on a kind registered under device/ rather than tool/; it must stay out
    // of the list.
    zaqgui::describeFace(dir, owner, {"", "yes", "tool: yes", 0});
}
// The maker hands the panel back as a shared pointer without its type, so the panel lives as long
// as the caller keeps that pointer. Tests reach it again through findPanel and its address.
infra::Result<std::shared_ptr<void>> verbs_make(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                const std::vector<std::string>&) {
    auto panel = std::make_shared<zaqgui::NodePanel>(at, &owner);
    panel->setWidget(new QWidget);
    return panel;
}

// Each test has a tree of its own and a session whose current directory is /mnt/mem/me. The verbs
// are called directly with their words, the verb's own name first, and what they print lands in
// `output`, while errors come back in the result.
class Verbs : public ::testing::Test {
protected:
    void SetUp() override {
        context.out = std::make_shared<infra::Out>(output);
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/me", nullptr, true));
        // The node holds a real layout because it serves twice: as a node a tool is opened about,
        // and as the layout that panel-register reads.
        ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/me/alt.ui", tools_test::bare_ui, nullptr));
        *context.cwd = "/mnt/mem/me";
    }
    // What the verb printed since the last look; the output keeps every write, as a
    // session's does.
    std::string said() { return output->take(); }
    // Not part of SetUp, since the first test needs a program without these kinds. Publishing
    // comes after all four registrations, so that one call covers them.
    void registerTools() {
        infra::register_kind({"/panels", "tool/Zeta", &verbs_define_tight, &verbs_make});
        infra::register_kind({"/panels", "tool/alpha", &verbs_define_walker, &verbs_make});
        infra::register_kind({"/panels", "tool/ten", &verbs_define_ten, &verbs_make});
        infra::register_kind({"/panels", "device/yes", &verbs_define_yes, &verbs_make});
        infra::publish_kind_roots();
    }

    // Members are destroyed in reverse order, so the tabs and the session go while the tree they
    // refer to still exists. Keep the root first.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::shared_ptr<infra::testing::Capture> output = std::make_shared<infra::testing::Capture>();
    infra::ExecContext context;
    tavrin_test::KeptTabs shown;
};

TEST_F(Verbs, WithNoToolTheListIsOneYellowLine) {
    for (const Words& words : {Words{"tool"}, Words{"tool", "list"}}) {
        // An error result becomes -1 here, which tells it apart from both statuses a verb returns
        // in these tests, 0 and 1.
        EXPECT_EQ(tools::toolVerb(context, words).value_or(-1), 0);
        // The escape sequences are the terminal's bright yellow and the reset after it.
        EXPECT_EQ(said(), "\033[93mthis build has no tools linked in\033[0m\n");
    }
}

TEST_F(Verbs, TheListHasTheKindsWhoseRecordSaysToolOneSortedByBytes) {
    registerTools();
    const Words tools = tools::listTools();
    EXPECT_TRUE(std::is_sorted(tools.begin(), tools.end()));
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "Zeta") + std::count(tools.begin(), tools.end(), "alpha"), 2);
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "ten") + std::count(tools.begin(), tools.end(), "yes"), 0)
        << "tool: 10 and a device's tool: yes are not tools";
    // Upper case sorts first; the program's own tools follow the test's.
    const std::string head = "Zeta\nalpha   Namespace walker\n";
    // The bare verb and `list` mean the same, and a further word after `list` is ignored.
    for (const Words& words : {Words{"tool"}, Words{"tool", "list"}, Words{"tool", "list", "anything"}}) {
        EXPECT_EQ(tools::toolVerb(context, words).value_or(-1), 0);
        EXPECT_TRUE(said().starts_with(head));
    }
    // An unknown tool is not an error result: the verb prints a red line, follows it with the
    // whole list and returns status 1. An unknown node, in the next test, does come back as an
    // error.
    EXPECT_EQ(tools::toolVerb(context, {"tool", "ten"}).value_or(-1), 1);
    EXPECT_TRUE(said().starts_with("\033[91mten: no such tool\033[0m\n" + head));
}

TEST_F(Verbs, AToolOpensAboutANodeOrTheRoot) {
    registerTools();
    auto missing = tools::toolVerb(context, {"tool", "alpha", "/no/such"});
    ASSERT_FALSE(missing);
    // The message begins with the path as it was typed, and the tool itself is known, so the node
    // is what stopped it.
    EXPECT_EQ(missing.error(), "/no/such: no such node");

    auto opened = tools::toolVerb(context, {"tool", "alpha", "alt.ui"});
    ASSERT_TRUE(opened) << opened.error();
    // Looking at the output empties it, so the answer is kept in a variable and both the check and
    // the address are taken from that.
    const std::string answer = said();
    ASSERT_TRUE(answer.starts_with("/panels/live/")) << answer;
    // The address is the first line without its newline; findPanel needs it exact.
    const infra::path panel(answer.substr(0, answer.find('\n')));
    zaqgui::NodePanel* found = zaqgui::findPanel(panel);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->about(), infra::path("/mnt/mem/me/alt.ui")) << "a relative node is the session's";
    EXPECT_EQ(shown.size(), 1u) << "a tool opens as a tab";

    // With no node named, the panel is about the root of the tree, not about the session's current
    // directory.
    ASSERT_TRUE(tools::toolVerb(context, {"tool", "alpha"}));
    const std::string second = said();
    EXPECT_EQ(zaqgui::findPanel(infra::path(second.substr(0, second.find('\n'))))->about(), infra::path("/"));
}

TEST_F(Verbs, AToolOpensOnlyAboutWhatTheSessionMayRead) {
    registerTools();
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/me/secret", "s3cret", nullptr));
    infra::Access access;
    // Reading now takes root, while the node itself still exists, so the refusal below is about
    // the right to read and not about a missing node.
    access.set(infra::AccessOp::read, infra::Privilege::root);
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/me/secret", access));
    // The privilege is a shared atomic value, so the test can raise the same session later with a
    // store instead of building a new context.
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    auto refused = tools::toolVerb(context, {"tool", "alpha", "secret"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("needs root"), std::string::npos) << refused.error();
    EXPECT_TRUE(shown.empty()) << "nothing opened";
    // The same words succeed once the privilege is raised, which shows that nothing else had
    // caused the refusal.
    context.privilege->store(infra::Privilege::root);
    EXPECT_TRUE(tools::toolVerb(context, {"tool", "alpha", "secret"}));
}

TEST_F(Verbs, AToolWhoseRegistrationIsRootsOpensOnlyForRoot) {
    registerTools();
    infra::Access access;
    access.set(infra::AccessOp::exec, infra::Privilege::root);
    // The right is set on the kind's registration node and not on anything the tool would show:
    // whoever may not execute that node may not open the tool.
    ASSERT_TRUE(infra::unchecked::set_access(zaqgui::panelKindOf("alpha"), access));
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    auto refused = tools::toolVerb(context, {"tool", "alpha"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "you may not run this — it needs root");
    EXPECT_TRUE(shown.empty()) << "nothing opened";
    // This call opens a tab too, which is why the count at the end is two: one for Zeta and one
    // for alpha.
    EXPECT_EQ(tools::toolVerb(context, {"tool", "Zeta"}).value_or(-1), 0) << "the other tools stay open to user";

    context.privilege->store(infra::Privilege::root);
    EXPECT_TRUE(tools::toolVerb(context, {"tool", "alpha"}));
    EXPECT_EQ(shown.size(), 2u);
}

TEST_F(Verbs, RegisteringALayoutMakesAKindItsRecordNames) {
    // The relative layout path is resolved against the session's directory, as the records below
    // show. A claim without "tool: 1" puts the kind under device/.
    EXPECT_EQ(tools::panelRegisterVerb(context, {"panel-register", "alt", "alt.ui", "--for", "model: 38"}).value_or(-1),
              0);
    EXPECT_EQ(said(), "") << "a registration prints nothing";
    infra::publish_kind_roots();  // the program's start has done it before any command runs
    const infra::path kind("/panels/registered/device/alt");
    EXPECT_EQ(infra::unchecked::read(kind / "for").value_or("?"), "model: 38");
    EXPECT_EQ(infra::unchecked::read(kind / "info").value_or("?"), "Layout from /mnt/mem/me/alt.ui");
    // No priority was given, so the record holds the default, 0. The priority and ui values end in
    // a newline, while for and info do not.
    EXPECT_EQ(infra::unchecked::read(kind / "priority").value_or("?"), "0\n");
    EXPECT_EQ(infra::unchecked::read(kind / "ui").value_or("?"), "/mnt/mem/me/alt.ui\n");

    // Options are accepted both joined with an equals sign and as two words. The second line of
    // the claim, "tool: 1", moves this kind under tool/, and the joined form carries a negative
    // priority.
    ASSERT_EQ(tools::panelRegisterVerb(context, {"panel-register", "spect", "/mnt/mem/me/alt.ui",
                                                 "--for=family: 16\ntool: 1", "--priority=-100", "--info", "Spectra"})
                  .value_or(-1),
              0);
    infra::publish_kind_roots();
    EXPECT_EQ(infra::unchecked::read("/panels/registered/tool/spect/info").value_or("?"), "Spectra");
    EXPECT_EQ(infra::unchecked::read("/panels/registered/tool/spect/priority").value_or("?"), "-100\n");
    // The list follows the claims: the layout registered with "tool: 1" is in it and the one for a
    // model is not.
    const Words listed = tools::listTools();
    EXPECT_NE(std::find(listed.begin(), listed.end(), "spect"), listed.end());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "alt"), listed.end());

    // The same name again replaces the registration whole, and says so.
    said();
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/me/other.ui", tools_test::bare_ui, nullptr));
    // This time no claim is given, and the old "model: 38" must not survive: the registration
    // falls back to "any: 1".
    ASSERT_TRUE(tools::panelRegisterVerb(
        context, {"panel-register", "alt", "other.ui", "--info", "Second layout", "--priority", "7"}));
    {
        // The table of layouts is shared and guarded by its mutex, so it is read under the lock.
        // The inner block releases the lock before the test calls into the library again.
        tools::RegisteredLayouts& layouts = tools::registeredLayouts();
        std::lock_guard lock(layouts.mutex);
        EXPECT_EQ(layouts.by_name["alt"].ui, "/mnt/mem/me/other.ui");
        EXPECT_EQ(layouts.by_name["alt"].info, "any: 1\n");
    }
    EXPECT_EQ(said(), "/panels/registered/device/alt replaced — /mnt/mem/me/other.ui (was /mnt/mem/me/alt.ui)\n");
    infra::publish_kind_roots();
    // Publishing again refreshes the nodes of a kind that is already in the tree; each of the four
    // values has to be the new one.
    EXPECT_EQ(infra::unchecked::read(kind / "ui").value_or("?"), "/mnt/mem/me/other.ui\n");
    EXPECT_EQ(infra::unchecked::read(kind / "for").value_or("?"), "any: 1");
    EXPECT_EQ(infra::unchecked::read(kind / "info").value_or("?"), "Second layout");
    EXPECT_EQ(infra::unchecked::read(kind / "priority").value_or("?"), "7\n");
}

TEST_F(Verbs, ARegistrationThatCannotBeMadeSaysWhyAndRegistersNothing) {
    struct Case {
        Words words;
        std::string message;  // empty: the usage lines, status 1
    };
    // A message of "?" asks for an error result that is not empty but leaves its wording open; any
    // other text has to match exactly. Too few words is the one case answered with usage and a
    // status.
    const Case cases[] = {
        {{"panel-register", "onlyname"}, ""},
        {{"panel-register", "x", "/no/such.ui"}, "/no/such.ui: there is no node there to read a layout from"},
        {{"panel-register", "x", "alt.ui", "--priority", "x"}, "--priority: 'x' is not a number"},
        {{"panel-register", "x", "alt.ui", "--priority"}, "?"},
        {{"panel-register", "--bogus", "a", "b"}, "?"},
    };
    for (const Case& c : cases) {
        auto result = tools::panelRegisterVerb(context, c.words);
        // The output is emptied in every round, also where nothing is checked in it, so that one
        // case's text cannot satisfy the next.
        const std::string printed = said();
        if (c.message.empty()) {
            EXPECT_EQ(result.value_or(-1), 1) << c.words[1];
            EXPECT_TRUE(printed.starts_with("\033[91musage: panel-register <name> <ui>")) << printed;
        } else {
            ASSERT_FALSE(result) << c.words[1];
            if (c.message != "?") {
                EXPECT_EQ(result.error(), c.message);
            }
            EXPECT_FALSE(result.error().empty());
        }
    }
    // Checked once after the loop: three of the cases used the name x, and a node left by any of
    // them would show here.
    EXPECT_FALSE(infra::exists("/panels/registered/device/x"));
}

}  // namespace
