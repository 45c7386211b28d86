// Workspaces: the fixed children and properties, editing modified/ with its refusals,
// edit generations, and save, revert and close with what each leaves behind.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/edit_nodes.hpp"
#include "zipfs/names.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/workspace.hpp"

namespace {

using zipfs::testing::file_bytes;
using zipfs::testing::fixture;

// An output that calls a hook when a save announces itself, on the saving thread.
class SaveHook : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    // The hook runs inside the write, so the save stands still until it returns. Other text is
    // swallowed and success is returned, so the command goes on as usual. An unset hook is
    // skipped, since calling an empty std::function throws.
    infra::Result<void> write(std::string_view text) override {
        if (text.starts_with("Saving ZIP: ") && hook) hook();
        return {};
    }
    std::function<void()> hook;
};

// Fixture for tests that edit a workspace at /mnt/zip/w. They either run shell commands or hold
// nodes and call them directly; the shell may put its own words around an error, while a direct
// call gives the bare text.
class Workspaces : public zipfs::testing::ZipShell {
protected:
    // Opens a fixture copied into the host folder as /mnt/zip/w.
    void open(std::string_view fixture_name, std::string_view extra = "") {
        // The copy is what a save replaces, so the shared fixture is not touched. extra is
        // appended to the command as it is and must bring its own leading space, as " --mmap"
        // does.
        source = host_fixture(fixture_name, "w.zip");
        ok("zip open " + source + " /mnt/zip/w" + std::string(extra));
    }
    // A failed read comes back as its error in angle brackets, so a comparison fails with the
    // reason in the message and cannot be confused with an empty property.
    std::string get(std::string_view relative) {
        auto text = infra::unchecked::read(infra::path("/mnt/zip/w/") / relative);
        return text ? *text : "<" + text.error() + ">";
    }
    // An empty relative path gives the workspace itself. The returned reference stays with its
    // node when the address later leads to another one, which the tests on held nodes depend on.
    infra::NodeRef node(std::string_view relative) {
        return infra::resolve(infra::path("/mnt/zip/w/") / relative).value();
    }
    // Works for a result of any value type. "<success>" equals no error text, so an operation that
    // wrongly succeeds fails the comparison.
    std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error(); }
    // Replaces the context's output, so the commands run afterwards write to the hook. The caller
    // sets the action on the returned object.
    std::shared_ptr<SaveHook> hook_output() {
        auto hook = std::make_shared<SaveHook>();
        context.out = std::make_shared<infra::Out>(hook);
        return hook;
    }

    // The namespace address of the host copy, set by open().
    std::string source;
};

// Three different reasons to refuse an edit: the whole generation was replaced or closed, only
// this entry is gone from a generation that is still current, or a save is running at the moment.
constexpr const char* closed_generation = "zip: this working generation is closed; resolve modified again";
constexpr const char* removed_entry = "zip: this entry was removed; resolve modified again";
constexpr const char* saving_now = "zip: save is in progress; wait for state=clean or dirty";
constexpr const char* unsafe_name = "zip: choose one safe ZIP entry name";

// The list of children is compared in its exact order, which is not alphabetical. The single
// accepted entry is "fine", hence 4 uncompressed bytes, and the 11 skipped ones are counted but
// appear in no tree.
TEST_F(Workspaces, AFreshWorkspaceShowsItsChildrenAndProperties) {
    open("unsafe");
    EXPECT_EQ(infra::unchecked::list_names("/mnt/zip/w"),
              (std::vector<std::string>{"original", "modified", "files", "state", "error", "source", "info", "settings",
                                        "bin"}));
    EXPECT_EQ(get("state"), "clean");
    EXPECT_EQ(get("error"), "");
    EXPECT_EQ(get("source/generation"), "1");
    EXPECT_EQ(get("source/path"), "/mnt/host/w.zip");
    EXPECT_EQ(get("info/entries"), "1");
    EXPECT_EQ(get("info/skipped"), "11");
    EXPECT_EQ(get("info/archive-bytes"), std::to_string(std::filesystem::file_size(host_path("w.zip"))));
    EXPECT_EQ(get("info/uncompressed-bytes"), "4");
    EXPECT_EQ(get("info/compression"), "store");
    EXPECT_EQ(get("info/backing"), "snapshot");
    EXPECT_EQ(get("info/mmap"),
              "Use zip map on an entry; validated stored data share source bytes, compressed data materialize.");
    EXPECT_EQ(infra::unchecked::list_names("/mnt/zip/w/bin"), (std::vector<std::string>{"close", "revert", "save"}));
    EXPECT_EQ(infra::unchecked::list_names("/mnt/zip/w/original"), std::vector<std::string>{"ok.txt"});
    EXPECT_EQ(get("files/ok.txt"), "fine");
    EXPECT_EQ(get("modified/ok.txt"), "fine");
    EXPECT_TRUE(infra::unchecked::stat("/mnt/zip/w/state").readonly);
    EXPECT_FALSE(infra::unchecked::stat("/mnt/zip/w/settings/compression").readonly);
    // The top level is fixed: new names can be created under modified, not beside it.
    EXPECT_FALSE(infra::unchecked::write("/mnt/zip/w/newname", "x"));
}

// The default is read from the archive's files: one deflated file is enough to make it deflate,
// and an archive with directories alone has no stored file to speak for store.
TEST_F(Workspaces, CompressionStartsAsStoreOnlyForPurelyStoredArchives) {
    for (const auto& [name, compression] : {std::pair{"stored", "store"}, std::pair{"mixed", "deflate"},
                                            std::pair{"only_dirs", "deflate"}, std::pair{"deflated", "deflate"}}) {
        open(name);
        EXPECT_EQ(get("settings/compression"), compression) << name;
        // Every round uses the same mount address and host name, so both have to be free again
        // before the next open.
        ok("zip close /mnt/zip/w");
        std::filesystem::remove(host_path("w.zip"));
    }
}

// Each kind of edit is made once, including a copy from original into modified. The reads and
// listings afterwards show that original still has "hello" and its dir, so the two trees share no
// changes.
TEST_F(Workspaces, EditingModifiedWithOrdinaryCommands) {
    open("stored");
    ok("write /mnt/zip/w/modified/a.txt rewritten");
    ok("mkdir /mnt/zip/w/modified/new");
    ok("cp /mnt/zip/w/original/dir/b.txt /mnt/zip/w/modified/new/copy.txt");
    ok("rm -r /mnt/zip/w/modified/dir");
    EXPECT_EQ(get("state"), "dirty");
    EXPECT_EQ(get("modified/a.txt"), "rewritten");
    EXPECT_EQ(get("original/a.txt"), "hello");
    EXPECT_EQ(get("modified/new/copy.txt"), "inside b");
    EXPECT_EQ(infra::unchecked::list_names("/mnt/zip/w/modified"), (std::vector<std::string>{"a.txt", "new"}));
    EXPECT_EQ(infra::unchecked::list_names("/mnt/zip/w/original"), (std::vector<std::string>{"a.txt", "dir"}));
    // The command puts its own words around the refusal, so the text is searched for; the direct
    // create() below returns it bare and can be compared whole.
    EXPECT_NE(run("ln /mnt/zip/w/modified/a.txt /mnt/zip/w/modified/link")
                  .error.find("zip: create only files or directories; links and executable nodes cannot be archived"),
              std::string::npos);
    auto modified = node("modified");
    EXPECT_EQ(error_of(modified->create("s", infra::NodeKind::stream)),
              "zip: create only files or directories; links and executable nodes cannot be archived");
}

// A separator is refused even at the end, since a name given to create is one component and not a
// path. Invalid UTF-8 is refused as well.
TEST_F(Workspaces, NamesMustBeOneSafeEntryName) {
    open("stored");
    auto modified = node("modified");
    const std::vector<std::string> refused{
        "a/b", "a/", "", ".", "..", "a\\b", "c:d", "tab\tx", std::string(256, 'n'), "bad\xff"};
    // The name is escaped in the failure message because some of these contain control or invalid
    // bytes.
    for (const std::string& name : refused)
        EXPECT_EQ(error_of(modified->create_value(name, "x")), unsafe_name) << zipfs::escape_bytes(name);
    // The limit counts bytes and includes 255. The next name passes with five bytes for three
    // characters, so non-ASCII text is accepted where it is valid UTF-8.
    EXPECT_TRUE(modified->create_value(std::string(255, 'n'), "x"));
    EXPECT_TRUE(modified->create_value("kůň", "x"));
    // A good name that is taken has its own message, for files and directories alike.
    EXPECT_EQ(error_of(modified->create_value("a.txt", "x")), "zip: entry already exists");
    EXPECT_EQ(error_of(modified->create("dir", infra::NodeKind::directory)), "zip: entry already exists");
}

TEST_F(Workspaces, NestingStopsAt128Levels) {
    open("stored");
    std::shared_ptr<infra::Node> at = node("modified").node;
    // Each round steps into the directory it has just made, so after the loop `at` is at level
    // 128. One level more is refused both for a directory and for a file.
    for (int level = 1; level <= 128; ++level) {
        auto made = at->create("d", infra::NodeKind::directory);
        ASSERT_TRUE(made) << level << ": " << made.error();
        at = *made;
    }
    EXPECT_EQ(error_of(at->create("d", infra::NodeKind::directory)), "zip: entry nesting exceeds 128 levels");
    EXPECT_EQ(error_of(at->create_value("leaf", "x")), "zip: entry nesting exceeds 128 levels");
}

// The fixture brings three entries, and x and x/y make five, so the next one fails. Removing dir
// takes b.txt along and leaves three; p and q fill the limit again and r is refused. Counting only
// additions would refuse p already.
TEST_F(Workspaces, EntriesMaxCountsTheWholeWorkingTree) {
    setting("zipfs/entries-max", "5");
    open("stored");  // a.txt, dir, dir/b.txt
    ok("mkdir /mnt/zip/w/modified/x");
    ok("write /mnt/zip/w/modified/x/y z");
    EXPECT_EQ(run("write /mnt/zip/w/modified/one-more z").error,
              "cannot create '/mnt/zip/w/modified/one-more': zip: entries-max exceeded");
    ok("rm -r /mnt/zip/w/modified/dir");  // two entries go
    ok("write /mnt/zip/w/modified/p 1");
    ok("write /mnt/zip/w/modified/q 2");
    EXPECT_EQ(error_of(node("modified")->create_value("r", "3")), "zip: entries-max exceeded");
}

// remove() takes a file or an empty directory, while remove_entry() takes a directory with all
// that is in it. remove_if_same() also compares the node's identity, so a caller cannot remove an
// entry that was replaced after it looked.
TEST_F(Workspaces, RemovalRefusals) {
    open("stored");
    auto modified = node("modified");
    EXPECT_EQ(error_of(modified->remove("dir")), "zip: directory is not empty; use recursive remove");
    EXPECT_EQ(error_of(modified->remove("none")), "zip: no such working entry");
    // An unrelated node stands in for an outdated one: the name exists, the identity does not
    // match, and a.txt stays for the removal below.
    auto other = std::make_shared<infra::MemValue>("x");
    EXPECT_EQ(error_of(modified->remove_if_same("a.txt", other, false)), "zip: the node changed — resolve it again");
    EXPECT_EQ(error_of(modified->remove_if_same("a.txt", nullptr, false)), "checked removal needs a node identity");
    auto a = node("modified/a.txt");
    EXPECT_TRUE(modified->remove_if_same("a.txt", a.node, false));
    EXPECT_TRUE(modified->remove_entry("dir"));
    // Both top entries are gone, a.txt by the checked removal and dir together with b.txt.
    EXPECT_TRUE(infra::unchecked::list_names("/mnt/zip/w/modified").empty());
}

TEST_F(Workspaces, LargeEditsReadInWindowsAndOversizedOnesAreRefused) {
    setting("zipfs/entry-max", "10M");
    open("stored");
    // 9437184 bytes, which lies between the 8 MiB limit for whole reads and the 10 MiB limit for
    // an entry: it can be written but not read back in one piece.
    const std::string nine(9 << 20, 'n');
    auto file = node("modified/a.txt");
    ASSERT_TRUE(file->write(nine));
    EXPECT_EQ(error_of(file->read()), "zip: whole read exceeds 8 MiB; use cp or read_into");
    std::vector<std::byte> window(16);
    // Six bytes remain at this offset, so the 16 byte window is filled in part; at the very end
    // the count is 0 and not an error.
    EXPECT_EQ(file->read_into(window, nine.size() - 6).value(), 6U);
    EXPECT_EQ(file->read_into(window, nine.size()).value(), 0U);
    EXPECT_EQ(file->size(), nine.size());
    // One byte over the limit, 10485761. The size checked afterwards shows that a refused write
    // keeps the previous edit.
    EXPECT_EQ(error_of(file->write(std::string((10 << 20) + 1, 'x'))), "zip: edit exceeds entry-max");
    EXPECT_EQ(file->size(), nine.size());
    // The budget carries the archive's bytes and the current edit only, so the refused write has
    // left no charge behind.
    EXPECT_EQ(budget()->bytes, std::filesystem::file_size(host_path("w.zip")) + nine.size());
}

// Writing the value already in force does not count as a change, so the state stays clean until
// "deflate" is written. The match is exact: neither another case nor a trailing newline is
// forgiven.
TEST_F(Workspaces, CompressionTakesExactlyStoreOrDeflate) {
    open("stored");
    auto compression = node("settings/compression");
    EXPECT_TRUE(compression->write("store"));
    EXPECT_EQ(get("state"), "clean");
    EXPECT_EQ(error_of(compression->write("Store")), "zip: compression must be store or deflate");
    EXPECT_EQ(error_of(compression->write("deflate\n")), "zip: compression must be store or deflate");
    EXPECT_EQ(error_of(node("state")->write("clean")), "zip: read-only workspace property");
    EXPECT_TRUE(compression->write("deflate"));
    EXPECT_EQ(get("state"), "dirty");
}

// Bytes are compared, not letters: "A" is 0x41 and comes before "a" at 0x61, and "Ž" starts with
// 0xC5, after all of ASCII. empty.txt and void come from the fixture.
TEST_F(Workspaces, ListingsAreInByteOrderWhateverTheCreationOrder) {
    open("empty");
    for (const char* name : {"zeta", "Alpha", "beta", "Ž", "a"})
        ok(std::string("write /mnt/zip/w/modified/") + name + " x");
    EXPECT_EQ(infra::unchecked::list_names("/mnt/zip/w/modified"),
              (std::vector<std::string>{"Alpha", "a", "beta", "empty.txt", "void", "zeta", "Ž"}));
}

// Nodes resolved before the save belong to generation 1 and keep its bytes: the held original
// still reads "hello" while the address now gives "changed". The held modified node can be read
// but refuses writes, because a write there would miss the tree that the next save uses.
TEST_F(Workspaces, SaveReplacesTheHostFileAndRebasesBothTrees) {
    open("stored");
    auto held_original = node("original/a.txt");
    auto held_modified = node("modified/a.txt");
    ok("write /mnt/zip/w/modified/a.txt changed");
    ok("write /mnt/zip/w/modified/new.txt new");
    auto* workspace = dynamic_cast<zipfs::Workspace*>(node("").get());
    ASSERT_NE(workspace, nullptr);
    EXPECT_EQ(ok("/mnt/zip/w/bin/save"), "Saving ZIP: /mnt/host/w.zip\n\033[92mZIP saved: /mnt/host/w.zip\033[0m\n");
    EXPECT_EQ(zipfs::testing::peer_verdict(host_path("w.zip")), "");
    EXPECT_EQ(zipfs::testing::python_listing(host_path("w.zip")),
              "a.txt|7|0|0\ndir/|0|0|0\ndir/b.txt|8|0|0\nnew.txt|3|0|0\n");
    EXPECT_EQ(get("source/generation"), "2");
    EXPECT_EQ(get("state"), "clean");
    EXPECT_EQ(get("info/backing"), "snapshot");
    // The three entries of the fixture and new.txt; the counts follow the archive just written.
    EXPECT_EQ(get("info/entries"), "4");
    EXPECT_EQ(get("original/a.txt"), "changed");
    EXPECT_EQ(held_original->read().value(), "hello");
    EXPECT_EQ(held_modified->read().value(), "changed");
    EXPECT_EQ(error_of(held_modified->write("late")), closed_generation);
    ok("write /mnt/zip/w/modified/a.txt again");
    // The save noted the new file, so the next one is not taken for another program's change.
    EXPECT_EQ(ok("/mnt/zip/w/bin/save"), "Saving ZIP: /mnt/host/w.zip\n\033[92mZIP saved: /mnt/host/w.zip\033[0m\n");
    EXPECT_EQ(get("source/generation"), "3");
}

// The entries of an archive as Python's zipfile dates them: "name|Y-M-D h:m:s|method" lines.
std::string python_dates(const std::filesystem::path& archive) {
    // The script sits in single quotes for the shell and so may use only double quotes itself.
    // Errors are folded into the output, which lets a failed run show up in the test's message.
    const std::string list =
        " -c 'import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
        "print(i.filename, \"%04d-%02d-%02d %02d:%02d:%02d\" % i.date_time, i.compress_type, sep=\"|\")' ";
    return zipfs::testing::run_tool(std::string(TAVRIN_PYTHON3) + list + "\"" + archive.string() + "\" 2>&1").out;
}

// The dates all have even seconds, because a DOS time counts in steps of two and an odd one would
// not come back. Method 0 is stored and 8 is deflated; the untouched entries must keep theirs side
// by side, whatever the workspace's own setting is.
TEST_F(Workspaces, SaveKeepsEachEntrysTimeAndMethod) {
    // An archive of another tool's: a stored and a deflated file and a directory, each dated.
    const auto made = zipfs::testing::run_tool(
        std::string(TAVRIN_PYTHON3) +
        " -c 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], \"w\")\n"
        "z.writestr(zipfile.ZipInfo(\"kept.txt\", (2019, 5, 6, 7, 8, 10)), \"kept\", zipfile.ZIP_STORED)\n"
        "z.writestr(zipfile.ZipInfo(\"packed.txt\", (2020, 1, 2, 3, 4, 6)), \"p\" * 500, zipfile.ZIP_DEFLATED)\n"
        "z.writestr(zipfile.ZipInfo(\"dir/\", (2018, 3, 4, 5, 6, 8)), \"\")\n"
        "z.writestr(zipfile.ZipInfo(\"edited.txt\", (2017, 1, 1, 0, 0, 0)), \"old\", zipfile.ZIP_STORED)\n"
        "z.close()' \"" +
        host_path("w.zip").string() + "\" 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    ok("zip open /mnt/host/w.zip /mnt/zip/w");
    ok("write /mnt/zip/w/modified/edited.txt new text");
    ok("write /mnt/zip/w/modified/added.txt added");
    ok("/mnt/zip/w/bin/save");
    EXPECT_EQ(zipfs::testing::peer_verdict(host_path("w.zip")), "");
    const std::string dates = python_dates(host_path("w.zip"));
    EXPECT_NE(dates.find("kept.txt|2019-05-06 07:08:10|0\n"), std::string::npos) << dates;
    EXPECT_NE(dates.find("packed.txt|2020-01-02 03:04:06|8\n"), std::string::npos) << dates;
    EXPECT_NE(dates.find("dir/|2018-03-04 05:06:08|0\n"), std::string::npos) << dates;
    // What was written here carries the time it was written, not the epoch of DOS dates.
    for (const std::string name : {"edited.txt|", "added.txt|"}) {
        // The four characters after "name|" are the year. Only a lower bound can be checked, since
        // the time is that of the test run.
        const auto at = dates.find(name);
        ASSERT_NE(at, std::string::npos) << dates;
        EXPECT_GE(std::stoi(dates.substr(at + name.size(), 4)), 2024) << dates;
    }
}

// Only a successful save raises the generation; revert, a failed save and close leave it alone.
// Writing a file makes the state dirty even when the bytes are equal, whereas setting the same
// compression does not.
TEST_F(Workspaces, StateAndGenerationFollowEveryTransition) {
    open("stored");
    const std::string theirs = file_bytes(fixture("deflated"));
    struct Step {
        const char* line;  // run through the shell; an empty one is done by `act`
        std::function<void()> act;
        bool succeeds;
        const char* state;
        const char* generation;
    } steps[] = {
        {"", {}, true, "clean", "1"},
        {"write /mnt/zip/w/modified/a.txt x", {}, true, "dirty", "1"},
        {"/mnt/zip/w/bin/revert", {}, true, "clean", "1"},
        {"write /mnt/zip/w/settings/compression store", {}, true, "clean", "1"},  // no change
        {"write /mnt/zip/w/settings/compression deflate", {}, true, "dirty", "1"},
        {"/mnt/zip/w/bin/save", {}, true, "clean", "2"},
        {"write /mnt/zip/w/modified/a.txt hello", {}, true, "dirty", "2"},  // the bytes it holds
        {"/mnt/zip/w/bin/revert", {}, true, "clean", "2"},
        {"mkdir /mnt/zip/w/modified/new", {}, true, "dirty", "2"},
        {"", [&] { zipfs::testing::write_file(host_path("w.zip"), theirs); }, true, "dirty", "2"},
        {"/mnt/zip/w/bin/save", {}, false, "dirty", "2"},  // another program's change is kept
        {"/mnt/zip/w/bin/close", {}, false, "dirty", "2"},
        {"/mnt/zip/w/bin/close --discard", {}, true, "closed", "2"},
    };
    // Resolved once, before any step. After the close the address is gone, and only these held
    // nodes can still report "closed" and the last generation.
    auto state = node("state").node;
    auto generation = node("source/generation").node;
    auto error = node("error").node;
    for (const Step& step : steps) {
        if (step.act) step.act();
        // Steps without a line have no status to compare; their state and generation are still
        // checked below.
        if (*step.line) {
            EXPECT_EQ(run(step.line).status == 0, step.succeeds) << step.line;
        }
        EXPECT_EQ(state->read().value(), step.state) << step.line;
        EXPECT_EQ(generation->read().value(), step.generation) << step.line;
    }
    // A failed save keeps its text in error; a failed close leaves it as it was.
    EXPECT_EQ(error->read().value(),
              "zip: the OS file changed since it was opened; reopen it or use mkzip modified <new-file>");
    // Neither the failed save nor the discarding close has touched the other program's file.
    EXPECT_EQ(file_bytes(host_path("w.zip")), theirs);
}

// The workspace is not inserted into the namespace, so reset() drops its last reference and closes
// it with no command involved. The children resolved earlier live on: state turns to "closed",
// edits are refused, and the file still reads its bytes.
TEST_F(Workspaces, DestroyingTheWorkspaceNodeClosesIt) {
    value("/mnt/mem/s.zip", file_bytes(fixture("stored")));
    auto source = infra::resolve(infra::path("/mnt/mem/s.zip")).value();
    auto mount = zipfs::open_archive(*source.node, "/mnt/mem/s.zip", budget(), {}, {}, false).value();
    // The resolved source is moved in, so the workspace holds it from here on and `source` is not
    // used again.
    auto workspace = zipfs::make_workspace(mount, std::move(source), "/mnt/zip/never").value();
    auto state = workspace->lookup("state").value();
    auto modified = workspace->lookup("modified").value();
    auto file = modified->lookup("a.txt").value();
    EXPECT_EQ(state->read().value(), "clean");
    workspace.reset();
    EXPECT_EQ(state->read().value(), "closed");
    EXPECT_EQ(error_of(file->write("late")), closed_generation);
    EXPECT_EQ(error_of(modified->create_value("n", "x")), closed_generation);
    EXPECT_EQ(file->read().value(), "hello");
}

// The backing belongs to the generation, not to the workspace: after the save the new archive is a
// snapshot, although the open asked for a mapping.
TEST_F(Workspaces, AMappedWorkspaceIsASnapshotOnceSaved) {
    open("stored", " --mmap");
    EXPECT_EQ(get("info/backing"), "mmap");
    ok("write /mnt/zip/w/modified/a.txt saved");
    ok("/mnt/zip/w/bin/save");
    EXPECT_EQ(get("info/backing"), "snapshot");
    EXPECT_EQ(get("original/a.txt"), "saved");
    EXPECT_EQ(zipfs::testing::peer_verdict(host_path("w.zip")), "");
}

// A save needs a source in the host's file system and an archive with nothing skipped, as a
// rewrite from the tree would drop the skipped entries. The refusal text is kept in error until a
// revert clears it.
TEST_F(Workspaces, SaveRefusals) {
    value("/mnt/mem/s.zip", file_bytes(fixture("stored")));
    ok("zip open /mnt/mem/s.zip /mnt/zip/m");
    ok("write /mnt/zip/m/modified/a.txt x");
    EXPECT_EQ(run("/mnt/zip/m/bin/save").error,
              "zip: save requires an OS source; use mkzip modified <new-file> for other providers");
    EXPECT_EQ(infra::unchecked::read("/mnt/zip/m/state").value(), "dirty");
    EXPECT_EQ(infra::unchecked::read("/mnt/zip/m/error").value(),
              "zip: save requires an OS source; use mkzip modified <new-file> for other providers");
    ok("/mnt/zip/m/bin/revert");
    EXPECT_EQ(infra::unchecked::read("/mnt/zip/m/error").value(), "");

    open("unsafe");
    const std::string before = file_bytes(host_path("w.zip"));
    EXPECT_EQ(
        run("/mnt/zip/w/bin/save").error,
        "zip: archive contains skipped entries; use mkzip modified <new-file> to explicitly export the safe tree");
    // The refusal comes before the host file is touched, and an attempt on an unedited workspace
    // does not make it dirty.
    EXPECT_EQ(file_bytes(host_path("w.zip")), before);
    EXPECT_EQ(get("state"), "clean");
    for (const char* line : {"/mnt/zip/w/bin/save now", "/mnt/zip/w/bin/revert x", "/mnt/zip/w/bin/close x",
                             "/mnt/zip/w/bin/close --discard x"})
        EXPECT_EQ(run(line).error, "zip: this verb takes no arguments (close accepts --discard)") << line;
    // The original tree lies inside a workspace but is not one, and the function tells them apart
    // by the node it is given.
    EXPECT_EQ(error_of(zipfs::close_workspace(*infra::resolve("/mnt/zip/w/original").value().node, context, false)),
              "zip: this is not a workspace");
}

TEST_F(Workspaces, SaveRefusesWhenAnotherProgramChangedTheFile) {
    open("stored");
    ok("write /mnt/zip/w/modified/a.txt mine");
    const std::string theirs = file_bytes(fixture("deflated"));
    // A different archive is put in the same place, as another program would do it. The save has
    // to notice this before it replaces the file.
    zipfs::testing::write_file(host_path("w.zip"), theirs);
    EXPECT_EQ(run("/mnt/zip/w/bin/save").error,
              "zip: the OS file changed since it was opened; reopen it or use mkzip modified <new-file>");
    EXPECT_EQ(file_bytes(host_path("w.zip")), theirs);
    EXPECT_EQ(get("state"), "dirty");
    // The way out that the error text names: the edits go to a new file while the changed one
    // stays. The listing shows the edited "mine" with 4 bytes.
    ok("mkzip /mnt/zip/w/modified /mnt/host/mine.zip --disk");
    // The edit takes the export's method; the untouched entry stays stored as it was.
    EXPECT_EQ(zipfs::testing::python_listing(host_path("mine.zip")), "a.txt|4|8|0\ndir/|0|0|0\ndir/b.txt|8|0|0\n");
}

TEST_F(Workspaces, AnInterruptedSaveLeavesTheFileAsItWas) {
    open("stored");
    ok("write /mnt/zip/w/modified/a.txt x");
    const std::string before = file_bytes(host_path("w.zip"));
    auto hook = hook_output();
    // The flag goes up when the save announces itself, so the interruption meets a save that has
    // started and not one refused at the door.
    hook->hook = [this] { context.run->raised = true; };
    EXPECT_EQ(run("/mnt/zip/w/bin/save").error, "zip: zip: create interrupted; destination not created");
    // Lowered by hand, because the same context serves the commands that follow.
    context.run->raised = false;
    EXPECT_EQ(file_bytes(host_path("w.zip")), before);
    EXPECT_EQ(get("error"), "zip: zip: create interrupted; destination not created");
    EXPECT_EQ(get("state"), "dirty");
    EXPECT_EQ(get("source/generation"), "1");
    // The folder must hold w.zip alone: unlike a killed process, an interrupted save clears its
    // temporary file away.
    std::vector<std::string> leftovers;
    for (const auto& entry : std::filesystem::directory_iterator(host.path()))
        leftovers.push_back(entry.path().filename());
    EXPECT_EQ(leftovers, std::vector<std::string>{"w.zip"});
}

// The order in `seen` is the order of the calls in the thread. Reading the state and the edited
// bytes works, while writing, creating, removing, changing the compression, closing and reverting
// are refused. Closing is refused even with discard set, and with a text of its own.
TEST_F(Workspaces, DuringASaveReadsGoOnAndEditsAreRefused) {
    open("stored");
    ok("write /mnt/zip/w/modified/a.txt edited");
    auto modified = node("modified");
    auto file = node("modified/a.txt");
    auto compression = node("settings/compression");
    std::vector<std::string> seen;
    auto hook = hook_output();
    hook->hook = [&] {
        // Another thread while this one is inside the save; it waits for nothing of ours.
        std::thread other([&] {
            seen.push_back(infra::unchecked::read("/mnt/zip/w/state").value());
            seen.push_back(file->read().value());
            seen.push_back(error_of(file->write("no")));
            seen.push_back(error_of(modified->create_value("n", "no")));
            seen.push_back(error_of(modified->remove("a.txt")));
            seen.push_back(error_of(compression->write("store")));
            seen.push_back(error_of(zipfs::close_workspace(*node("").node, context, true)));
            seen.push_back(run("/mnt/zip/w/bin/revert").error);
        });
        // The join keeps the save inside its announcement until all eight answers are in. It also
        // orders those writes before the comparison, so `seen` needs no lock.
        other.join();
    };
    EXPECT_EQ(run("/mnt/zip/w/bin/save").error, "");
    EXPECT_EQ(seen, (std::vector<std::string>{"saving", "edited", saving_now, saving_now, saving_now, saving_now,
                                              "zip: save is in progress", saving_now}));
    EXPECT_EQ(get("state"), "clean");
    EXPECT_EQ(get("original/a.txt"), "edited");
}

// All three kinds of change are undone together: the setting, the bytes and the removed directory.
TEST_F(Workspaces, RevertRestoresTheGenerationItStandsOn) {
    open("stored");
    ok("write /mnt/zip/w/settings/compression deflate");
    ok("write /mnt/zip/w/modified/a.txt gone");
    ok("rm -r /mnt/zip/w/modified/dir");
    // Taken while the edit "gone" is held, so the budget must fall by exactly its 4 bytes once the
    // revert lets it go.
    const std::uint64_t charged = budget()->bytes;
    EXPECT_EQ(ok("/mnt/zip/w/bin/revert"), "\033[92mZIP changes reverted\033[0m\n");
    EXPECT_EQ(get("modified/a.txt"), "hello");
    EXPECT_EQ(get("modified/dir/b.txt"), "inside b");
    EXPECT_EQ(get("settings/compression"), "store");
    EXPECT_EQ(get("state"), "clean");
    EXPECT_EQ(get("source/generation"), "1");
    EXPECT_EQ(budget()->bytes, charged - 4);
    // With nothing left to undo a revert still succeeds.
    ok("/mnt/zip/w/bin/revert");
}

// The entry goes away through its parent, and the held node must notice that too. The generation
// is still open, so the refusal names the removed entry and not a closed generation; reading still
// gives the old bytes.
TEST_F(Workspaces, HeldNodesOfRemovedEntriesRefuseEdits) {
    open("stored");
    auto below = node("modified/dir/b.txt");
    ok("rm -r /mnt/zip/w/modified/dir");
    EXPECT_EQ(error_of(below->write("x")), removed_entry);
    EXPECT_EQ(below->read().value(), "inside b");
}

TEST_F(Workspaces, CloseRefusesUnsavedEditsUnlessDiscarded) {
    open("stored");
    ok("write /mnt/zip/w/modified/a.txt x");
    // Both references are taken while the address still exists. The one to the workspace keeps it
    // alive after the close, which separates "already closed" from "no longer exists" below.
    std::shared_ptr<infra::Node> workspace = node("").node;
    std::shared_ptr<infra::Node> close = node("bin/close").node;
    EXPECT_EQ(run("/mnt/zip/w/bin/close").error, "zip: unsaved changes; save, revert, or close --discard");
    // The zip command and the workspace's own verb refuse with the same text.
    EXPECT_EQ(run("zip close /mnt/zip/w").error, "zip: unsaved changes; save, revert, or close --discard");
    EXPECT_EQ(ok("/mnt/zip/w/bin/close --discard"), "\033[92mZIP closed: /mnt/zip/w\033[0m\n");
    EXPECT_FALSE(infra::exists("/mnt/zip/w"));
    EXPECT_EQ(error_of(close->invoke(context, {"close"})), "zip: workspace is already closed");
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/zip/w/state"), "");
    EXPECT_EQ(workspace->lookup("state").value()->read().value(), "closed");
    // The close verb does not keep its workspace alive, so dropping this last reference destroys
    // it and the verb has nothing left to act on.
    workspace.reset();
    EXPECT_EQ(error_of(close->invoke(context, {"close"})), "zip: workspace no longer exists");
}

// An untouched file in modified still stands for its archive entry and can be mapped. Once
// written, its bytes exist only in the workspace, and a new file like fresh.txt had no entry from
// the start, so both have to be saved first.
TEST_F(Workspaces, MappingFromModifiedWorksUntilTheFileIsWritten) {
    open("stored");
    dir("/mnt/mem/r");
    ok("zip map /mnt/zip/w/modified/a.txt /mnt/mem/r/a");
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/r/a").value(), "hello");
    ok("write /mnt/zip/w/modified/a.txt edited");
    EXPECT_EQ(run("zip map /mnt/zip/w/modified/a.txt /mnt/mem/r/b").error,
              "zip: edited bytes are not an archive entry; save before mapping them");
    ok("write /mnt/zip/w/modified/fresh.txt new");
    EXPECT_EQ(run("zip map /mnt/zip/w/modified/fresh.txt /mnt/mem/r/c").error,
              "zip: edited bytes are not an archive entry; save before mapping them");
}

// The full sequence is compared, so the order is part of the rule: an edit is reported before the
// state it causes, and a save replaces modified before it announces "clean". Each edit reports
// "dirty" again, even when the state was dirty already.
TEST_F(Workspaces, WatchersHearOfEditsAndOfTheGenerationsASaveReplaces) {
    open("stored");
    auto workspace = node("");
    auto modified = node("modified");
    auto state = node("state");
    // Noted before the save, so the watcher can tell that the deletion it hears of concerns this
    // node and not its successor of the same name.
    const std::uint64_t old_modified = modified->id();
    std::vector<std::string> heard;
    auto on_workspace = workspace->add_watch(
        [&](const infra::Event& e) {
            // The "written" event of the workspace has an empty name, which is why the last
            // expected text ends in a space.
            heard.push_back(
                fmt::format("ws {} {}{}", infra::event_kind_name(e.kind), e.name,
                            e.kind == infra::event_kind::deleted && e.child_id == old_modified ? " (old)" : ""));
        },
        {}, {});
    auto on_state = state->add_watch([&](const infra::Event& e) { heard.push_back("state " + std::string(e.data)); },
                                     {}, {});
    auto on_modified = modified->add_watch(
        [&](const infra::Event& e) {
            heard.push_back(fmt::format("mod {} {}", infra::event_kind_name(e.kind), e.name));
        },
        {}, {});
    ok("write /mnt/zip/w/modified/n.txt x");
    ok("rm /mnt/zip/w/modified/n.txt");
    ok("/mnt/zip/w/bin/save");
    EXPECT_EQ(heard, (std::vector<std::string>{"mod created n.txt", "state dirty", "mod deleted n.txt", "state dirty",
                                               "state saving", "ws deleted modified (old)", "ws created modified",
                                               "state clean", "ws written "}));
    EXPECT_NE(node("modified")->id(), old_modified);
}

}  // namespace
