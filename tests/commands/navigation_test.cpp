// cd, pwd, mkdir and ln, driven as command lines.

#include <gtest/gtest.h>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "shell.hpp"

namespace {

using commands::testing::Shell;

// Builds one small tree under /mnt/mem for each test and checks a command from two sides: by the
// text and status it returns, and by what the tree or the "commands" log holds afterwards. The
// current directory lives in the shell's context and carries over from one command line to the
// next, so the lines within a test depend on their order.
class Navigation : public Shell {
protected:
    // The value v is there to be refused by cd and mkdir as something that is not a directory, and
    // to-b gives the directory b a second address.
    Navigation() {
        dir("/mnt/mem/a");
        dir("/mnt/mem/a/b");
        value("/mnt/mem/v", "1");
        EXPECT_TRUE(infra::unchecked::symlink("/mnt/mem/a/b", "/mnt/mem/to-b", nullptr));
    }
    std::string pwd() { return run("pwd").out; }
};

TEST_F(Navigation, CdMovesAndPwdTells) {
    EXPECT_EQ(pwd(), "/\n");
    EXPECT_EQ(run("cd /mnt/mem/a").status, 0);
    EXPECT_EQ(pwd(), "/mnt/mem/a\n");
    // b is resolved against the current directory, and the second word is ignored instead of being
    // refused.
    EXPECT_EQ(run("cd b ignored").status, 0);
    EXPECT_EQ(pwd(), "/mnt/mem/a/b\n");
    EXPECT_EQ(run("cd").status, 0);
    EXPECT_EQ(pwd(), "/\n");
    // The root is its own parent, so .. from there succeeds and stays.
    EXPECT_EQ(run("cd ..").status, 0);
    EXPECT_EQ(pwd(), "/\n");

    // Through a link the address typed is kept, so .. goes back the way it came.
    EXPECT_EQ(run("cd /mnt/mem/to-b").status, 0);
    EXPECT_EQ(pwd(), "/mnt/mem/to-b\n");
    // The parent is taken from the typed address, which gives /mnt/mem; following the link first
    // would have given /mnt/mem/a.
    EXPECT_EQ(run("cd ..").status, 0);
    EXPECT_EQ(pwd(), "/mnt/mem\n");

    // The message carries the full address although only v was typed.
    auto refused = run("cd v");
    EXPECT_EQ(refused.out, "\033[91m'/mnt/mem/v' is not a directory\033[0m\n");
    EXPECT_EQ(refused.status, 1);
    // The expected text is fetched from the tree's own read, so the check is that cd hands that
    // error on unchanged.
    auto missing = run("cd nowhere");
    EXPECT_EQ(missing.error, infra::unchecked::read("/mnt/mem/nowhere").error());
    EXPECT_EQ(pwd(), "/mnt/mem\n");
    EXPECT_EQ(run("pwd extra").out, "/mnt/mem\n");
}

TEST_F(Navigation, MkdirMakesOneLevel) {
    *context.cwd = "/mnt/mem";
    EXPECT_EQ(run("mkdir n").status, 0);
    EXPECT_EQ(infra::status("/mnt/mem/n").kind, infra::NodeKind::directory);
    EXPECT_EQ(logged("commands").back(), "[info] created /mnt/mem/n/");

    struct Case {
        const char* line;
        std::string error;
    } cases[] = {
        {"mkdir", "usage: mkdir <path>"},
        {"mkdir /", "the root already exists"},
        {"mkdir x/y", infra::unchecked::read("/mnt/mem/x").error()},
        {"mkdir v/c", "cannot create '/mnt/mem/v/c': children cannot be created here"},
        {"mkdir /bin/c", "cannot create '/bin/c': this is part of the namespace's own structure"},
    };
    // Each refusal arrives twice: bare in error, and painted red with a newline in out.
    for (const auto& c : cases) {
        auto ran = run(c.line);
        EXPECT_EQ(ran.error, c.error) << c.line;
        EXPECT_EQ(ran.out, "\033[91m" + c.error + "\033[0m\n") << c.line;
        EXPECT_EQ(ran.status, 1);
    }
    // The refused "mkdir x/y" must not leave x behind as a half-made parent.
    EXPECT_FALSE(infra::exists("/mnt/mem/x"));

    // Raising the create privilege on a alone is enough to refuse a new child, because this
    // session runs below root.
    infra::Access closed;
    closed.create = infra::Privilege::root;
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/a", closed));
    EXPECT_EQ(run("mkdir a/c").error, "you may not create this — it needs root");
}

TEST_F(Navigation, LnKeepsTheTargetAsTyped) {
    *context.cwd = "/mnt/mem/a/b";
    // The target counts from the directory that holds the link: from /mnt/mem/a/b, ../../v leads
    // to /mnt/mem/v.
    EXPECT_EQ(run("ln ../../v up").status, 0);
    EXPECT_EQ(infra::read_symlink("/mnt/mem/a/b/up").value().str(), "../../v");
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/a/b/up").value(), "1");
    EXPECT_EQ(logged("commands").back(), "[info] /mnt/mem/a/b/up -> ../../v");

    // A target that does not exist is no obstacle; the link is made and dangles.
    EXPECT_EQ(run("ln /mnt/mem/none /mnt/mem/dangling").status, 0);
    EXPECT_EQ(infra::read_symlink("/mnt/mem/dangling").value().str(), "/mnt/mem/none");
    EXPECT_EQ(logged("commands").back(), "[info] /mnt/mem/dangling -> /mnt/mem/none");

    EXPECT_EQ(run("ln x").error, "usage: ln <target> <path>");
    EXPECT_EQ(run("ln x /").error, "the root cannot be a link");
    EXPECT_EQ(run("ln x /mnt/mem/none/y").error, infra::unchecked::read("/mnt/mem/none").error());
    // An address in use is refused and its old link kept. The reason after the prefix is left
    // open.
    auto taken = run("ln x up");
    EXPECT_TRUE(taken.error.starts_with("cannot link '/mnt/mem/a/b/up': ")) << taken.error;
    EXPECT_EQ(infra::read_symlink("/mnt/mem/a/b/up").value().str(), "../../v");
}

}  // namespace
