// watch and unwatch, driven as command lines.

#include <gtest/gtest.h>

#include <thread>

#include "infra/exec/log.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "shell.hpp"

namespace {

using commands::testing::Shell;

class Watching : public Shell {
protected:
    // The value c lies two levels below a, so a watch on a alone and one that also covers what is
    // below can be told apart.
    Watching() {
        dir("/mnt/mem/a");
        dir("/mnt/mem/a/b");
        value("/mnt/mem/a/b/c", "0");
        value("/mnt/mem/v", "0");
    }
    // What the watches printed since the last look.
    std::string printed() { return sink->take(); }
};

// An address takes one watch at a time: asking again with `--under` is refused, and the listing
// afterwards still shows /mnt/mem/a without "(and below)", so the refused call changed nothing.
TEST_F(Watching, ListingArmingAndRefusals) {
    EXPECT_EQ(run("watch").out, "nothing is being watched\n");
    EXPECT_EQ(run("watch /mnt/mem/a").status, 0);
    auto again = run("watch /mnt/mem/a --under");
    EXPECT_EQ(again.out, "\033[93m'/mnt/mem/a' is already being watched\033[0m\n");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(run("watch -r /mnt/mem/v").status, 0);
    EXPECT_EQ(run("watch").out, "  /mnt/mem/a\n  /mnt/mem/v  (and below)\n");

    auto missing = run("watch /mnt/mem/none");
    // The resolver's own message comes first, in red, and the advice follows on a plain line of
    // its own.
    EXPECT_EQ(missing.out, "\033[91m" + infra::unchecked::read("/mnt/mem/none").error() +
                               "\033[0m\nwatch its parent directory to be told when it appears\n");
    EXPECT_EQ(missing.status, 1);

    infra::Access secret;
    secret.read = infra::Privilege::root;
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/a/b/c", secret));
    EXPECT_EQ(run("watch /mnt/mem/a/b/c").error, "you may not read this — it needs root");
    // Only the two accepted watches are held; the repeated, missing and unreadable ones added no
    // entry.
    EXPECT_EQ(context.watches.size(), 2U);
}

// Both commands work out the full address before they compare: `b` typed in /mnt/mem/a and
// `/mnt/mem/a/./b` are both /mnt/mem/a/b. In the same way `x` typed in / is reported as '/x'.
TEST_F(Watching, UnwatchByTheAddressItWasMadeWith) {
    *context.cwd = "/mnt/mem/a";
    EXPECT_EQ(run("watch b").status, 0);
    EXPECT_EQ(run("unwatch /mnt/mem/a/./b").status, 0);
    EXPECT_EQ(logged("commands").back(), "[info] stopped watching /mnt/mem/a/b");
    *context.cwd = "/";
    auto not_there = run("unwatch x");
    EXPECT_EQ(not_there.out, "\033[93m'/x' was not being watched\033[0m\n");
    EXPECT_EQ(not_there.status, 1);
    EXPECT_EQ(run("unwatch").error, "usage: unwatch <path>");

    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/a/b/c", "1"));
    EXPECT_EQ(printed(), "");
}

// Each change prints one dim line of address, event and text. A line end that closes the text is
// dropped, so "42\r\n" shows as 42, while one inside it stays. An empty text leaves no space after
// "written".
TEST_F(Watching, LinesSayWhatHappened) {
    ASSERT_EQ(run("watch /mnt/mem/v").status, 0);
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/v", "42\r\n"));
    EXPECT_EQ(printed(), "\033[2m/mnt/mem/v written 42\033[0m\n");
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/v", ""));
    EXPECT_EQ(printed(), "\033[2m/mnt/mem/v written\033[0m\n");
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/v", "two\nlines\n"));
    EXPECT_EQ(printed(), "\033[2m/mnt/mem/v written two\nlines\033[0m\n");
    // What a link or an instrument wrote never reaches the terminal as a sequence.
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/v", "\033[2J\xff"));
    // The escape byte and the byte 0xff come out as the visible characters \x1b and \xff, while
    // the printable "[2J" between them is kept.
    EXPECT_EQ(printed(), "\033[2m/mnt/mem/v written \\x1b[2J\\xff\033[0m\n");

    ASSERT_EQ(run("watch /mnt/mem/a").status, 0);
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/a/x", "", nullptr));
    // The line for a created child carries its name; the one for a deleted child, below, has only
    // the directory's address.
    EXPECT_EQ(printed(), "\033[2m/mnt/mem/a created x\033[0m\n");
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/a/x"));
    EXPECT_EQ(printed(), "\033[2m/mnt/mem/a deleted\033[0m\n");
}

// The line gives the address of the node that changed, not of the watched one. n is made after the
// watch was armed and is covered as well.
TEST_F(Watching, UnderNamesTheNodeThatMoved) {
    ASSERT_EQ(run("watch /mnt/mem/a --under").status, 0);
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/a/b/c", "7"));
    EXPECT_EQ(printed(), "\033[2m/mnt/mem/a/b/c written 7\033[0m\n");
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/a/b/n", "", nullptr));
    // Throws away what making n printed, so that the next look holds the write alone.
    sink->take();
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/a/b/n", "later"));
    EXPECT_EQ(printed(), "\033[2m/mnt/mem/a/b/n written later\033[0m\n");
}

// An entry outlives its node and is listed as gone. Watching the address again then succeeds,
// where a live entry would be refused, and leaves a single line in the listing. A gone entry can
// still be taken off with unwatch.
TEST_F(Watching, AGoneNodeIsListedAndCanBeWatchedAgain) {
    ASSERT_EQ(run("watch /mnt/mem/v").status, 0);
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/v"));
    EXPECT_EQ(run("watch").out, "  /mnt/mem/v   (gone)\n");
    value("/mnt/mem/v", "back");
    EXPECT_EQ(run("watch /mnt/mem/v").status, 0);
    EXPECT_EQ(run("watch").out, "  /mnt/mem/v\n");
    sink->take();
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/v", "1"));
    EXPECT_EQ(printed(), "\033[2m/mnt/mem/v written 1\033[0m\n");
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/v"));
    EXPECT_EQ(run("unwatch /mnt/mem/v").status, 0);
}

TEST_F(Watching, TheLogAsItHappens) {
    // The stream /log/all has to exist before it can be watched, and this first record makes it.
    infra::log_info("seed", "make /log/all");
    ASSERT_EQ(run("watch /log/all").status, 0);
    // The line is written while the command runs, so it is part of what it printed.
    const std::string out = run("log k38 spectrum started").out;
    EXPECT_TRUE(out.starts_with("\033[2m/log/all written ")) << out;
    EXPECT_TRUE(out.ends_with(" [k38] [info] spectrum started\033[0m\n")) << out;
}

// Here the watched node is also where the watch prints. If a printed line counted as a change, it
// would print another line about itself, and so on without end; the stream must hold just the
// write and one line about it.
TEST_F(Watching, ItsOwnOutputDoesNotFeedItself) {
    auto out = std::make_shared<infra::StreamNode>(64);
    ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/out", out, nullptr));
    context.out = std::make_shared<infra::Out>(out);
    ASSERT_EQ(run("watch /mnt/mem/out").status, 0);
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/out", "hello"));
    ASSERT_EQ(run("unwatch /mnt/mem/out").status, 0);
    auto reader = out->open(false);
    std::vector<std::string> records;
    for (infra::StreamRead r = reader->read(); r.status == infra::StreamRead::record; r = reader->read())
        records.push_back(r.bytes);
    EXPECT_EQ(records, (std::vector<std::string>{"hello", "\033[2m/mnt/mem/out written hello\033[0m\n"}));
}

TEST_F(Watching, NothingIsPrintedAfterUnwatchWhileAnotherThreadWrites) {
    ASSERT_EQ(run("watch /mnt/mem/v").status, 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) (void)infra::unchecked::write("/mnt/mem/v", std::to_string(i));
    });
    while (sink->read().value().empty()) std::this_thread::yield();
    ASSERT_EQ(run("unwatch /mnt/mem/v").status, 0);
    // Drops all that was printed up to the end of unwatch; only what comes later counts as late.
    sink->take();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string late = sink->take();
    // The writer loops until it sees this flag, so it must be set before the join.
    stop = true;
    writer.join();
    // At most the one line already under way when the entry went.
    EXPECT_LE(std::count(late.begin(), late.end(), '\n'), 1) << late;
}

}  // namespace
