// The command set's shipped scripts (logs, log-try, record, sim) on the real Lua
// engine, and bg with a command word, as a person would type them.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "../shell.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/script_engine.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value.hpp"
#include "infra/watch/watch_at.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "shipped/shipped.hpp"

namespace {

using commands::testing::Ran;

// Runs the shipped Lua scripts on a console engine and compares their output, in many places to
// the last colour code. The Scripts fixture attaches the engine to the shell's context; its
// script() reads a script from the tree, runs it and takes what reached the sink. Logs, Record and
// Sim build on it and prepare what their script talks to: log records, a sink maker, or simulators
// whose verbs note each call. Where a script runs until it is interrupted, a second thread watches
// the sink and raises the context's run flag.
constexpr std::string_view red = "\033[91m";
constexpr std::string_view green = "\033[92m";
constexpr std::string_view yellow = "\033[93m";
constexpr std::string_view dim = "\033[2m";
constexpr std::string_view reset = "\033[0m";

// Opens with the style and closes with the reset code, so painted(red, "x") gives
// "\033[91mx\033[0m". Newlines stay outside, and callers add them.
std::string painted(std::string_view style, std::string_view text) {
    return std::string(style) + std::string(text) + std::string(reset);
}

using Words = std::vector<std::string>;

// Waits until the predicate holds, for at most 30 s of wall-clock time (a loaded machine
// can take seconds where an idle one takes milliseconds).
template <typename P>
bool eventually(P done) {
    // The steady clock does not jump when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asked once more after the loop, so a condition that came true during the last sleep still
    // counts. The predicate must therefore bear repeated calls and stay true once it is.
    return done();
}

// The common ground for the script tests: it owns the engine, runs scripts by name, reads back
// stored log records and plants test verbs in the tree.
class Scripts : public commands::testing::Shell {
protected:
    Scripts() {
        EXPECT_GT(shipped::file_count(), 0u);
        context.script = &engine;
        // The context and the engine each get a pointer to the other: commands find the engine
        // through the context, and scripts act on the context through the engine.
        engine.attach(&context);
    }
    // The engine lets go of the context before the members and then the base class are destroyed.
    ~Scripts() override { engine.attach(nullptr); }

    // Runs /scripts/bin/<name> with the words, as the command layer runs a script node.
    Ran script(const std::string& name, Words words = {}, std::string_view dir = "/scripts/bin") {
        // The script's text is read afresh from the tree on each call. A missing script comes back
        // as status 1 with the reason in error, and nothing is run.
        const infra::path at = infra::path(dir) / name;
        auto text = infra::unchecked::read(at);
        if (!text) return {1, "", "no script: " + text.error()};
        // The script's own address goes in front as word 0, so the caller's words start at 1.
        words.insert(words.begin(), at.str());
        // Throws away what earlier commands printed, so that out holds the output of this run
        // alone.
        sink->take();
        auto status = engine.run(*text, words, 0);
        // A status of -1 means that the engine itself failed and error says why; a script that
        // refuses something still returns its own status with an empty error.
        return {status.value_or(-1), sink->take(), status ? "" : status.error()};
    }
    // The records of a log stream as they are stored.
    std::vector<std::string> stored(std::string_view module) {
        // Reads from a new reader until it returns anything other than a record, so the result is
        // what the stream holds now. The records keep their newlines.
        std::vector<std::string> records;
        auto reader = infra::unchecked::open_reader(infra::path("/log") / module, false);
        for (;;) {
            infra::StreamRead got = reader->read();
            if (got.status != infra::StreamRead::record) break;
            records.push_back(got.bytes);
        }
        return records;
    }
    // Puts a callable command into the tree, making its parent directories first. The ASSERT
    // macros return from the function they stand in, so it has to be void, and a failure here ends
    // this helper but not the calling test by itself.
    void verb(const std::string& at, infra::VerbRun run) {
        auto made = infra::unchecked::mkdirp(infra::path(at).parent(), nullptr, true);
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(infra::unchecked::insert(
            infra::path(at), std::make_shared<infra::VerbNode>("— for the test", std::move(run)), nullptr));
    }

    console::lua::Engine engine;
};

TEST_F(Scripts, AreRunnableCommandsWithTheirUsageAndPage) {
    // The usage is compared in full with the node's caption, while for the manual page just the
    // beginning has to match.
    struct Case {
        const char* name;
        const char* usage;
        const char* page_start;
    } cases[] = {
        {"record", "<source> <file> [--wide] [--side <field>] [--limit n] — measured data to a file",
         "record <source> <file> [--wide] [--side <field> --side-verb <verb>] [--limit n]\n"},
        {"sim", "start|stop|list [<device>] [port] [--fg] — run a simulator", "sim start|stop|list …\n"},
        {"logs", "[module] [lines] [-f] [--grep text] [--level severity] [--plain] — the log, as a person reads it",
         "logs [module] [lines] [-f] [--grep text] [--level severity] [--plain]\n\n    logs                  the last "
         "40"},
        {"log-try", "[module] [how many] — write records and read them back",
         "log-try [module] [how many]\n\nA ROUND TRIP THROUGH `/log`"},
    };
    for (const Case& c : cases) {
        const infra::path at = infra::path("/scripts/bin") / c.name;
        EXPECT_TRUE(infra::is_executable(at)) << c.name;
        const infra::Meta meta = infra::unchecked::stat(at);
        EXPECT_EQ(meta.caption, c.usage) << c.name;
        EXPECT_EQ(meta.section, "commands") << c.name;
        // A missing page turns into an empty string, which fails the comparison under the script's
        // name instead of breaking off the test.
        EXPECT_TRUE(infra::unchecked::read(infra::path("/doc") / at.name()).value_or("").starts_with(c.page_start))
            << c.name;
    }
}

// --- logs --------------------------------------------------------------------------------

class Logs : public Scripts {
protected:
    // The order matters, since tests use the positions: k38[0] is info, k38[1] the warning, k38[2]
    // the error and k38[3] debug. The threshold is lowered first so that the debug record is kept
    // as well. The comm record comes last, which makes it the end of the merged stream.
    Logs() {
        setting("log/level", "trace");
        infra::log("k38", "spectrum started", infra::LogLevel::info);
        infra::log("k38", "detector hot", infra::LogLevel::warning);
        infra::log("k38", "detector lost", infra::LogLevel::error);
        infra::log("k38", "frame 17", infra::LogLevel::debug);
        infra::log("comm", "port opened", infra::LogLevel::info);
    }
    // The stored record without its newline, split into time and the rest.
    static std::pair<std::string, std::string> split(std::string record) {
        // The time takes the first 8 characters and a blank follows, so the rest starts at 9. With
        // fewer than 9 characters left, the second substr would throw.
        if (!record.empty() && record.back() == '\n') record.pop_back();
        return {record.substr(0, 8), record.substr(9)};
    }
};

TEST_F(Logs, PlainPrintsTheRecordsAsStoredAndFiltersThem) {
    const auto k38 = stored("k38");
    // Stops the test here if a record is absent, because the cases below index up to k38[3].
    ASSERT_EQ(k38.size(), 4u);
    auto as_lines = [](const std::vector<std::string>& records) {
        std::string out;
        for (const auto& r : records) out += r;  // each stored record already ends in a newline
        return out;
    };
    // Options and words may come in any order, and a module may be given as a full address. A
    // level lets through that severity and the worse ones, so "warning" gives the warning and the
    // error. The case ending in "1" shows that the count applies after the filters: the newest
    // record is "frame 17", and counting first would have left nothing to show.
    struct Case {
        Words words;
        std::vector<std::string> records;
    } cases[] = {
        {{"k38", "--plain"}, k38},
        {{"/log/k38", "2", "--plain"}, {k38[2], k38[3]}},
        {{"--plain", "--grep", "detector", "k38"}, {k38[1], k38[2]}},
        {{"--level", "warning", "k38", "--plain"}, {k38[1], k38[2]}},
        {{"--level", "error", "--grep", "lost", "--plain", "k38", "1"}, {k38[2]}},
        {{"comm", "--plain"}, stored("comm")},
    };
    for (const Case& c : cases) {
        Ran ran = script("logs", c.words);
        EXPECT_EQ(ran.status, 0) << c.words[0] << " " << ran.error;
        EXPECT_EQ(ran.out, as_lines(c.records)) << c.words[0];
    }
    // By default the merged stream, the last 40.
    const auto all = stored("all");
    Ran merged = script("logs", {"--plain"});
    // With more than 40 records the range starts 40 before the end; otherwise it takes them all.
    std::vector<std::string> last(all.size() > 40 ? all.end() - 40 : all.begin(), all.end());
    EXPECT_EQ(merged.out, as_lines(last));
}

TEST_F(Logs, ColoursTimeModuleAndSeverity) {
    const auto k38 = stored("k38");
    std::string expected;
    // Matched by position with the bodies below. The null entry stands for info, which is printed
    // without a colour.
    const char* styles[] = {nullptr, "\033[93m", "\033[91m", "\033[2m"};
    const char* bodies[] = {"[info] spectrum started", "[warning] detector hot", "[error] detector lost",
                            "[debug] frame 17"};
    for (std::size_t i = 0; i < 4; ++i) {
        auto [time, rest] = split(k38[i]);
        expected += painted(dim, time) + " " + (styles[i] ? painted(styles[i], bodies[i]) : std::string(bodies[i])) +
                    "\n";
    }
    EXPECT_EQ(script("logs", {"k38"}).out, expected);

    // In the merged stream the module tag takes the module's colour: comm is cyan,
    // k38 the sixth-based pick by its byte sum (107 + 51 + 56 = 214, 214 mod 6 = 4: yellow).
    Ran merged = script("logs", {"all", "--grep", "port opened"});
    // The constructor logged "port opened" last, so the end of the merged stream is that very
    // record and its time can be compared.
    auto [time, rest] = split(stored("all").back());
    EXPECT_EQ(merged.out, painted(dim, time) + " " + painted("\033[96m", "[comm]") + " [info] port opened\n");
    // Searched for instead of compared in full, so the time in front does not matter here.
    Ran tagged = script("logs", {"all", "--grep", "spectrum"});
    EXPECT_NE(tagged.out.find(painted(yellow, "[k38]") + " [info] spectrum started"), std::string::npos) << tagged.out;
}

TEST_F(Logs, RefusesWhatItCannotShow) {
    // The bounds are 1 and 10000, so 0 and 10001 are the nearest numbers outside them. An unknown
    // level and a level left out get the same message.
    struct Case {
        Words words;
        std::string out;
    } cases[] = {
        {{"0"}, painted(red, "0: how many lines is a whole number from 1 to 10000") + "\n"},
        {{"10001"}, painted(red, "10001: how many lines is a whole number from 1 to 10000") + "\n"},
        {{"2.5"}, painted(red, "2.5: how many lines is a whole number from 1 to 10000") + "\n"},
        {{"--level", "warn"}, painted(red, "--level needs trace, debug, info, warning or error") + "\n"},
        {{"--level"}, painted(red, "--level needs trace, debug, info, warning or error") + "\n"},
        {{"--grep"}, painted(red, "--grep needs the text to look for") + "\n"},
    };
    for (const Case& c : cases) {
        Ran ran = script("logs", c.words);
        EXPECT_EQ(ran.out, c.out) << c.words[0];
        EXPECT_EQ(ran.status, 1) << c.words[0];
    }
    Ran missing = script("logs", {"nothere"});
    std::string names;
    // Joins the names in the order the tree lists them, with a comma between but none in front of
    // the first.
    for (const auto& name : infra::unchecked::list_names("/log")) names += (names.empty() ? "" : ", ") + name;
    EXPECT_EQ(missing.out, painted(red, "nothing has recorded under 'nothere'") + "\nwhat there is: " + names + "\n");
    EXPECT_EQ(missing.status, 1);

    // A node under /log that is a plain value is refused with its address, because there are no
    // records to read from it.
    ASSERT_TRUE(infra::unchecked::insert("/log/notes", std::make_shared<infra::MemValue>("a value"), nullptr));
    Ran value = script("logs", {"notes"});
    EXPECT_EQ(value.out, painted(red, "/log/notes is not a stream — the log is made of streams") + "\n");
    EXPECT_EQ(value.status, 1);

    // A filter that matches nothing is an answer and not a failure, hence the dim line and status
    // 0.
    Ran none = script("logs", {"k38", "--grep", "zzz"});
    EXPECT_EQ(none.out, painted(dim, "nothing in /log/k38 has 'zzz' in it") + "\n");
    EXPECT_EQ(none.status, 0);
}

TEST_F(Logs, FollowPrintsWhatArrivesUntilInterrupted) {
    // Plays the person at the keyboard while script() below blocks in the main thread. It looks
    // with read(), which leaves the text in the sink for take() to return at the end. Its waits
    // are bounded, so a script that never prints the expected words is still interrupted and the
    // comparison fails instead of the test hanging.
    std::jthread writer([this] {
        // Waits for the script to say it follows, then records and interrupts.
        (void)eventually([&] { return sink->read().value_or("").find("following") != std::string::npos; });
        // Logged as a warning so that it passes the filter the script was started with.
        infra::log("k38", "arrived later", infra::LogLevel::warning);
        (void)eventually([&] { return sink->read().value_or("").find("arrived later") != std::string::npos; });
        // Raised after the new record has shown up in the output; any earlier and the script could
        // stop without printing it.
        context.run->raised = true;
    });
    Ran ran = script("logs", {"k38", "-f", "--plain", "--level", "warning"});
    writer.join();
    EXPECT_EQ(ran.status, 0) << ran.error;
    const auto k38 = stored("k38");
    // First the two stored records that pass the level, then the notice, then the new record. That
    // one is the fifth of the stream, so its index is 4, and it brings its own newline.
    EXPECT_EQ(ran.out, k38[1] + k38[2] + painted(dim, "following /log/k38 — Ctrl-C stops it") + "\n" + k38[4]);
}

TEST_F(Logs, SaysHowManyRecordsTheRingOverwrote) {
    // The stream keeps 3 records, so of the five written the first two are lost and 3, 4 and 5
    // remain. That is where the "2 older record(s)" in the expected line comes from.
    setting("log/keep", "3");
    for (int i = 1; i <= 5; ++i) infra::log("ring", fmt::format("record {}", i), infra::LogLevel::info);
    const auto kept = stored("ring");
    ASSERT_EQ(kept.size(), 3u);
    Ran ran = script("logs", {"ring", "--plain"});
    EXPECT_EQ(ran.out, painted(dim, "2 older record(s) were overwritten before they could be read") + "\n" + kept[0] +
                           kept[1] + kept[2]);
}

// --- log-try -----------------------------------------------------------------------------

TEST_F(Scripts, LogTryWritesAndReadsBack) {
    // Without words the module is "demo" and the count 5. The third case is one word with a blank
    // in it, which becomes "a-b" to serve as a stream name.
    struct Case {
        Words words;
        std::string module;
        int count;
    } cases[] = {{{}, "demo", 5}, {{"mereni", "20"}, "mereni", 20}, {{"a b"}, "a-b", 5}};
    for (const Case& c : cases) {
        Ran ran = script("log-try", c.words);
        EXPECT_EQ(ran.status, 0) << ran.out << ran.error;
        const std::string address = "/log/" + c.module;
        EXPECT_NE(ran.out.find(fmt::format("wrote {}, read back {} from {}\n", c.count, c.count, address)),
                  std::string::npos)
            << ran.out;
        EXPECT_NE(ran.out.find(fmt::format("/log/all carries {} of them with [{}]\n", c.count, c.module)),
                  std::string::npos)
            << ran.out;
        EXPECT_TRUE(ran.out.ends_with(painted(green, "the log gave back what went in — look at it with `cat " +
                                                         address + "` or `watch " + address + "`") +
                                      "\n"))
            << ran.out;
        // Counted in the stream itself, independently of what the script claims in its output.
        EXPECT_EQ(stored(c.module).size(), static_cast<std::size_t>(c.count));
    }
}

TEST_F(Scripts, LogTryRefusals) {
    // The merged stream is refused as a module name, and the count has to be a whole number from 1
    // to 10000.
    struct Case {
        Words words;
        std::string out;
    } cases[] = {
        {{"all"}, painted(red, "all is the merged stream — name a module of your own") + "\n"},
        {{"x", "0"}, painted(red, "0: how many is a whole number from 1 to 10000") + "\n"},
        {{"x", "many"}, painted(red, "many: how many is a whole number from 1 to 10000") + "\n"},
    };
    for (const Case& c : cases) {
        Ran ran = script("log-try", c.words);
        EXPECT_EQ(ran.out, c.out);
        EXPECT_EQ(ran.status, 1);
    }
    // Records below the module's threshold never make a stream.
    setting("log/modules/quiet/level", "error");
    // With the threshold at error nothing is kept, so the script finds no stream to read back and
    // has to say so with status 1.
    Ran dropped = script("log-try", {"quiet"});
    EXPECT_EQ(dropped.status, 1);
    EXPECT_EQ(
        dropped.out,
        painted(red, "there is no stream /log/quiet — the records were not kept (see /settings/log/level)") + "\n");
}

// --- record ------------------------------------------------------------------------------

class Record : public Scripts {
protected:
    // Provides a live instrument with the nested block blk/x and a directory for the files. It
    // also plants /dev/bin/mksink, the verb that the record script calls to get a stage: a
    // directory with settings, a state, a row count and its own stop verb.
    Record() {
        dir("/mnt/mem/rec");
        EXPECT_TRUE(infra::unchecked::mkdirp(infra::path("/dev/live/0/blk/x"), nullptr, true));
        value("/dev/live/0/value", "1");
        // The sink maker: a stage whose ctrl values and src/0 the script fills.
        verb("/dev/bin/mksink", [this](infra::ExecContext&, const std::vector<std::string>& w) -> infra::Result<int> {
            // Keeps the whole command line, so tests can check how often the maker was called and
            // with which words: the stage's address at 1 and the file at 2. Fewer words would make
            // at() throw.
            made.push_back(w);
            const infra::path at(w.at(1));
            // The empty suffix makes the stage's own directory; the others go beneath it.
            for (const char* d : {"", "/ctrl", "/src"})
                if (!infra::unchecked::mkdirp(infra::path(w.at(1) + d), nullptr, true)) return infra::fail("no stage");
            // The settings start out empty, so whatever a test later reads there was written by
            // the script.
            for (const char* name : {"ctrl/limit", "ctrl/wide", "ctrl/side", "ctrl/side-verb"})
                (void)infra::unchecked::mkvalue(at / name, "", nullptr);
            (void)infra::unchecked::mkvalue(at / "state", "recording", nullptr);
            (void)infra::unchecked::mkvalue(at / "rows", "0", nullptr);
            (void)infra::unchecked::mkvalue(at / "file", w.at(2), nullptr);
            // The stage's own stop, as the sink has it: it ends the recording in place.
            (void)infra::unchecked::mkdirp(at / "bin", nullptr, true);
            (void)infra::unchecked::insert(
                at / "bin/stop",
                std::make_shared<infra::VerbNode>(
                    "— for the test",
                    [at](infra::ExecContext&, const std::vector<std::string>&) -> infra::Result<int> {
                        // Stopping changes the state and nothing else. The row count, the file
                        // name and the source link stay readable afterwards.
                        if (!infra::unchecked::write(at / "state", "stopped")) return infra::fail("no state");
                        return 0;
                    }),
                nullptr);
            // The watch starts after the stage has been built, so the events list what the script
            // does to it and not the maker's own steps.
            changes = std::make_unique<infra::WatchTree>(infra::watch_node(at, [this](const infra::Event& e) {
                // Taken by the test body as well when it reads the events.
                std::lock_guard lock(mutex);
                // Joins the path and the name of the changed entry, so a link made as 0 inside src
                // is noted as "src/0".
                events.push_back(std::string(e.path) + (e.name.empty() ? "" : "/" + std::string(e.name)));
            }));
            return 0;
        });
    }
    std::vector<Words> made;
    std::mutex mutex;
    std::vector<std::string> events;
    // Declared last and therefore destroyed first, which ends the watch before the list and the
    // mutex that its callback uses are gone.
    std::unique_ptr<infra::WatchTree> changes;
};

TEST_F(Record, UsageListAndRefusals) {
    const std::string usage = "usage: record <source> <file> [--wide] [--side <field> --side-verb <verb>] [--limit n]";
    Ran none = script("record");
    EXPECT_EQ(none.out,
              painted(red, usage) + "\nwrites what arrives at an instrument's block into a file — see `help record`\n");
    EXPECT_EQ(none.status, 1);
    // With nothing recording, the list is a plain sentence and status 0.
    Ran list = script("record", {"--list"});
    EXPECT_EQ(list.out, "nothing is recording\n");
    EXPECT_EQ(list.status, 0);

    // The limit's bounds are probed just outside the range: -1 below 0, and 2147483648, one above
    // the largest value allowed. A source has to be a block under /dev/live/<n>, and a file
    // address that looks like a host path is answered with the address to use instead.
    struct Case {
        Words words;
        std::string message;
    } cases[] = {
        {{"--list", "x"}, "--list takes nothing else — " + usage},
        {{"--stop"}, "--stop takes the source and nothing else — record --stop <source>"},
        {{"/dev/live/0/blk", "/mnt/mem/rec/a.csv", "--list"}, "--list takes nothing else — " + usage},
        {{"/dev/live/0/blk", "/mnt/mem/rec/a.csv", "--side-verb", "v"},
         "--side-verb needs --side: it names the exporter of the side files"},
        {{"/dev/live/0/blk", "/mnt/mem/rec/a.csv", "--limit", "-1"},
         "--limit is a whole number of rows from 0 to 2147483647; 0 means no limit"},
        {{"/dev/live/0/blk", "/mnt/mem/rec/a.csv", "--limit", "2147483648"},
         "--limit is a whole number of rows from 0 to 2147483647; 0 means no limit"},
        {{"/dev/live/0/blk", "/mnt/mem/rec/a.csv", "--limit"}, "--limit needs a value — " + usage},
        {{"/dev/live/0/blk"}, usage},
        {{"/dev/live/0/blk", "/tmp/a.csv"},
         "/tmp/a.csv: that looks like a host path — say it under /mnt/os, as /mnt/os/tmp/a.csv"},
        {{"/mnt/mem/rec", "/mnt/mem/rec/a.csv"},
         "/mnt/mem/rec: a recording reads a block of a live instrument, /dev/live/<n>/<block>"},
        {{"/dev/live/0/none", "/mnt/mem/rec/a.csv"}, "/dev/live/0/none: no such node"},
        {{"--stop", "/dev/live/0/blk"}, "/dev/live/0/blk is not recording — `record --list` says what is"},
    };
    for (const Case& c : cases) {
        Ran ran = script("record", c.words);
        EXPECT_EQ(ran.out, painted(red, c.message) + "\n") << c.words[0];
        EXPECT_EQ(ran.status, 1) << c.words[0];
    }
    // Each refusal came before the sink maker was called, so none of them left a stage behind.
    EXPECT_TRUE(made.empty());
}

TEST_F(Record, StartsAStageSettingItUpBeforeLinkingTheSource) {
    *context.cwd = "/mnt/mem/rec";
    // The file name is relative, and the script completes it with the current directory before
    // passing it on, as the maker's third word shows.
    Ran started = script("record", {"/dev/live/0/blk/x", "run.csv", "--side", "spectrum", "--side-verb", "/bin/export",
                                    "--limit", "600", "--wide"});
    ASSERT_EQ(started.status, 0) << started.out << started.error;
    // The block part is one segment: "/" is written %2f.
    const std::string at = "/dev/live/0/rec/blk%2fx";
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], (Words{"/dev/bin/mksink", at, "/mnt/mem/rec/run.csv"}));
    EXPECT_EQ(started.out, painted(green, "recording /dev/live/0/blk/x → /mnt/mem/rec/run.csv") + "\n`cat " + at +
                               "/rows` counts the rows; `record --stop /dev/live/0/blk/x` ends it\n");
    // The options travel as values in the stage's ctrl directory; the bare switch --wide becomes
    // "1".
    EXPECT_EQ(infra::unchecked::read(infra::path(at + "/ctrl/limit")).value(), "600");
    EXPECT_EQ(infra::unchecked::read(infra::path(at + "/ctrl/wide")).value(), "1");
    EXPECT_EQ(infra::unchecked::read(infra::path(at + "/ctrl/side")).value(), "spectrum");
    EXPECT_EQ(infra::unchecked::read(infra::path(at + "/ctrl/side-verb")).value(), "/bin/export");
    EXPECT_EQ(infra::symlink_status(infra::path(at + "/src/0")).kind, infra::NodeKind::link);
    {
        std::lock_guard lock(mutex);
        // Guards back(), which must not be called on an empty list.
        ASSERT_FALSE(events.empty());
        // The last change being the link means that the limit and the other settings are in place
        // before data can come in through the source.
        EXPECT_EQ(events.back(), "src/0") << "the source is linked last";
    }

    // The row count in the list is the stage's own rows value, still 0 here.
    Ran listed = script("record", {"--list"});
    EXPECT_EQ(listed.out, "/dev/live/0/blk/x → /mnt/mem/rec/run.csv  " + painted(dim, "0 row(s)") + "\n");
    // The source decides, not the file: a second recording of the same block is refused even into
    // a different file.
    Ran twice = script("record", {"/dev/live/0/blk/x", "other.csv"});
    EXPECT_EQ(twice.out, painted(red,
                                 "/dev/live/0/blk/x is already recording into /mnt/mem/rec/run.csv — `record --stop "
                                 "/dev/live/0/blk/x` first") +
                             "\n");
    EXPECT_EQ(twice.status, 1);

    Ran stopped = script("record", {"--stop", "/dev/live/0/blk/x"});
    EXPECT_EQ(stopped.out, painted(green, "stopped /dev/live/0/blk/x after 0 row(s) — stopped") + "\n");
    // Stopped by the stage's own verb, not by taking the source away, which would fail it.
    EXPECT_EQ(infra::unchecked::read(infra::path(at + "/state")).value(), "stopped");
    EXPECT_EQ(infra::symlink_status(infra::path(at + "/src/0")).kind, infra::NodeKind::link);
    // The receipt makes way for the next recording of the block.
    ASSERT_TRUE(infra::unchecked::write(infra::path(at + "/state"), "stopped"));
    // Ends the watch on the finished stage before the next start clears that stage away and has
    // the maker build and watch a new one.
    changes.reset();
    Ran again = script("record", {"/dev/live/0/blk/x", "/mnt/mem/rec/second.csv"});
    EXPECT_EQ(again.status, 0) << again.out;
    // Given no options, the script writes "0" for limit and wide itself; the maker had left them
    // empty. The old 600 and 1 must not carry over.
    EXPECT_EQ(infra::unchecked::read(infra::path(at + "/ctrl/limit")).value(), "0");
    EXPECT_EQ(infra::unchecked::read(infra::path(at + "/ctrl/wide")).value(), "0");
    EXPECT_EQ(infra::unchecked::read(infra::path(at + "/file")).value(), "/mnt/mem/rec/second.csv");
}

// --- sim ---------------------------------------------------------------------------------

class Sim : public Scripts {
protected:
    // Three definitions over two protocols. "Motor Sim" and "motor-sim" differ in case and
    // separator alone, which gives the name tests their ambiguity. The drop verb notes its call
    // and removes the live instance.
    Sim() {
        definition("jqq-motor", "Motor Sim", "jqq");
        definition("modbus-motor", "motor-sim", "modbus");
        definition("jqq-hvac", "hvac", "jqq");
        verb("/sim/bin/drop", [this](infra::ExecContext&, const std::vector<std::string>& w) -> infra::Result<int> {
            calls.push_back("drop " + w.at(1));
            (void)infra::unchecked::remove(infra::path("/sim/live") / w.at(1));
            return 0;
        });
    }
    // Builds a simulator the sim script can find: its name, its protocol and a create verb.
    // Running create makes /sim/live/<name> with ready at 0 and two further verbs, activate and
    // stop-runs. Each verb adds a line to calls, so a test can compare the order in which the
    // script worked.
    void definition(const std::string& kind, const std::string& name, const std::string& protocol) {
        const std::string at = "/sim/registered/" + kind;
        ASSERT_TRUE(infra::unchecked::mkdirp(infra::path(at), nullptr, true));
        value(at + "/simulator", name);
        value(at + "/protocol", protocol);
        verb(at + "/bin/create",
             [this, kind](infra::ExecContext&, const std::vector<std::string>& w) -> infra::Result<int> {
                 // Word 1 is the instance name, and words 2 and 3 are the alias option with its
                 // address. The script has to pass all of them, or at() throws.
                 calls.push_back("create " + kind + " " + w.at(1) + " " + w.at(2) + " " + w.at(3));
                 const std::string live = "/sim/live/" + w.at(1);
                 EXPECT_TRUE(infra::unchecked::mkdirp(infra::path(live + "/state/net"), nullptr, true));
                 (void)infra::unchecked::mkvalue(infra::path(live + "/state/ready"), "0", nullptr);
                 verb(live + "/bin/activate",
                      [this, live](infra::ExecContext&, const std::vector<std::string>& a) -> infra::Result<int> {
                          std::string line = "activate";
                          // Starts at 1 to leave out the verb's own address, so the line shows
                          // just the port and options passed on.
                          for (std::size_t i = 1; i < a.size(); ++i) line += " " + a[i];
                          calls.push_back(line);
                          // Refusing returns before the port is published and before ready turns
                          // to 1, so the instance stays as create left it. Otherwise the port is
                          // given as 5020 whatever was asked for.
                          if (refuse_activation) return 3;
                          (void)infra::unchecked::mkvalue(infra::path(live + "/state/net/Ports"), "5020", nullptr);
                          (void)infra::unchecked::write(infra::path(live + "/state/ready"), "1");
                          return 0;
                      });
                 verb(live + "/bin/stop-runs",
                      [this](infra::ExecContext&, const std::vector<std::string>&) -> infra::Result<int> {
                          // Just notes the call; taking the instance away is left to drop.
                          calls.push_back("stop-runs");
                          return 0;
                      });
                 return 0;
             });
    }
    std::vector<std::string> calls;
    // Set by a test before it starts a simulator; activate looks at it when it is called, not when
    // the verb is made.
    bool refuse_activation = false;
};

TEST_F(Sim, ListsStartsAndStops) {
    // Without words the script lists. Names are sorted without regard to case: by bytes, "Motor
    // Sim" would come before "hvac".
    Ran listed = script("sim");
    EXPECT_EQ(listed.out, "simulators:\n  hvac  " + painted(dim, "jqq") + "\n  Motor Sim  " + painted(dim, "jqq") +
                              "\n  motor-sim  " + painted(dim, "modbus") + "\nnone running — `sim start <type>`\n");
    EXPECT_EQ(script("sim", {"ls"}).out, listed.out);

    // "HVAC" finds hvac whatever its case. The calls compared below show which words belong to the
    // script: --plain and --name are used up by it, and 5020 alone goes on to activate.
    Ran started = script("sim", {"start", "HVAC", "5020", "--plain", "--name=bench"});
    ASSERT_EQ(started.status, 0) << started.out << started.error;
    EXPECT_EQ(calls, (std::vector<std::string>{"create jqq-hvac bench --alias /mnt/mem/sim/bench", "activate 5020"}));
    EXPECT_EQ(started.out,
              painted(green, "hvac is running as bench on port 5020 — its state is in /mnt/mem/sim/bench") +
                  "\n`sim stop bench` ends it\nconnect: connect net 127.0.0.1 5020\n");
    EXPECT_NE(script("sim", {"list"}).out.find("running:\n  bench  " + painted(dim, "port 5020") + "\n"),
              std::string::npos);
    // A kind whose device no probe finds says what comes first; the connect line stays last.
    value("/sim/registered/jqq-hvac/connect-first", "bind it by hand first");
    Ran second = script("sim", {"start", "hvac", "--name=other"});
    EXPECT_TRUE(second.out.ends_with("\nbind it by hand first\nconnect: connect net 127.0.0.1 5020\n")) << second.out;
    (void)script("sim", {"stop", "other"});

    // Forgets the starts, so the next comparison covers the stop alone.
    calls.clear();
    Ran stopped = script("sim", {"stop", "bench"});
    EXPECT_EQ(stopped.out, painted(green, "bench stopped") + "\n");
    // The runs are ended first and the instance is removed afterwards.
    EXPECT_EQ(calls, (std::vector<std::string>{"stop-runs", "drop bench"}));
    EXPECT_FALSE(infra::exists("/sim/live/bench"));
}

TEST_F(Sim, NamesAreMatchedTheWayTheyAreSaid) {
    // "motor_sim" fits both motor simulators, since case, blanks, hyphens and underscores do not
    // count in the match. The script does not pick one but offers each with its protocol in front.
    // The name a/b is refused because an instance name becomes a single segment of the address.
    struct Case {
        Words words;
        std::string out;
        int status;
    } cases[] = {
        {{"start", "motor_sim"},
         painted(red, "'motor_sim' is a simulator of more than one protocol — say jqq/Motor Sim or modbus/motor-sim") +
             "\n",
         1},
        {{"start", "nothing"},
         painted(red, "no simulator called 'nothing' — `sim list` says which there are") + "\n",
         1},
        {{"start"}, painted(red, "sim start <type> — `sim list` says which there are") + "\n", 1},
        {{"start", "hvac", "--name", "a/b"}, painted(red, "'a/b': an instance name is one path segment") + "\n", 1},
        {{"stop", "ghost"}, painted(red, "ghost is not running — `sim list` says what is") + "\n", 1},
        {{"restart"}, painted(red, "restart: usage: sim start|stop|list [<device>] [port] [--fg]") + "\n", 1},
    };
    for (const Case& c : cases) {
        Ran ran = script("sim", c.words);
        EXPECT_EQ(ran.out, c.out) << c.words[0];
        EXPECT_EQ(ran.status, c.status) << c.words[0];
    }
    // The protocol in front settles the ambiguity and is itself matched without regard to case.
    // With no --name, the instance is called "motorsim", in lower case and with the separator
    // dropped.
    Ran chosen = script("sim", {"start", "Modbus/MOTOR SIM"});
    EXPECT_EQ(chosen.status, 0) << chosen.out;
    EXPECT_EQ(calls.at(0), "create modbus-motor motorsim --alias /mnt/mem/sim/motorsim");
}

TEST_F(Sim, AFailedStartRemovesTheInstance) {
    // Makes activate return 3, and that number has to reappear in the script's message.
    refuse_activation = true;
    Ran ran = script("sim", {"start", "hvac"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, painted(red, "hvac: it did not start (status 3)") + "\n");
    // The instance had already been created when activation failed, so the script must drop it or
    // it would stay under /sim/live.
    EXPECT_EQ(calls.back(), "drop hvac");
    EXPECT_FALSE(infra::exists("/sim/live/hvac"));
}

TEST_F(Sim, TheForegroundRunEndsWithCtrlCAndRemovesTheInstance) {
    // Waits for the foreground notice before raising the flag, so the interrupt meets a simulator
    // that is already running and not one still being started.
    std::jthread ctrl_c([this] {
        (void)eventually([&] { return sink->read().value_or("").find("in the foreground") != std::string::npos; });
        context.run->raised = true;
    });
    Ran ran = script("sim", {"start", "hvac", "--fg", "--port-option"});
    ctrl_c.join();
    // Ending a foreground run with Ctrl-C is its normal end, so the status is 0.
    EXPECT_EQ(ran.status, 0) << ran.error;
    // Without a port word, the first free port goes before the simulator's own options.
    EXPECT_EQ(calls, (std::vector<std::string>{"create jqq-hvac hvac --alias /mnt/mem/sim/hvac",
                                               "activate 4004 --port-option", "stop-runs", "drop hvac"}));
    EXPECT_TRUE(ran.out.ends_with(painted(dim, "in the foreground until it stops — Ctrl-C ends it") + "\n" +
                                  painted(dim, "hvac stopped") + "\n"))
        << ran.out;
    EXPECT_FALSE(infra::exists("/sim/live/hvac"));
}

// --- bg on the real engine ---------------------------------------------------------------

TEST_F(Scripts, BgRunsTheCommandInATask) {
    // The factory returns a new engine at each call, separate from the fixture's engine, which
    // stays attached to the shell's context.
    infra::register_script_engine([] { return std::make_unique<console::lua::Engine>(); });
    Ran started = run("bg --quiet /bin/write /mnt/mem/copy done");
    ASSERT_EQ(started.status, 0) << started.error;
    (void)eventually([] { return infra::tasks::live_ids().empty(); });
    // The wait above ends when no task is alive, or gives up after its time limit. If the command
    // did not write, the fallback text shows that in the failed comparison.
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/copy").value_or("<not written>"), "done");
    // A bare command word, as people type it, is found along the search path.
    started = run("bg --quiet write /mnt/mem/bare done");
    ASSERT_EQ(started.status, 0) << started.error;
    (void)eventually([] { return infra::tasks::live_ids().empty(); });
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/bare").value_or("<not written>"), "done");
    // The tasks are shut down before the factory is withdrawn, so none of them is left to ask for
    // an engine, and later tests do not find this one registered.
    infra::tasks::shutdown_all();
    infra::register_script_engine(nullptr);
}

}  // namespace
