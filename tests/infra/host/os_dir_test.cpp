/*
 * Exercises OsDir and OsFile, the tree nodes that stand for host directories and files, on a small
 * real directory built afresh for each test. Tests act through the nodes and then check the disk,
 * or change the disk behind the nodes' backs and check that the nodes notice. A directory hands
 * out cached child nodes by name, keeps a child while it still fits the host entry, and gives its
 * own mode to its children. Recorder collects the events that successful changes announce, so the
 * tests can also show that refused ones stay silent. The last test runs creation and listing from
 * several threads at once.
 */
#include "infra/host/os_dir.hpp"
#include "infra/tree/value.hpp"

#include "../temp_dir.hpp"
#include "infra/tree/result.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>  // mkfifo, to put an entry of an unsupported kind in a test tree
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using infra::HostMode;
using infra::NodeKind;
using infra::OsDir;
using infra::OsFile;
using infra::testing::TempDir;

namespace {

using infra::testing::host_text;
using infra::testing::put;
using infra::testing::slurp;

// Keeps the order of the entries, so comparing its result also checks the sorting.
std::vector<std::string> names_of(const std::vector<infra::ChildEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// Records the events a node delivers.
struct Recorder {
    // Holds its own copy of the name, since the event is only lent to the callback.
    struct Seen {
        std::int32_t kind;
        std::string name;
        std::uint64_t child_id;
    };
    std::vector<Seen> seen;
    infra::Watch watch;
    // The callback captures this, so a Recorder must stay where it was built. watch is declared
    // after seen and is therefore destroyed first, while the vector it feeds still exists.
    explicit Recorder(infra::Node& node) {
        watch = node.add_watch(
            [this](const infra::Event& e) {
                seen.push_back({e.kind, std::string(e.name), e.child_id});
            },
            infra::WatchFilter{});
    }
};

class OsDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The files are made out of alphabetical order, so a sorted listing cannot simply be the
        // order of creation.
        put(dir / "b", "bee");
        put(dir / ".hidden", "");
        put(dir / "a", "alpha");
        fs::create_directory(dir / "sub");
        put(dir / "sub" / "inner", "in");
        root = std::make_shared<OsDir>(dir.path(), HostMode::read_write);
    }
    // Takes the value without checking, so it is meant for names the test expects to find.
    std::shared_ptr<infra::Node> child(std::string_view name) { return root->lookup(name).value(); }

    TempDir dir;
    std::shared_ptr<OsDir> root;
};

}  // namespace

TEST_F(OsDirTest, ListingIsSortedAndKeepsOddEntriesOut) {
    // A fifo is neither a file nor a directory. The listing leaves it out, while lookup says why
    // it cannot be served.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // A link whose target is missing is still listed and appears as a value, whereas a link to a
    // directory appears as a directory.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "sub", dir / "to-sub");

    auto entries = root->list();
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(names_of(*entries), (std::vector<std::string>{".hidden", "a", "b", "dangling", "sub", "to-sub"}));
    EXPECT_EQ(child("sub")->kind(), NodeKind::directory);
    EXPECT_EQ(child("to-sub")->kind(), NodeKind::directory);
    EXPECT_EQ(child("dangling")->kind(), NodeKind::value);
    EXPECT_EQ(root->lookup("pipe").error(), "this host entry is not a regular file or directory");
    EXPECT_FALSE(root->walkable());
}

TEST_F(OsDirTest, OnlyDotNamesAndSlashesAreNotHostNames) {
    // "sub/inner" exists on disk but is refused all the same: a directory resolves one name at a
    // time and never walks a path.
    for (std::string_view name : {"", ".", "..", "a/b", "sub/inner"}) {
        auto found = root->lookup(name);
        ASSERT_FALSE(found) << name;
        EXPECT_EQ(found.error(), "") << name;
        EXPECT_EQ(root->create_value(name, "x").error(), "that is not a name this directory can hold") << name;
        EXPECT_EQ(root->remove(name).error(), "that is not a name this directory holds") << name;
    }
    EXPECT_EQ(root->lookup("absent").error(), "");
    // A colon or a backslash is an ordinary byte of a Linux file name.
    for (std::string_view name : {"c:", "a\\b"}) {
        ASSERT_TRUE(root->create_value(name, "ok")) << name;
        EXPECT_EQ(slurp(dir / std::string(name)), "ok");
    }
}

TEST_F(OsDirTest, NoHostEntryIsMadeWithAControlCharacterButOneThatIsThereIsReached) {
    // The last name ends in the UTF-8 form of U+009B, a control character above the ASCII range. A
    // test for bytes below 0x20 alone would let it through.
    for (std::string_view name : {"a\nprivilege", "esc\x1b[2J", "cr\r", "csi\xc2\x9b"}) {
        EXPECT_EQ(root->create_value(name, "x").error(), "a name cannot hold control characters") << name;
        EXPECT_EQ(root->create(name, NodeKind::directory).error(), "a name cannot hold control characters") << name;
        // All three ways of making an entry must apply the rule, and the check on the disk below
        // shows that none of them left anything behind.
        auto made = root->create_file(name, [](const infra::HostFileSink& sink) { return sink("x"); });
        EXPECT_EQ(made.error(), "a name cannot hold control characters") << name;
        EXPECT_FALSE(fs::exists(dir / std::string(name))) << name;
    }
    // Someone else's file of such a name is the host's: it can be read and removed.
    std::ofstream(dir / "made\nelsewhere") << "there";
    // The rule guards creation only. Applying it to lookup or remove would make existing host
    // files of such names unreachable.
    ASSERT_TRUE(root->lookup("made\nelsewhere"));
    EXPECT_TRUE(root->remove("made\nelsewhere"));
}

TEST_F(OsDirTest, CreationMakesHostEntriesAndAnnouncesThem) {
    // The watch has to be in place before the first creation, or its event would be missed.
    Recorder events(*root);
    auto file = root->create_value("new.txt", "hello");
    ASSERT_TRUE(file) << file.error();
    auto folder = root->create("folder", NodeKind::directory);
    ASSERT_TRUE(folder) << folder.error();
    auto empty = root->create("empty", NodeKind::value);
    ASSERT_TRUE(empty) << empty.error();

    EXPECT_EQ(slurp(dir / "new.txt"), "hello");
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
    EXPECT_EQ(child("new.txt"), *file) << "the new node is the cached one";
    // One event per creation, in order; the writing of the initial contents is not announced
    // separately on the directory.
    ASSERT_EQ(events.seen.size(), 3u);
    EXPECT_EQ(events.seen[0].kind, infra::event_kind::created);
    EXPECT_EQ(events.seen[0].name, "new.txt");
    // The event carries the id of the very node that creation returned, so a watcher can match the
    // two.
    EXPECT_EQ(events.seen[0].child_id, (*file)->id());
    EXPECT_EQ(events.seen[1].name, "folder");
}

TEST_F(OsDirTest, CreationRefusesTakenNamesAndOtherKinds) {
    EXPECT_EQ(root->create_value("a", "overwritten?").error(), "there is already something of that name");
    EXPECT_EQ(slurp(dir / "a"), "alpha");
    EXPECT_EQ(root->create("sub", NodeKind::directory).error(), "there is already something of that name");
    EXPECT_EQ(root->create("a", NodeKind::stream).error(), "there is already something of that name")
        << "the name is checked before the kind";
    // With a free name the kind is the next obstacle: a stream has no host counterpart, and
    // nothing is made on disk.
    EXPECT_EQ(root->create("free", NodeKind::stream).error(),
              "only a file or a directory can be made on the host filesystem");
    EXPECT_FALSE(fs::exists(dir / "free"));
    // Building an OsDir on a missing path does not fail. The problem surfaces at the first
    // operation, with the host's reason attached.
    auto gone = std::make_shared<OsDir>(dir / "missing", HostMode::read_write);
    EXPECT_EQ(gone->create_value("x", "").error(),
              "it could not be created: " + host_text(std::errc::no_such_file_or_directory));
}

TEST_F(OsDirTest, FilesFromAWriterAppearOnlyWhole) {
    auto made = root->create_file("report", [](const infra::HostFileSink& sink) -> infra::Result<void> {
        INFRA_TRY(sink("line 1\n"));
        return sink("line 2\n");
    });
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(slurp(dir / "report"), "line 1\nline 2\n");
    EXPECT_EQ((*made)->kind(), NodeKind::value);

    // The error is worded exactly as write_host_file words it in fs_test.cpp: the half goes to a
    // temporary, and neither that nor "broken" is left among the names.
    auto failed = root->create_file("broken", [](const infra::HostFileSink& sink) -> infra::Result<void> {
        (void)sink("half");
        return infra::fail("the source went away");
    });
    EXPECT_EQ(failed.error(), "writing the temporary file failed; the destination was retained: the source went away");
    EXPECT_EQ(dir.names(), (std::set<std::string>{".hidden", "a", "b", "report", "sub"}));
    EXPECT_EQ(root->create_file("a", [](const infra::HostFileSink& s) { return s("x"); }).error(),
              "there is already something of that name");
}

TEST_F(OsDirTest, RemovalDeletesFilesAndOnlyEmptyDirectories) {
    // Fetched before the removal, because afterwards the name no longer leads to a node whose id
    // could be compared.
    auto a = child("a");
    Recorder events(*root);
    ASSERT_TRUE(root->remove("a"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    ASSERT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(events.seen[0].kind, infra::event_kind::deleted);
    EXPECT_EQ(events.seen[0].child_id, a->id());
    EXPECT_EQ(root->remove("a").error(), "there is nothing of that name");

    auto sub = child("sub");
    // Removal is never recursive. The host's own refusal is passed on, and as the count below
    // shows, it announces no event.
    EXPECT_EQ(root->remove("sub").error(), host_text(std::errc::directory_not_empty));
    EXPECT_TRUE(fs::exists(dir / "sub" / "inner"));
    EXPECT_EQ(child("sub"), sub) << "a refused removal leaves the cache alone";
    EXPECT_EQ(events.seen.size(), 1u);

    // Checked removal compares the entry with a node the caller already holds, so a null node is
    // refused instead of being treated as "remove whatever is there".
    EXPECT_EQ(root->remove_if_same("b", nullptr, false).error(), "checked removal needs a node identity");
    // Held across the outside change, this node stands for the old file. The name now leads to a
    // directory, so removing by the stale node must fail and leave the new entry alone.
    auto b = child("b");
    fs::remove(dir / "b");
    fs::create_directory(dir / "b");  // replaced outside the program
    EXPECT_EQ(root->remove_if_same("b", b, false).error(), "the node changed — resolve it again");
    EXPECT_TRUE(fs::is_directory(dir / "b"));
    // A fresh lookup yields the node for the directory, and with that identity the same call
    // succeeds.
    ASSERT_TRUE(root->remove_if_same("b", child("b"), false));
    EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST_F(OsDirTest, CachedChildrenFollowTheHost) {
    auto b = child("b");
    // While the host entry is unchanged, repeated lookups give the same node, not just an equal
    // one.
    EXPECT_EQ(child("b"), b);
    fs::remove(dir / "b");
    // The same name comes back as another kind, so the cached file node no longer fits and lookup
    // has to build a new one.
    fs::create_directory(dir / "b");
    auto now = child("b");
    EXPECT_EQ(now->kind(), NodeKind::directory);
    EXPECT_NE(now, b);
    fs::remove(dir / "b");
    EXPECT_EQ(root->lookup("b").error(), "");
}

TEST_F(OsDirTest, AReadOnlyTreeServesReadsAndRefusesChanges) {
    auto ro = std::make_shared<OsDir>(dir.path(), HostMode::read_only);
    EXPECT_FALSE(ro->writable());
    EXPECT_TRUE(ro->list());
    // The cast reaches writable() on the concrete type and also proves which class the directory
    // chose for the entry.
    auto a = std::dynamic_pointer_cast<OsFile>(ro->lookup("a").value());
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->writable());
    EXPECT_EQ(a->read().value(), "alpha");
    auto sub = std::dynamic_pointer_cast<OsDir>(ro->lookup("sub").value());
    ASSERT_TRUE(sub);
    EXPECT_FALSE(sub->writable()) << "children take their directory's mode";

    const std::string refusal = "the host filesystem is served read-only";
    // Each changing call, on the directory and on the file, must give the same refusal. Removing
    // "a" and writing to it are tried on an existing file, so the refusal cannot come from a
    // missing entry.
    EXPECT_EQ(ro->create_value("n", "").error(), refusal);
    EXPECT_EQ(ro->create("n", NodeKind::directory).error(), refusal);
    EXPECT_EQ(ro->create_file("n", [](const infra::HostFileSink& s) { return s(""); }).error(), refusal);
    EXPECT_EQ(ro->remove("a").error(), refusal);
    EXPECT_EQ(a->write("x").error(), refusal);
    EXPECT_EQ(a->write_at(0, "x").error(), refusal);
    EXPECT_EQ(a->append("x").error(), refusal);
    EXPECT_EQ(slurp(dir / "a"), "alpha");
}

TEST_F(OsDirTest, FileWindowsAndTheirLimits) {
    auto a = child("a");
    std::array<std::byte, 3> buf{};
    // "alpha" has five bytes: three from offset 1 are "lph", three from offset 3 are cut to the
    // two that remain, and offset 99 gives zero bytes, not an error.
    EXPECT_EQ(a->read_into(buf, 1).value(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 3), "lph");
    EXPECT_EQ(a->read_into(buf, 3).value(), 2u);
    EXPECT_EQ(a->read_into(buf, 99).value(), 0u);
    // Host file offsets are signed 64-bit numbers, so 2^63 cannot be expressed and is refused. The
    // next line uses 2^63 - 1, the largest that can, which merely lies past the end.
    EXPECT_EQ(a->read_into(buf, std::uint64_t{1} << 63).error(), "the requested file window is too large");
    EXPECT_EQ(a->read_into(buf, (std::uint64_t{1} << 63) - 1).value(), 0u);
    EXPECT_EQ(a->size(), 5u);
    EXPECT_TRUE(a->is_block());

    // The node outlives its file. The reads below fail while opening, which shows that the path is
    // opened again for each read and no descriptor is kept from earlier.
    fs::remove(dir / "a");
    EXPECT_EQ(a->read_into({}, 0).value(), 0u) << "an empty window never asks the host";
    EXPECT_EQ(a->read_into(buf, 0).error(), "cannot open it for reading");
    EXPECT_EQ(a->read().error(), "cannot open it for reading");
    // A missing file has no known size, which is kept apart from a size of zero.
    EXPECT_EQ(a->size(), std::nullopt);
}

TEST_F(OsDirTest, WholeReadsAreCapped) {
    put(dir / "big", "");
    fs::resize_file(dir / "big", infra::host_file_value_limit + 1);  // sparse: costs no disk
    // The limit is 67108864 bytes, 64 MiB, and one byte more is refused by size before any value
    // is returned.
    EXPECT_EQ(child("big")->read().error(),
              "67108865 byte(s) — too big to read as a value; use a window, or `cp` it to a file");
    // The same name becomes readable once the file is small again: the limit is judged on the
    // current size, not on one remembered from the first attempt.
    fs::resize_file(dir / "big", 4);
    EXPECT_EQ(child("big")->read().value(), std::string(4, '\0'));
}

TEST_F(OsDirTest, WritesReplaceWholeOrChangeInPlace) {
    auto a = child("a");
    // Narrow permissions, 0600, make it visible if replacing the whole file fell back to default
    // ones.
    fs::permissions(dir / "a", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // Watches the file itself, not its directory, so what arrives are written events from the
    // node's own operations.
    Recorder events(*a);
    ASSERT_TRUE(a->write("replaced"));
    EXPECT_EQ(slurp(dir / "a"), "replaced");
    EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(a->write_at(2, "PL"));
    // The text is 8 bytes long, so writing at 10 leaves positions 8 and 9 as zeros and makes the
    // file 11 bytes.
    ASSERT_TRUE(a->write_at(10, "!"));
    EXPECT_EQ(slurp(dir / "a"), std::string("rePLaced\0\0!", 11));
    ASSERT_TRUE(a->append("+"));
    EXPECT_EQ(slurp(dir / "a"), std::string("rePLaced\0\0!+", 12));
    // One event for each success: write, two write_at calls and append.
    EXPECT_EQ(events.seen.size(), 4u);
    for (const auto& e : events.seen) EXPECT_EQ(e.kind, infra::event_kind::written);

    // With top = 2^63 - 10, ten bytes would end at 2^63 and are refused by the range check. Nine
    // end at 2^63 - 1 and pass it, so there the failure comes from the host.
    const auto top = (std::uint64_t{1} << 63) - 10;
    EXPECT_EQ(a->write_at(top, "0123456789").error(), "the requested file offset is too large");
    EXPECT_EQ(a->write_at(std::uint64_t{1} << 63, "").error(), "the requested file offset is too large");
    EXPECT_EQ(a->write_at(top, "012345678").error(), "positional writing failed part way through")
        << "within range, the host itself refuses a file that large";
    // Still four: the three failed writes announced nothing.
    EXPECT_EQ(events.seen.size(), 4u);

    fs::remove(dir / "a");
    // Positional writing changes an existing file and never makes one, while append and write
    // below both bring the file back.
    EXPECT_EQ(a->write_at(0, "x").error(), "cannot open it for positional writing");
    EXPECT_FALSE(fs::exists(dir / "a"));
    ASSERT_TRUE(a->append("again"));
    EXPECT_EQ(slurp(dir / "a"), "again");
    fs::remove(dir / "a");
    ASSERT_TRUE(a->write("whole"));
    EXPECT_EQ(slurp(dir / "a"), "whole");
}

TEST_F(OsDirTest, SameFileThroughTwoDirectories) {
    // A second root over the same path has its own cache, so one host file ends up with two
    // separate node objects.
    auto other_root = std::make_shared<OsDir>(dir.path(), HostMode::read_write);
    auto inner = std::dynamic_pointer_cast<OsDir>(child("sub"));
    auto via_sub = inner->lookup("inner").value();
    auto via_other = std::dynamic_pointer_cast<OsDir>(other_root->lookup("sub").value())->lookup("inner").value();
    EXPECT_NE(via_sub, via_other);
    // same_as looks through the nodes to the host file, so it says yes where comparing pointers
    // says no.
    EXPECT_TRUE(via_sub->same_as(*via_other).value());
    EXPECT_FALSE(via_sub->same_as(*child("a")).value());
    // Holds the same text as the host file "inner", to show that equal contents do not make two
    // nodes the same.
    infra::MemValue mem("in");
    EXPECT_FALSE(via_sub->same_as(mem).value());
    EXPECT_TRUE(via_sub->same_as(*via_sub).value());
    fs::remove(dir / "a");
    // When one file is gone the question cannot be answered, and that is reported as an error and
    // not as "different".
    auto a_gone = std::make_shared<OsFile>(dir / "a", HostMode::read_write);
    EXPECT_EQ(via_sub->same_as(*a_gone).error(),
              "cannot compare source and destination files: " + host_text(std::errc::no_such_file_or_directory));
}

TEST_F(OsDirTest, ConcurrentCreatorsAndListersAgreeOnTheEnd) {
    constexpr int threads = 4, files = 25;
    std::atomic<int> created{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // t is captured by value because the loop above changes it while the workers run.
            // Together with i it gives each file its own name, so every one of these creations
            // should succeed.
            for (int i = 0; i < files; ++i) {
                if (root->create_value(fmt::format("f{}-{}", t, i), "x")) ++created;
                auto listed = root->list();
                // A listing taken while other threads add entries must still succeed. A failed
                // ASSERT here returns from this lambda only, ending one worker and not the test.
                ASSERT_TRUE(listed) << listed.error();
            }
        });
    // Every thread also races for one shared name: exactly one may make it.
    std::atomic<int> shared_wins{0};
    std::vector<std::thread> racers;
    for (int t = 0; t < threads; ++t)
        racers.emplace_back([&] {
            // The losers must get an error and not replace the winner's file, so the check for a
            // taken name and the final placing have to act as one step.
            if (root->create_file("shared", [](const infra::HostFileSink& s) { return s("one"); })) ++shared_wins;
        });
    // All threads are joined before the counters and the final listing are read, so no creation is
    // still under way.
    for (auto& w : workers) w.join();
    for (auto& r : racers) r.join();
    EXPECT_EQ(created.load(), threads * files);
    EXPECT_EQ(shared_wins.load(), 1);
    // The five are the four entries from SetUp plus "shared"; with 4 * 25 files from the workers
    // the listing holds 105. Leftover temporaries would raise the number.
    EXPECT_EQ(root->list().value().size(), 5u + threads * files);
}
