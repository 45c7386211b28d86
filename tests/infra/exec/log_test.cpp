/*
 * Drives the logging calls through a live tree: a test sets values under /settings/log, records
 * with log or log_info, then reads the streams under /log back and compares whole records in
 * order. A record normally goes to its module's own stream and, with the module name in front, to
 * the common stream /log/all. The Log cases use the tree of TreeTest, while the LogReuse cases
 * build a Root of their own. FakeClock takes the place of the system clock where a case depends on
 * the second, and run_threads bounds the cases that record from several threads.
 */
#include "infra/exec/log.hpp"
#include "infra/exec/log_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <ranges>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "../eventually.hpp"
#include "../tree_fixture.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/capture.hpp"
#include "tests/infra/pattern.hpp"

namespace infra {
namespace {

using testing::TreeTest;

// Every record a stream holds, oldest first.
std::vector<std::string> records_of(Node& stream) {
    // A stream that cannot be opened and one that holds no records both give an empty list.
    std::vector<std::string> out;
    auto reader = stream.open(false);
    if (!reader) return out;
    for (;;) {
        StreamRead r = reader->read();
        // Reading ends at the first status other than record, so the list holds what was read up
        // to there.
        if (r.status != StreamRead::record) break;
        out.push_back(r.bytes);
    }
    return out;
}

// The same at an address; empty when there is no stream.
std::vector<std::string> records(const path& address) {
    // Resolving follows links: where /log/m links to a stream elsewhere, that stream's records
    // come back, which the link case in LogReuse relies on. A node of another kind gives an empty
    // list, as the case with a value in the stream's place expects.
    auto found = resolve(address);
    if (!found || found->node->kind() != NodeKind::stream) return {};
    return records_of(*found->node);
}

// The text after the "HH:MM:SS" stamp of each record.
std::vector<std::string> bodies(const path& address) {
    std::vector<std::string> out;
    // The stamp is eight characters long, so "12:34:56 [info] x\n" becomes " [info] x\n". The
    // space after the stamp stays, which is why the expected texts begin with one.
    for (const auto& r : records(address)) out.push_back(r.size() > 8 ? r.substr(8) : r);
    return out;
}

// Takes the entry out of its directory as code does (users cannot remove what /log holds).
infra::Result<void> take_away(const path& address) {
    // Asks the parent directory node itself to let go of the name. A parent that does not resolve
    // and a name that is not there both come back as an error, so a test cannot go on believing
    // the stream is gone.
    auto dir = INFRA_TRY(resolve(address.parent()));
    if (!dir.node->retract(address.name())) return std::unexpected(address.str() + ": nothing to take away");
    return {};
}

// The capacity is kept as text in the stream's metadata. at() throws when the entry is absent, so
// a node without io.records fails the test instead of giving a number.
std::uint64_t capacity_of(const path& address) { return std::stoull(unchecked::stat(address).extra.at("io.records")); }

class Log : public TreeTest {};

TEST_F(Log, DefaultThresholdIsInfo) {
    // Each record's text is its own level name, so the list below shows directly which levels
    // passed: trace and debug lie under info and leave nothing.
    for (auto level : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error})
        log("app", log_level_name(level), level);
    EXPECT_EQ(bodies(path("/log/app")),
              (std::vector<std::string>{" [info] info\n", " [warning] warning\n", " [error] error\n"}));
}

TEST_F(Log, GlobalLevelAndPerModuleOverride) {
    ASSERT_TRUE(unchecked::write(path("/settings/log/level"), "debug"));
    // The global level is a declared setting and can simply be written. A module's level does not
    // exist until someone makes it, so its directory has to come first and the value is then put
    // into it.
    ASSERT_TRUE(unchecked::mkdirp(path("/settings/log/modules/comm"), nullptr, true));
    ASSERT_TRUE(put(path("/settings/log/modules/comm/level"), "error", nullptr));
    // The module's own level wins over the global one in both directions: comm drops an info
    // record although the global level is debug by now, while app, without a level of its own,
    // follows the global debug.
    log("comm", "hidden", LogLevel::info);
    log("comm", "shown", LogLevel::error);
    log("app", "chatty", LogLevel::debug);
    EXPECT_EQ(bodies(path("/log/comm")), std::vector<std::string>{" [error] shown\n"});
    EXPECT_EQ(bodies(path("/log/app")), std::vector<std::string>{" [debug] chatty\n"});
}

// Records no level lets through are dropped by a remembered floor; every change of the
// log settings between two records must be seen by the second.
TEST_F(Log, EachChangeOfTheLevelSettingsTakesEffectAtTheNextRecord) {
    log("app", "before", LogLevel::debug);
    ASSERT_TRUE(unchecked::write(path("/settings/log/level"), "debug"));
    log("app", "global debug", LogLevel::debug);
    ASSERT_TRUE(unchecked::mkdirp(path("/settings/log/modules/dev"), nullptr, true));
    // A module directory that holds no level yet changes nothing: dev is still judged by the
    // global debug, so this trace record is dropped.
    log("dev", "no own level yet", LogLevel::trace);
    ASSERT_TRUE(put(path("/settings/log/modules/dev/level"), "trace", nullptr));
    log("dev", "own trace", LogLevel::trace);
    // By now trace records have to get through for dev, so the remembered floor must have sunk to
    // trace. The app record passes that floor and must still be refused by the global debug.
    log("app", "app stays at debug", LogLevel::trace);
    ASSERT_TRUE(unchecked::write(path("/settings/log/modules/dev/level"), "error"));
    // The module level has gone from trace to error, so even a warning is refused, though the
    // global debug would let it through.
    log("dev", "raised", LogLevel::warning);
    ASSERT_TRUE(unchecked::write(path("/settings/log/level"), "info"));
    log("app", "global back to info", LogLevel::debug);
    // Removing the value must count as a change too: dev falls back to the global level, which is
    // info again, and the next info record is kept.
    ASSERT_TRUE(unchecked::remove(path("/settings/log/modules/dev/level")));
    log("dev", "back to the global level", LogLevel::info);
    EXPECT_EQ(bodies(path("/log/app")), std::vector<std::string>{" [debug] global debug\n"});
    EXPECT_EQ(bodies(path("/log/dev")),
              (std::vector<std::string>{" [trace] own trace\n", " [info] back to the global level\n"}));
}

TEST_F(Log, LevelWordsThatAreNotExactCountAsAbsent) {
    ASSERT_TRUE(unchecked::mkdirp(path("/settings/log/modules/x"), nullptr, true));
    // Near misses of real level words: a short form, a capital letter, a space in front or behind,
    // and a line break at the end.
    for (const char* word : {"warn", "Info", " info", "error\n", "debug "}) {
        // The declared setting refuses them; a module's own level is a plain value.
        EXPECT_FALSE(unchecked::write(path("/settings/log/level"), word)) << word;
        ASSERT_TRUE(put(path("/settings/log/modules/x/level"), word, nullptr));
        log("x", "low", LogLevel::debug);
        // The word itself serves as the text. For "error\n" the break at the end is cut and the
        // record gets one line end again, so it is stored as " [info] error\n".
        log("x", word, LogLevel::info);
    }
    // Each word fell back to info: no debug record came through.
    EXPECT_EQ(bodies(path("/log/x")), (std::vector<std::string>{" [info] warn\n", " [info] Info\n", " [info]  info\n",
                                                                " [info] error\n", " [info] debug \n"}));
}

// A level or a depth no reader can use counts as the declared default, so each default
// must be one its reader takes, and so must every word the level offers.
TEST(LogSettings, DefaultsAndChoicesAreValuesTheReadersTake) {
    EXPECT_TRUE(parse_log_level(log_level_setting.default_value));
    EXPECT_NE(log_level_setting.choices.find(log_level_setting.default_value), std::string_view::npos);
    // The choices are one string with single spaces between the words. Each piece is parsed as it
    // stands, so a doubled space would give an empty word and fail here.
    for (auto word : std::views::split(log_level_setting.choices, ' '))
        EXPECT_TRUE(parse_log_level(std::string_view(word))) << std::string_view(word);
    // The default is stored as text and has to be turned into a number before it can be held
    // against the lowest and highest count.
    const std::int64_t keep = as_integer(log_keep_setting.default_value, 0);
    EXPECT_GE(keep, log_keep_setting.lowest);
    EXPECT_LE(keep, static_cast<std::int64_t>(max_log_keep));
}

TEST_F(Log, ModuleNamesAreCleaned) {
    // A space, a slash, a tab and a line break each become "-", so "a\tb\nc" is stored as "a-b-c".
    // The empty name, "." and ".." cannot name an entry of /log and become "app".
    const std::pair<const char*, const char*> cases[] = {
        {"my module/x", "my-module-x"}, {"", "app"}, {"..", "app"}, {".", "app"}, {"a\tb\nc", "a-b-c"}};
    for (auto [given, stored] : cases) {
        log_info(given, "hello");
        // Three of the cases end up in the same app stream, so only its newest record is compared.
        EXPECT_EQ(bodies(path("/log") / stored).back(), " [info] hello\n") << given;
        // The common stream shows the cleaned name as well, not the one the caller gave.
        EXPECT_EQ(bodies(path("/log/all")).back(), fmt::format(" [{}] [info] hello\n", stored)) << given;
    }
}

TEST_F(Log, LineEndsAreCutAndInnerBreaksKept) {
    log_info("app", "one\r\n");
    // Nothing is left of this text once its line ends are cut, so it makes no record at all, just
    // like the empty text after it.
    log_info("app", "\r\n\n");
    log_info("app", "");
    log_info("app", "two\nlines\n");
    EXPECT_EQ(bodies(path("/log/app")), (std::vector<std::string>{" [info] one\n", " [info] two\nlines\n"}));
}

TEST_F(Log, ModuleAllGoesOnlyToTheCommonStream) {
    // The common stream may hold records already, so the count is taken first. Exactly one more
    // afterwards shows that module "all" is not written twice, once as a module and once as the
    // common stream.
    std::size_t before = records(path("/log/all")).size();
    log_info("all", "shared");
    auto all = bodies(path("/log/all"));
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back(), " [all] [info] shared\n");
}

TEST_F(Log, RecordLinesCarryTheLocalTime) {
    auto stamp = [] {
        std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm local{};
        localtime_r(&now, &local);
        return fmt::format("{:%H:%M:%S}", local);
    };
    // The second may turn over while the record is made, so the time is taken on both sides and
    // the record's stamp has to equal one of the two.
    std::string before = stamp();
    log_info("app", "started");
    std::string after = stamp();
    std::string line = records(path("/log/app")).back();
    std::string all = records(path("/log/all")).back();
    EXPECT_TRUE(infra::testing::Pattern("[0-9]{2}:[0-9]{2}:[0-9]{2} \\[info\\] started\n").matches(line)) << line;
    std::string time = line.substr(0, 8);
    EXPECT_TRUE(time == before || time == after) << time << " not in " << before << ".." << after;
    // Both copies of a record must carry the same stamp, so the stamp of the module's line is used
    // to build the expected common line.
    EXPECT_EQ(all, time + " [app] [info] started\n");
}

TEST_F(Log, StreamsAreDescribed) {
    // A module's stream is made by its first record, so there is nothing to describe at /log/app
    // before this call.
    log_info("app", "x");
    Meta app = unchecked::stat(path("/log/app"));
    EXPECT_EQ(app.caption, "What app recorded");
    EXPECT_EQ(app.hint, "`cat /log/app` — this module only");
    EXPECT_EQ(app.format, "lines");
    EXPECT_TRUE(app.readonly);
    Meta all = unchecked::stat(path("/log/all"));
    EXPECT_EQ(all.caption, "Everything, in time order");
    EXPECT_EQ(all.hint, "`cat /log/all` — every module's records, `[module]` in front");
}

TEST_F(Log, KeepSettingSizesNewStreams) {
    // Zero, a negative number and a word that is no number all give 2000 records. A usable count
    // is taken as it is, and one that is too large is cut to max_log_keep.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"0", 2000}, {"-5", 2000}, {"many", 2000}, {"3", 3}, {"1000000000", max_log_keep}};
    int n = 0;
    for (auto [keep, capacity] : cases) {
        testing::write_setting("log/keep", keep);
        // A stream's capacity is fixed when it is made, so each case needs a module that has not
        // recorded yet. The names run from m0 to m4, and the case with capacity 3 is the fourth,
        // hence m3, which the rest of the test goes on using.
        std::string module = fmt::format("m{}", n++);
        log_info(module, "first");
        EXPECT_EQ(capacity_of(path("/log") / module), capacity) << keep;
    }
    // A ring of three keeps the newest three records.
    for (const char* text : {"second", "third", "fourth"}) log_info("m3", text);
    EXPECT_EQ(bodies(path("/log/m3")),
              (std::vector<std::string>{" [info] second\n", " [info] third\n", " [info] fourth\n"}));
    // Changing the setting later leaves existing streams as they are.
    ASSERT_TRUE(unchecked::write(path("/settings/log/keep"), "7"));
    // The setting says 7 now, but the stream was made with 3 and stays that way.
    log_info("m3", "fifth");
    EXPECT_EQ(capacity_of(path("/log/m3")), 3U);
}

TEST_F(Log, ANodeOfAnotherKindKeepsTheModuleOutOfItsStream) {
    // The name is taken by a plain value before the module records for the first time. The record
    // must neither overwrite the value nor get lost: it still reaches /log/all.
    auto made = unchecked::insert(path("/log/busy"), std::make_shared<MemValue>("mine"), nullptr);
    ASSERT_TRUE(made) << made.error();
    log_info("busy", "still recorded");
    EXPECT_EQ(unchecked::read(path("/log/busy")).value(), "mine");
    EXPECT_EQ(bodies(path("/log/all")).back(), " [busy] [info] still recorded\n");
}

TEST_F(Log, RecordsMadeInsideRecordingAreDroppedAndWatchersCannotMakeItThrow) {
    log_info("app", "made");
    auto all = resolve(path("/log/all"));
    ASSERT_TRUE(all);
    int calls = 0;
    // The watcher runs while the record that triggered it is still being made, and it records
    // again itself. If that inner record were taken, it would reach /log/all, call the watcher
    // once more and go on without end. One call and no /log/echo show that it was dropped.
    Watch echo = all->node->add_watch(
        [&](const Event&) {
            ++calls;
            log_info("echo", "inside");
        },
        WatchFilter{});
    log_info("app", "watched");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(exists(path("/log/echo")));
    // Cancelled before the next watcher is added, so that only one of them sees the records that
    // follow.
    echo.cancel();

    Watch thrower = all->node->add_watch([](const Event&) { throw std::runtime_error("watcher failed"); },
                                         WatchFilter{});
    EXPECT_NO_THROW(log_info("app", "thrown at"));
    thrower.cancel();
    // Whatever keeps inner records out has to be lifted even when a watcher throws. Otherwise this
    // record would be taken for an inner one and dropped.
    log_info("app", "after");
    EXPECT_EQ(bodies(path("/log/app")).back(), " [info] after\n");
}

// Runs `body(t)` on `count` threads started together; false when they have not all
// finished within the limit (the threads are then left running, holding only `state`).
bool run_threads(int count, std::function<void(int)> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Each thread shares ownership of this state, because a detached thread goes on after
    // run_threads has returned. For the same reason a body must not refer to local variables of
    // its caller. The lambdas passed in this file capture nothing.
    struct State {
        std::atomic<bool> go{false};
        std::atomic<int> finished{0};
        std::function<void(int)> body;
    };
    auto state = std::make_shared<State>();
    state->body = std::move(body);
    std::vector<std::thread> pool;
    for (int t = 0; t < count; ++t)
        pool.emplace_back([state, t] {
            // The wait for the start signal ends after ten seconds in any case, so no thread spins
            // for good.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!state->go.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            state->body(t);
            // Counted only after the body has returned, so a full count means that all the work is
            // done.
            state->finished.fetch_add(1);
        });
    // Given only when every thread exists, so that the bodies overlap instead of running one after
    // another as the threads are made.
    state->go.store(true);
    const bool done = testing::eventually([&] { return state->finished.load() == count; }, limit);
    // Destroying a std::thread that is neither joined nor detached ends the program. Joining is
    // used only when all bodies have returned, so it cannot wait long. In the other case it could
    // block for ever.
    for (auto& thread : pool) {
        if (done)
            thread.join();
        else
            thread.detach();
    }
    return done;
}

TEST_F(Log, ThreadsRacingForANewModuleShareOneStream) {
    constexpr int threads = 4;
    constexpr int each = 100;
    ASSERT_TRUE(run_threads(threads, [](int t) {
        for (int i = 0; i < each; ++i) log_info("race", fmt::format("{}-{}", t, i));
    })) << "the recording threads did not finish";
    // 4 threads with 100 records each make 400, well under the default capacity of 2000, so none
    // is pushed out. Had two threads each made a stream of their own, the records in the one that
    // lost would be missing here.
    EXPECT_EQ(records(path("/log/race")).size(), std::size_t{threads * each});
}

// Four threads record at once, each to its own module and to a shared one, while one
// of them changes its level halfway: every kept record reaches its streams exactly once,
// each thread's in its own order.
TEST_F(Log, FourThreadsRecordingAtOnceKeepEveryRecordOnce) {
    constexpr int threads = 4;
    constexpr int each = 400;
    // /log/all made again, deep enough for every record.
    ASSERT_TRUE(unchecked::write(path("/settings/log/keep"), "10000"));
    // The new setting does not change a stream that exists already, so it has to go and be made
    // again by the next record. This test puts 4 * 400 * 2 = 3200 records into it, more than the
    // default 2000.
    ASSERT_TRUE(take_away(path("/log/all")));
    ASSERT_TRUE(run_threads(threads, [](int t) {
        const std::string own = fmt::format("t{}", t);
        for (int i = 0; i < each; ++i) {
            log_info(own, fmt::format("{}", i));
            // Even rounds go to the shared stream and odd ones to the thread's own. With the info
            // record before it, each round leaves two records in /log/all, and the debug record
            // after it leaves none.
            log(i % 2 == 0 ? "shared" : own, fmt::format("{}-{}", t, i), LogLevel::warning);
            log(own, "dropped", LogLevel::debug);
        }
    })) << "the recording threads did not finish";
    auto all = bodies(path("/log/all"));
    ASSERT_EQ(all.size(), threads * each * 2U);
    for (int t = 0; t < threads; ++t) {
        const std::string own = fmt::format("t{}", t);
        auto mine = bodies(path("/log") / own);
        // 400 info records and the 200 warnings of the odd rounds make 600.
        ASSERT_EQ(mine.size(), each + each / 2U) << own;
        // The module's own stream: its info records in order, its odd warnings between them.
        std::size_t at = 0;
        // An even round takes one record of the stream and an odd round two: round 0 is at index
        // 0, round 1 at 1 and 2, round 2 at 3.
        for (int i = 0; i < each; ++i) {
            EXPECT_EQ(mine[at++], fmt::format(" [info] {}\n", i)) << own;
            if (i % 2 == 1) {
                EXPECT_EQ(mine[at++], fmt::format(" [warning] {}-{}\n", t, i)) << own;
            }
        }
        // /log/all: the same records of this thread, in the same order.
        std::vector<std::string> seen;
        // A shared record does not name its thread in the module field, so it is recognised by its
        // text, which begins with the thread number and a dash. What the other threads recorded in
        // between is left out.
        for (const auto& line : all) {
            if (line.starts_with(fmt::format(" [{}] ", own)) ||
                line.starts_with(fmt::format(" [shared] [warning] {}-", t)))
                seen.push_back(line);
        }
        ASSERT_EQ(seen.size(), each * 2U) << own;
        for (int i = 0; i < each; ++i) {
            // Each round left two lines in a row among those of its thread, so round 3 is found at
            // 6 and 7.
            EXPECT_EQ(seen[2 * i], fmt::format(" [{}] [info] {}\n", own, i));
            EXPECT_EQ(seen[2 * i + 1],
                      fmt::format(" [{}] [warning] {}-{}\n", i % 2 == 0 ? std::string("shared") : own, t, i));
        }
    }
    // Half of the 1600 rounds are even, which makes 800 records.
    EXPECT_EQ(records(path("/log/shared")).size(), threads * each / 2U);
}

TEST_F(Log, WithoutATreeNothingIsRecordedAndNothingFails) {
    // With no tree there is neither a setting to read nor a stream to write to. The record has to
    // vanish quietly instead of throwing at the caller.
    root.reset();
    EXPECT_NO_THROW(log_info("app", "nowhere"));
}

// A clock records read in place of the system's, for as long as the object lives.
class FakeClock {
public:
    // The time is set before the clock is installed, so no record reads what an earlier object
    // left behind. The clock is a plain function and its time is static, so two objects must not
    // live at once: the first to go would put the system clock back for both.
    explicit FakeClock(std::chrono::nanoseconds since_epoch) {
        now_ns.store(since_epoch.count());
        set_log_clock_for_testing(&now);
    }
    ~FakeClock() { set_log_clock_for_testing(nullptr); }
    // The destructor of a copy would put the system clock back while the original is still in use.
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    static void advance(std::chrono::nanoseconds by) { now_ns.fetch_add(by.count()); }
    // The "HH:MM:SS" of the clock's current second in local time.
    static std::string stamp() {
        // Whole seconds only, cut the way a stamp is: 1700000000600 milliseconds count as second
        // 1700000000.
        std::time_t second = static_cast<std::time_t>(now_ns.load() / 1000000000);
        std::tm local{};
        localtime_r(&second, &local);
        return fmt::format("{:%H:%M:%S}", local);
    }

private:
    static std::chrono::system_clock::time_point now() noexcept {
        // The system clock's own unit differs between standard libraries and may be coarser than a
        // nanosecond, so the count needs an explicit cast.
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(now_ns.load())));
    }
    // Nanoseconds since the epoch. The value outlives the objects, which is why the constructor
    // sets it anew each time.
    static inline std::atomic<std::int64_t> now_ns{0};
};

// Lines of module m in /log/all, without their stamps.
std::vector<std::string> all_lines_of_m() {
    // The stamp is skipped only to test for the module name. The lines themselves are returned
    // whole, because the cases compare the stamps as well.
    std::vector<std::string> out;
    for (const auto& line : records(path("/log/all")))
        if (line.substr(8).starts_with(" [m] ")) out.push_back(line);
    return out;
}

// The records without the one that settles the streams.
std::vector<std::string> unsettled(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) { return line.ends_with(" settling\n"); });
    return lines;
}

// What records reuse between them (the levels, the streams, the stamp) must follow every
// change of what they were taken from: each case records twice to module m, changing one
// input between the two records, and sees the second record follow the change.
TEST(LogReuse, EachInputChangedBetweenTwoRecordsIsSeenByTheSecond) {
    using Tree = std::unique_ptr<Root>;
    // One change and what must follow from it. The expected lists hold only the texts "first" and
    // "second", and the loop below adds the stamp, the module and the level to them.
    struct Case {
        const char* change;
        LogLevel first;
        LogLevel second;
        std::function<void()> before;  // ahead of the first record
        std::function<void(Tree&)> between;
        std::vector<const char*> in_module;  // which records /log/m holds afterwards
        std::vector<const char*> in_all;     // which of m's records /log/all holds
    };
    // Reports a failure and lets the case go on, since these steps run inside lambdas, where an
    // ASSERT would leave only the lambda. It is generic because the calls return results of
    // different types.
    auto ok = [](const auto& result) {
        if (!result) ADD_FAILURE() << result.error();
    };
    auto set_module_level = [ok](const char* level) {
        ok(unchecked::mkdirp(path("/settings/log/modules/m"), nullptr, true));
        ok(put(path("/settings/log/modules/m/level"), level, nullptr));
    };
    // The lambdas are copied into the vector of cases, so they share the slot through the outer
    // pointer. The inner pointer is what holds the node, and it is empty in the cases that hold
    // nothing.
    auto held = std::make_shared<std::shared_ptr<Node>>();  // keeps a taken stream alive
    auto over = std::make_shared<Tree>();                   // a tree above the case's own
    const std::vector<Case> cases = {
        {"the global level lowered",
         LogLevel::debug,
         LogLevel::debug,
         {},
         [ok](Tree&) { ok(unchecked::write(path("/settings/log/level"), "debug")); },
         {"second"},
         {"second"}},
        {"the global level raised",
         LogLevel::info,
         LogLevel::info,
         {},
         [ok](Tree&) { ok(unchecked::write(path("/settings/log/level"), "error")); },
         {"first"},
         {"first"}},
        {"the global level raised while another module's stays low",
         LogLevel::info,
         LogLevel::info,
         [ok] {
             // The other module's debug level keeps the remembered floor low even after the global
             // level has risen. Module m's info record therefore passes the floor and has to be
             // refused by m's own level, which is the global error.
             ok(unchecked::mkdirp(path("/settings/log/modules/other"), nullptr, true));
             ok(put(path("/settings/log/modules/other/level"), "debug", nullptr));
         },
         [ok](Tree&) { ok(unchecked::write(path("/settings/log/level"), "error")); },
         {"first"},
         {"first"}},
        {"a module level added after the first record",
         LogLevel::info,
         LogLevel::debug,
         {},
         [&](Tree&) { set_module_level("debug"); },
         {"first", "second"},
         {"first", "second"}},
        {"a module level added that raises",
         LogLevel::info,
         LogLevel::info,
         {},
         [&](Tree&) { set_module_level("error"); },
         {"first"},
         {"first"}},
        {"the module level changed",
         LogLevel::trace,
         LogLevel::trace,
         [&] { set_module_level("trace"); },
         [ok](Tree&) { ok(unchecked::write(path("/settings/log/modules/m/level"), "info")); },
         {"first"},
         {"first"}},
        {"the module level removed",
         LogLevel::debug,
         LogLevel::debug,
         [&] { set_module_level("debug"); },
         [ok](Tree&) { ok(unchecked::remove(path("/settings/log/modules/m/level"))); },
         {"first"},
         {"first"}},
        {"the module's stream taken away",
         LogLevel::info,
         LogLevel::info,
         {},
         [ok](Tree&) { ok(take_away(path("/log/m"))); },
         {"second"},
         {"first", "second"}},
        {"the module's stream taken away while someone still holds it",
         LogLevel::info,
         LogLevel::info,
         {},
         [ok, held](Tree&) {
             *held = resolve(path("/log/m")).value().node;
             // The old stream lives on through held, so a record that only asks whether its
             // remembered stream still exists would go on writing to it. It has to notice that the
             // stream is no longer at /log/m.
             ok(take_away(path("/log/m")));
         },
         {"second"},
         {"first", "second"}},
        {"/log/all taken away",
         LogLevel::info,
         LogLevel::info,
         {},
         [ok](Tree&) { ok(take_away(path("/log/all"))); },
         {"first", "second"},
         {"second"}},
        {"another stream hung over the module's",
         LogLevel::info,
         LogLevel::info,
         {},
         [ok](Tree&) { ok(unchecked::adopt(path("/log/m"), std::make_shared<StreamNode>(10), nullptr)); },
         {"second"},
         {"first", "second"}},
        {"a value in place of the module's stream",
         LogLevel::info,
         LogLevel::info,
         {},
         [ok](Tree&) {
             // The stream is taken away first, so that the name is free for the value. After that
             // the module has no stream to write to, and only /log/all receives the second record.
             ok(take_away(path("/log/m")));
             ok(unchecked::insert(path("/log/m"), std::make_shared<MemValue>("mine"), nullptr));
         },
         {},
         {"first", "second"}},
        {"the value in the stream's place taken away",
         LogLevel::info,
         LogLevel::info,
         [ok] { ok(unchecked::insert(path("/log/m"), std::make_shared<MemValue>("mine"), nullptr)); },
         [ok](Tree&) { ok(take_away(path("/log/m"))); },
         {"second"},
         {"first", "second"}},
        {"the stream a link at /log/m leads to replaced",
         LogLevel::info,
         LogLevel::info,
         [ok] {
             // The directory and the stream in it are made before the link, so the link leads
             // somewhere from the moment it stands in /log.
             ok(unchecked::mkdirp(path("/elsewhere"), nullptr, true));
             ok(unchecked::insert(path("/elsewhere/m"), std::make_shared<StreamNode>(10), nullptr));
             ok(unchecked::insert(path("/log/m"), std::make_shared<LinkNode>("/elsewhere/m"), nullptr));
         },
         [ok, held](Tree&) {
             *held = resolve(path("/elsewhere/m")).value().node;
             // Nothing below /log changes here, only the place the link leads to. Watching /log
             // for changes would not be enough to notice that the remembered stream is out of
             // date.
             ok(unchecked::adopt(path("/elsewhere/m"), std::make_shared<StreamNode>(10), nullptr));
         },
         {"second"},
         {"first", "second"}},
        {"a fresh tree",
         LogLevel::info,
         LogLevel::info,
         {},
         [](Tree& tree) {
             // The old tree goes before the new one is made. Building the new one first would be
             // the next case, a tree over a live one.
             tree.reset();
             tree = std::make_unique<Root>();
         },
         {"second"},
         {"second"}},
        {"a tree built over the live one",
         LogLevel::info,
         LogLevel::info,
         {},
         [over](Tree&) { *over = std::make_unique<Root>(); },
         {"second"},
         {"second"}},
        {"the second turned over",
         LogLevel::info,
         LogLevel::info,
         {},
         [](Tree&) { FakeClock::advance(std::chrono::milliseconds(500)); },
         {"first", "second"},
         {"first", "second"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        // Six tenths into a second, so that half a second later is the next one.
        FakeClock clock(std::chrono::milliseconds(1700000000600));
        Tree tree = std::make_unique<Root>();
        // Runs ahead of the settling records, because the streams and levels they settle on are to
        // be those the case has prepared.
        if (c.before) c.before();
        // Settles m's streams first (making them changes /log once more), so that the
        // first record finds them reused.
        log("m", "settling", LogLevel::error);
        // Recorded at error, which passes whichever level the case has set.
        log("m", "settling", LogLevel::error);
        // The fake clock stands still unless a case advances it, so the stamp read here is exactly
        // the one the next record gets.
        const std::string first_stamp = FakeClock::stamp();
        log("m", "first", c.first);
        c.between(tree);
        const std::string second_stamp = FakeClock::stamp();
        log("m", "second", c.second);
        // Builds a whole line, such as "HH:MM:SS [info] first\n" for the module's stream and
        // "HH:MM:SS [m] [info] first\n" for the common one, with the stamp and the level of the
        // record it names.
        auto line = [&](const char* which, bool in_all) {
            const bool first = std::string_view(which) == "first";
            return fmt::format("{} {}[{}] {}\n", first ? first_stamp : second_stamp, in_all ? "[m] " : "",
                               log_level_name(first ? c.first : c.second), which);
        };
        std::vector<std::string> module;
        std::vector<std::string> all;
        for (const char* which : c.in_module) module.push_back(line(which, false));
        for (const char* which : c.in_all) all.push_back(line(which, true));
        EXPECT_EQ(unsettled(records(path("/log/m"))), module);
        EXPECT_EQ(unsettled(all_lines_of_m()), all);
        // A stream taken away while held keeps what it had and gets nothing more.
        if (*held) {
            EXPECT_EQ(unsettled(records_of(**held)), std::vector<std::string>{line("first", false)});
        }
        // Emptied for the next case, which would otherwise check a stream that is not its own.
        held->reset();
        // The tree on top was built last, so it goes before the case's own tree, which ends with
        // this round of the loop.
        over->reset();
    }
}

// A removed log stream is made again as the first one was: described, at the capacity
// the keep setting has now.
TEST_F(Log, RemovedStreamsAreMadeAgainAsNew) {
    log_info("app", "first");
    ASSERT_TRUE(take_away(path("/log/app")));
    ASSERT_TRUE(take_away(path("/log/all")));
    ASSERT_TRUE(unchecked::write(path("/settings/log/keep"), "5"));
    // This one record makes both streams again, and each must take the keep setting as it is now,
    // not as it was at the first making.
    log_info("app", "second");
    for (const char* address : {"/log/app", "/log/all"}) {
        EXPECT_EQ(capacity_of(path(address)), 5U) << address;
        Meta about = unchecked::stat(path(address));
        EXPECT_EQ(about.format, "lines") << address;
        EXPECT_TRUE(about.readonly) << address;
    }
    EXPECT_EQ(unchecked::stat(path("/log/app")).caption, "What app recorded");
    EXPECT_EQ(unchecked::stat(path("/log/all")).caption, "Everything, in time order");
    EXPECT_EQ(bodies(path("/log/app")), std::vector<std::string>{" [info] second\n"});
    // The first record went away with the old stream, so the new common stream begins with the
    // second.
    EXPECT_EQ(bodies(path("/log/all")), std::vector<std::string>{" [app] [info] second\n"});
}

// A record made by a static object's destructor, after the thread's own destructors ran,
// is still recorded. In a child process, so that its exit runs those destructors.
TEST(LogReuse, RecordsMadeDuringStaticDestructionAreKept) {
    pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child leaves only through _exit or std::exit, so it never returns into the test runner
    // that the fork copied.
    if (child == 0) {
        struct LogsWhenDestroyed {
            ~LogsWhenDestroyed() {
                log_info("late", "at exit");
                auto late = bodies(path("/log/late"));
                // Ends the child on the spot with the verdict as its status: 0 when both records
                // are there, 3 when not. No further destructors run.
                _exit(late == std::vector<std::string>{" [info] early\n", " [info] at exit\n"} ? 0 : 3);
            }
        };
        // Never deleted, so the tree is still there when the destructor records during exit.
        static Root& tree = *new Root;  // left for the destructor below
        (void)tree;
        log_info("late", "early");  // fills this thread's caches
        // Made after the first record. Static objects are destroyed in reverse order, so this
        // destructor runs before those of statics the first record set up.
        static LogsWhenDestroyed logs;
        // std::exit destroys the thread's own thread-local objects first and the static ones after
        // that. The status 4 is seen only if the destructor below it in that order never gets to
        // call _exit.
        std::exit(4);
    }
    int status = 0;
    // Asks without blocking, so a child that hangs makes the test fail after a while instead of
    // hanging it too.
    const bool ended = testing::eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) kill(child, SIGKILL);
    ASSERT_TRUE(ended) << "the child did not end";
    // False when a signal ended the child. There is no exit status to read in that case.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the late record is missing; 4: the destructor did not run";
}

TEST(LogLevels, NamesAndParsing) {
    // Numbers outside the enumeration on either side are named info, so a bad cast still gives a
    // readable record.
    EXPECT_STREQ(log_level_name(static_cast<LogLevel>(7)), "info");
    EXPECT_STREQ(log_level_name(static_cast<LogLevel>(-1)), "info");
    for (auto level : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error})
        EXPECT_EQ(parse_log_level(log_level_name(level)), level);
    // Parsing takes the exact words only: no short form, no capitals and no spaces around them.
    for (const char* word : {"warn", "Info", " info", "info ", "ERROR", ""})
        EXPECT_FALSE(parse_log_level(word).has_value()) << word;
}

}  // namespace
}  // namespace infra
