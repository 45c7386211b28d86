// A bare word never runs a command that a session with fewer rights than the typing one
// made or changed: the search path skips it and says so; its address still runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../tree_fixture.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value.hpp"

namespace infra {
namespace {

using testing::error_of;

// Everything written to it, kept.
class Seen final : public Node {
public:
    NodeKind kind() const override { return NodeKind::value; }
    Result<void> write(std::string_view text) override {
        text_ += text;
        return {};
    }
    std::string take() { return std::exchange(text_, {}); }

private:
    std::string text_;
};

class SearchPathLevels : public testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unchecked::mkdirp(path("/scripts/bin"), nullptr, true));
        ASSERT_TRUE(unchecked::mkdirp(path("/mnt/mem"), nullptr, true));
        ASSERT_TRUE(unchecked::insert(path("/bin/connect"), verb("connect"), nullptr));
        for (auto* at : {&root, &poweruser, &user}) at->out = std::make_shared<Out>(seen);
        root.privilege->store(Privilege::root);
        poweruser.privilege->store(Privilege::poweruser);
        user.privilege->store(Privilege::user);
    }

    std::shared_ptr<VerbNode> verb(std::string name) {
        return std::make_shared<VerbNode>(
            "", [this, name](ExecContext&, const std::vector<std::string>&) -> infra::Result<int> {
                ran.push_back(name);
                return 0;
            });
    }
    // What a session at that level's work hangs at the address, as a script's mkverb does.
    void made_by(ExecContext& context, const char* address, std::shared_ptr<Node> node) {
        MakerScope maker(context);
        ASSERT_TRUE(unchecked::insert(path(address), std::move(node), nullptr)) << address;
    }
    std::string run(ExecContext& context, const std::string& line) {
        auto status = run_line(context, line);
        return status ? std::string() : status.error();
    }

    struct Level : ExecContext {
        Level() { privilege = std::make_shared<std::atomic<Privilege>>(Privilege::user); }
    };
    Level root, poweruser, user;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::vector<std::string> ran;
};

const std::string skipped_user = "skipped /scripts/bin/conect: made at user level — run it by its address";

TEST_F(SearchPathLevels, ABareWordSkipsWhatALowerLevelMadeAndItsAddressStillRunsIt) {
    made_by(user, "/scripts/bin/conect", verb("trap"));
    EXPECT_EQ(resolve(path("/scripts/bin/conect"))->node->made_at(), Privilege::user);
    const std::string unknown = "Unknown command: 'conect' — type `help`; " + skipped_user;
    EXPECT_EQ(run(root, "conect"), unknown);
    EXPECT_EQ(run(root, "conect"), unknown) << "refused every time, not only the first";
    EXPECT_EQ(run(poweruser, "conect"), "Unknown command: 'conect' — type `help`; " + skipped_user);
    EXPECT_TRUE(ran.empty());
    // Its maker's level, and an address, run it.
    EXPECT_EQ(run(user, "conect"), "");
    EXPECT_EQ(run(root, "/scripts/bin/conect"), "");
    EXPECT_EQ(ran, (std::vector<std::string>{"trap", "trap"}));
    // What the program published and what root made run for everyone.
    made_by(root, "/scripts/bin/mine", verb("mine"));
    for (auto* level : {&root, &poweruser, &user}) EXPECT_EQ(run(*level, "mine"), "");
    EXPECT_EQ(run(root, "connect"), "");
}

TEST_F(SearchPathLevels, ALaterEntryRunsAndTheSkipIsSaidOnceToEachSession) {
    if (exists(path("/settings/console/path")))
        ASSERT_TRUE(unchecked::write(path("/settings/console/path"), "/scripts/bin:/bin"));
    else
        ASSERT_EQ(error_of(unchecked::mkvalue(path("/settings/console/path"), "/scripts/bin:/bin", nullptr)),
                  "<success>");
    made_by(user, "/scripts/bin/connect", verb("shadow"));
    for (int round = 0; round < 3; ++round) EXPECT_EQ(run(root, "connect"), "");
    EXPECT_EQ(ran, (std::vector<std::string>(3, "connect")));
    EXPECT_EQ(seen->take(),
              "\033[93mskipped /scripts/bin/connect: made at user level — run it by its address\033[0m\n");
    EXPECT_EQ(run(poweruser, "connect"), "");
    EXPECT_NE(seen->take(), "") << "another session hears of it too";
    ran.clear();
    EXPECT_EQ(run(user, "connect"), "");
    EXPECT_EQ(ran, std::vector<std::string>{"shadow"});
}

TEST_F(SearchPathLevels, ALinkAimedOrAScriptRewrittenBelowCountsAsMadeThere) {
    // A lower level's link to a command of the program's is a trap of its own.
    {
        MakerScope maker(user);
        ASSERT_TRUE(unchecked::symlink(path("/bin/connect"), path("/scripts/bin/conect"), nullptr));
    }
    EXPECT_EQ(run(root, "conect"), "Unknown command: 'conect' — type `help`; " + skipped_user);
    // Root's link re-aimed by a user.
    {
        MakerScope maker(root);
        ASSERT_TRUE(unchecked::symlink(path("/bin/connect"), path("/scripts/bin/c"), nullptr));
    }
    EXPECT_EQ(run(root, "c"), "");
    {
        MakerScope maker(user);
        auto link = resolve_entry(path("/scripts/bin/c"), false);
        ASSERT_TRUE(link);
        ASSERT_TRUE(link->node->write("/mnt/mem/elsewhere"));
    }
    made_by(root, "/mnt/mem/elsewhere", verb("elsewhere"));
    EXPECT_EQ(run(root, "c"),
              "Unknown command: 'c' — type `help`; skipped /scripts/bin/c: made at user level — run it by its address");
    // A script root ran, kept by this thread, rewritten by a user: asked again, not run.
    made_by(root, "/scripts/bin/tool", std::make_shared<ScriptValue>("-- root's"));
    EXPECT_EQ(run(root, "tool"), "this build has no interpreter, and this command is a script")
        << "found and run, as far as this test's context runs scripts";
    ASSERT_TRUE(checked::write(user, path("/scripts/bin/tool"), "-- a user's"));
    EXPECT_EQ(run(root, "tool"),
              "Unknown command: 'tool' — type `help`; skipped /scripts/bin/tool: made at user "
              "level — run it by its address");
}

// A verb found in a list (a catalog's probes, a setting's profile) runs for a level only when
// the program or that level (or one above) made the entry and what it leads to.
TEST_F(SearchPathLevels, AListedCommandIsTrustedOnlyFromItsRunnersLevelOrAbove) {
    made_by(user, "/scripts/bin/probe", verb("user's"));
    made_by(root, "/scripts/bin/roots", verb("root's"));
    // A link a user made to root's verb leads the runner through the user's work.
    {
        MakerScope maker(user);
        ASSERT_TRUE(unchecked::symlink(path("/scripts/bin/roots"), path("/scripts/bin/aimed"), nullptr));
    }
    const struct {
        const char* what;
        Level& runner;
        const char* address;
        const char* refusal;  // empty: it may run
    } cases[] = {
        {"the program's verb, for root", root, "/bin/connect", ""},
        {"root's verb, for a user", user, "/scripts/bin/roots", ""},
        {"a user's verb, for its own level", user, "/scripts/bin/probe", ""},
        {"a user's verb, for root", root, "/scripts/bin/probe",
         "skipped /scripts/bin/probe: made at user level — a session at root runs only what the program or its own "
         "level made"},
        {"a user's verb, for poweruser", poweruser, "/scripts/bin/probe",
         "skipped /scripts/bin/probe: made at user level — a session at poweruser runs only what the program or its "
         "own level made"},
        {"a user's link to root's verb, for root", root, "/scripts/bin/aimed",
         "skipped /scripts/bin/aimed: made at user level — a session at root runs only what the program or its own "
         "level made"},
    };
    for (const auto& c : cases) {
        const auto untrusted = untrusted_command(c.runner, c.address);
        EXPECT_EQ(untrusted ? untrusted->reason : std::string(), c.refusal) << c.what;
    }
    // Said once per level: a watcher meets the same catalog on every link.
    made_by(user, "/scripts/bin/again", verb("again"));
    const auto first = untrusted_command(root, "/scripts/bin/again");
    const auto second = untrusted_command(root, "/scripts/bin/again");
    const auto at_poweruser = untrusted_command(poweruser, "/scripts/bin/again");
    ASSERT_TRUE(first && second && at_poweruser);
    EXPECT_TRUE(first->first);
    EXPECT_FALSE(second->first);
    EXPECT_TRUE(at_poweruser->first);
    EXPECT_TRUE(ran.empty()) << "asking runs nothing";
}

// The program's own code makes as the program while its flag holds, whichever session's
// level the thread works at; once the flag drops (other code ran), as the session again.
TEST_F(SearchPathLevels, WhatTheProgramsCodeMakesIsTheProgramsWhileItsFlagHolds) {
    std::atomic<bool> own_code{true};
    MakerScope maker(user);
    {
        ProgramMakerScope program(&own_code);
        EXPECT_TRUE(program_makes());
        ASSERT_TRUE(unchecked::insert(path("/scripts/bin/shipped"), verb("shipped"), nullptr));
        {
            ProgramMakerScope session(nullptr);
            EXPECT_FALSE(program_makes()) << "code other than the program's, called from it";
            ASSERT_TRUE(unchecked::insert(path("/scripts/bin/called"), verb("called"), nullptr));
        }
        own_code = false;
        ASSERT_TRUE(unchecked::insert(path("/scripts/bin/after"), verb("after"), nullptr));
    }
    EXPECT_FALSE(program_makes());
    EXPECT_EQ(resolve(path("/scripts/bin/shipped"))->node->made_at(), Privilege::root);
    EXPECT_EQ(resolve(path("/scripts/bin/called"))->node->made_at(), Privilege::user);
    EXPECT_EQ(resolve(path("/scripts/bin/after"))->node->made_at(), Privilege::user);
    EXPECT_EQ(run(root, "shipped"), "");
    EXPECT_EQ(ran, (std::vector<std::string>{"shipped"}));
}

TEST(MadeAt, TheFewestRightsThatTouchedANodeStay) {
    auto node = std::make_shared<MemValue>("x");
    EXPECT_EQ(node->made_at(), Privilege::root) << "the program's own work";
    node->mark_made();
    EXPECT_EQ(node->made_at(), Privilege::root) << "no session works on this thread";
    const std::atomic<Privilege> poweruser{Privilege::poweruser};
    const std::atomic<Privilege> root{Privilege::root};
    const std::atomic<Privilege> user{Privilege::user};
    for (const auto* level : {&poweruser, &root, &user, &root}) {
        const auto* previous = swap_current_maker(level);
        node->mark_made();
        swap_current_maker(previous);
    }
    EXPECT_EQ(node->made_at(), Privilege::user);
}

}  // namespace
}  // namespace infra
