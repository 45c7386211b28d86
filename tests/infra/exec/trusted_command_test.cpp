// A command found in a list runs for a level only when the program or that level (or one
// above) made it and every link on the way to it, and what runs is the very node the check
// passed, whatever its address leads to by the time it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../tree_fixture.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace infra {
namespace {

using testing::error_of;

class TrustedCommands : public testing::TreeTest {
protected:
    void SetUp() override {
        root.privilege->store(Privilege::root);
        poweruser.privilege->store(Privilege::poweruser);
        user.privilege->store(Privilege::user);
        for (const char* folder : {"/mnt/mem/prog/bin", "/mnt/mem/mine/bin", "/mnt/mem/r", "/mnt/mem/p", "/mnt/mem/u"})
            ASSERT_TRUE(unchecked::mkdirp(path(folder), nullptr, true)) << folder;
        // The program's probe, and one of a user's where a swapped link would lead.
        ASSERT_TRUE(unchecked::insert(path("/mnt/mem/prog/bin/probe"), verb("program's"), nullptr));
        made_by(user, "/mnt/mem/mine/bin/probe", verb("user's"));
    }

    std::shared_ptr<VerbNode> verb(std::string name) {
        return std::make_shared<VerbNode>(
            "", [this, name](ExecContext&, const std::vector<std::string>& words) -> infra::Result<int> {
                ran.push_back(name + " as " + words.front());
                return 0;
            });
    }
    void made_by(ExecContext& context, const char* address, std::shared_ptr<Node> node) {
        MakerScope maker(context);
        ASSERT_TRUE(unchecked::insert(path(address), std::move(node), nullptr)) << address;
    }
    void link_by(ExecContext& context, const char* target, const char* at) {
        MakerScope maker(context);
        ASSERT_TRUE(unchecked::symlink(path(target), path(at), nullptr)) << at;
    }
    // A link re-aimed by whoever works on this thread, as `ln -f` or a script's write does.
    void reaim_by(ExecContext& context, const char* at, const char* target) {
        MakerScope maker(context);
        auto link = resolve_entry(path(at), false);
        ASSERT_TRUE(link) << link.error();
        ASSERT_TRUE(link->node->write(target));
    }

    static std::string refusal(const char* address, const char* made, const char* runner) {
        return std::string("skipped ") + address + ": made at " + made + " level — a session at " + runner +
               " runs only what the program or its own level made";
    }

    struct Level : ExecContext {
        Level() { privilege = std::make_shared<std::atomic<Privilege>>(Privilege::user); }
    };
    Level root, poweruser, user;
    std::vector<std::string> ran;
};

TEST_F(TrustedCommands, EveryLinkOnTheWayCountsAsItsMakersWork) {
    // A user's links: as the last entry, in the middle, and first of two.
    link_by(user, "/mnt/mem/prog/bin/probe", "/mnt/mem/u/last");
    link_by(user, "/mnt/mem/prog/bin", "/mnt/mem/u/middle");
    link_by(root, "/mnt/mem/prog", "/mnt/mem/r/second");
    link_by(user, "/mnt/mem/r/second", "/mnt/mem/u/first");
    // Root's link in front of a user's: the deeper one still counts.
    link_by(user, "/mnt/mem/prog/bin", "/mnt/mem/u/inner");
    link_by(root, "/mnt/mem/u/inner", "/mnt/mem/r/outer");
    // Root's links all the way, and a poweruser's in the middle.
    link_by(root, "/mnt/mem/r/second/bin", "/mnt/mem/r/chain");
    link_by(poweruser, "/mnt/mem/prog/bin", "/mnt/mem/p/middle");

    struct Case {
        const char* what;
        Level& runner;
        const char* address;
        std::string refused;  // empty: it runs, and what runs is the program's probe
    };
    const Case cases[] = {
        {"no link", root, "/mnt/mem/prog/bin/probe", ""},
        {"a user's link as the last entry", root, "/mnt/mem/u/last", refusal("/mnt/mem/u/last", "user", "root")},
        {"a user's link in the middle", root, "/mnt/mem/u/middle/probe",
         refusal("/mnt/mem/u/middle/probe", "user", "root")},
        {"several links, the user's first", root, "/mnt/mem/u/first/bin/probe",
         refusal("/mnt/mem/u/first/bin/probe", "user", "root")},
        {"several links, the user's behind root's", root, "/mnt/mem/r/outer/probe",
         refusal("/mnt/mem/r/outer/probe", "user", "root")},
        {"root's links all the way", root, "/mnt/mem/r/chain/probe", ""},
        {"a poweruser's link in the middle, for root", root, "/mnt/mem/p/middle/probe",
         refusal("/mnt/mem/p/middle/probe", "poweruser", "root")},
        {"a poweruser's link in the middle, for a poweruser", poweruser, "/mnt/mem/p/middle/probe", ""},
        {"a user's link in the middle, for a user", user, "/mnt/mem/u/middle/probe", ""},
        {"a user's link in the middle, for a poweruser", poweruser, "/mnt/mem/u/middle/probe",
         refusal("/mnt/mem/u/middle/probe", "user", "poweruser")},
    };
    for (const auto& c : cases) {
        ran.clear();
        auto found = trusted_command(c.runner, c.address);
        EXPECT_EQ(found ? std::string() : found.error(), c.refused) << c.what;
        const auto untrusted = untrusted_command(c.runner, c.address);
        EXPECT_EQ(untrusted ? untrusted->reason : std::string(), c.refused) << c.what;
        if (!found) continue;
        auto status = invoke_trusted(c.runner, *found, {"slot"});
        ASSERT_TRUE(status) << status.error() << " " << c.what;
        EXPECT_EQ(ran, std::vector<std::string>{std::string("program's as ") + c.address}) << c.what;
    }
}

TEST_F(TrustedCommands, WhatWasCheckedRunsWhateverItsAddressLeadsToBeforeTheRun) {
    // A root link in a folder a user may change: it passes the check, then a user re-aims it.
    link_by(root, "/mnt/mem/prog/bin", "/mnt/mem/u/aimed");
    auto found = trusted_command(root, "/mnt/mem/u/aimed/probe");
    ASSERT_TRUE(found) << found.error();
    reaim_by(user, "/mnt/mem/u/aimed", "/mnt/mem/mine/bin");
    ASSERT_TRUE(invoke_trusted(root, *found, {}));
    EXPECT_EQ(ran, std::vector<std::string>{"program's as /mnt/mem/u/aimed/probe"});
    // Looked up again, the re-aimed link is the user's work.
    EXPECT_EQ(error_of(trusted_command(root, "/mnt/mem/u/aimed/probe")),
              refusal("/mnt/mem/u/aimed/probe", "user", "root"));

    // A script root made and a user rewrote after the check: it now carries the user's work.
    made_by(root, "/mnt/mem/r/script", std::make_shared<ScriptValue>("-- root's"));
    auto script = trusted_command(root, "/mnt/mem/r/script");
    ASSERT_TRUE(script) << script.error();
    {
        MakerScope maker(user);
        ASSERT_TRUE(resolve(path("/mnt/mem/r/script"))->node->write("-- a user's"));
    }
    EXPECT_EQ(error_of(invoke_trusted(root, *script, {})), refusal("/mnt/mem/r/script", "user", "root"));
    EXPECT_EQ(error_of(hold_trusted(root, *script)), refusal("/mnt/mem/r/script", "user", "root"));
    EXPECT_EQ(ran.size(), 1u) << "nothing else ran";
}

}  // namespace
}  // namespace infra
