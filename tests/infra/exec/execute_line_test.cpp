/*
 * Runs command lines against a small tree of recording verbs and checks which verb ran, with which
 * words, and how refusals are worded. A bare word is looked up along the entries of
 * /settings/console/path, while a word that is an address is resolved by itself, starting from the
 * context's cwd. The verbs note each run in the fixture's fields, so a test clears ran before
 * counting again. search_path adds entries to the setting, and command_search_path reads them back
 * as a list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tree_fixture.hpp"
#include "infra/exec/busy.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

class CommandLines : public TreeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unchecked::mkdirp(path("/scripts/bin"), nullptr, true));
        ASSERT_TRUE(unchecked::mkdirp(path("/tty/t"), nullptr, true));
        ASSERT_TRUE(unchecked::insert(path("/tty/t/busy"), make_busy_node(), nullptr));
        // This directory and the plain value below exist but cannot be run, which has to be
        // reported differently from an unknown word.
        ASSERT_TRUE(unchecked::mkdirp(path("/dev/probe-dir"), nullptr, true));
        ASSERT_TRUE(unchecked::insert(path("/dev/plain"), std::make_shared<MemValue>("x"), nullptr));
        // Three verbs share the name probe at different addresses; the recorded name tells which
        // of them a line reached.
        add_verb("/bin/probe", "bin");
        add_verb("/scripts/bin/probe", "scripts");
        add_verb("/scripts/bin/only-script", "only-script");
        add_verb("/dev/probe", "dev");
        auto guarded = recording_verb("guarded");
        Access access;
        // The context starts at user level, so this verb is refused until a test raises the level.
        access.set(AccessOp::exec, Privilege::poweruser);
        guarded->set_access(access);
        ASSERT_TRUE(unchecked::insert(path("/bin/guarded"), guarded, nullptr));
        ASSERT_TRUE(unchecked::insert(
            path("/bin/throws"),
            std::make_shared<VerbNode>("",
                                       [](ExecContext&, const std::vector<std::string>&) -> infra::Result<int> {
                                           throw std::runtime_error("the port vanished");
                                       }),
            nullptr));
        // Throws something that is not a std::exception, so there is no text to pass on and the
        // message has to be a general one.
        ASSERT_TRUE(unchecked::insert(
            path("/bin/throws-int"),
            std::make_shared<VerbNode>(
                "", [](ExecContext&, const std::vector<std::string>&) -> infra::Result<int> { throw 7; }),
            nullptr));
        *context.cwd = "/dev";
        context.privilege = std::make_shared<std::atomic<Privilege>>(Privilege::user);
        context.session = "/tty/t";
    }

    // Returns 5 instead of 0 so that a test can see the verb's own status come through. The lambda
    // holds the fixture's pointer, so these verbs may run only while the fixture is alive.
    std::shared_ptr<VerbNode> recording_verb(std::string name) {
        return std::make_shared<VerbNode>(
            "", [this, name](ExecContext&, const std::vector<std::string>& words) -> infra::Result<int> {
                ran.push_back(name);
                last_words = words;
                // Read while the verb runs, because the value is back to 0 by the time run_line
                // returns. "?" stands for a value that could not be read.
                busy_seen = unchecked::read(path("/tty/t/busy")).value_or("?");
                session_seen = std::string(current_session());
                return 5;
            });
    }
    void add_verb(const char* address, std::string name) {
        ASSERT_TRUE(unchecked::insert(path(address), recording_verb(std::move(name)), nullptr));
    }

    ExecContext context;
    std::vector<std::string> ran;
    std::vector<std::string> last_words;
    std::string busy_seen;
    std::string session_seen;
};

TEST_F(CommandLines, SearchPathTakesOnlyTheNonEmptyEntriesInOrder) {
    struct Case {
        std::optional<std::string> value;  // empty: the setting is absent
        std::vector<std::string> entries;
    };
    // "/a::/b:" splits into "/a", "", "/b" and "", and the empty parts are dropped. An empty or
    // absent setting gives the two default entries, but ":" gives none. Spaces are kept, so " /a"
    // stays as it is.
    const std::vector<Case> cases{
        {"/a::/b:", {"/a", "/b"}},      {":/a", {"/a"}}, {" /a", {" /a"}},
        {"", {"/bin", "/scripts/bin"}}, {":", {}},       {std::nullopt, {"/bin", "/scripts/bin"}},
        {"/a::/b:", {"/a", "/b"}},  // back to a text seen before
    };
    for (const auto& c : cases) {
        if (c.value) {
            // The case with no value removes the setting, so the case after it has to create it
            // again before writing.
            if (!exists(path("/settings/console/path"))) {
                ASSERT_TRUE(unchecked::mkvalue(path("/settings/console/path"), "", nullptr));
            }
            ASSERT_TRUE(unchecked::write(path("/settings/console/path"), *c.value));
        } else {
            ASSERT_TRUE(unchecked::rm(path("/settings/console/path")));
        }
        EXPECT_EQ(command_search_path(), c.entries) << c.value.value_or("<absent>");
    }
}

TEST_F(CommandLines, BareWordsGoAlongTheSearchPathAndAddressesStandAlone) {
    struct Case {
        std::string line;
        std::string ran;
        std::vector<std::string> words;
    };
    // A bare probe finds /bin before /scripts/bin. The cwd is /dev, so "./probe" and
    // "../dev/probe" both reach the verb there. The first word is handed over as typed, not as the
    // address it resolved to.
    const std::vector<Case> cases{
        {"probe 1 'two words'", "bin", {"probe", "1", "two words"}},
        {"only-script", "only-script", {"only-script"}},
        {"./probe x", "dev", {"./probe", "x"}},
        {"../dev/probe", "dev", {"../dev/probe"}},
        {"/scripts/bin/probe", "scripts", {"/scripts/bin/probe"}},
    };
    for (const auto& c : cases) {
        ran.clear();
        auto status = run_line(context, c.line);
        ASSERT_TRUE(status) << c.line << ": " << status.error();
        EXPECT_EQ(*status, 5);
        ASSERT_EQ(ran, std::vector<std::string>{c.ran}) << c.line;
        EXPECT_EQ(last_words, c.words) << c.line;
    }

    // An address word never goes along the search path, whatever it holds.
    ASSERT_TRUE(unchecked::write(path("/settings/console/path"), "/dev"));
    ran.clear();
    EXPECT_TRUE(run_line(context, "/bin/probe"));
    EXPECT_EQ(ran, std::vector<std::string>{"bin"});
    // With /dev as the only entry the same bare word now reaches the dev verb, which shows that
    // the setting is read again for each line.
    EXPECT_TRUE(run_line(context, "probe"));
    EXPECT_EQ(ran, (std::vector<std::string>{"bin", "dev"}));
}

// An unknown word's message is its one reason, wherever the search path leads: where it
// looked is no news to the person who typed it.
TEST_F(CommandLines, AnUnknownWordIsToldOnceWhateverThePathHolds) {
    const std::string unknown = "Unknown command: 'nosuch' — type `help`";
    for (const char* search : {"/bin:/scripts/bin:/dev/current/bin", "/gone:/also-gone", ":"}) {
        ASSERT_TRUE(unchecked::write(path("/settings/console/path"), search));
        EXPECT_EQ(error_of(run_line(context, "nosuch")), unknown) << search;
    }
    // Before this the directory on the path was missing; now it exists but lacks the word. The
    // message must not differ.
    ASSERT_TRUE(unchecked::mkdirp(path("/dev/current/bin"), nullptr, true));
    ASSERT_TRUE(unchecked::write(path("/settings/console/path"), "/bin:/scripts/bin:/dev/current/bin"));
    EXPECT_EQ(error_of(run_line(context, "nosuch")), unknown);
    EXPECT_TRUE(ran.empty());
}

TEST_F(CommandLines, FailuresComeBackAsTextAndRunNothing) {
    // Takes the reason from resolve itself, since an address that fails is reported together with
    // it, whereas a bare word is not.
    const std::string missing_at_address = resolve(path("/dev/nosuch")).error();
    struct Case {
        std::string line;
        std::string error;
    };
    const std::vector<Case> cases{
        {"nosuch", "Unknown command: 'nosuch' — type `help`"},
        {"./nosuch", "Unknown command: './nosuch' — type `help`; " + missing_at_address},
        {"/dev/probe-dir", "'/dev/probe-dir' is not a command"},
        {"./plain", "'./plain' is not a command"},
        {"guarded", "you may not run this — it needs poweruser"},
        {"ls \"x", "ls \"x: invocation failed — unfinished command quote; close the quoted argument"},
        {"probe x\\", "probe x\\: invocation failed — unfinished command escape; quote a literal backslash"},
        {"throws now", "throws now: invocation failed — the port vanished"},
        {"throws-int", "throws-int: invocation threw an unknown exception"},
        // Words from the line are quoted with their control bytes shown, never sent.
        {"'no\033[2Jsuch'", "Unknown command: 'no\\x1b[2Jsuch' — type `help`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(run_line(context, c.line)), c.error) << c.line;
    // Covers the guarded verb too: the refusal comes before its body is entered.
    EXPECT_TRUE(ran.empty());

    // ":" leaves no entries, so even probe, which exists in /bin, is unknown.
    ASSERT_TRUE(unchecked::write(path("/settings/console/path"), ":"));
    EXPECT_EQ(error_of(run_line(context, "probe")), "Unknown command: 'probe' — type `help`");
    // The label given by the caller begins the message, where run_line puts the line itself.
    EXPECT_EQ(error_of(execute_line("the report", context, "'")),
              "the report: invocation failed — unfinished command quote; close the quoted argument");

    // The same word now runs, so the privilege was what had stopped it. The path is set as well,
    // because the ":" above would find nothing.
    context.privilege->store(Privilege::poweruser);
    ASSERT_TRUE(unchecked::write(path("/settings/console/path"), "/bin"));
    EXPECT_TRUE(run_line(context, "guarded"));
    EXPECT_EQ(ran, std::vector<std::string>{"guarded"});
}

TEST_F(CommandLines, AnEmptyLineRunsNothing) {
    for (const char* line : {"", "  \t\n"}) {
        auto status = run_line(context, line);
        ASSERT_TRUE(status);
        // 0 is distinct from the 5 a recording verb returns: a blank line succeeds without looking
        // for a command.
        EXPECT_EQ(*status, 0);
    }
    EXPECT_TRUE(ran.empty());
}

TEST_F(CommandLines, ARunMarksTheSessionBusyAndMakesItCurrent) {
    // A different session is current beforehand, so the checks can tell that it was put back and
    // not just cleared.
    std::string_view before = swap_current_session("/tty/outer");
    EXPECT_TRUE(run_line(context, "probe"));
    EXPECT_EQ(busy_seen, "1");
    EXPECT_EQ(session_seen, "/tty/t");
    EXPECT_EQ(unchecked::read(path("/tty/t/busy")).value(), "0");
    EXPECT_EQ(current_session(), "/tty/outer");
    // A verb that throws must leave the same state behind: busy back at 0 and the outer session
    // current again.
    EXPECT_FALSE(run_line(context, "throws"));
    EXPECT_EQ(unchecked::read(path("/tty/t/busy")).value(), "0");
    EXPECT_EQ(current_session(), "/tty/outer");
    restore_current_session(before);
}

TEST_F(CommandLines, SearchPathEntriesAreAddedOnce) {
    // With the setting absent, the first addition has to write the default entries as well, or
    // adding one entry would drop /bin and /scripts/bin from the search.
    ASSERT_TRUE(unchecked::rm(path("/settings/console/path")));
    ASSERT_TRUE(search_path("/dev/current/bin"));
    ASSERT_TRUE(search_path("/dev/current/bin"));
    EXPECT_EQ(unchecked::read(path("/settings/console/path")).value(), "/bin:/scripts/bin:/dev/current/bin");
    // Already the first entry, so the value stays as it is and the order does not change.
    ASSERT_TRUE(search_path("/bin"));
    EXPECT_EQ(unchecked::read(path("/settings/console/path")).value(), "/bin:/scripts/bin:/dev/current/bin");

    // An entry the program adds to the path it starts with is no change of a person's: the
    // declared default grows with it, and the settings file keeps nothing for it.
    infra::Meta declared;
    declared.extra["settings.default"] = "/bin:/scripts/bin:/dev/current/bin";
    // The declared default now equals the stored value, which makes the path count as unchanged by
    // a person.
    ASSERT_TRUE(unchecked::set_meta(path("/settings/console/path"), declared));
    ASSERT_TRUE(search_path("/extra"));
    EXPECT_EQ(unchecked::stat(path("/settings/console/path")).extra.at("settings.default"),
              "/bin:/scripts/bin:/dev/current/bin:/extra");
    // One a person put there stays theirs.
    ASSERT_TRUE(unchecked::write(path("/settings/console/path"), "/mine"));
    // The value "/mine" differs from the default, so the entry goes into the value alone and the
    // default keeps its earlier text.
    ASSERT_TRUE(search_path("/more"));
    EXPECT_EQ(unchecked::read(path("/settings/console/path")).value(), "/mine:/more");
    EXPECT_EQ(unchecked::stat(path("/settings/console/path")).extra.at("settings.default"),
              "/bin:/scripts/bin:/dev/current/bin:/extra");

    // An empty entry would be dropped when the path is read, and "/a:/b" would be read as two
    // entries.
    for (const char* bad : {"", "/a:/b"}) {
        auto added = search_path(bad);
        ASSERT_FALSE(added) << "took " << bad;
        EXPECT_EQ(added.error(), "search path entry must be nonempty and contain no colon");
    }
}

TEST_F(CommandLines, ConcurrentSearchPathAdditionsAllLand) {
    constexpr int threads = 8;
    std::vector<std::thread> adders;
    for (int i = 0; i < threads; ++i)
        adders.emplace_back([i] {
            // Every thread adds its entry twice, so repeated additions are tested together with
            // concurrent ones.
            for (int round = 0; round < 2; ++round) EXPECT_TRUE(search_path("/extra/" + std::to_string(i)));
        });
    for (auto& t : adders) t.join();
    auto entries = command_search_path();
    // Two default entries and one for each of the eight threads make ten. An update lost between
    // reading and writing the setting would leave fewer, and a duplicate would make more.
    ASSERT_EQ(entries.size(), 2u + threads);
    for (int i = 0; i < threads; ++i)
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "/extra/" + std::to_string(i)), 1) << i;
}

// A failed read passes on the resolution error unchanged, with no prefix of its own.
TEST_F(CommandLines, ReadAddressGivesTheValueOrTheResolutionError) {
    EXPECT_EQ(read_address("/dev/plain").value(), "x");
    EXPECT_EQ(error_of(read_address("/dev/nosuch")), resolve(path("/dev/nosuch")).error());
}

}  // namespace
}  // namespace infra
