// cat and write, driven as command lines.

#include <gtest/gtest.h>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "shell.hpp"

namespace {

using commands::testing::Shell;

// A refusal is expected twice: out holds the sentence in red escape codes with a newline, error
// holds it bare. A line that works leaves status 0 and an empty error.
struct Case {
    const char* line;
    const char* out;
    int status;
    const char* error;
};

class Values : public Shell {
protected:
    // gtest's ASSERT macros return from the function they stand in, which a constructor does not
    // allow, so the links are checked with EXPECT.
    Values() {
        dir("/mnt/mem/d");
        value("/mnt/mem/d/v", "hello");
        value("/mnt/mem/d/empty", "");
        value("/mnt/mem/d/nl", "line\n");
        EXPECT_TRUE(infra::unchecked::symlink("v", "/mnt/mem/d/to-v", nullptr));
        EXPECT_TRUE(infra::unchecked::symlink("/mnt/mem/d", "/mnt/mem/to-d", nullptr));
        EXPECT_TRUE(infra::unchecked::symlink("gone", "/mnt/mem/d/dangling", nullptr));
    }
};

// cat adds one newline to what a value holds, even if it already ends in one: "" prints as "\n"
// and "line\n" as "line\n\n". A directory refusal names the address with its dots worked out but
// the link kept, so `../to-d` from /mnt/mem/d becomes '/mnt/mem/to-d'.
TEST_F(Values, CatPrintsWhatANodeHolds) {
    *context.cwd = "/mnt/mem/d";
    const Case cases[] = {
        {"cat", "\033[91musage: cat <path>\033[0m\n", 1, "usage: cat <path>"},
        {"cat v", "hello\n", 0, ""},
        {"cat v ignored", "hello\n", 0, ""},
        {"cat /mnt/mem/d/empty", "\n", 0, ""},
        {"cat nl", "line\n\n", 0, ""},
        {"cat to-v", "hello\n", 0, ""},
        {"cat /bin/cat", "<path> — what a node holds\n", 0, ""},
        {"cat .", "\033[91m'/mnt/mem/d' is a directory — try `ls`\033[0m\n", 1,
         "'/mnt/mem/d' is a directory — try `ls`"},
        {"cat ../to-d", "\033[91m'/mnt/mem/to-d' is a directory — try `ls`\033[0m\n", 1,
         "'/mnt/mem/to-d' is a directory — try `ls`"},
    };
    for (const Case& c : cases) {
        auto ran = run(c.line);
        EXPECT_EQ(ran.out, c.out) << c.line;
        EXPECT_EQ(ran.status, c.status) << c.line;
        EXPECT_EQ(ran.error, c.error) << c.line;
    }
    // Resolver messages pass through unchanged.
    auto dangling = run("cat dangling");
    // The expected text comes from a direct read of the same link, so the check holds whatever
    // words the resolver uses.
    auto direct = infra::unchecked::read(infra::path("/mnt/mem/d/dangling"));
    ASSERT_FALSE(direct);
    EXPECT_EQ(dangling.error, direct.error());
    EXPECT_EQ(dangling.status, 1);
}

// Records print back to back with nothing added, and an empty stream prints nothing where an empty
// value prints "\n". cat does not use records up: c is printed by the second run and again by the
// third.
TEST_F(Values, CatOfAStreamRunsTheHeldRecordsTogether) {
    // With room for three records, five writes leave c, d and e.
    auto stream = infra::unchecked::make_stream_at("/mnt/mem/s", 3, nullptr);
    ASSERT_TRUE(stream);
    EXPECT_EQ(run("cat /mnt/mem/s").out, "");
    for (const char* r : {"a", "b", "c"}) ASSERT_TRUE((*stream)->write(r));
    auto ran = run("cat /mnt/mem/s");
    EXPECT_EQ(ran.out, "abc");
    EXPECT_EQ(ran.status, 0);

    // A ring that dropped records before the reader reached them says how many.
    for (const char* r : {"d", "e"}) ASSERT_TRUE((*stream)->write(r));
    ran = run("cat /mnt/mem/s");
    EXPECT_EQ(ran.out, "cde");
}

// A stream whose reader finds records dropped before it reached them.
class Overrun : public infra::Node {
public:
    struct Reader : infra::StreamReader {
        std::vector<infra::StreamRead> reads;
        std::size_t next = 0;
        // next stops at reads.size(), which also keeps pending() from wrapping below zero.
        infra::StreamRead read() override { return next < reads.size() ? reads[next++] : infra::StreamRead{}; }
        std::optional<std::uint64_t> position() override { return next; }
        std::uint64_t pending() override { return reads.size() - next; }
        bool alive() override { return true; }
    };
    infra::NodeKind kind() const override { return infra::NodeKind::stream; }
    // Each call hands out a fresh reader with the same three records, whatever the flag says.
    std::unique_ptr<infra::StreamReader> open(bool) override {
        auto reader = std::make_unique<Reader>();
        for (auto [bytes, dropped] : {std::pair{"x", 2}, std::pair{"y", 0}, std::pair{"z", 3}}) {
            infra::StreamRead r;
            r.status = infra::StreamRead::record;
            r.bytes = bytes;
            r.dropped = dropped;
            reader->reads.push_back(r);
        }
        return reader;
    }
};

// Losses are added up over the whole run, 2 + 0 + 3 = 5, and told once after the text. They are a
// warning, so the status stays 0.
TEST_F(Values, CatWarnsAboutRecordsLostBeforeIt) {
    ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/over", std::make_shared<Overrun>(), nullptr));
    auto ran = run("cat /mnt/mem/over");
    EXPECT_EQ(ran.out, "xyz\033[93m5 record(s) were discarded before this\033[0m\n");
    EXPECT_EQ(ran.status, 0);
}

TEST_F(Values, CatRefusesWithoutReadAccess) {
    infra::Access secret;
    secret.read = infra::Privilege::root;
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/d/v", secret));
    auto ran = run("cat /mnt/mem/d/v");
    EXPECT_EQ(ran.error, "you may not read this — it needs root");
    EXPECT_EQ(ran.status, 1);
}

// write needs an address and at least one word of value, and `--append` counts as neither, so
// `write --append v` gets the usage text. Words are joined by single spaces, while spaces inside
// quotes stay as typed.
TEST_F(Values, WriteJoinsWordsAndMakesMissingNodes) {
    *context.cwd = "/mnt/mem/d";
    const Case cases[] = {
        {"write", "\033[91musage: write [--append] <path> <value>\033[0m\n", 1,
         "usage: write [--append] <path> <value>"},
        {"write v", "\033[91musage: write [--append] <path> <value>\033[0m\n", 1,
         "usage: write [--append] <path> <value>"},
        {"write --append v", "\033[91musage: write [--append] <path> <value>\033[0m\n", 1,
         "usage: write [--append] <path> <value>"},
        {"write v two words", "", 0, ""},
    };
    for (const Case& c : cases) {
        auto ran = run(c.line);
        EXPECT_EQ(ran.out, c.out) << c.line;
        EXPECT_EQ(ran.status, c.status) << c.line;
        EXPECT_EQ(ran.error, c.error) << c.line;
    }
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/d/v").value(), "two words");
    EXPECT_EQ(run("write v 'a   b' c").status, 0);
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/d/v").value(), "a   b c");
    // A quoted empty word is still a value, so this empties v where `write v` would show the
    // usage.
    EXPECT_EQ(run("write v ''").status, 0);
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/d/v").value(), "");
    EXPECT_EQ(run("write to-v through").status, 0);
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/d/v").value(), "through");

    // A dash word other than the two append spellings is the address.
    EXPECT_EQ(run("write -x 1").status, 0);
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/d/-x").value(), "1");

    // Appending makes a missing node and ends each addition with a newline, so "first" and
    // "second" become two lines.
    EXPECT_EQ(run("write --append new first").status, 0);
    EXPECT_EQ(run("write -a new second").status, 0);
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/d/new").value(), "first\nsecond\n");
    EXPECT_EQ(run("write -a nl more").status, 0);
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/d/nl").value(), "line\nmore\n");
}

// The joined words go in as one record, "x y", without a newline; only the append form adds one,
// giving "z\n".
TEST_F(Values, WriteToAStreamPushesOneRecord) {
    auto stream = infra::unchecked::make_stream_at("/mnt/mem/s", 8, nullptr);
    ASSERT_TRUE(stream);
    ASSERT_EQ(run("write /mnt/mem/s x y").status, 0);
    ASSERT_EQ(run("write --append /mnt/mem/s z").status, 0);
    auto reader = (*stream)->open(false);
    EXPECT_EQ(reader->read().bytes, "x y");
    EXPECT_EQ(reader->read().bytes, "z\n");
    EXPECT_EQ(reader->read().status, infra::StreamRead::none);
}

TEST_F(Values, WriteRefusalsComeBackInTheParentsWords) {
    auto ran = run("write /bin/new 1");
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.error.starts_with("cannot create '/bin/new': ")) << ran.error;
    // A refused write must not leave a half-made node behind.
    EXPECT_FALSE(infra::exists("/bin/new"));

    ran = run("write /mnt/mem/nowhere/x 1");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.error, infra::unchecked::read("/mnt/mem/nowhere").error());
}

TEST_F(Values, WriteLogsAtDebug) {
    // Both lines are logged at debug level, so the setting has to be in place before the writes
    // run.
    setting("log/level", "debug");
    *context.cwd = "/mnt/mem/d";
    ASSERT_EQ(run("write v 1").status, 0);
    ASSERT_EQ(run("write -a v 2").status, 0);
    auto lines = logged("commands");
    // Without two lines, the index size() - 2 below would wrap round to a huge number.
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[lines.size() - 2], "[debug] /mnt/mem/d/v: written");
    EXPECT_EQ(lines.back(), "[debug] /mnt/mem/d/v: appended");
}

}  // namespace
