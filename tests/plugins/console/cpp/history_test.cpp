/*
 * Tests the command history: the list in memory, browsing through it, the escaped file format, and
 * saving. load reads and cleans the file, rewrites it if that changed something, and reports
 * errors at once. add changes the list right away but leaves the write to happen beside it, so a
 * test calls flush_within, or lets the History be destroyed, before it reads the file. A save
 * writes a temporary and moves it over the old file, which needs write access to the directory.
 */
#include "plugins/console/cpp/text/history.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using console::History;

using Lines = std::vector<std::string>;

// Gives a test a private temporary directory. path_ lies in a config directory that doesn't exist
// yet, so load has to create it unless write_file did so first.
class HistoryFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "history-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so dir_ can be taken from pattern only
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ / "config" / "history";
    }
    void TearDown() override {
        std::error_code ignored;
        // remove_all needs the owner's rights on the directory to delete what is in it. Errors are
        // ignored, as the test's result is already settled.
        fs::permissions(dir_, fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }

    // A missing file also reads as "", so a test that cares about the difference has to ask
    // fs::exists as well.
    std::string read_file() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void write_file(const std::string& text) const {
        fs::create_directories(path_.parent_path());
        // The stream is a temporary: it closes at the end of the statement, so the bytes are in
        // the file when this returns.
        std::ofstream(path_, std::ios::binary) << text;
    }

    fs::path dir_;
    fs::path path_;
};

TEST(History, AddSkipsEmptyAndRepeatedNewestLines) {
    History history(500);
    // A line is compared with the newest entry alone: the a after b is kept, the one right after
    // it is not.
    for (const char* line : {"a", "a", "", "b", "a", "a"}) history.add(line);
    EXPECT_EQ(history.entries(), (Lines{"a", "b", "a"}));
    EXPECT_EQ(history.text(), "a\nb\na");
    EXPECT_EQ(History(500).text(), "");
}

TEST(History, LimitDropsTheOldestAndZeroMeansOne) {
    History history(3);
    for (const char* line : {"1", "2", "3", "4"}) history.add(line);
    EXPECT_EQ(history.entries(), (Lines{"2", "3", "4"}));
    History tiny(0);
    // Zero is raised to 1, so the newest line is kept even then.
    EXPECT_EQ(tiny.limit(), 1u);
    tiny.add("x");
    tiny.add("y");
    EXPECT_EQ(tiny.entries(), (Lines{"y"}));
}

TEST(History, BrowsingWalksBackAndReturnsTheHalfTypedLine) {
    History history(500);
    EXPECT_EQ(history.previous("typed"), std::nullopt);
    EXPECT_EQ(history.next(), std::nullopt);
    history.add("one");
    history.add("two");
    EXPECT_EQ(history.next(), std::nullopt);  // not browsing
    // The first step back saves the half-typed line; later calls ignore their argument, which is
    // why "half" comes back at the end and not "ignored".
    EXPECT_EQ(history.previous("half"), "two");
    EXPECT_EQ(history.previous("ignored"), "one");
    EXPECT_EQ(history.previous("ignored"), std::nullopt);  // oldest stays shown
    EXPECT_EQ(history.next(), "two");
    EXPECT_EQ(history.next(), "half");
    // Getting the typed line back ended the browsing, so there is nothing further on; the next
    // previous starts from the newest entry with a new line to save.
    EXPECT_EQ(history.next(), std::nullopt);
    EXPECT_EQ(history.previous("again"), "two");
}

TEST(History, EscapeAndAddEndBrowsing) {
    History history(500);
    history.add("one");
    history.add("two");
    EXPECT_EQ(history.previous("first"), "two");
    // Forgets both the position and the saved "first", which doesn't come back below.
    history.stop_browsing();
    EXPECT_EQ(history.previous("two"), "two");  // starts again from the newest
    EXPECT_EQ(history.previous("x"), "one");
    // The first "two" is the entry, the second the line saved by previous("two") above.
    EXPECT_EQ(history.next(), "two");
    EXPECT_EQ(history.next(), "two");  // the line shown at Escape is the saved line now

    EXPECT_EQ(history.previous("draft"), "two");
    EXPECT_EQ(history.previous("x"), "one");
    history.add("three");
    EXPECT_EQ(history.next(), std::nullopt);
    EXPECT_EQ(history.previous(""), "three");
    EXPECT_EQ(history.next(), "");  // the draft was dropped by add
}

TEST(History, EscapingRoundTripsEveryEntry) {
    // The entry that starts with a backslash and an n is the delicate one: unless the backslash is
    // doubled, it would be read back as a newline.
    const Lines entries = {"plain",   "two\nlines", "back\\slash", "\\n literal", "cr\r\nlf",
                           "trail\\", "\\",         "C:\\temp",    "\n"};
    for (const std::string& entry : entries) {
        std::string line = console::escape_history_line(entry);
        // The file holds one entry per line, so a raw newline in the escaped form would split the
        // entry on the next load.
        EXPECT_EQ(line.find('\n'), std::string::npos) << entry;
        EXPECT_EQ(console::unescape_history_line(line), entry) << entry;
    }
    // Backslashes before other characters read as written.
    EXPECT_EQ(console::unescape_history_line("C:\\temp\\x"), "C:\\temp\\x");
    EXPECT_EQ(console::unescape_history_line("end\\"), "end\\");
}

TEST(History, EscapingRoundTripsRandomEntries) {
    // The fixed seed gives the same entries in each run, so a failure can be repeated.
    std::mt19937 random(42);
    // Weighted towards backslashes, line ends and the letters that follow a backslash in an
    // escape. The zero byte is added as a char, since a literal would end there. The last two
    // bytes are drawn one by one, so broken UTF-8 is covered too.
    std::string const alphabet = std::string("\\\n\rnrx \t") + '\0' + "\xc3\xa9";
    for (int round = 0; round < 2000; ++round) {
        std::string entry;
        // Lengths run from 0 to 11, so the empty entry is covered.
        for (std::size_t i = random() % 12; i > 0; --i) entry += alphabet[random() % alphabet.size()];
        std::string line = console::escape_history_line(entry);
        ASSERT_EQ(line.find('\n'), std::string::npos);
        ASSERT_EQ(console::unescape_history_line(line), entry);
    }
}

TEST_F(HistoryFile, MissingFileIsCreatedEmptyAndAddsRewriteIt) {
    History history(500);
    ASSERT_TRUE(history.load(path_).has_value());
    EXPECT_EQ(history.file(), path_);
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_EQ(read_file(), "");
    history.add("ls /dev");
    history.add("cd /tty");
    ASSERT_TRUE(history.flush_within(10s))
        << "the history was not written within 10 s";  // written beside the line's run
    EXPECT_EQ(read_file(), "ls /dev\ncd /tty\n");
    // Only the owner can read what was typed.
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A save killed between writing its temporary and the move leaves the temporary; the
// next run's start clears it, and one of a live console stays.
TEST_F(HistoryFile, AStartRemovesTheTemporaryOfAKilledSave) {
    // A child that exits at once supplies a process number that is no longer in use, for the name
    // of the leftover file.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    // _exit leaves without running the exit handlers and buffered output that the child copied
    // from the test program.
    if (gone == 0) ::_exit(0);
    int status = 0;
    // Until it is waited for, an ended child still counts as a process, and its temporary would
    // seem to belong to a live console.
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    write_file("ls\n");
    const fs::path killed = path_.parent_path() / ("history.part-" + std::to_string(gone) + "-1-2");
    const fs::path live = path_.parent_path() / "history.part-1-1-2";  // init never goes
    for (const auto& temporary : {killed, live}) std::ofstream(temporary, std::ios::binary) << "half";

    History history(500);
    ASSERT_TRUE(history.load(path_).has_value());
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_EQ(read_file(), "ls\n");
}

TEST_F(HistoryFile, LoadCleansTheFileAndRewritesItAtOnce) {
    std::string text;
    for (int i = 0; i < 600; ++i) text += "line " + std::to_string(i) + "\n";
    text += "\nline 599\nline 599\n\nlast";  // no newline after the last line
    write_file(text);

    History history(500);
    ASSERT_TRUE(history.load(path_).has_value());
    Lines entries = history.entries();
    ASSERT_EQ(entries.size(), 500u);
    EXPECT_EQ(entries.front(), "line 101");
    EXPECT_EQ(entries[498], "line 599");
    EXPECT_EQ(entries.back(), "last");

    std::string expected;
    for (const std::string& entry : entries) expected += entry + "\n";
    // Read without a flush: the rewrite belongs to load and is done when it returns.
    EXPECT_EQ(read_file(), expected);

    history.add("newest");
    entries = history.entries();
    EXPECT_EQ(entries.size(), 500u);
    EXPECT_EQ(entries.front(), "line 102");
    ASSERT_TRUE(history.flush_within(10s)) << "the history was not written within 10 s";
    std::string saved = read_file();
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 500);
}

// Lines added in a burst are written behind it, and the file ends holding all of them
// whether the history is flushed or goes away.
TEST_F(HistoryFile, LinesAddedInABurstAreAllWrittenByFlushOrByTheEnd) {
    for (const bool flushed : {true, false}) {
        SCOPED_TRACE(flushed ? "flushed" : "destroyed");
        // Removes the file of the first round, so the second can't pass on lines left over from
        // it.
        fs::remove(path_);
        std::string expected;
        {
            History history(500);
            ASSERT_TRUE(history.load(path_).has_value());
            for (int i = 0; i < 200; ++i) {
                history.add("line " + std::to_string(i));
                expected += "line " + std::to_string(i) + "\n";
            }
            if (flushed) {
                ASSERT_TRUE(history.flush_within(10s)) << "the history was not written within 10 s";
                EXPECT_EQ(read_file(), expected);
            }
        }
        // In the second round nothing waited for the writes, so it is the destructor, run at the
        // end of the inner block, that must finish them.
        EXPECT_EQ(read_file(), expected);
    }
}

// A start rewrites the file (a new inode, moved in) only when its cleaned form differs;
// one already clean keeps its inode and bytes, and the next line added still saves.
TEST_F(HistoryFile, LoadRewritesTheFileOnlyWhenItsCleanedFormDiffers) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        bool rewritten;
        std::string cleaned;
        std::string after_add;
    };
    // Entries are kept escaped in the file, so a raw carriage return counts as unclean and is
    // written back as a backslash and r. With the limit 2, a, b, c loads as b, c, and one more
    // line leaves c, newest.
    const Case cases[] = {
        {"clean", "ls\ncd /tty\n", 500, false, "ls\ncd /tty\n", "ls\ncd /tty\nnewest\n"},
        {"escaped entry", "a\\nb\nc\\\\d\n", 500, false, "a\\nb\nc\\\\d\n", "a\\nb\nc\\\\d\nnewest\n"},
        {"empty", "", 500, false, "", "newest\n"},
        {"blank line", "ls\n\ncd\n", 500, true, "ls\ncd\n", "ls\ncd\nnewest\n"},
        {"repeated line", "ls\nls\n", 500, true, "ls\n", "ls\nnewest\n"},
        {"no last line end", "ls\ncd", 500, true, "ls\ncd\n", "ls\ncd\nnewest\n"},
        {"carriage return", "ls\r\n", 500, true, "ls\\r\n", "ls\\r\nnewest\n"},
        {"over the limit", "a\nb\nc\n", 2, true, "b\nc\n", "c\nnewest\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.text);
        struct stat before {};
        ASSERT_EQ(::stat(path_.c_str(), &before), 0);
        History history(c.limit);
        ASSERT_TRUE(history.load(path_).has_value());
        struct stat after {};
        ASSERT_EQ(::stat(path_.c_str(), &after), 0);
        // The temporary exists beside the old file until it is moved over it, so the two can't
        // share an inode; an equal number means that no rewrite took place.
        EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);
        EXPECT_EQ(read_file(), c.cleaned);
        history.add("newest");
        ASSERT_TRUE(history.flush_within(10s)) << "the history was not written within 10 s";
        EXPECT_EQ(read_file(), c.after_add);
        fs::remove(path_);
    }
}

// A clean file in a directory this process may not change still reports, at load, the
// write that fails, as a file needing a rewrite does.
TEST_F(HistoryFile, CleanFileInAFixedDirectoryStillReportsTheWrite) {
    if (::geteuid() == 0) GTEST_SKIP() << "root changes every directory";
    write_file("ls\n");
    // The file can still be read, but without write permission on the directory no temporary can
    // be created in it.
    fs::permissions(path_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    History history(500);
    auto result = history.load(path_);
    // Restored before the checks, because a failing ASSERT returns at once and TearDown must still
    // be able to delete the directory.
    fs::permissions(path_.parent_path(), fs::perms::owner_all);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "cannot write '" + path_.string() + "'");
    // A failed write doesn't undo the reading: the entries are there although load reports an
    // error.
    EXPECT_EQ(history.entries(), (Lines{"ls"}));
    EXPECT_EQ(read_file(), "ls\n");
}

TEST_F(HistoryFile, MultiLineEntrySurvivesSaveAndLoadAsOneEntry) {
    {
        History history(500);
        ASSERT_TRUE(history.load(path_).has_value());
        // Each newline is written as a backslash and n, and the backslash before $i is doubled, so
        // the entry fills one line of the file. The end of the block destroys the history, which
        // writes it.
        history.add("for i in 1 2\ndo echo \\$i\ndone");
        history.add("next");
    }
    EXPECT_EQ(read_file(), "for i in 1 2\\ndo echo \\\\$i\\ndone\nnext\n");
    History again(500);
    ASSERT_TRUE(again.load(path_).has_value());
    EXPECT_EQ(again.entries(), (Lines{"for i in 1 2\ndo echo \\$i\ndone", "next"}));
}

TEST_F(HistoryFile, UnreadableFileIsLeftAloneForTheRun) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write_file("kept\n");
    fs::permissions(path_, fs::perms::none);
    History history(500);
    auto result = history.load(path_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "cannot read '" + path_.string() + "'");
    // After a failed read the path is dropped, so later lines stay in memory and the contents that
    // couldn't be read aren't overwritten.
    EXPECT_TRUE(history.file().empty());
    history.add("in memory");
    EXPECT_EQ(history.entries(), (Lines{"in memory"}));
    // The rights come back so that the test itself can read the file.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(), "kept\n");
}

TEST_F(HistoryFile, DirectoryInPlaceOfFileIsNotOverwritten) {
    // Makes a directory at the very path of the file; it has to be reported as unreadable, not
    // replaced by the move of a save.
    fs::create_directories(path_);
    History history(500);
    auto result = history.load(path_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "cannot read '" + path_.string() + "'");
    EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(HistoryFile, FailedSaveReportsAndLaterAddsTryAgain) {
    // A plain file where the configuration directory should be: nothing can be created below it.
    fs::path config = path_.parent_path();
    std::ofstream(config) << "in the way";
    History history(500);
    // Added before load, and kept by it, as the entries below show.
    history.add("before");
    auto result = history.load(path_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "cannot write '" + path_.string() + "'");
    // Unlike a failed read, a failed write keeps the path, which is what lets later adds try
    // again.
    EXPECT_EQ(history.file(), path_);
    history.add("still kept");  // the failed write is ignored here
    EXPECT_EQ(history.entries(), (Lines{"before", "still kept"}));

    fs::remove(config);
    // A save writes the whole list, so this one also brings in the two lines whose writes had
    // failed.
    history.add("after");
    ASSERT_TRUE(history.flush_within(10s)) << "the history was not written within 10 s";
    EXPECT_EQ(read_file(), "before\nstill kept\nafter\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);  // no temp files left
}

TEST(History, WithoutPathNothingIsWritten) {
    History history(500);
    // With no path there is nothing to write, and that counts as success, not as an error.
    EXPECT_TRUE(history.save().has_value());
    history.add("x");
    EXPECT_TRUE(history.file().empty());
    EXPECT_EQ(history.text(), "x");
}

// One thread adds, one browses and one reads, with no lock in the test: History has to do its own
// locking. The limit of 50 is far below the 300 lines, so old entries are dropped while the other
// threads look at them.
TEST_F(HistoryFile, ConcurrentAddsBrowsingAndReadsStayConsistent) {
    History history(50);
    ASSERT_TRUE(history.load(path_).has_value());
    constexpr int lines = 300;
    std::thread repl([&] {
        for (int i = 0; i < lines; ++i) history.add("line " + std::to_string(i));
    });
    std::thread gui([&] {
        for (int i = 0; i < 2000; ++i) {
            // Two steps back for each step forward, so the browsing keeps moving into the old
            // entries that add is dropping.
            if (i % 3 == 2) {
                (void)history.next();
            } else {
                auto shown = history.previous("draft");
                if (shown) {
                    // "draft" may come back from next but not from previous, so a line shown here
                    // has to be an entry. rfind with position 0 tests the start of the string
                    // alone.
                    EXPECT_EQ(shown->rfind("line ", 0), 0u);
                }
            }
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < 500; ++i) EXPECT_LE(history.entries().size(), 50u);
    });
    repl.join();
    gui.join();
    reader.join();
    Lines entries = history.entries();
    ASSERT_EQ(entries.size(), 50u);
    EXPECT_EQ(entries.back(), "line 299");
    std::string expected;
    for (const std::string& entry : entries) expected += entry + "\n";
    ASSERT_TRUE(history.flush_within(10s)) << "the history was not written within 10 s";
    EXPECT_EQ(read_file(), expected);  // the last write carries the last change
}

}  // namespace
