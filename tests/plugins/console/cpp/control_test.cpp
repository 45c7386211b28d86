/*
 * Tests who controls the local console and how that control is given back. With no host installed,
 * acquire_local_control records the holder in /tty/control and refuses a second one; an installed
 * host answers in its place. Success hands out a ControlGuard, which runs its release action once,
 * by release() or by its destructor, and moving it passes that duty on.
 */
#include "plugins/console/cpp/control.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace {

class ControlTest : public ::testing::Test {
protected:
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

// Empty when nobody holds control, so one call serves both checks.
std::string holder() { return infra::unchecked::read_or_empty("/tty/control"); }

TEST_F(ControlTest, HeadlessControlIsTheHoldOnTtyControl) {
    auto first = console::acquire_local_control({"/tty/a1", "MCP client controls this ZAQ runtime", {}});
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->held());
    EXPECT_EQ(holder(), "/tty/a1");

    auto second = console::acquire_local_control({"/tty/a2", "another", {}});
    ASSERT_FALSE(second.has_value());
    // The refusal names the reason and path given by the present holder, not those of the request
    // that failed.
    EXPECT_EQ(second.error(), "/tty/control is held: MCP client controls this ZAQ runtime (/tty/a1)");

    first->release();
    EXPECT_FALSE(first->held());
    EXPECT_EQ(holder(), "");
    second = console::acquire_local_control({"/tty/a2", "another", {}});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(holder(), "/tty/a2");
}

TEST(ControlGuard, ReleaseRunsOnceHoweverItIsReached) {
    int runs = 0;
    {
        console::ControlGuard guard([&] { ++runs; });
        guard.release();
        guard.release();
        // The guard was released before the move, so the new one holds nothing and neither
        // destructor runs the action again.
        console::ControlGuard moved = std::move(guard);
        EXPECT_FALSE(moved.held());
    }
    EXPECT_EQ(runs, 1);

    runs = 0;
    {
        console::ControlGuard source([&] { ++runs; });
        console::ControlGuard target = std::move(source);
        // Read after the move on purpose: the source must be empty, or its release below would run
        // the action while target still holds it.
        EXPECT_FALSE(source.held());
        EXPECT_TRUE(target.held());
        source.release();
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);

    // With no function to call there is nothing to release, so the guard starts out not held.
    console::ControlGuard empty(std::function<void()>{});
    EXPECT_FALSE(empty.held());
}

TEST(ControlGuard, AssigningOverAHeldGuardReleasesItFirstAndThrowsNothing) {
    std::string order;
    console::ControlGuard a([&] { order += "a"; });
    console::ControlGuard b([&] {
        order += "b";
        // Thrown after b was added to order, so the final "ab" shows that the action ran and its
        // exception stayed inside release.
        throw std::runtime_error("swallowed");
    });
    // The action a already holds must run before b's takes its place, or it would be lost.
    a = std::move(b);
    EXPECT_EQ(order, "a");
    EXPECT_TRUE(a.held());
    a = std::move(a);
    EXPECT_TRUE(a.held());
    a.release();
    EXPECT_EQ(order, "ab");
}

// Fails in two ways: acquire by an error result, transcript by an exception, which
// local_transcript must turn into a guard that isn't held.
class CountingHost : public console::LocalControlHost {
public:
    int transcripts = 0;
    infra::Result<console::ControlGuard> acquire(console::ControlRequest) override {
        return infra::fail("counting host");
    }
    console::ControlGuard transcript(const console::ControlRequest&) override {
        ++transcripts;
        throw std::runtime_error("broken");
    }
};

TEST_F(ControlTest, HostsInstallAndRemoveByToken) {
    EXPECT_FALSE(console::local_transcript({"/tty/a1", "MCP client connected", {}}).held());
    auto host = std::make_shared<CountingHost>();
    auto first = console::install_local_control_host(host);
    auto second = console::install_local_control_host(host);
    // The same host installed again gets a new token, one higher, which makes the first one stale.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(console::acquire_local_control({"/tty/a1", "r", {}}).error(), "counting host");
    EXPECT_FALSE(console::local_transcript({"/tty/a1", "MCP client connected", {}}).held());
    EXPECT_EQ(host->transcripts, 1);

    console::remove_local_control_host(first);  // stale token: still installed
    EXPECT_FALSE(console::acquire_local_control({"/tty/a1", "r", {}}).has_value());
    console::remove_local_control_host(second);
    // With the host gone, requests go to /tty/control again.
    EXPECT_TRUE(console::acquire_local_control({"/tty/a1", "r", {}}).has_value());
}

}  // namespace
