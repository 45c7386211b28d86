#include "infra/exec/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "../tree_fixture.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/values.hpp"

namespace infra {
namespace {

using testing::TreeTest;

// Every record a stream holds, oldest first; empty when there is no stream.
std::vector<std::string> records(const path& address) {
    std::vector<std::string> out;
    auto found = resolve(address);
    if (!found || found->node->kind() != NodeKind::stream) return out;
    auto reader = found->node->open(false);
    if (!reader) return out;
    for (;;) {
        StreamRead r = reader->read();
        if (r.status != StreamRead::record) break;
        out.push_back(r.bytes);
    }
    return out;
}

// The text after the "HH:MM:SS" stamp of each record.
std::vector<std::string> bodies(const path& address) {
    std::vector<std::string> out;
    for (const auto& r : records(address)) out.push_back(r.size() > 8 ? r.substr(8) : r);
    return out;
}

std::uint64_t capacity_of(const path& address) { return std::stoull(stat(address).extra.at("io.records")); }

class Log : public TreeTest {};

TEST_F(Log, DefaultThresholdIsInfo) {
    for (auto level : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error})
        log("app", log_level_name(level), level);
    EXPECT_EQ(bodies(path("/log/app")),
              (std::vector<std::string>{" [info] info\n", " [warning] warning\n", " [error] error\n"}));
}

TEST_F(Log, GlobalLevelAndPerModuleOverride) {
    ASSERT_TRUE(write(path("/settings/log/level"), "debug"));
    ASSERT_TRUE(mkdirp(path("/settings/log/modules/comm"), nullptr, true));
    ASSERT_TRUE(put(path("/settings/log/modules/comm/level"), "error", nullptr));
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
    ASSERT_TRUE(write(path("/settings/log/level"), "debug"));
    log("app", "global debug", LogLevel::debug);
    ASSERT_TRUE(mkdirp(path("/settings/log/modules/dev"), nullptr, true));
    log("dev", "no own level yet", LogLevel::trace);
    ASSERT_TRUE(put(path("/settings/log/modules/dev/level"), "trace", nullptr));
    log("dev", "own trace", LogLevel::trace);
    log("app", "app stays at debug", LogLevel::trace);
    ASSERT_TRUE(write(path("/settings/log/modules/dev/level"), "error"));
    log("dev", "raised", LogLevel::warning);
    ASSERT_TRUE(write(path("/settings/log/level"), "info"));
    log("app", "global back to info", LogLevel::debug);
    ASSERT_TRUE(remove(path("/settings/log/modules/dev/level")));
    log("dev", "back to the global level", LogLevel::info);
    EXPECT_EQ(bodies(path("/log/app")), std::vector<std::string>{" [debug] global debug\n"});
    EXPECT_EQ(bodies(path("/log/dev")),
              (std::vector<std::string>{" [trace] own trace\n", " [info] back to the global level\n"}));
}

TEST_F(Log, LevelWordsThatAreNotExactCountAsAbsent) {
    ASSERT_TRUE(mkdirp(path("/settings/log/modules/x"), nullptr, true));
    for (const char* word : {"warn", "Info", " info", "error\n", "debug "}) {
        // The declared setting refuses them; a module's own level is a plain value.
        EXPECT_FALSE(write(path("/settings/log/level"), word)) << word;
        ASSERT_TRUE(put(path("/settings/log/modules/x/level"), word, nullptr));
        log("x", "low", LogLevel::debug);
        log("x", word, LogLevel::info);
    }
    // Each word fell back to info: no debug record came through.
    EXPECT_EQ(bodies(path("/log/x")), (std::vector<std::string>{" [info] warn\n", " [info] Info\n", " [info]  info\n",
                                                                " [info] error\n", " [info] debug \n"}));
}

TEST_F(Log, ModuleNamesAreCleaned) {
    const std::pair<const char*, const char*> cases[] = {
        {"my module/x", "my-module-x"}, {"", "app"}, {"..", "app"}, {".", "app"}, {"a\tb\nc", "a-b-c"}};
    for (auto [given, stored] : cases) {
        log_info(given, "hello");
        EXPECT_EQ(bodies(path("/log") / stored).back(), " [info] hello\n") << given;
        EXPECT_EQ(bodies(path("/log/all")).back(), fmt::format(" [{}] [info] hello\n", stored)) << given;
    }
}

TEST_F(Log, LineEndsAreCutAndInnerBreaksKept) {
    log_info("app", "one\r\n");
    log_info("app", "\r\n\n");
    log_info("app", "");
    log_info("app", "two\nlines\n");
    EXPECT_EQ(bodies(path("/log/app")), (std::vector<std::string>{" [info] one\n", " [info] two\nlines\n"}));
}

TEST_F(Log, ModuleAllGoesOnlyToTheCommonStream) {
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
    std::string before = stamp();
    log_info("app", "started");
    std::string after = stamp();
    std::string line = records(path("/log/app")).back();
    std::string all = records(path("/log/all")).back();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d \[info\] started\n)"))) << line;
    std::string time = line.substr(0, 8);
    EXPECT_TRUE(time == before || time == after) << time << " not in " << before << ".." << after;
    EXPECT_EQ(all, time + " [app] [info] started\n");
}

TEST_F(Log, StreamsAreDescribed) {
    log_info("app", "x");
    Meta app = stat(path("/log/app"));
    EXPECT_EQ(app.caption, "What app recorded");
    EXPECT_EQ(app.hint, "`cat /log/app` — this module only");
    EXPECT_EQ(app.format, "lines");
    EXPECT_TRUE(app.readonly);
    Meta all = stat(path("/log/all"));
    EXPECT_EQ(all.caption, "Everything, in time order");
    EXPECT_EQ(all.hint, "`cat /log/all` — every module's records, `[module]` in front");
}

TEST_F(Log, KeepSettingSizesNewStreams) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"0", 2000}, {"-5", 2000}, {"many", 2000}, {"3", 3}, {"1000000000", max_log_keep}};
    int n = 0;
    for (auto [keep, capacity] : cases) {
        ASSERT_TRUE(write(path("/settings/log/keep"), keep));
        std::string module = fmt::format("m{}", n++);
        log_info(module, "first");
        EXPECT_EQ(capacity_of(path("/log") / module), capacity) << keep;
    }
    // A ring of three keeps the newest three records.
    for (const char* text : {"second", "third", "fourth"}) log_info("m3", text);
    EXPECT_EQ(bodies(path("/log/m3")),
              (std::vector<std::string>{" [info] second\n", " [info] third\n", " [info] fourth\n"}));
    // Changing the setting later leaves existing streams as they are.
    ASSERT_TRUE(write(path("/settings/log/keep"), "7"));
    log_info("m3", "fifth");
    EXPECT_EQ(capacity_of(path("/log/m3")), 3U);
}

TEST_F(Log, ANodeOfAnotherKindKeepsTheModuleOutOfItsStream) {
    auto made = insert(path("/log/busy"), std::make_shared<MemValue>("mine"), nullptr);
    ASSERT_TRUE(made) << made.error();
    log_info("busy", "still recorded");
    EXPECT_EQ(read(path("/log/busy")).value(), "mine");
    EXPECT_EQ(bodies(path("/log/all")).back(), " [busy] [info] still recorded\n");
}

TEST_F(Log, RecordsMadeInsideRecordingAreDroppedAndWatchersCannotMakeItThrow) {
    log_info("app", "made");
    auto all = resolve(path("/log/all"));
    ASSERT_TRUE(all);
    int calls = 0;
    Watch echo = all->node->add_watch(
        [&](const Event&) {
            ++calls;
            log_info("echo", "inside");
        },
        WatchFilter{});
    log_info("app", "watched");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(exists(path("/log/echo")));
    echo.cancel();

    Watch thrower = all->node->add_watch([](const Event&) { throw std::runtime_error("watcher failed"); },
                                         WatchFilter{});
    EXPECT_NO_THROW(log_info("app", "thrown at"));
    thrower.cancel();
    log_info("app", "after");
    EXPECT_EQ(bodies(path("/log/app")).back(), " [info] after\n");
}

TEST_F(Log, ThreadsRacingForANewModuleShareOneStream) {
    constexpr int threads = 4;
    constexpr int each = 100;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < each; ++i) log_info("race", fmt::format("{}-{}", t, i));
        });
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(records(path("/log/race")).size(), std::size_t{threads * each});
}

TEST_F(Log, WithoutATreeNothingIsRecordedAndNothingFails) {
    root.reset();
    EXPECT_NO_THROW(log_info("app", "nowhere"));
}

TEST(LogLevels, NamesAndParsing) {
    EXPECT_STREQ(log_level_name(static_cast<LogLevel>(7)), "info");
    EXPECT_STREQ(log_level_name(static_cast<LogLevel>(-1)), "info");
    for (auto level : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error})
        EXPECT_EQ(parse_log_level(log_level_name(level)), level);
    for (const char* word : {"warn", "Info", " info", "info ", "ERROR", ""})
        EXPECT_FALSE(parse_log_level(word).has_value()) << word;
}

}  // namespace
}  // namespace infra
