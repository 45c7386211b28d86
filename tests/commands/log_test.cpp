// log and mkstream, driven as command lines.

#include <gtest/gtest.h>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "shell.hpp"

namespace {

using commands::testing::Shell;

class Logging : public Shell {};

TEST_F(Logging, RecordsGoToTheModuleAndToAll) {
    auto ran = run("log k38 spectrum started, 60 s");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, 0);
    // One command leaves two records: the module's own stream leaves the module out, the merged
    // one puts it in front. The words after the module are joined again with spaces.
    EXPECT_EQ(logged("k38").back(), "[info] spectrum started, 60 s");
    EXPECT_EQ(logged("all").back(), "[k38] [info] spectrum started, 60 s");

    EXPECT_EQ(run("log --level=warning k38 hot").status, 0);
    EXPECT_EQ(logged("k38").back(), "[warning] hot");
    EXPECT_EQ(run("log --level warning k38 hotter").status, 0);
    EXPECT_EQ(logged("k38").back(), "[warning] hotter");

    // Below the threshold nothing is kept.
    EXPECT_EQ(run("log --level debug k38 quiet").status, 0);
    // The last record is still the one before, so the debug line was dropped, although the command
    // itself returned 0.
    EXPECT_EQ(logged("k38").back(), "[warning] hotter");

    EXPECT_EQ(run("log 'a b/c' spaced").status, 0);
    // The space and the slash both become "-", so the name stays a single entry directly under
    // /log.
    EXPECT_EQ(logged("a-b-c").back(), "[info] spaced");
    // Taken before logging to "all", so that the comparison below shows that no further stream was
    // made for that name.
    const auto streams = infra::unchecked::list_names("/log");
    EXPECT_EQ(run("log all merged only").status, 0);
    EXPECT_EQ(logged("all").back(), "[all] [info] merged only");
    EXPECT_EQ(infra::unchecked::list_names("/log"), streams);
    // A bare "--" ends the options, so the next word is the module even though it looks like an
    // option.
    EXPECT_EQ(run("log -- --level x").status, 0);
    EXPECT_EQ(logged("--level").back(), "[info] x");
}

TEST_F(Logging, RefusalsAndTheListing) {
    // Severities are matched whole and in lower case, so neither WARNING nor warn will do. The
    // last line has no module or text either, yet the level is what gets reported.
    for (const char* line : {"log --level WARNING k38 x", "log --level warn k38 x", "log --level=warn"}) {
        auto ran = run(line);
        EXPECT_EQ(ran.error, "--level needs trace, debug, info, warning or error") << line;
        EXPECT_EQ(ran.status, 1);
    }
    EXPECT_EQ(run("log --from x k38 y").error, "--from: no such option — this takes --level");

    // Leaves at least one record, so the listing has a module stream to show besides the merged
    // one.
    ASSERT_EQ(run("log k38 first").status, 0);
    std::string listing =
        "\033[91musage: log [--level <severity>] <module> <text…>\033[0m\nwhat has recorded so far:\n";
    // The listing is rebuilt from the names now under /log, as earlier records may have added
    // some. A missing module and a missing text get the same answer.
    for (const auto& name : infra::unchecked::list_names("/log")) listing += "    cat /log/" + name + "\n";
    EXPECT_NE(listing.find("    cat /log/all\n"), std::string::npos);
    for (const char* line : {"log", "log k38"}) {
        auto ran = run(line);
        EXPECT_EQ(ran.out, listing) << line;
        EXPECT_EQ(ran.status, 1) << line;
    }
}

class Streams : public Shell {
protected:
    // Reads the size from the ring itself, to be held against the count the command printed. An
    // absent node or one of another kind gives 0, which matches none of the cases, as the smallest
    // count expected is 1.
    std::uint64_t slots(const char* at) {
        auto found = infra::resolve(at);
        if (!found) return 0;
        auto* stream = dynamic_cast<infra::StreamNode*>(found->node.get());
        return stream ? stream->ring()->capacity() : 0;
    }
};

TEST_F(Streams, SlotsFromBudgetAndWeight) {
    // The count is the budget divided by the record's weight, rounded down and at least 1: 16M by
    // 8k is 2048, and 4k by 8k is raised to 1. With no weight given, the counts fit a weight of a
    // sixteenth of the budget, rounded down and at least 1: 47 gives a weight of 2 and so 23
    // slots, and 31 a weight of 1 and so 31. A further word is ignored.
    struct Case {
        const char* words;
        std::uint64_t slots;
    } cases[] = {
        {"", 16},    {" 16M 8k", 2048}, {" 64k", 16},  {" 100", 16}, {" 47", 23},     {" 31", 31},
        {" 10", 10}, {" 1", 1},         {" 4k 8k", 1}, {" 1K", 16},  {" '64k '", 16}, {" 1k 1 extra", 1024},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new address for each case, since mkstream refuses one that is taken.
        const std::string at = "/mnt/mem/s" + std::to_string(n++);
        auto ran = run("mkstream " + at + c.words);
        ASSERT_EQ(ran.status, 0) << c.words << ": " << ran.error;
        // The count the budget came to is told to the person, not only logged.
        EXPECT_EQ(ran.out, at + " (" + std::to_string(c.slots) + " slot(s))\n") << c.words;
        EXPECT_EQ(slots(at.c_str()), c.slots) << c.words;
        EXPECT_EQ(logged("commands").back(), "[info] " + at + " (" + std::to_string(c.slots) + " slot(s))");
    }
    // The weight only sized the ring.
    ASSERT_EQ(run("mkstream /mnt/mem/w 64k 4k").status, 0);
    // This one record weighs more than the whole 64k budget and is still accepted: the ring is
    // bounded by its 16 slots, not by bytes.
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/w", std::string(100000, 'x')));
    *context.cwd = "/mnt/mem";
    // A relative name is taken from the working directory, and the log gives the full address.
    ASSERT_EQ(run("mkstream rel").status, 0);
    EXPECT_EQ(logged("commands").back(), "[info] /mnt/mem/rel (16 slot(s))");
}

TEST_F(Streams, Refusals) {
    auto usage = run("mkstream");
    EXPECT_EQ(usage.out,
              "\033[91musage: mkstream <at> [budget] [record]\033[0m\n"
              "budget is what the ring may weigh (default 64k); record is what one weighs\n");
    EXPECT_EQ(usage.status, 1);
    // /none does not exist, yet the complaint is about the size, so the words are checked before
    // the address. Zero counts as no size at all.
    for (const char* word : {"16MB", "1.5M", "-5", "0", "auto"})
        EXPECT_EQ(run(std::string("mkstream /none/x ") + word).error,
                  std::string("'") + word + "' is not a size — say 16M, 64k, 4096");
    EXPECT_EQ(run("mkstream /mnt/mem/x 1M 0").error, "'0' is not a size");
    // Missing parents are not created; the error is the one a read of the first missing directory
    // gives.
    EXPECT_EQ(run("mkstream /mnt/mem/none/x").error, infra::unchecked::read("/mnt/mem/none").error());

    value("/mnt/mem/taken", "keep");
    auto taken = run("mkstream /mnt/mem/taken");
    EXPECT_EQ(taken.status, 1);
    EXPECT_FALSE(taken.error.empty());
    // The refusal must leave the value that was there untouched, not replace it with an empty
    // stream.
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/taken").value(), "keep");
    EXPECT_EQ(run("mkstream /").status, 1);
    // A ring that would hold more slots than any stream may is refused, not allocated.
    auto huge = run("mkstream /mnt/mem/huge 2G 1");
    // 2G by 1 would be 2147483648 slots. Besides the status, the address has to be still free, so
    // no half-made node is left behind.
    EXPECT_EQ(huge.status, 1);
    EXPECT_FALSE(infra::exists("/mnt/mem/huge"));
}

}  // namespace
