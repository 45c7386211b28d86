// rm and unlock, driven as command lines.

#include <gtest/gtest.h>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "shell.hpp"

namespace {

using commands::testing::Shell;

// Removes nodes and takes back leases in a small tree under /mnt/mem/d, checking both the messages
// and what is left standing. Leases are put straight onto nodes in the name of another session, so
// the tests can show that they hold off removal and writing until unlock, which needs poweruser,
// takes them back. Levels and leases last across the command lines of a test.
class Removing : public Shell {
protected:
    Removing() {
        dir("/mnt/mem/d");
        dir("/mnt/mem/d/sub");
        value("/mnt/mem/d/sub/x", "1");
        value("/mnt/mem/d/v", "1");
        // Lies outside d, so that removing the link to it can be told apart from removing what it
        // points to.
        value("/mnt/mem/target", "stays");
        EXPECT_TRUE(infra::unchecked::symlink("/mnt/mem/target", "/mnt/mem/d/link", nullptr));
    }
    // Another session's lease on the node at the address.
    void lease(const char* at, const char* what = "calibrating") {
        // The address has to exist: value() is taken without a check. The same token goes into
        // each lease and, as a member of the fixture, lives until the test is over.
        auto node = infra::resolve(at).value().node;
        node->set_lease(std::make_shared<infra::Lease>(infra::Lease{"/tty/other", what, token}));
    }
    std::shared_ptr<int> token = std::make_shared<int>(0);
};

TEST_F(Removing, RmRefusalsPassThrough) {
    *context.cwd = "/mnt/mem/d";
    // Options other than the recursive one are not recognised: "-f" is taken as a name and looked
    // up in the current directory. Two paths at once are refused with the usage line.
    struct Case {
        const char* line;
        std::string error;
    } cases[] = {
        {"rm", "usage: rm [-r] <path>"},
        {"rm -r", "usage: rm [-r] <path>"},
        {"rm v sub", "usage: rm [-r] <path>"},
        {"rm /", "the root cannot be removed"},
        {"rm none", "/mnt/mem/d/none: no such node"},
        {"rm -f", "/mnt/mem/d/-f: no such node"},
        {"rm sub", "cannot remove '/mnt/mem/d/sub': it is not empty — use -r to remove the whole subtree"},
        {"rm /bin", "cannot remove '/bin': the program published it — it needs root"},
    };
    for (const auto& c : cases) {
        auto ran = run(c.line);
        EXPECT_EQ(ran.error, c.error) << c.line;
        EXPECT_EQ(ran.out, "\033[91m" + c.error + "\033[0m\n") << c.line;
        EXPECT_EQ(ran.status, 1) << c.line;
    }
    // None of the refusals may have removed part of the subtree on the way.
    EXPECT_TRUE(infra::exists("/mnt/mem/d/sub/x"));
}

TEST_F(Removing, RmTakesNodesSubtreesAndLinks) {
    *context.cwd = "/mnt/mem/d";
    auto ran = run("rm v");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, 0);
    EXPECT_FALSE(infra::exists("/mnt/mem/d/v"));
    EXPECT_EQ(logged("commands").back(), "[info] removed /mnt/mem/d/v");

    // The option may follow the path, and -R further down means the same as -r.
    EXPECT_EQ(run("rm sub -r").status, 0);
    EXPECT_FALSE(infra::exists("/mnt/mem/d/sub"));
    dir("/mnt/mem/d/sub2");
    value("/mnt/mem/d/sub2/y", "");
    EXPECT_EQ(run("rm -R sub2").status, 0);
    EXPECT_FALSE(infra::exists("/mnt/mem/d/sub2"));

    // rm takes the link itself and does not follow it, so the target keeps its value.
    EXPECT_EQ(run("rm link").status, 0);
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/target").value(), "stays");
}

TEST_F(Removing, LeasesRefuseRemovalWhateverTheLevel) {
    lease("/mnt/mem/d/v");
    // Root gets past privilege checks but not past a lease; the message names the work and its
    // holder.
    set_privilege(infra::Privilege::root);
    EXPECT_EQ(run("rm /mnt/mem/d/v").error, "you may not remove this now — calibrating (/tty/other has it)");
    EXPECT_TRUE(infra::exists("/mnt/mem/d/v"));
}

TEST_F(Removing, UnlockNeedsPoweruser) {
    // The privilege is checked before anything else is done with the address.
    EXPECT_EQ(run("unlock /mnt/mem/d").error, "you may not run this — it needs poweruser");
    set_privilege(infra::Privilege::poweruser);
    auto usage = run("unlock");
    EXPECT_EQ(usage.out,
              "\033[91musage: unlock <path>\033[0m\n"
              "gives back every lease at that address and under it — see `help unlock`\n");
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(run("unlock /mnt/mem/none").error, "/mnt/mem/none: no such node");

    // Finding no lease is an ordinary answer with status 0, and it leaves no entry in the access
    // log.
    auto nothing = run("unlock /mnt/mem/d");
    EXPECT_EQ(nothing.out, "/mnt/mem/d: nothing is held there\n");
    EXPECT_EQ(nothing.status, 0);
    EXPECT_TRUE(logged("access").empty());
}

TEST_F(Removing, UnlockTakesLeasesBack) {
    set_privilege(infra::Privilege::poweruser);
    lease("/mnt/mem/d/v");
    // This lease lies two levels below the address given to unlock, so a count of 2 proves that
    // the whole subtree is searched.
    lease("/mnt/mem/d/sub/x");
    EXPECT_EQ(run("write /mnt/mem/d/v 2").error, "you may not write this now — calibrating (/tty/other has it)");
    auto ran = run("unlock /mnt/mem/d");
    EXPECT_EQ(ran.out, "\033[92munlock /mnt/mem/d: 2 node(s) taken back\033[0m\n");
    EXPECT_EQ(logged("access").back(), "[info] unlock /mnt/mem/d: 2 node(s) taken back");
    // The same write was refused before unlock, so its success shows that the lease is really
    // gone.
    EXPECT_EQ(run("write /mnt/mem/d/v 2").status, 0);

    // With a single lease the message also names the holder and the work; with two, as above, it
    // gives just the number.
    lease("/mnt/mem/d/v", "a firmware write");
    ran = run("unlock /mnt/mem/d/v");
    EXPECT_EQ(ran.out, "\033[92munlock /mnt/mem/d/v: 1 node(s) taken back from /tty/other (a firmware write)\033[0m\n");
}

}  // namespace
