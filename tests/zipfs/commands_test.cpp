// zip and mkzip as command lines: every refusal, and the lines and results of each form.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fixtures.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/commands.hpp"

namespace {

using zipfs::testing::file_bytes;
using zipfs::testing::fixture;

// Compared whole with the command's error, so a change to the command's usage text has to be
// repeated here.
constexpr const char* usage =
    "usage: zip create <directory> <new-file> [--store] | open <source> /mnt/zip/<name> | map <entry> <region> | "
    "list|close <mount>";

// Entries with no time of their own carry the archive's start, in seconds: two archives
// compared byte for byte are made again until both fall in one second (a few tries).
template <typename Make>
void within_one_second(Make make) {
    // Whole seconds since the epoch, cut down and not rounded.
    const auto second = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    };
    // If `make` starts in second 100 and ends in 101, its archives may differ in their times and
    // it runs again. After five tries the last result stands. `make` must be repeatable, so it has
    // to clear its own earlier output: the commands refuse an existing destination.
    for (int tries = 0; tries < 5; ++tries) {
        const auto before = second();
        make();
        if (second() == before) return;
    }
}

// Gives each test a fresh small tree: a folder with one file and a subfolder with another, plus an
// archive held as a value in memory.
class ZipCommand : public zipfs::testing::ZipShell {
protected:
    ZipCommand() {
        dir("/mnt/mem/d");
        value("/mnt/mem/d/a.txt", "alpha");
        dir("/mnt/mem/d/sub");
        value("/mnt/mem/d/sub/b.txt", "beta");
        // This is a namespace value and not an OS file, which is why the --mmap case is refused
        // for it; tests that need a host file use host_fixture.
        value("/mnt/mem/stored.zip", file_bytes(fixture("stored")));
    }
};

// Many cases name /nowhere or bare words like a and b. Their expected errors are about the form of
// the command, which shows that options and usage are checked before any path is looked up.
TEST_F(ZipCommand, RefusalsComeBeforeAnythingIsTouched) {
    ok("zip open /mnt/mem/stored.zip /mnt/zip/taken");
    value("/mnt/mem/existing", "keep me");
    // An ordinary value placed directly among the mounts: its path has the right shape, but it is
    // no mount, so list and close must look at the node and not just at the path.
    ASSERT_TRUE(infra::unchecked::insert("/mnt/zip/plain", std::make_shared<infra::MemValue>("x"), nullptr));
    struct Case {
        std::string line;
        std::string error;
    } cases[] = {
        {"zip", usage},
        {"zip open /mnt/mem/stored.zip", usage},
        {"zip open a b c", usage},
        {"zip list", usage},
        {"zip close a b", usage},
        {"zip frob x y", usage},
        {"zip frob x", "zip: expected create, open, map, list or close"},
        {"zip open /nowhere /mnt/zip/a --store", "zip: --store applies only to create"},
        {"zip create /nowhere /mnt/mem/x --mmap", "zip: --mmap applies only to open"},
        {"mkzip /nowhere /mnt/mem/x --mmap", "zip: --mmap applies only to open"},
        {"zip list /mnt/zip/taken --discard", "zip: --discard applies only to close"},
        {"zip open /nowhere /mnt/zip/a --disk", "zip: --disk applies only to create"},
        {"zip close /mnt/zip/taken --source-max=1M", "zip: limit overrides apply only to open or create"},
        {"zip map a b --entry-max=1M", "zip: limit overrides apply only to open or create"},
        {"zip open --bogus a b",
         "--bogus: no such option — this takes --store, --mmap, --discard, --disk, "
         "--source-max, --entry-max, --total-max"},
        {"zip open /mnt/mem/stored.zip /mnt/zip/a/b", "zip: choose a direct child of /mnt/zip"},
        {"zip open /mnt/mem/stored.zip /mnt/mem/a", "zip: choose a direct child of /mnt/zip"},
        {"zip open /mnt/mem/stored.zip /mnt/zip/taken", "zip: mount already exists; choose another name"},
        {"zip open /mnt/mem/d /mnt/zip/a", "zip: source must be a local value of known size within source-max"},
        {"zip open /mnt/mem/stored.zip /mnt/zip/a --source-max=100",
         "zip: source must be a local value of known size within source-max"},
        {"zip open /mnt/mem/stored.zip /mnt/zip/a --mmap",
         "zip: --mmap requires an OS file; omit it for a namespace snapshot"},
        {"zip open /mnt/mem/stored.zip /mnt/zip/a --total-max=0",
         "zip: positive size required in /settings/zipfs/total-max"},
        {"zip list /mnt/mem/d", "zip: choose a direct child of /mnt/zip"},
        {"zip list /mnt/zip/plain", "zip: this node is not a ZIP mount"},
        {"zip close /mnt/zip/plain", "zip: this node is not a ZIP mount"},
        {"zip create /mnt/mem/d /mnt/mem/existing", "zip: destination exists; choose a new file"},
        {"mkzip /mnt/mem/d /mnt/mem/existing --disk", "zip: destination exists; choose a new file"},
        {"mkzip /mnt/mem/d /mnt/mem/new.zip --disk", "zip: --disk needs an OS destination directory"},
        {"mkzip /mnt/mem/stored.zip /mnt/mem/new.zip", "zip: create needs a source directory"},
        {"zip map /mnt/mem/d/a.txt /mnt/mem/r", "zip map needs a file from an open ZIP mount"},
    };
    // The cases share one tree and run in order, so a refusal that did leave something behind
    // would also disturb the checks after the loop.
    for (const auto& c : cases) {
        auto ran = run(c.line);
        EXPECT_EQ(ran.error, c.error) << c.line;
        EXPECT_EQ(ran.status, 1) << c.line;
    }
    // The existing destination keeps its content, no new mount or file has appeared, and the
    // budget still counts just the archive opened as "taken".
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/existing").value(), "keep me");
    EXPECT_EQ(infra::unchecked::list_names("/mnt/zip"), (std::vector<std::string>{"plain", "taken"}));
    EXPECT_FALSE(infra::exists("/mnt/mem/new.zip"));
    EXPECT_EQ(budget()->open, 1U);
}

// Removal is refused for the mount itself, with and without -r, and for the folder above it, which
// would otherwise take the mount along.
TEST_F(ZipCommand, MountsLeaveOnlyThroughTheirClose) {
    ok("zip open /mnt/mem/stored.zip /mnt/zip/s");
    EXPECT_EQ(run("rm /mnt/zip/s").error,
              "cannot remove '/mnt/zip/s': zip: use <mount>/bin/close (or --discard for unsaved edits)");
    EXPECT_EQ(run("rm -r /mnt/zip/s").status, 1);
    EXPECT_EQ(run("rm -r /mnt/zip").status, 1);
    // A recursive removal that was refused must not have emptied the mount on its way.
    EXPECT_TRUE(infra::exists("/mnt/zip/s/modified/a.txt"));
}

TEST_F(ZipCommand, OpenListAndCloseSayWhatTheyDid) {
    EXPECT_EQ(ok("zip open /mnt/mem/stored.zip /mnt/zip/s"),
              "Opening ZIP snapshot: /mnt/mem/stored.zip\n\033[92mZIP available at /mnt/zip/s/modified\033[0m\n");
    EXPECT_EQ(ok("zip list /mnt/zip/s"), "a.txt\ndir\n");
    // With this working directory the bare name "s" resolves to the mount, and the message still
    // gives the full path.
    context.cwd = std::make_shared<std::string>("/mnt/zip");
    EXPECT_EQ(ok("zip close s"), "\033[92mZIP closed: /mnt/zip/s\033[0m\n");
    EXPECT_FALSE(infra::exists("/mnt/zip/s"));
}

TEST_F(ZipCommand, MkzipPublishesAValueThatOpensAsTheSameTree) {
    for (const char* option : {"", " --store"}) {
        // On the first round there is nothing to remove, which the second half of the condition
        // allows. On the second round the archive must go, since mkzip refuses an existing
        // destination.
        ASSERT_TRUE(infra::unchecked::remove("/mnt/mem/out.zip") || !infra::exists("/mnt/mem/out.zip"));
        const std::string out = ok(std::string("mkzip /mnt/mem/d /mnt/mem/out.zip") + option);
        const std::string bytes = infra::unchecked::read("/mnt/mem/out.zip").value();
        EXPECT_EQ(out, fmt::format(
                           "Creating ZIP: /mnt/mem/out.zip\n\033[92mZIP created: /mnt/mem/out.zip ({} bytes)\033[0m\n",
                           bytes.size()));
        // The check by another ZIP reader works on an OS file, so the value is written out to the
        // host first; an empty verdict means no complaint.
        zipfs::testing::write_file(host_path("out.zip"), bytes);
        EXPECT_EQ(zipfs::testing::peer_verdict(host_path("out.zip")), "");
        ok("zip open /mnt/mem/out.zip /mnt/zip/o");
        // *option is the string's first character: the terminating zero for "", so deflate is
        // expected, and a space for " --store".
        EXPECT_EQ(infra::unchecked::read("/mnt/zip/o/info/compression").value(), *option ? "store" : "deflate");
        EXPECT_EQ(infra::unchecked::read("/mnt/zip/o/original/sub/b.txt").value(), "beta");
        // Closing frees the name /mnt/zip/o for the next round.
        ok("zip close /mnt/zip/o");
    }
    // zip create is the same command under its old name.
    within_one_second([&] {
        // Clears what an earlier try left. A failing ASSERT_TRUE inside returns from this lambda,
        // not from the test.
        for (const char* made : {"/mnt/mem/first.zip", "/mnt/mem/again.zip"})
            if (infra::exists(made)) {
                ASSERT_TRUE(infra::unchecked::remove(made));
            }
        ok("mkzip /mnt/mem/d /mnt/mem/first.zip");
        ok("zip create /mnt/mem/d /mnt/mem/again.zip");
    });
    // Byte for byte, so names, order, times and compression all have to agree between the two
    // commands.
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/again.zip").value(),
              infra::unchecked::read("/mnt/mem/first.zip").value());
}

// Writes the same tree once as a value in memory and once straight to a host folder. Both are made
// within one call of the lambda, because entry times would otherwise make the bytes differ.
TEST_F(ZipCommand, MkzipIntoAHostFolderStreamsTheSameArchiveItWouldHold) {
    for (const char* option : {"", " --store"}) {
        const std::string name = *option ? "streamed-store" : "streamed-deflate";
        std::string out;
        within_one_second([&] {
            if (const std::string made = "/mnt/mem/" + name + ".zip"; infra::exists(made)) {
                ASSERT_TRUE(infra::unchecked::remove(made));
            }
            // Unlike the command above, this does not mind a missing file, so the first try needs
            // no check.
            std::filesystem::remove(host_path(name + ".zip"));
            ok(fmt::format("mkzip /mnt/mem/d /mnt/mem/{}.zip{}", name, option));
            // `out` is overwritten on each try, so the message checked below belongs to the file
            // that remains.
            out = ok(fmt::format("mkzip /mnt/mem/d /mnt/host/{}.zip{}", name, option));
        });
        const auto file = host_path(name + ".zip");
        EXPECT_EQ(out, fmt::format("Creating ZIP: /mnt/host/{0}.zip\n\033[92mZIP created: /mnt/host/{0}.zip ({1} "
                                   "bytes)\033[0m\n",
                                   name, std::filesystem::file_size(file)));
        EXPECT_EQ(zipfs::testing::peer_verdict(file), "") << name;
        // Streaming may not change the format: the host file must equal the in-memory archive
        // exactly, not just open as the same tree.
        EXPECT_EQ(file_bytes(file), infra::unchecked::read(infra::path("/mnt/mem/" + name + ".zip")).value()) << name;
    }
}

TEST_F(ZipCommand, MkzipDiskStreamsANewHostFileOrLeavesNone) {
    const std::string out = ok("mkzip /mnt/mem/d /mnt/host/disk.zip --disk");
    const auto size = std::filesystem::file_size(host_path("disk.zip"));
    EXPECT_EQ(out, fmt::format(
                       "Creating ZIP: /mnt/host/disk.zip\n\033[92mZIP created: /mnt/host/disk.zip ({} bytes)\033[0m\n",
                       size));
    EXPECT_EQ(zipfs::testing::peer_verdict(host_path("disk.zip")), "");
    // The host file read directly and through the namespace must agree, so what was published is
    // the complete archive.
    EXPECT_EQ(file_bytes(host_path("disk.zip")), infra::unchecked::read(infra::path("/mnt/host/disk.zip")).value());

    // The link makes /mnt/mem/d unusable as a source from here on, which is why the later commands
    // archive /mnt/mem/d/sub.
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/d/a.txt", "/mnt/mem/d/link", nullptr));
    EXPECT_EQ(run("mkzip /mnt/mem/d /mnt/host/broken.zip --disk").error,
              "zip: source contains a link, stream, executable or wire node: link");
    // The flag stays raised across commands, so both runs below are interrupted, one with a host
    // destination and one in memory, until it is lowered again.
    context.run->raised = true;
    EXPECT_EQ(run("mkzip /mnt/mem/d/sub /mnt/host/stopped.zip --disk").error,
              "zip: create interrupted; destination not created");
    EXPECT_EQ(run("mkzip /mnt/mem/d/sub /mnt/mem/stopped.zip").error,
              "zip: create interrupted; destination not created");
    context.run->raised = false;
    // Output past source-max stops the write; the host directory publishes nothing.
    EXPECT_EQ(run("mkzip /mnt/mem/d/sub /mnt/host/over.zip --disk --source-max=100").error,
              "zip: zip: created ZIP exceeds source-max");
    // The link, the interrupt and the size limit each stopped a write to the host, and none left a
    // partial or temporary file beside the first archive.
    EXPECT_EQ(host.names(), std::set<std::string>{"disk.zip"});
    EXPECT_FALSE(infra::exists("/mnt/mem/stopped.zip"));
}

TEST_F(ZipCommand, MmapOpensAnOsFileInPlaceAndCopiesWhatIsRead) {
    // Returns the namespace path of the host file, which is what the command line takes; the file
    // itself is reached through host_path.
    const std::string source = host_fixture("stored", "m.zip");
    EXPECT_EQ(ok("zip open " + source + " /mnt/zip/m --mmap"),
              "Mapping immutable ZIP: /mnt/host/m.zip\n\033[92mZIP available at /mnt/zip/m/modified\033[0m\n");
    EXPECT_EQ(infra::unchecked::read("/mnt/zip/m/info/backing").value(), "mmap");
    dir("/mnt/mem/r");
    ok("zip map /mnt/zip/m/original/a.txt /mnt/mem/r/a");
    const infra::Meta meta = infra::unchecked::stat("/mnt/mem/r/a");
    // Two separate facts: the archive is read from a mapping, yet the entry mapped out of it is a
    // copy, even though "a.txt" comes from the "stored" fixture.
    EXPECT_EQ(meta.extra.at("zip.storage"), "materialized");
    EXPECT_EQ(meta.extra.at("zip.source"), "mmap");
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/r/a").value(), "hello");
}

TEST_F(ZipCommand, AMappedFileCutShortByAnotherProgramGivesAnErrorNotACrash) {
    const std::string source = host_fixture("deflated", "cut.zip");
    ok("zip open " + source + " /mnt/zip/c --mmap");
    // Cuts the file behind the open mount. The index was built at open, so the path still resolves
    // and the loss is met when the entry's data is read.
    std::filesystem::resize_file(host_path("cut.zip"), 40);
    const auto read = infra::unchecked::read("/mnt/zip/c/original/dir/b.txt");
    ASSERT_FALSE(read);
    // Just the prefix is fixed, since the wording depends on where the reading fails.
    EXPECT_TRUE(read.error().starts_with("zip: ")) << read.error();
    // Saving compares the OS file with what was opened and refuses, rather than building on a file
    // that has changed.
    EXPECT_EQ(run("/mnt/zip/c/bin/save").error,
              "zip: the OS file changed since it was opened; reopen it or use mkzip modified <new-file>");
}

TEST_F(ZipCommand, MkzipOfAHostFolderKeepsEachFilesTime) {
    const auto folder = host_path("src");
    std::filesystem::create_directories(folder / "sub");
    zipfs::testing::write_file(folder / "old.txt", "old");
    zipfs::testing::write_file(folder / "sub" / "older.txt", "older");
    // A time `days` full days before now, at 24 hours each.
    const auto at = [](int days) {
        return std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * days);
    };
    std::filesystem::last_write_time(folder / "old.txt", at(400));
    std::filesystem::last_write_time(folder / "sub" / "older.txt", at(800));
    // Runs both forms of the command, since each has to carry the times over.
    for (const std::string disk : {"", " --disk"}) {
        const std::string name = disk.empty() ? "mem.zip" : "disk.zip";
        ok("mkzip /mnt/host/src /mnt/host/" + name + disk);
        // Whole days are counted by flooring, and the listing runs after the times were set, so a
        // file aged 400 days gives 400 even with the two-second steps of ZIP times. The final -1
        // lets mktime work out daylight saving for each date.
        const auto listed = zipfs::testing::run_tool(
            std::string(TAVRIN_PYTHON3) +
            " -c 'import sys, zipfile, time\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
            "print(i.filename, int((time.time() - time.mktime(i.date_time + (0, 0, -1))) // 86400), sep=\"|\")' \"" +
            host_path(name).string() + "\" 2>&1");
        // Days since each entry's date, as zipfile reads it in local time.
        EXPECT_NE(listed.out.find("old.txt|400\n"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("sub/older.txt|800\n"), std::string::npos) << listed.out;
    }
}

// The limit counts archives that are alive, not mounts that are visible: closing a mount does not
// free its place while a reader still holds a node from it.
TEST_F(ZipCommand, OpenMaxCountsEveryArchiveStillHeld) {
    setting("zipfs/open-max", "1");
    ok("zip open /mnt/mem/stored.zip /mnt/zip/one");
    EXPECT_EQ(run("zip open /mnt/mem/stored.zip /mnt/zip/two").error,
              "zip: open-max reached; close an archive and release its readers");
    // Holding the resolved node keeps the archive alive after its mount is closed.
    auto held = infra::resolve(infra::path("/mnt/zip/one/original/a.txt")).value();
    ok("zip close /mnt/zip/one");
    EXPECT_EQ(run("zip open /mnt/mem/stored.zip /mnt/zip/two").error,
              "zip: open-max reached; close an archive and release its readers");
    // Releasing the last reader frees the place, and the same command then succeeds.
    held.reset();
    ok("zip open /mnt/mem/stored.zip /mnt/zip/two");
    EXPECT_EQ(budget()->open, 1U);
}

// Each step guards one right on one node. Earlier guards stay in place, so the order of the steps
// matters.
TEST_F(ZipCommand, TheSessionsRightsAreChecked) {
    infra::Access guarded;
    guarded.read = infra::Privilege::root;
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/stored.zip", guarded));
    EXPECT_EQ(run("zip open /mnt/mem/stored.zip /mnt/zip/s").error, "you may not read this — it needs root");
    // Reset to the defaults first, so that the next node is guarded for creating alone and not for
    // reading as well.
    guarded = {};
    guarded.create = infra::Privilege::root;
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/d", guarded));
    // The source is still unreadable and is no directory either, but the right to create at the
    // destination is what gets reported, so it is checked first.
    EXPECT_EQ(run("mkzip /mnt/mem/stored.zip /mnt/mem/d/x.zip").error, "you may not create this — it needs root");
    guarded = {};
    guarded.read = infra::Privilege::root;
    // The folder being archived may be read; the refusal comes from a file inside it, found during
    // the walk, and so carries the "zip: " prefix.
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/d/sub/b.txt", guarded));
    EXPECT_EQ(run("mkzip /mnt/mem/d/sub /mnt/mem/x.zip").error, "zip: you may not read this — it needs root");
    set_privilege(infra::Privilege::root);
    // The same command with the guards unchanged: the session's privilege alone decides.
    ok("mkzip /mnt/mem/d/sub /mnt/mem/x.zip");
}

TEST_F(ZipCommand, AReplacedMountRootIsNoticed) {
    auto mnt = infra::resolve(infra::path("/mnt")).value();
    auto mounts = infra::resolve(infra::path("/mnt/zip")).value();
    // Takes the mount root out through its parent node and puts an ordinary folder under the same
    // name, so the path still resolves but leads to another node.
    ASSERT_TRUE(mnt.node->retract("zip", mounts.node));
    ASSERT_TRUE(infra::unchecked::insert("/mnt/zip", std::make_shared<infra::MemDir>(), nullptr));
    EXPECT_EQ(run("zip open /mnt/mem/stored.zip /mnt/zip/s").error, "zip: mount root was replaced");
    // startup reports the foreign folder by throwing, where the command gives an error text.
    EXPECT_THROW(zipfs::startup(), std::runtime_error);
}

}  // namespace
