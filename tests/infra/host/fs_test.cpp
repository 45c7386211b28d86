/*
 * Checks host file writing against real files in a temporary directory. Content reaches a write
 * either as text or through a writer callback that pushes chunks into a sink, and a failure can be
 * injected between chunks. Replacing writes go through a temporary file beside the target, so the
 * tests look at the target's bytes and at the directory's full list of names, where a leftover
 * temporary would show. Exclusive creation is different: it writes to the final name directly and
 * reports whether it made the file. The last tests cover name rules and the splitting of long
 * writes.
 */
#include "infra/host/fs.hpp"
#include "infra/host/os_file_io.hpp"

#include "../temp_dir.hpp"
#include "infra/tree/result.hpp"
#include "tests/infra/pattern.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;
using infra::testing::TempDir;

namespace {

using infra::testing::host_text;
using infra::testing::put;
using infra::testing::slurp;

// Writes its first half, then fails: the write stops before any move.
infra::HostFileWriter failing_halfway(std::string_view text, std::string message) {
    // The message is copied into the callback but text is only a view, so the characters behind it
    // must outlive the write. The callers pass string literals.
    return [text, message](const infra::HostFileSink& sink) -> infra::Result<void> {
        INFRA_TRY(sink(text.substr(0, text.size() / 2)));
        return infra::fail(message);
    };
}

}  // namespace

TEST(HostFileWrite, ReplaceKeepsModeBitsAndLeavesNoTemporary) {
    TempDir dir;
    const auto target = dir / "settings";
    put(target, "old contents");
    // The mode is set explicitly to 0640, so the later comparison does not depend on the umask or
    // on the default mode of a new file.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);

    ASSERT_TRUE(infra::write_host_file_atomic(target, "new contents"));

    EXPECT_EQ(slurp(target), "new contents");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Comparing the complete set of names catches a stray temporary whatever it is called.
    EXPECT_EQ(dir.names(), std::set<std::string>{"settings"});
}

TEST(HostFileWrite, NewAndEmptyFilesAreMade) {
    TempDir dir;
    ASSERT_TRUE(infra::write_host_file_atomic(dir / "empty", ""));
    ASSERT_TRUE(infra::write_host_file_atomic(dir / "fresh", "abc"));
    EXPECT_TRUE(fs::is_regular_file(dir / "empty"));
    EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
    EXPECT_EQ(slurp(dir / "fresh"), "abc");
    EXPECT_EQ(dir.names(), (std::set<std::string>{"empty", "fresh"}));
}

TEST(HostFileWrite, StreamedChunksArriveInOrder) {
    TempDir dir;
    std::string expected;
    auto writer = [&](const infra::HostFileSink& sink) -> infra::Result<void> {
        for (int i = 0; i < 1000; ++i) {
            std::string chunk = std::to_string(i) + ",";
            INFRA_TRY(sink(chunk));
            INFRA_TRY(sink(""));  // an empty chunk writes nothing
            // This grows only after both sink calls succeed, so it holds exactly what the sink
            // accepted. The numbers make each chunk distinct, so a swapped or lost chunk changes
            // the text.
            expected += chunk;
        }
        return {};
    };
    ASSERT_TRUE(infra::write_host_file(dir / "list", writer, infra::ReplaceExisting::no));
    EXPECT_EQ(slurp(dir / "list"), expected);
}

TEST(HostFileWrite, FailureBeforeTheMoveNeverLeavesHalfAFile) {
    TempDir dir;
    const auto target = dir / "data";
    put(target, "the original, whole");

    // The sink has already taken half of the text when the writer fails. Those bytes went to the
    // temporary, which is why the target can still be whole afterwards.
    auto r = infra::write_host_file(target, failing_halfway("a replacement that never completes", "disk went away"),
                                    infra::ReplaceExisting::yes);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "writing the temporary file failed; the destination was retained: disk went away");
    EXPECT_EQ(slurp(target), "the original, whole");
    EXPECT_EQ(dir.names(), std::set<std::string>{"data"});
}

TEST(HostFileWrite, WriterExceptionsRetainTheDestination) {
    TempDir dir;
    const auto target = dir / "data";
    put(target, "kept");

    // An exception derived from std::exception is turned into an ordinary error, with its what()
    // text placed after the same prefix a returned failure gets.
    auto r = infra::write_host_file(
        target,
        [](const infra::HostFileSink& sink) -> infra::Result<void> {
            (void)sink("partial");
            throw std::runtime_error("generator broke");
        },
        infra::ReplaceExisting::yes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "writing the temporary file failed; the destination was retained: generator broke");

    // A type unrelated to std::exception has no text to report, so it passes through to the
    // caller. Cleanup must still happen on that path: the checks below find the old contents and
    // no temporary.
    struct Foreign {};
    EXPECT_THROW((void)infra::write_host_file(
                     target,
                     [](const infra::HostFileSink& sink) -> infra::Result<void> {
                         (void)sink("partial");
                         throw Foreign{};
                     },
                     infra::ReplaceExisting::yes),
                 Foreign);
    EXPECT_EQ(slurp(target), "kept");
    EXPECT_EQ(dir.names(), std::set<std::string>{"data"});
}

TEST(HostFileWrite, RefusalsLeaveTheHostAsItWas) {
    TempDir dir;
    put(dir / "taken", "first");
    fs::create_directory(dir / "folder");
    put(dir / "folder" / "inside", "x");

    // The temporary is made in the target's own directory, so a missing parent is noticed at that
    // first step, before any content is written.
    auto missing = infra::write_host_file_atomic(dir / "no-such-dir" / "file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot create a temporary file beside the destination: " +
                                   host_text(std::errc::no_such_file_or_directory));

    // With ReplaceExisting::no a taken name is an error and the first contents stay. The message
    // is the host's own text without the temporary file prefix.
    auto taken = infra::write_host_file(
        dir / "taken", [](const infra::HostFileSink& s) { return s("second"); }, infra::ReplaceExisting::no);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), host_text(std::errc::file_exists));
    EXPECT_EQ(slurp(dir / "taken"), "first");

    // Replacement applies to files: a directory under the target name is refused and its contents
    // are untouched.
    auto onto_dir = infra::write_host_file_atomic(dir / "folder", "x");
    ASSERT_FALSE(onto_dir);
    EXPECT_EQ(onto_dir.error(), host_text(std::errc::is_a_directory));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(slurp(dir / "folder" / "inside"), "x");

    // The refused writes must also have removed any temporaries they made.
    EXPECT_EQ(dir.names(), (std::set<std::string>{"folder", "taken"}));
}

TEST(HostFileWrite, TemporaryNamesSitBesideTheTargetAndNeverRepeat) {
    const fs::path target = "/some/dir/settings";
    auto a = infra::host_temporary_path(target);
    auto b = infra::host_temporary_path(target);
    EXPECT_EQ(a.parent_path(), target.parent_path());
    const infra::testing::Pattern shape(R"(settings\.part-([0-9]+)-(-?[0-9]+)-([0-9]+))");
    const std::string na = a.filename(), nb = b.filename();
    // Both names must match before the captures are used below, because search is dereferenced
    // without a further check.
    ASSERT_TRUE(shape.matches(na)) << na;
    ASSERT_TRUE(shape.matches(nb)) << nb;
    const auto ma = *shape.search(na), mb = *shape.search(nb);
    EXPECT_EQ(std::stoi(ma[1]), infra::os::process_id());
    // The last number is a counter that rises by one per call, so two names made by one process
    // for the same target differ. A call added between the two above would break this exact step.
    EXPECT_EQ(std::stoull(mb[3]), std::stoull(ma[3]) + 1);
}

TEST(HostFileNewFile, ExclusiveCreationRefusesAnyExistingEntry) {
    TempDir dir;
    put(dir / "file", "mine");
    fs::create_directory(dir / "folder");
    // A directory blocks exclusive creation just as a file does, and with the same error.
    for (const char* name : {"file", "folder"}) {
        auto r = infra::write_new_file(dir / name, "theirs");
        ASSERT_FALSE(r) << name;
        // created tells the caller whose entry is on disk. False means it was there before, so a
        // caller must not delete it as its own leftover.
        EXPECT_FALSE(r.error().created);
        EXPECT_EQ(r.error().message, host_text(std::errc::file_exists));
    }
    EXPECT_EQ(slurp(dir / "file"), "mine");
}

TEST(HostFileNewFile, APartialFileStaysForTheCallerToJudge) {
    TempDir dir;
    // No temporary is used here, so the bytes written before the failure remain under the final
    // name: half of ten characters, "01234". created is true, which leaves the choice of keeping
    // or removing them to the caller.
    auto r = infra::write_new_file(dir / "part", failing_halfway("0123456789", "stopped"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().created);
    EXPECT_EQ(r.error().message, "stopped");
    EXPECT_EQ(slurp(dir / "part"), "01234");
}

TEST(HostFileNames, OnlySlashNulAndDotNamesAreInvalid) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {std::string("a\0b", 3), false},
        {"c:", true},
        {"a\\b", true},
        {"...", true},
        {".hidden", true},
        {"with space", true},
        {"tab\there", true},
        {"\xc5\xbelu\xc5\xa5", true},
    };
    // This check is purely about what a host name can be, so a tab passes. The refusal of control
    // characters when OsDir makes an entry is a separate rule, tested in os_dir_test.cpp.
    for (const auto& c : cases) EXPECT_EQ(infra::is_valid_host_name(c.name), c.valid) << '"' << c.name << '"';
}

TEST(HostFileIo, LongChunksAreSplitIntoBoundedHostWrites) {
    TempDir dir;
    auto file = infra::os::create_exclusive(dir / "pieces", infra::os::Access::write_only, 0600);
    ASSERT_TRUE(file);
    const std::string text = "0123456789abc";  // 3 pieces of 4 and one of 1
    // The last argument caps one host write at 4 bytes, and the result counts writes, not bytes:
    // 13 characters go out as 4 + 4 + 4 + 1.
    auto calls = infra::os::write_all(file->fd(), std::as_bytes(std::span(text.data(), text.size())), 4);
    ASSERT_TRUE(calls);
    EXPECT_EQ(*calls, 4u);
    // close gives back an error that tests true when something went wrong, the opposite sense of
    // the results above.
    ASSERT_FALSE(file->close());
    EXPECT_EQ(slurp(dir / "pieces"), text);
}
