/*
 * Tests the process-wide shutdown watchdog: install() gives an object that carries the timeout,
 * the static arm() starts the deadline, and destroying the object uninstalls it. Only one may
 * exist at a time, so each test must let its own go before the next installs. Cases that exercise
 * a short deadline run in a forked child, because an expired deadline ends the whole process.
 */
#include "infra/exec/watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tree_fixture.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace infra {
namespace {

using namespace std::chrono_literals;

// Runs the body in a child process and returns its exit status.
int exit_status_of(const std::function<int()>& body) {
    pid_t child = fork();
    // _exit keeps the child from running the exit handlers and static destructors it inherited
    // from the test program.
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal gives -1, which no real exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Watchdog, TimeoutIsClamped) {
    auto watchdog = ShutdownWatchdog::install();
    // The range is 100 to 30000: 50 rises to 100, 45000 drops to 30000, and both ends stay as
    // given.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{50, 100}, {45000, 30000}, {100, 100}, {30000, 30000}};
    for (auto [given, stored] : cases) {
        watchdog.set_timeout(given);
        EXPECT_EQ(watchdog.timeout(), stored) << given;
    }
}

TEST(Watchdog, OnlyOneIsInstalledAtATime) {
    auto first = ShutdownWatchdog::install();
    try {
        auto second = ShutdownWatchdog::install();
        // Reached only if the second install did not throw.
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "an application shutdown watchdog is already installed");
    }
}

TEST(Watchdog, ArmedAndNeverUninstalledEndsWith124EvenWhenTheMainThreadIsBlocked) {
    auto started = std::chrono::steady_clock::now();
    // The status tells the outcomes apart: 5 if exit handlers ran, 0 if the sleep finished, 124 if
    // the watchdog ended the process.
    int status = exit_status_of([] {
        std::atexit([] { _exit(5); });  // the watchdog ends the process without exit handlers
        auto watchdog = ShutdownWatchdog::install();
        watchdog.set_timeout(100);
        ShutdownWatchdog::arm("frontend finished");
        ShutdownWatchdog::arm("a later reason keeps the first deadline");
        std::this_thread::sleep_for(10s);  // a teardown that hangs
        return 0;
    });
    EXPECT_EQ(status, 124);
    // Five seconds lies well above the timeout and below the 10 s sleep, so a slow machine passes
    // but waiting out the sleep does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Watchdog, UninstalledBeforeTheDeadlineTheProcessGoesOn) {
    int status = exit_status_of([] {
        {
            auto watchdog = ShutdownWatchdog::install();
            watchdog.set_timeout(100);
            ShutdownWatchdog::arm("frontend finished");
            // Half of the timeout passes here. Leaving the block uninstalls the watchdog, and the
            // 150 ms after it run past the old deadline, so a deadline still alive would give 124
            // instead of 7.
            std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(150ms);
        return 7;
    });
    EXPECT_EQ(status, 7);
}

TEST(Watchdog, ArmingWithoutAWatchdogDoesNothing) {
    ShutdownWatchdog::arm("nobody listens");
    auto watchdog = ShutdownWatchdog::install();
    std::this_thread::sleep_for(150ms);  // installed but never armed: no deadline
    SUCCEED();
}

class WatchdogLog : public testing::TreeTest {};

TEST_F(WatchdogLog, OnlyTheFirstReasonIsLogged) {
    // The reason is logged at debug level, so the log must let that level through.
    ASSERT_TRUE(unchecked::write(path("/settings/log/level"), "debug"));
    auto watchdog = ShutdownWatchdog::install();
    // The longest timeout allowed, since this armed watchdog runs in the test process itself and
    // must not fire while the log is read.
    watchdog.set_timeout(30000);
    ShutdownWatchdog::arm("frontend finished");
    ShutdownWatchdog::arm("console closed");
    auto found = resolve(path("/log/runtime"));
    ASSERT_TRUE(found) << found.error();
    auto reader = found->node->open(false);
    std::vector<std::string> lines;
    // Drops the first eight characters of each record, which the expected text leaves out; substr
    // would throw on a shorter record.
    for (StreamRead r = reader->read(); r.status == StreamRead::record; r = reader->read())
        lines.push_back(r.bytes.substr(8));
    EXPECT_EQ(lines, std::vector<std::string>{" [debug] frontend finished\n"});
}

TEST(Watchdog, ArmingRacesWithUninstallingSafely) {
    std::atomic<bool> done{false};
    std::thread armer([&] {
        while (!done.load()) ShutdownWatchdog::arm("racing");
    });
    // Each round installs and destroys a watchdog while the other thread keeps arming, so arm()
    // meets it at any stage.
    for (int i = 0; i < 50; ++i) {
        auto watchdog = ShutdownWatchdog::install();
        watchdog.set_timeout(30000);
    }
    // Must come before the join, or the arming loop would never end.
    done.store(true);
    armer.join();
    SUCCEED();
}

}  // namespace
}  // namespace infra
