// A described tool keeps its own link in /tools/menu in step with its menu, group and opens
// nodes, at once.
#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "tests/infra/eventually.hpp"
#include "tools/catalog.hpp"

namespace {

// Tells whether a link stands at the address, not where it leads; tests that care about the target
// ask link_target.
bool linked(const char* address) { return infra::is_link(address); }

// Fixture with an entry at /a/b/c to describe. `owner` is declared after `root` and so destroyed
// before it: the nodes that go with the owner are removed while the tree still exists.
class Catalog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(infra::unchecked::mkdirp("/a/b/c", nullptr, true)); }
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    infra::Owner owner{"catalog test"};
};

TEST_F(Catalog, AnEntryPublishesItsNodesAndTheCommandItsMenuEntryTypes) {
    // The field names and node names cross over: .description is published as `info`, and .info as
    // `for`. Both lose their line end on the way, whether "\r\n" or "\n".
    tools::describeTool("/a/b/c", owner, {.description = "Namespace walker\r\n", .info = "tool: 1\n", .menu = true});
    EXPECT_TRUE(infra::unchecked::stat("/a/b/c").caption.starts_with("Namespace walker"))
        << "no title: the description";
    EXPECT_EQ(infra::unchecked::stat("/a/b/c").section, "tools");
    EXPECT_EQ(infra::unchecked::read("/a/b/c/info").value_or("?"), "Namespace walker");
    EXPECT_TRUE(infra::unchecked::stat("/a/b/c/info").readonly);
    EXPECT_EQ(infra::unchecked::read("/a/b/c/for").value_or("?"), "tool: 1");
    EXPECT_EQ(infra::unchecked::read("/a/b/c/menu").value_or("?"), "1\n");
    EXPECT_EQ(infra::unchecked::stat("/a/b/c").extra["menu.command"], "panel browse /a/b/c");
    EXPECT_TRUE(linked("/tools/menu/c"));
    EXPECT_EQ(infra::link_target("/tools/menu/c").value_or("?"), infra::path("/a/b/c"));
    EXPECT_FALSE(infra::exists("/a/b/c/bin")) << "no verb was asked for";

    // The default command gives way to the text of `opens`. The metadata follows the write a
    // little later, so it is waited for.
    ASSERT_TRUE(infra::unchecked::write("/a/b/c/opens", "x y"));
    EXPECT_TRUE(
        infra::testing::eventually([] { return infra::unchecked::stat("/a/b/c").extra["menu.command"] == "x y"; }));

    // What a click runs is poweruser's to choose; where it goes in the menu stays open.
    using infra::AccessOp;
    EXPECT_EQ(infra::status("/a/b/c/opens").access.level(AccessOp::write), infra::Privilege::poweruser);
    EXPECT_EQ(infra::status("/a/b/c/menu").access.level(AccessOp::write), infra::Privilege::user);
    EXPECT_EQ(infra::status("/a/b/c/group").access.level(AccessOp::write), infra::Privilege::user);
}

TEST_F(Catalog, TheDefaultCommandQuotesTheEntryAsOneWord) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/a/b/my tool", nullptr, true));
    tools::describeTool("/a/b/my tool", owner, {.description = "spaced", .menu = true});
    // Without the quotes the console would take the address as two words, /a/b/my and tool.
    EXPECT_EQ(infra::unchecked::stat("/a/b/my tool").extra["menu.command"], "panel browse \"/a/b/my tool\"");
}

TEST_F(Catalog, WritingMenuGroupAndOpensMovesTheLinkNow) {
    tools::describeTool("/a/b/c", owner, {.title = "Walker", .description = "walks", .menu = true});
    ASSERT_TRUE(linked("/tools/menu/c"));
    struct Step {
        const char* node;
        const char* value;
        bool top;      // /tools/menu/c
        bool grouped;  // /tools/menu/g/c
    };
    // The steps build on each other, so their order matters. "0" and "maybe" both take the link
    // away, "1" and "yes" bring it back. Setting the group adds /tools/menu/g/c beside
    // /tools/menu/c, and the last "0" removes the one that belongs to the present group.
    const Step steps[] = {
        {"menu", "0", false, false},  {"menu", "1", true, false}, {"menu", "maybe", false, false},  // not a true flag
        {"menu", "yes", true, false}, {"group", "g", true, true},  // the old link stays where it was
        {"menu", "0", true, false},                                // only the grouped link goes
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(infra::unchecked::write(infra::path("/a/b/c") / step.node, step.value));
        // Both places are checked after each write, so a step that touches the wrong link fails as
        // well as one that does nothing.
        EXPECT_TRUE(infra::testing::eventually([&] { return linked("/tools/menu/c") == step.top; }))
            << step.node << " = " << step.value << ": /tools/menu/c should " << (step.top ? "" : "not ") << "be there";
        EXPECT_TRUE(infra::testing::eventually([&] { return linked("/tools/menu/g/c") == step.grouped; }))
            << step.node << " = " << step.value << ": /tools/menu/g/c should " << (step.grouped ? "" : "not ")
            << "be there";
    }
}

TEST_F(Catalog, AGroupThatClimbsOutOfTheMenuLinksNothingAndRemovesNothing) {
    // Counted from /tools/menu, "../x" is /tools/x and "../../a" is /a, the very branch that holds
    // the described tool. Neither may fall back to a link at the menu's top, and the entry must
    // still be there afterwards with its command.
    for (const char* group : {"../x", "../../a"}) {
        tools::describeTool("/a/b/c", owner, {.description = "walks", .group = group, .menu = true});
        EXPECT_FALSE(infra::exists("/tools/x")) << group;
        EXPECT_FALSE(linked("/tools/menu/c")) << group;
        EXPECT_EQ(infra::unchecked::stat("/a/b/c").extra["menu.command"], "panel browse /a/b/c") << group;
    }
}

TEST_F(Catalog, ALinkAlreadyThereIsLeftAloneEvenWhenItPointsElsewhere) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/elsewhere", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkdirp("/tools/menu", nullptr, true));
    // The foreign link has to stand before describeTool runs, under the name it would use itself:
    // the last part of /a/b/c.
    ASSERT_TRUE(infra::unchecked::symlink("/elsewhere", "/tools/menu/c", nullptr));
    tools::describeTool("/a/b/c", owner, {.description = "walks", .menu = true});
    EXPECT_EQ(infra::link_target("/tools/menu/c").value_or("?"), infra::path("/elsewhere"));
}

TEST_F(Catalog, AVerbIsPublishedOnceAndGoesWithTheOwner) {
    {
        // An owner of its own, because the fixture's lives until the test is over. This one ends
        // with the block, so the checks after it see what its end removes.
        infra::Owner describing("describing");
        tools::describeTool(
            "/a/b/c", describing,
            {.description = "walks", .verb_name = "go", .verb_usage = "— go", .verb_script = "return 0"});
        EXPECT_TRUE(infra::is_executable("/a/b/c/bin/go"));
        // Same owner, entry and verb name again: the call must cope with nodes that already exist.
        // The check is on `info`, which changes from "walks" to "runs".
        tools::describeTool("/a/b/c", describing,
                            {.description = "runs", .verb_name = "go", .verb_usage = "— other", .verb_script = "x"});
        EXPECT_EQ(infra::unchecked::read("/a/b/c/info").value_or("?"), "runs")
            << "a second description rewrites the values";
    }
    // The verb and the plain value nodes both go with the owner; nothing here removes them by
    // hand.
    EXPECT_FALSE(infra::exists("/a/b/c/bin/go"));
    EXPECT_FALSE(infra::exists("/a/b/c/info"));
}

}  // namespace
