// mkregion, mkregions, seal and mv, driven as command lines.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "../infra/temp_dir.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/host/region_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "shell.hpp"

namespace {

using commands::testing::Shell;

// Makes regions, writes bytes into them, seals them and moves them out, checking the messages as
// well as the state the tree reports for each region. Two temporary directories carry the tests:
// scratch is set as the place for file-backed regions, and host is mounted writable at
// /mnt/mem/host as the destination for mv. Most steps depend on the earlier ones, because a region
// keeps what was written and whether it was sealed or saved.
class Regions : public Shell {
protected:
    Regions() {
        setting("region/scratch", scratch.path().string());
        EXPECT_TRUE(infra::unchecked::insert(
            "/mnt/mem/host", std::make_shared<infra::OsDir>(host.path(), infra::HostMode::read_write), nullptr));
    }
    std::string extra(const char* at, const char* key) { return infra::unchecked::stat(at).extra[key]; }

    // Members are constructed before the constructor's body runs, so both directories are there
    // when their paths are handed on.
    infra::testing::TempDir scratch;
    infra::testing::TempDir host;
};

TEST_F(Regions, MkregionMakesRegionsAndSaysHowTheyAreBacked) {
    // Without an option the size decides: 1M stays in memory and 64M gets a file. The other two
    // cases show that an option overrides the size in both directions, with 1k forced into a file
    // and 1G kept in memory.
    struct Case {
        const char* line;
        const char* at;
        const char* backing;
    } cases[] = {
        {"mkregion /mnt/mem/a 1M", "/mnt/mem/a", "memory"},
        {"mkregion /mnt/mem/b 64M", "/mnt/mem/b", "file"},
        {"mkregion /mnt/mem/c 1k --file", "/mnt/mem/c", "file"},
        {"mkregion /mnt/mem/d 1G --memory", "/mnt/mem/d", "memory"},
    };
    for (const auto& c : cases) {
        auto ran = run(c.line);
        ASSERT_EQ(ran.status, 0) << c.line << ": " << ran.error;
        EXPECT_EQ(ran.out, fmt::format("{} ({}-backed)\n", c.at, c.backing)) << c.line;
        EXPECT_EQ(extra(c.at, "io.backing"), c.backing) << c.line;
        EXPECT_EQ(logged("commands").back(), fmt::format("[info] {} ({}-backed)", c.at, c.backing));
    }
    // A size of 0 is accepted just like auto. The region made with auto then reports 0 bytes and
    // the state "empty", as its size is still to be settled.
    for (const char* line : {"mkregion /mnt/mem/e auto", "mkregion /mnt/mem/e0 0"}) {
        ASSERT_EQ(run(line).status, 0) << line;
    }
    EXPECT_EQ(extra("/mnt/mem/e", "io.bytes"), "0");
    EXPECT_EQ(extra("/mnt/mem/e", "io.state"), "empty");

    // Sizes are whole numbers with an optional unit, so a fraction is refused.
    EXPECT_EQ(run("mkregion /mnt/mem/f 1.5G").error, "'1.5G' is not a size — say 6G, 64M, 1024, or auto");
    EXPECT_EQ(run("mkregion /mnt/mem/f 1M --file --memory").error,
              "--file and --memory are the two answers to one question");
    // Neither refused line may leave a region at the address.
    EXPECT_FALSE(infra::exists("/mnt/mem/f"));
    auto usage = run("mkregion /mnt/mem/g");
    EXPECT_EQ(usage.out,
              "\033[91musage: mkregion <at> <bytes|auto> [--file|--memory]\033[0m\n"
              "6G, 64M, 1024 — or `auto`, sized once by whoever learns the total\n"
              "--file: a file whatever the size, so `mv` can save it. --memory: never a disk\n");
    EXPECT_EQ(usage.status, 1);
}

TEST_F(Regions, ViewsOfCompleteRegions) {
    // The region has 4 bytes and "abcd" covers them all, yet it cannot be viewed until seal has
    // declared it complete.
    ASSERT_EQ(run("mkregion /mnt/mem/a 4").status, 0);
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/a", "abcd"));
    EXPECT_EQ(run("mkregion /mnt/mem/v --view /mnt/mem/a").error,
              "seal a complete region before acquiring a region view");
    // A view does not go together with a size or a backing option; either one brings up the usage
    // of the view form.
    EXPECT_EQ(run("mkregion /mnt/mem/v 1M --view /mnt/mem/a").error, "mkregion <at> --view <complete-region>");
    EXPECT_EQ(run("mkregion /mnt/mem/v --file --view /mnt/mem/a").error, "mkregion <at> --view <complete-region>");
    value("/mnt/mem/plain", "x");
    EXPECT_EQ(run("mkregion /mnt/mem/v --view /mnt/mem/plain").error, "--view needs a complete region");

    // The same line that was refused above now succeeds, and sealing is what made the difference.
    ASSERT_EQ(run("seal /mnt/mem/a").status, 0);
    ASSERT_EQ(run("mkregion /mnt/mem/v --view /mnt/mem/a").status, 0);
    EXPECT_EQ(extra("/mnt/mem/v", "io.backing"), "view");
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/v").value(), "abcd");
    // A sealed region takes no more writes, so the view goes on showing "abcd".
    EXPECT_FALSE(infra::unchecked::write("/mnt/mem/a", "more"));
}

TEST_F(Regions, MkregionsMakesARing) {
    // The count gives the number of slots, and their names are the indexes: 2 makes "0" and "1".
    auto made = run("mkregions /mnt/mem/ring 2 4M");
    ASSERT_EQ(made.status, 0);
    EXPECT_EQ(made.out, "/mnt/mem/ring (2 slot(s))\n");
    EXPECT_EQ(infra::unchecked::list_names("/mnt/mem/ring"), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(logged("commands").back(), "[info] /mnt/mem/ring (2 slot(s))");
    // The count has to be a positive number. The word auto is fine for a size but not here,
    // because the slots are made at once.
    for (const char* count : {"0", "auto", "x"})
        EXPECT_EQ(run(std::string("mkregions /mnt/mem/r2 ") + count + " 1M").error,
                  std::string("'") + count + "' is not a count");
    EXPECT_EQ(run("mkregions /mnt/mem/r2 2 big").error, "'big' is not a size — say 6G, 64M, 1024, or auto");
    auto usage = run("mkregions /mnt/mem/r2 2");
    EXPECT_EQ(usage.out,
              "\033[91musage: mkregions <at> <count> <bytes|auto> [--file|--memory]\033[0m\n"
              "a ring of blocks; whoever writes picks the slot, usually id % count\n");
}

TEST_F(Regions, SealSettlesCompleteOrTorn) {
    // Coverage decides the outcome of seal: 100 of 100 bytes is complete, while 60 of 100 further
    // down is torn.
    ASSERT_EQ(run("mkregion /mnt/mem/full 100").status, 0);
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/full", std::string(100, 'x')));
    auto ran = run("seal /mnt/mem/full");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(logged("commands").back(), "[info] /mnt/mem/full: complete (100 of 100 byte(s))");

    ASSERT_EQ(run("mkregion /mnt/mem/part 100").status, 0);
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/part", std::string(60, 'x')));
    // A torn region is reported in yellow and the status stays 0, because sealing itself worked.
    ran = run("seal /mnt/mem/part");
    EXPECT_EQ(ran.out, "\033[93mwhat is missing never came — this region is not to be trusted as a whole\033[0m\n");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(logged("commands").back(), "[info] /mnt/mem/part: torn (60 of 100 byte(s))");

    // A directory and an address with nothing at it get the same answer.
    EXPECT_EQ(run("seal /mnt/mem/host").error, "'/mnt/mem/host' is not a region");
    EXPECT_EQ(run("seal /mnt/mem/none").error, "'/mnt/mem/none' is not a region");
    EXPECT_EQ(run("seal").out,
              "\033[91musage: seal <region>\033[0m\n"
              "says nothing more is coming: complete when covered, torn when not\n");
}

TEST_F(Regions, MvRenamesAFileBackedRegionIntoAHostDirectory) {
    // 64k is 65536 bytes, of which 10240 get written. Nothing seals the region before mv, so the
    // move itself has to settle it as torn.
    ASSERT_EQ(run("mkregion /mnt/mem/cap 64k --file").status, 0);
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/cap", std::string(10240, 'y')));
    auto ran = run("mv /mnt/mem/cap /mnt/mem/host/x.bin");
    ASSERT_EQ(ran.status, 0) << ran.error;
    EXPECT_EQ(ran.out, "\033[93mit stopped early — 10240 of 65536 byte(s) arrived, and the file is that long\033[0m\n");
    // The saved file is as long as the bytes that arrived, not as long as the region was declared.
    EXPECT_EQ(std::filesystem::file_size(host / "x.bin"), 10240U);
    EXPECT_EQ(logged("commands").back(),
              fmt::format("[info] /mnt/mem/cap → {} (10240 byte(s), torn)", (host / "x.bin").string()));
    // The region's node is still there after the move and remembers where its bytes went, so a
    // second mv is refused.
    auto again = run("mv /mnt/mem/cap /mnt/mem/host/y.bin");
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.error.starts_with("this region was already saved as ")) << again.error;

    // The same memory region is tried with two destinations. With a host directory the backing is
    // the complaint; with an address outside one, the destination is, which shows that the
    // destination is checked first.
    ASSERT_EQ(run("mkregion /mnt/mem/mem 1k --memory").status, 0);
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/mem", "z"));
    EXPECT_EQ(run("mv /mnt/mem/mem /mnt/mem/host/m.bin").error, "this region is in memory — copy it with `cp` instead");
    EXPECT_EQ(run("mv /mnt/mem/mem /mnt/mem/m.bin").error,
              "mv needs a writable host directory in the namespace, such as /mnt/os");
    value("/mnt/mem/v", "x");
    EXPECT_EQ(run("mv /mnt/mem/v /mnt/mem/host/v.bin").error, "mv needs a file-backed region; use cp for other nodes");
    EXPECT_EQ(run("mv /mnt/mem/v").out,
              "\033[91musage: mv <region> <file>\033[0m\n"
              "takes a file-backed region's bytes out of scratch — a rename, not a copy\n");
}

}  // namespace
