/*
 * Checks how values below /settings are loaded from and saved to one text file, and how declared
 * settings refuse or fall back from unsuitable text. Most tests put text in a file, bind it with
 * persist_to, change nodes through the tree, then compare the file byte for byte, since a load
 * ends in a save and a later write saves again. Values the tree cannot take yet stay pending and
 * must survive in the file. The binding is state shared across the process, so several tests check
 * who owns it and when it ends. The last fixture uses no file and reads hand-made nodes through
 * their declarations.
 */
#include "infra/plugins/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "../temp_dir.hpp"
#include "../tree_fixture.hpp"
#include "infra/exec/context_write.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/setting_groups.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/watch_at.hpp"

namespace infra {
namespace {

using testing::error_of;

// Expected first two lines of a saved file. Whole files are compared, so this must match the
// saver's text exactly; its two lines also count in the line number a refusal reports.
constexpr std::string_view header =
    "# tavrin-console settings: path = value; @hex: encodes arbitrary bytes.\n"
    "# Only values that differ from the built-in default are kept.\n";

// Has no kind and no choices, so tests can write arbitrary numbers to it. Writing 1000, its
// default, removes its line from the file, while another value adds one.
const Setting probe_timeout{.path = "probe/timeout",
                            .default_value = "1000",
                            .title = "Probe timeout",
                            .description = "How long a probe waits, in ms"};
// Left out of the list declared at start-up, so that a test can load a value for it first and
// declare it afterwards.
const Setting late_setting{
    .path = "later/x", .default_value = "1", .title = "Late", .description = "Declared after the file was read"};
// The double space in the choices is deliberate: the refusal must still list three words, with no
// empty one between dark and system.
const Setting theme{.path = "look/theme",
                    .default_value = "light",
                    .title = "Theme",
                    .description = "Colours of the window",
                    .choices = "light dark  system"};
// The bounds are inclusive: 3600 is taken, while 0 is refused. A lowest value of 1 makes the
// refusal say "a positive number", where a lowest value of 0, as in the gap below, gives "from 0
// to".
const Setting wait_seconds{.path = "kinds/wait",
                           .default_value = "10",
                           .title = "Wait",
                           .kind = SettingKind::seconds,
                           .lowest = 1,
                           .highest = 3600};
const Setting gap_ms{.path = "kinds/gap",
                     .default_value = "0",
                     .title = "Gap",
                     .kind = SettingKind::milliseconds,
                     .lowest = 0,
                     .highest = 60000};
const Setting most{.path = "kinds/most",
                   .default_value = "32",
                   .title = "Most",
                   .kind = SettingKind::count,
                   .lowest = 1,
                   .highest = 100};
// Gives no range and no default. The kind itself brings 1 to 65535, and empty text is accepted
// because it equals the default.
const Setting port{.path = "kinds/port", .title = "Port", .kind = SettingKind::port};
const Setting flag{.path = "kinds/flag", .default_value = "1", .title = "Flag", .kind = SettingKind::flag};
// Runs during static initialisation, before any test body. It has to stand below the settings it
// points to, because objects in one source file are initialised in the order they are defined.
const bool declared = [] {
    for (const Setting* setting : {&probe_timeout, &theme, &wait_seconds, &gap_ms, &most, &port, &flag})
        declare_setting(*setting);
    return true;
}();

// Reads in binary so that carriage returns and other control bytes reach the comparison unchanged.
// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates an existing file and writes into it, so its inode stays the same; the inode tests can
// therefore tell a save that replaces the file from this helper. The stream's destructor flushes
// the text before the caller goes on.
void spit(const std::filesystem::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

std::string file_with(std::string_view lines) { return std::string(header) + std::string(lines); }

// A setting node that refuses every change.
class Fixed final : public Node {
public:
    // Reads as "old" for good, so a file value of "new" always differs from it and stays refused.
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override { return std::string("old"); }
    Result<void> write(std::string_view) override { return infra::fail("this value is fixed"); }
};

// The file's path is built from the temporary directory, so dir must stay declared before file.
// The file itself does not exist until a test or a load makes it.
class Settings : public testing::TreeTest {
protected:
    testing::TempDir dir;
    std::filesystem::path file = dir / "settings";
};

TEST_F(Settings, WithoutAFileTheDirectoryAndTheFileAreMadeOwnerOnly) {
    // Nothing declares this node, so it has no default to be compared with and its value is saved.
    ASSERT_TRUE(unchecked::mkvalue(path("/settings/extra"), "x", nullptr));
    // Neither parent directory exists yet, so the load has to make both before it can save.
    std::filesystem::path nested = dir / "config" / "tavrin-console" / "settings";
    ASSERT_TRUE(settings::persist_to(nested)) << "load";
    EXPECT_EQ(slurp(nested), file_with("extra = x\n"));
    struct stat info {};
    ASSERT_EQ(::stat(nested.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(settings::bound_file(), nested);
    // No temporary file is left beside it.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(nested.parent_path()), std::filesystem::directory_iterator()),
        1);
}

TEST_F(Settings, AValueFromTheFileIsAppliedAndItsDefaultIsNeverKept) {
    // Covers a comment, an empty line, and blanks plus a carriage return around the value: "  2000
    // \r" must be read as "2000".
    spit(file, "# mine\n\nprobe/timeout =  2000 \r\n");
    ASSERT_TRUE(settings::persist_to(file));
    EXPECT_EQ(unchecked::read(path("/settings/probe/timeout")).value(), "2000");
    // The load's own save writes the file afresh, so the hand-written comment and the odd spacing
    // are gone.
    EXPECT_EQ(slurp(file), file_with("probe/timeout = 2000\n"));
    // Writing the default back takes the line out, leaving the header alone. No explicit save is
    // needed, because the write to the tree triggers it.
    ASSERT_TRUE(unchecked::write(path("/settings/probe/timeout"), "1000"));
    EXPECT_EQ(slurp(file), std::string(header));
}

// A save that would write what the file already holds leaves it as it is (every start
// saves once), and one that changes it replaces it.
TEST_F(Settings, ASaveOfWhatTheFileHoldsLeavesItAlone) {
    // The inode number tells whether the file was replaced: a save that changes it puts a new file
    // in its place, while a skipped save keeps the number.
    auto inode = [&] {
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0);
        return info.st_ino;
    };
    ASSERT_TRUE(unchecked::mkvalue(path("/settings/extra"), "x", nullptr));
    ASSERT_TRUE(settings::persist_to(file));
    const auto first = inode();
    // Loads the same file a second time and then saves by hand; both would write the same bytes,
    // so neither may replace the file.
    ASSERT_TRUE(settings::persist_to(file));
    ASSERT_TRUE(settings::save_now());
    EXPECT_EQ(inode(), first);
    EXPECT_EQ(slurp(file), file_with("extra = x\n"));
    ASSERT_TRUE(unchecked::write(path("/settings/extra"), "y"));
    EXPECT_EQ(slurp(file), file_with("extra = y\n"));
    EXPECT_NE(inode(), first);
}

// The save at load rewrites the file unless it holds the saved text byte for byte: not
// a byte less (a last line without its line end), not a byte more.
TEST_F(Settings, TheLoadsSaveRewritesAFileThatDiffersByAnyByte) {
    struct Case {
        const char* name;
        std::string text;
        bool rewritten;
    };
    // Every row carries the same setting, extra = x, so the saved text is the same for all of them
    // and just the starting bytes decide whether a rewrite is due.
    const Case cases[] = {
        {"as saved", file_with("extra = x\n"), false},
        {"no last line end", file_with("extra = x"), true},
        {"a comment after", file_with("extra = x\n") + "# note\n", true},
        {"unspaced", "extra=x\n", true},
    };
    ASSERT_TRUE(unchecked::mkvalue(path("/settings/extra"), "x", nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(file, c.text);
        // Taken after the row's text is in place and before the load, so the comparison below sees
        // what the load did and not what the helper did.
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        ASSERT_TRUE(settings::persist_to(file));
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);
        EXPECT_EQ(slurp(file), file_with("extra = x\n"));
    }
}

TEST_F(Settings, ValuesAreWrittenPlainOrInHexAndReadBackUnchanged) {
    struct Case {
        const char* name;
        std::string value;
        std::string line;
    };
    // Hex is used where plain text would not survive the reader: blanks or a carriage return at an
    // end would be trimmed, and a line feed would end the line. For example " x" is bytes 20 78.
    // The text "@hex:" must be encoded too, or it would be read back as an empty value. A later
    // "=" or "#" and bytes above 7f can stay plain.
    const Case cases[] = {
        {"blank-start", " x", "blank-start = @hex:2078"},
        {"blank-end", "x\t", "blank-end = @hex:7809"},
        {"cr-end", "x\r", "cr-end = @hex:780d"},
        {"separators", "a=b#c", "separators = a=b#c"},
        {"inner-blank", "a b", "inner-blank = a b"},
        {"line-feed", "1\n2", "line-feed = @hex:310a32"},
        {"nul", std::string("\0", 1), "nul = @hex:00"},
        {"looks-encoded", "@hex:", "looks-encoded = @hex:406865783a"},
        {"high-bytes", "\xc3\xa9\xff", "high-bytes = \xc3\xa9\xff"},
        {"empty", "", "empty = "},
    };
    // Bound before the values exist, so the file is written by the saves that follow from making
    // the nodes, not by the load.
    ASSERT_TRUE(settings::persist_to(file));
    ASSERT_TRUE(unchecked::mkdirp(path("/settings/codec"), nullptr, true));
    std::string expected(header);
    // The file lists paths in sorted order, not in the order the nodes were made; the map puts the
    // expected lines in that order.
    std::map<std::string, std::string> sorted;
    for (const auto& c : cases) {
        ASSERT_TRUE(unchecked::mkvalue(path("/settings/codec") / c.name, c.value, nullptr)) << c.name;
        sorted[c.name] = c.line;
    }
    for (const auto& [name, line] : sorted) expected += "codec/" + line + "\n";
    EXPECT_EQ(slurp(file), expected);

    // The first tree must go before the second is made. The new nodes start as "?", so a correct
    // value afterwards can only have come from the file.
    root.reset();
    Root fresh;
    ASSERT_TRUE(unchecked::mkdirp(path("/settings/codec"), nullptr, true));
    for (const auto& c : cases) ASSERT_TRUE(unchecked::mkvalue(path("/settings/codec") / c.name, "?", nullptr));
    ASSERT_TRUE(settings::persist_to(file));
    for (const auto& c : cases) EXPECT_EQ(unchecked::read(path("/settings/codec") / c.name).value(), c.value) << c.name;
    // Saving the decoded values again must give the same bytes, so encoding and decoding do not
    // drift over repeated loads.
    EXPECT_EQ(slurp(file), expected);
}

TEST_F(Settings, ReadingDecodesHexTakesTheLastLineAndKeepsOtherTextAsIs) {
    // In turn: an encoded empty value, a path given twice, a word that lacks the colon of "@hex:"
    // and so stays plain, hex without blanks around the "=" (41 is "A"), and a comment that looks
    // like a setting.
    spit(file, "a = @hex:\nb = 1\nb = 2\nc = @hexadecimal\nd=@hex:41\n#x = 9\n");
    ASSERT_TRUE(settings::persist_to(file));
    // Nothing has these nodes yet: every value is kept as read.
    EXPECT_EQ(slurp(file), file_with("a = \nb = 2\nc = @hexadecimal\nd = A\n"));
}

TEST_F(Settings, ABadLineRefusesTheWholeFileAndChangesNothing) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The encoding is strict: digits come in pairs and in lower case, so "4" is incomplete and
    // "4A" is invalid. A "#" starts a comment only in the first column, and a line of blanks or a
    // lone carriage return is not an empty line. In the last row a good line comes before the bad
    // one, which shows that nothing is applied until the whole text has been read.
    const Case cases[] = {
        {"a = @hex:4\n", "a: incomplete @hex value"},
        {"a = @hex:4G\n", "a: invalid @hex value"},
        {"a = @hex:4A\n", "a: invalid @hex value"},
        {"=x\n", "invalid relative settings path: "},
        {"a\\b = 1\n", "invalid relative settings path: a\\b"},
        {"/a = 1\n", "invalid relative settings path: /a"},
        {"a/ = 1\n", "invalid relative settings path: a/"},
        {"a//b = 1\n", "invalid relative settings path: a//b"},
        {"a/../b = 1\n", "invalid relative settings path: a/../b"},
        {"./a = 1\n", "invalid relative settings path: ./a"},
        {" # note\n", "settings line needs path = value:  # note"},
        {"   \n", "settings line needs path = value:    "},
        {"\r\n", "settings line needs path = value: \\x0d"},  // no raw control byte reaches a terminal
        {"\x1b[2J\n", "settings line needs path = value: \\x1b[2J"},
        {"probe/timeout = 5\njust words", "settings line needs path = value: just words"},
    };
    // A working binding is made first, so that each failed load has something it must leave in
    // force.
    std::filesystem::path good = dir / "good";
    ASSERT_TRUE(settings::persist_to(good));
    for (const auto& c : cases) {
        spit(file, c.text);
        EXPECT_EQ(error_of(settings::persist_to(file)), c.message) << c.text;
        // A refused file must keep its bytes, because the user still has to correct it by hand.
        EXPECT_EQ(slurp(file), c.text);
        EXPECT_EQ(settings::bound_file(), good);
    }
    EXPECT_EQ(unchecked::read(path("/settings/probe/timeout")).value(), "1000");
    // The binding in force still saves.
    ASSERT_TRUE(unchecked::write(path("/settings/probe/timeout"), "3"));
    EXPECT_EQ(slurp(good), file_with("probe/timeout = 3\n"));
}

TEST_F(Settings, AnUnreadableFileIsReported) {
    // A directory in the file's place makes the read fail even if the tests run as root, which
    // permission bits would not do.
    std::filesystem::create_directory(file);
    EXPECT_EQ(error_of(settings::persist_to(file)), "reading settings failed; the original file was retained");
    // There was no earlier binding, and a failed load must not leave a new one.
    EXPECT_EQ(settings::bound_file(), std::filesystem::path());
}

TEST_F(Settings, AValueWaitsInTheFileUntilItsSettingAppears) {
    spit(file, "later/x = 5\n");
    ASSERT_TRUE(settings::persist_to(file));
    // This write saves the whole file while later/x still has no node; its pending line must be
    // carried over.
    ASSERT_TRUE(unchecked::write(path("/settings/probe/timeout"), "7"));
    EXPECT_EQ(slurp(file), file_with("later/x = 5\nprobe/timeout = 7\n"));
    // Declaring and publishing give the running tree the node, and the waiting 5 is applied over
    // the declared default of 1.
    declare_setting(late_setting);
    publish_declarations();
    EXPECT_EQ(unchecked::read(path("/settings/later/x")).value(), "5");
    EXPECT_EQ(slurp(file), file_with("later/x = 5\nprobe/timeout = 7\n"));
    // Once applied, the value is no longer pending: writing the default removes the line, and the
    // old 5 must not come back.
    ASSERT_TRUE(unchecked::write(path("/settings/later/x"), "1"));
    EXPECT_EQ(slurp(file), file_with("probe/timeout = 7\n"));
}

// A setting node that refuses one word, as a node with choices refuses an old one.
class Picky final : public Node {
public:
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override { return text; }
    // Refuses before it changes anything, so a bad value leaves the text as it was and announces
    // nothing.
    Result<void> write(std::string_view value) override {
        if (value == "bad") return infra::fail("not one of the choices");
        text = value;
        // An accepted value is announced as written, so that whoever watches the tree hears of the
        // change.
        raise_written(*this, value, std::nullopt);
        return {};
    }
    std::string text = "good";
};

TEST_F(Settings, AValueASessionWritesAfterStartOutranksTheFile) {
    ASSERT_TRUE(unchecked::insert(path("/settings/picky"), std::make_shared<Picky>(), nullptr));
    // The two lines wait for different reasons: dur/k has no node yet, and picky has one that
    // refuses the word.
    spit(file, "dur/k = old\npicky = bad\n");
    ASSERT_TRUE(settings::persist_to(file));
    EXPECT_EQ(slurp(file), file_with("dur/k = old\npicky = bad\n"));
    // A session makes the node the file has a value for: its own value stands.
    ASSERT_TRUE(unchecked::mkdirp(path("/settings/dur"), nullptr, true));
    // Unlike a setting declared late, a node made by a session with its own value does not take
    // the waiting one: "new" stands and replaces "old" in the file.
    ASSERT_TRUE(put(path("/settings/dur/k"), "new", nullptr));
    EXPECT_EQ(unchecked::read(path("/settings/dur/k")).value(), "new");
    EXPECT_EQ(slurp(file), file_with("dur/k = new\npicky = bad\n"));
    // A session writes a node that refused the file's value.
    ASSERT_TRUE(unchecked::write(path("/settings/picky"), "fine"));
    EXPECT_EQ(unchecked::read(path("/settings/picky")).value(), "fine");
    EXPECT_EQ(slurp(file), file_with("dur/k = new\npicky = fine\n"));
    // One more save must not bring the replaced values back from the pending ones.
    ASSERT_TRUE(settings::save_now());
    EXPECT_EQ(unchecked::read(path("/settings/dur/k")).value(), "new");
    EXPECT_EQ(unchecked::read(path("/settings/picky")).value(), "fine");
}

TEST_F(Settings, TemporariesOfGoneProcessesAreRemovedAtLoad) {
    // The child gives a process number that is known to be gone. It leaves through _exit so that
    // it runs none of the test program's exit handlers, and waitpid reaps it, since an unreaped
    // child would still count as a process.
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(gone, &status, 0), gone);
    // The number after "part-" is the process that made the temporary. The load removes the file
    // when that process is gone, and leaves those of this process and of a running one.
    const std::string stale = fmt::format("settings.part-{}-1-2", gone);
    const std::string own = fmt::format("settings.part-{}-1-2", getpid());
    const std::string live = "settings.part-1-1-2";  // init is always there
    // Has a gone process's number but belongs to another file, so a load of "settings" must not
    // touch it.
    const std::string other = fmt::format("history.part-{}-1-2", gone);
    for (const auto& name : {stale, own, live, other}) spit(dir / name, "half");
    // A directory with a matching name is left as well: the clean-up takes files.
    std::filesystem::create_directory(dir / fmt::format("settings.part-{}-3-4", gone));
    ASSERT_TRUE(settings::persist_to(file));
    EXPECT_EQ(dir.names(),
              (std::set<std::string>{"settings", own, live, other, fmt::format("settings.part-{}-3-4", gone)}));
}

TEST_F(Settings, ARefusedValueIsLoggedOnceAndStaysInTheFile) {
    ASSERT_TRUE(unchecked::insert(path("/settings/fixed"), std::make_shared<Fixed>(), nullptr));
    spit(file, "fixed = new\n");
    ASSERT_TRUE(settings::persist_to(file));
    EXPECT_EQ(slurp(file), file_with("fixed = new\n"));
    // Kept so that its sequence number can be compared after the next save.
    auto logged = unchecked::read_latest(path("/log/settings"));
    ASSERT_TRUE(logged);
    EXPECT_NE(logged->bytes.find("/settings/fixed: this value is fixed — the value is kept in the settings file"),
              std::string::npos);
    ASSERT_TRUE(unchecked::write(path("/settings/probe/timeout"), "9"));
    EXPECT_EQ(slurp(file), file_with("fixed = new\nprobe/timeout = 9\n"));
    // The later save still holds the refused value, yet the newest log record is the same one, so
    // the refusal was not logged again.
    EXPECT_EQ(unchecked::read_latest(path("/log/settings"))->sequence, logged->sequence);
}

TEST_F(Settings, ASettingWithChoicesTakesOnlyItsWords) {
    const path address("/settings/look/theme");
    ASSERT_TRUE(unchecked::write(address, "dark"));
    const std::string refusal = "'blue' is not one of: light, dark, system";
    const std::string named = "'/settings/look/theme': " + refusal;
    EXPECT_EQ(error_of(unchecked::write(address, "blue")), named);
    // Choices are compared exactly: a trailing blank is not trimmed, unlike the blanks around a
    // number.
    EXPECT_EQ(error_of(unchecked::write(address, "dark ")),
              "'/settings/look/theme': 'dark ' is not one of: light, dark, system");
    auto node = resolve(address).value().node;
    // The current revision is passed so that the write cannot fail for being out of date; what is
    // left to refuse it is the check of the word.
    EXPECT_EQ(error_of(node->write_if(*node->revision(), "blue")), named);
    // "dark" plus "er" is judged as "darker": the check looks at the whole text the append would
    // leave, not at the piece added.
    EXPECT_EQ(error_of(node->append("er")), "'/settings/look/theme': 'darker' is not one of: light, dark, system");
    EXPECT_EQ(unchecked::read(address).value(), "dark");
    // The same check holds for an instance's own copy of declared settings, which has no address of its own.
    const Setting own{.path = "theme", .default_value = "light", .title = "Theme", .choices = "light dark  system"};
    // Publishes just this one setting below another directory, without the list of declared
    // settings.
    auto published = publish_settings(path("/t/instance"), nullptr, std::span<const Setting>(&own, 1));
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(error_of(unchecked::write(path("/t/instance/theme"), "blue")), refusal);
    ASSERT_TRUE(unchecked::write(path("/t/instance/theme"), "system"));
}

TEST_F(Settings, AFileLineWithAWordOutsideTheChoicesIsLoggedAndTheDefaultStays) {
    spit(file, "look/theme = blue\nprobe/timeout = 5\n");
    // A value its setting refuses does not fail the load, unlike a line that cannot be parsed; the
    // line after it is still applied.
    ASSERT_TRUE(settings::persist_to(file));
    EXPECT_EQ(unchecked::read(path("/settings/look/theme")).value(), "light");
    EXPECT_EQ(unchecked::read(path("/settings/probe/timeout")).value(), "5");
    auto logged = unchecked::read_latest(path("/log/settings"));
    ASSERT_TRUE(logged);
    EXPECT_NE(logged->bytes.find("/settings/look/theme: 'blue' is not one of: light, dark, system"), std::string::npos)
        << logged->bytes;
    // Nothing typed by hand is lost: the line stays until a good value replaces it.
    EXPECT_EQ(slurp(file), file_with("look/theme = blue\nprobe/timeout = 5\n"));
    ASSERT_TRUE(unchecked::write(path("/settings/look/theme"), "dark"));
    EXPECT_EQ(slurp(file), file_with("look/theme = dark\nprobe/timeout = 5\n"));
}

TEST_F(Settings, ASettingOfAKindRefusesWhatIsNotOfIt) {
    struct Case {
        const char* name;
        const char* text;
        const char* refusal;  // empty: taken
    };
    // Rows cover each side of the bounds, text that is no number, a fraction, and a number too
    // large for 64 bits, which must be refused and not wrap round into the range. Blanks around a
    // number are accepted.
    const Case cases[] = {
        {"wait", "abc", "use a positive number of seconds, at most 3600"},
        {"wait", "-5", "use a positive number of seconds, at most 3600"},
        {"wait", "0", "use a positive number of seconds, at most 3600"},
        {"wait", "99999999", "use a positive number of seconds, at most 3600"},
        {"wait", "99999999999999999999", "use a positive number of seconds, at most 3600"},
        {"wait", "1.5", "use a positive number of seconds, at most 3600"},
        {"wait", "", "use a positive number of seconds, at most 3600"},
        {"wait", "3600", ""},
        {"wait", " 30 ", ""},
        {"gap", "60001", "use a number of milliseconds from 0 to 60000"},
        {"gap", "0", ""},
        {"most", "lots", "use a whole number from 1 to 100"},
        {"most", "101", "use a whole number from 1 to 100"},
        {"most", "7", ""},
        {"port", "0", "use a port number from 1 to 65535"},
        {"port", "65536", "use a port number from 1 to 65535"},
        {"port", "http", "use a port number from 1 to 65535"},
        {"port", "502", ""},
        {"port", "", ""},  // its default
        {"flag", "maybe", "use 1 or 0"},
        {"flag", "", "use 1 or 0"},
        {"flag", "0", ""},
        {"flag", "off", ""},
        {"flag", "1", ""},
    };
    for (const Case& c : cases) {
        const path address = path("/settings/kinds") / c.name;
        // The rows share one tree, so this is whatever the last accepted row for that name left,
        // not always the default.
        const std::string before = unchecked::read(address).value();
        auto written = unchecked::write(address, c.text);
        if (std::string_view(c.refusal).empty()) {
            EXPECT_TRUE(written) << c.name << " = '" << c.text << "': " << error_of(written);
            continue;
        }
        EXPECT_EQ(error_of(written), fmt::format("'{}': {}", address.str(), c.refusal)) << c.text;
        EXPECT_EQ(unchecked::read(address).value(), before) << c.name << " = '" << c.text << "'";
    }
    // An append is judged by the text it leaves.
    ASSERT_TRUE(unchecked::write(path("/settings/kinds/most"), "1"));
    // "1" followed by "01" would be 101, above the highest value of 100; "1" followed by "0" is 10
    // and is taken.
    EXPECT_EQ(error_of(unchecked::append(path("/settings/kinds/most"), "01")),
              "'/settings/kinds/most': use a whole number from 1 to 100");
    ASSERT_TRUE(unchecked::append(path("/settings/kinds/most"), "0"));
    EXPECT_EQ(unchecked::read(path("/settings/kinds/most")).value(), "10");
}

TEST_F(Settings, AFileValueOfTheWrongKindIsLoggedWithItsLineAndTheDefaultHolds) {
    spit(file, file_with("kinds/most = 7\nkinds/wait = abc\n"));
    ASSERT_TRUE(settings::persist_to(file));
    EXPECT_EQ(unchecked::read(path("/settings/kinds/wait")).value(), "10");
    EXPECT_EQ(unchecked::read(path("/settings/kinds/most")).value(), "7");
    auto logged = unchecked::read_latest(path("/log/settings"));
    ASSERT_TRUE(logged);
    EXPECT_NE(logged->bytes.find(fmt::format("/settings/kinds/wait: use a positive number of seconds, at most 3600 — "
                                             "the value is kept in the settings file (line 4 of {}); the setting "
                                             "holds its default",
                                             file.string())),
              std::string::npos)
        << logged->bytes;
    EXPECT_EQ(slurp(file), file_with("kinds/most = 7\nkinds/wait = abc\n"));
}

TEST_F(Settings, AWriteMakesNoSettingThatNothingDeclares) {
    ExecContext context;
    // With root privilege a refusal cannot come from a lack of rights, so the messages below are
    // about the missing setting.
    context.privilege = std::make_shared<std::atomic<Privilege>>(Privilege::root);
    EXPECT_EQ(error_of(write_creating(context, "/settings/console/nonexistent", "5")),
              "no setting called 'console/nonexistent' — `settings` lists them");
    EXPECT_EQ(error_of(write_value(context, "/settings/kinds/nonexistent", "5")),
              "no setting called 'kinds/nonexistent' — `settings` lists them");
    *context.cwd = "/settings/kinds";
    // The path is resolved against the working directory before it is judged: from
    // /settings/kinds, "../typo" is /settings/typo, and the message names it relative to
    // /settings.
    EXPECT_EQ(error_of(write_creating(context, "../typo", "5")), "no setting called 'typo' — `settings` lists them");
    EXPECT_FALSE(exists(path("/settings/typo")));
    // Declared names are written as ever, and each module's log level is made freely.
    ASSERT_TRUE(write_creating(context, "/settings/kinds/most", "9"));
    // The module's directory has to exist first; the write below then makes the level in it,
    // though nothing declares that name.
    ASSERT_TRUE(unchecked::mkdirp(path("/settings/log/modules/comm"), nullptr, true));
    ASSERT_TRUE(write_creating(context, "/settings/log/modules/comm/level", "debug"));
    EXPECT_EQ(error_of(write_creating(context, "/settings/log/modules/comm/depth", "3")),
              "no setting called 'log/modules/comm/depth' — `settings` lists them");
    // Only what lies below /settings is ruled.
    ASSERT_TRUE(unchecked::ensure_root_dir("settingsx", true));
    auto beside = write_creating(context, "/settingsx/anything", "1");
    EXPECT_TRUE(beside) << beside.error();
}

TEST_F(Settings, AValueWhoseWatcherThrowsStaysPendingAndTheLoadGoesOn) {
    ASSERT_TRUE(unchecked::mkvalue(path("/settings/watched"), "old", nullptr));
    // Throws while the load is writing the value. The load must catch this, log the message
    // against the setting and still succeed.
    Watch watch = add_watch(path("/settings/watched"), [](const Event& event) {
        if (event.kind == event_kind::written) throw std::runtime_error("watcher failed");
    });
    spit(file, "watched = new\n");
    ASSERT_TRUE(settings::persist_to(file));
    // Cancelled once the load is over, so that no later write in the tree runs into the throwing
    // watcher.
    watch.cancel();
    EXPECT_EQ(slurp(file), file_with("watched = new\n"));
    auto logged = unchecked::read_latest(path("/log/settings"));
    ASSERT_TRUE(logged);
    EXPECT_NE(logged->bytes.find("/settings/watched: watcher failed"), std::string::npos);
}

TEST_F(Settings, LinksStreamsAndDeviceNodesAreNotSaved) {
    ASSERT_TRUE(settings::persist_to(file));
    // The link leads to a directory that holds a real setting. Following it would save that
    // setting a second time under alias/timeout.
    ASSERT_TRUE(unchecked::insert(path("/settings/alias"), std::make_shared<LinkNode>("/settings/probe"), nullptr));
    ASSERT_TRUE(unchecked::make_stream_at(path("/settings/feed"), 4, nullptr));
    ASSERT_TRUE(unchecked::insert(path("/settings/device"), std::make_shared<testing::WireDir>(), nullptr));
    // Triggers the save that walks past the three nodes; just the probe's own line may appear.
    ASSERT_TRUE(unchecked::write(path("/settings/probe/timeout"), "2"));
    EXPECT_EQ(slurp(file), file_with("probe/timeout = 2\n"));
    auto logged = unchecked::read_latest(path("/log/settings"));
    ASSERT_TRUE(logged);
    EXPECT_NE(logged->bytes.find("is not saved as a setting"), std::string::npos);
}

// A directory of another class than the tree's own, which lists what it is given: names
// the tree would no longer make.
class Listing final : public Node {
public:
    // Takes the entries as they are, without the checks the tree makes on names, so the saver
    // meets names it has to refuse itself.
    explicit Listing(std::vector<ChildEntry> children) : children_(std::move(children)) {}
    NodeKind kind() const override { return NodeKind::directory; }
    Result<std::vector<ChildEntry>> list() override { return children_; }

private:
    std::vector<ChildEntry> children_;
};

TEST_F(Settings, ANameTheFileCannotHoldIsSkippedAndTheRestIsSaved) {
    ASSERT_TRUE(settings::persist_to(file));
    // The first "=" ends the path in a file line, so this name would be read back as the path "a"
    // with another value.
    ASSERT_TRUE(unchecked::mkvalue(path("/settings/a=b"), "1", nullptr));
    // Written raw, the first name would end its line and add a second one that sets
    // privilege/start. The "fine" entry shows that a bad name does not stop its neighbours in the
    // same directory from being saved.
    ASSERT_TRUE(unchecked::insert(path("/settings/odd"),
                                  std::make_shared<Listing>(std::vector<ChildEntry>{
                                      {"a\nprivilege/start = root", std::make_shared<MemValue>("1")},
                                      {"\x1b[2Jcleared", std::make_shared<MemValue>("1")},
                                      {"fine", std::make_shared<MemValue>("kept")}}),
                                  nullptr));
    // Two rounds show that the skipped names hold up neither the first save nor a later one.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(unchecked::write(path("/settings/probe/timeout"), round == 0 ? "2" : "3"));
        EXPECT_EQ(error_of(settings::save_now()), "<success>");
        EXPECT_EQ(slurp(file), file_with(fmt::format("odd/fine = kept\nprobe/timeout = {}\n", round + 2)));
    }
    // Each skipped name is logged as one line, its control bytes escaped.
    std::string lines;
    auto log = resolve(path("/log/settings"));
    ASSERT_TRUE(log);
    auto reader = log->node->open(false);
    ASSERT_TRUE(reader);
    // Collects the records one after another, because several names are logged and the latest
    // record would show just one of them.
    for (StreamRead r = reader->read(); r.status == StreamRead::record; r = reader->read()) lines += r.bytes;
    for (const char* said : {"/settings/a=b: the settings file cannot hold this name — it is not saved\n",
                             "/settings/odd/a\\x0aprivilege/start = root: the settings file cannot hold this name",
                             "/settings/odd/\\x1b[2Jcleared: the settings file cannot hold this name"})
        EXPECT_NE(lines.find(said), std::string::npos) << said << " in " << lines;
    // A raw line feed in the name would leave a log line that starts with "privilege", as if it
    // were an entry of its own.
    EXPECT_EQ(lines.find("\nprivilege"), std::string::npos) << lines;
    EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
}

TEST_F(Settings, ANewLoadStopsTheOldBindingAndDetachEndsTheLast) {
    std::filesystem::path old_file = dir / "old";
    ASSERT_TRUE(settings::persist_to(old_file));
    ASSERT_TRUE(settings::persist_to(file));
    ASSERT_TRUE(unchecked::write(path("/settings/probe/timeout"), "4"));
    // The old file got its header when it was loaded and nothing after that, so the second load
    // ended its binding.
    EXPECT_EQ(slurp(old_file), std::string(header));
    EXPECT_EQ(slurp(file), file_with("probe/timeout = 4\n"));

    settings::detach();
    EXPECT_EQ(settings::bound_file(), std::filesystem::path());
    // The tree still takes the write; it just no longer reaches any file.
    ASSERT_TRUE(unchecked::write(path("/settings/probe/timeout"), "5"));
    EXPECT_EQ(slurp(file), file_with("probe/timeout = 4\n"));
    EXPECT_EQ(error_of(settings::save_now()), "nothing is being persisted");
}

TEST_F(Settings, TheTreesTeardownEndsItsBinding) {
    ASSERT_TRUE(settings::persist_to(file));
    // Destroying the tree ends the binding without a call to detach, so no binding is left
    // pointing at a tree that is gone.
    root.reset();
    EXPECT_EQ(settings::bound_file(), std::filesystem::path());
}

TEST_F(Settings, ABindingBelongsToItsTree) {
    ASSERT_TRUE(settings::persist_to(file));
    {
        // While it lives, the inner root is the current one, so saving is refused and detach
        // leaves the outer tree's binding alone. The block ends its life, and the outer tree can
        // save again.
        Root inner;
        EXPECT_EQ(error_of(settings::save_now()), "settings belong to another root; call persist_to for this root");
        settings::detach();  // not this tree's binding
        EXPECT_EQ(settings::bound_file(), file);
    }
    ASSERT_TRUE(settings::save_now());
    // Ends the binding of the current tree too, as the empty path below shows.
    settings::stop();
    EXPECT_EQ(settings::bound_file(), std::filesystem::path());
}

TEST_F(Settings, LoadsAndSavesRefuseToNestOrOverlap) {
    // A watcher on a setting runs while the load writes the file's value into it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        bool open = false;
        std::string nested_load;
        std::string nested_save;
    } gate;
    Watch watch = add_watch(path("/settings/probe/timeout"), [&gate](const Event& event) {
        if (event.kind != event_kind::written) return;
        // Runs on the loading thread, inside the load. The refusal must come before the path is
        // looked at, so the path need not exist.
        gate.nested_load = error_of(settings::persist_to("/nonexistent/elsewhere"));
        gate.nested_save = error_of(settings::save_now());
        std::unique_lock lock(gate.mutex);
        gate.entered = true;
        gate.cv.notify_all();
        gate.cv.wait(lock, [&] { return gate.open; });
    });
    spit(file, "probe/timeout = 6\n");
    // The load needs a thread of its own, since its watcher blocks until this thread opens the
    // gate.
    std::thread loader([this] { EXPECT_TRUE(settings::persist_to(file)); });
    {
        std::unique_lock lock(gate.mutex);
        // The flag is tested under the lock, so an entry that happened before this wait began is
        // not missed.
        gate.cv.wait(lock, [&] { return gate.entered; });
    }
    // The second load must be refused at once. If it waited for the first, neither would end,
    // because the gate is opened further down. A failed EXPECT goes on to that point, where an
    // ASSERT would return with the thread still running.
    EXPECT_EQ(error_of(settings::persist_to(dir / "other")),
              "another settings file is being loaded; retry when it finishes");
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.cv.notify_all();
    // Joining comes before the gate's strings are read and before the watch is cancelled.
    loader.join();
    watch.cancel();
    EXPECT_EQ(gate.nested_load, "cannot load settings from inside a settings provider callback");
    // The file is bound only after its values have been applied, so a save from inside this first
    // load finds no binding.
    EXPECT_EQ(gate.nested_save, "nothing is being persisted");
    EXPECT_EQ(slurp(file), file_with("probe/timeout = 6\n"));
}

// A node whose write tries to save: it is written by a save's own pending-apply.
class SavesWhenWritten final : public Node {
public:
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override { return text; }
    Result<void> write(std::string_view value) override {
        // The text is set before the save is tried, so the node already holds the new value when
        // the saver runs.
        text = value;
        nested = error_of(settings::save_now());
        return {};
    }
    std::string text = "0";
    std::string nested;
};

TEST_F(Settings, ASaveCannotStartInsideASaveOnOneThread) {
    spit(file, "nested = 1\n");
    ASSERT_TRUE(settings::persist_to(file));
    auto node = std::make_shared<SavesWhenWritten>();
    Meta declared;
    // Gives the node the default that a declared setting would carry, so it takes the waiting
    // value where a session's plain node would keep its own.
    declared.extra["settings.default"] = "0";
    node->set_meta(declared);
    // Inserting the node starts a save, which applies the pending 1 to it; that write then asks
    // for a second save on the same thread, which is refused while the outer one finishes.
    ASSERT_TRUE(unchecked::insert(path("/settings/nested"), node, nullptr));
    EXPECT_EQ(node->text, "1");
    EXPECT_EQ(node->nested, "settings save is already active on this thread");
    EXPECT_EQ(slurp(file), file_with("nested = 1\n"));
}

// Needs a tree but no settings file: these tests cover how declared values are read.
class SettingValues : public testing::TreeTest {};

// Made by hand, so that the tree can hold text no declared kind would take.
constexpr Setting undeclared_count{.path = "values/count", .default_value = "2000", .title = "A count"};
// The default is on, so a read that falls back can be told from one that found the "0" written
// later.
constexpr Setting undeclared_flag{.path = "values/flag", .default_value = "1", .title = "A flag"};
constexpr Setting undeclared_ratio{.path = "values/ratio", .default_value = "0.25", .title = "A ratio"};
// Looks like a hexadecimal number but is read as text, so it must come back unchanged.
constexpr Setting undeclared_name{.path = "values/name", .default_value = "0x0403", .title = "A name"};

TEST_F(SettingValues, AreReadThroughTheirDeclarationAndFallBackToItsDefault) {
    // A declared path is relative; its address in the tree is that path below /settings.
    EXPECT_EQ(setting_address(undeclared_count), path("/settings/values/count"));
    // Nothing in the tree: the declared defaults.
    EXPECT_EQ(setting_integer(undeclared_count), 2000);
    EXPECT_TRUE(setting_flag(undeclared_flag));
    EXPECT_DOUBLE_EQ(setting_number(undeclared_ratio), 0.25);
    EXPECT_EQ(setting_text(undeclared_name), "0x0403");
    EXPECT_EQ(setting_line(undeclared_name), "0x0403");

    ASSERT_TRUE(unchecked::mkdirp("/settings/values", nullptr, true));
    ASSERT_TRUE(unchecked::mkvalue("/settings/values/count", "7", nullptr));
    ASSERT_TRUE(unchecked::mkvalue("/settings/values/flag", "0", nullptr));
    ASSERT_TRUE(unchecked::mkvalue("/settings/values/ratio", "1.5", nullptr));
    // The line end shows the difference between the two text readers: setting_text returns the
    // value as stored, and setting_line drops the trailing "\r\n".
    ASSERT_TRUE(unchecked::mkvalue("/settings/values/name", "ftdi\r\n", nullptr));
    EXPECT_EQ(setting_integer(undeclared_count), 7);
    EXPECT_FALSE(setting_flag(undeclared_flag));
    EXPECT_DOUBLE_EQ(setting_number(undeclared_ratio), 1.5);
    EXPECT_EQ(setting_text(undeclared_name), "ftdi\r\n");
    EXPECT_EQ(setting_line(undeclared_name), "ftdi");

    // Text that is not of the type asked for: the declared default again.
    ASSERT_TRUE(unchecked::write("/settings/values/count", "many"));
    // These hand-made nodes have no kind to check the text, so the write succeeds and the reader
    // has to cope: "perhaps" is no flag, so the declared 1 is returned.
    ASSERT_TRUE(unchecked::write("/settings/values/flag", "perhaps"));
    ASSERT_TRUE(unchecked::write("/settings/values/ratio", "some"));
    EXPECT_EQ(setting_integer(undeclared_count), 2000);
    EXPECT_TRUE(setting_flag(undeclared_flag));
    EXPECT_DOUBLE_EQ(setting_number(undeclared_ratio), 0.25);
}

}  // namespace
}  // namespace infra
