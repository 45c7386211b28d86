/*
 * Drives request exchanges over a fake link and checks which outcomes leave an exchange usable,
 * which fail that exchange alone, and which close the channel for later ones too. The echo
 * function picks the instrument's behaviour by command number, and an instrument thread writes its
 * records back into the route. An exchange holds the link until it is destroyed, so tests that
 * acquire a second one after the first put the first in an inner scope. Tests that need no reply
 * start no instrument.
 */
#include "plugins/jqq/cpp/jqq/exchange.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/plugins/jqq/cpp/jqq/instrument.hpp"

namespace jqq {
namespace {

using namespace std::string_literals;
using testing::Instrument;
using testing::word;

// Commands 96 to 99 select the failures: silence, a reply without status, status 5, and an
// unknown-command notice. A normal reply carries the command plus 1000, a zero status byte and the
// payload.
std::vector<std::string> echo(std::uint16_t command, const std::string& payload) {
    if (command == 99) return {word(cmd_unknown) + "\0"s.substr(0, 1) + word(99)};
    if (command == 98) return {word(98 + 1000) + "\x05"};
    if (command == 97) return {word(97 + 1000)};
    if (command == 96) return {};
    // Three records that must be skipped come before the real reply: one too short to hold a
    // command, one for another command, and an unknown-command notice about 4242. A test must
    // therefore not send 4242 itself, since that notice would then decide the exchange.
    return {"x", word(command + 1001) + "\0other"s, word(cmd_unknown) + "\0"s.substr(0, 1) + word(4242),
            word(command + 1000) + '\0' + payload};
}

class ExchangeTest : public testing::RoutedDeviceTest {
protected:
    const std::chrono::milliseconds second{1000};
};

TEST_F(ExchangeTest, RequestsAndRepliesInStep) {
    Instrument instrument(link / "jqq/5", echo);
    auto exchange = Exchange::acquire(device, second * 5, {});
    ASSERT_TRUE(exchange) << exchange.error().message;
    auto empty = exchange->transact(1, "", second, false);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(*empty, "");
    // 64535 is the highest command that works, because its reply is 65535; 64536 would need 65536,
    // which does not fit in 16 bits.
    auto echoed = exchange->transact(64535, "abc", second, false);
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, "abc");
    EXPECT_EQ(exchange->transact(64536, "", second, false).error().message,
              "the JQQ reply command exceeds the wire range");
    auto refused = exchange->transact(98, "", second, false);
    EXPECT_EQ(refused.error().message, "the instrument refused with error 5");
    EXPECT_TRUE(refused.error().from_instrument);
    EXPECT_EQ(refused.error().status, 5);
    auto unknown = exchange->transact(99, "", second, false);
    EXPECT_EQ(unknown.error().message, "the instrument does not know command 99 — check its firmware version");
    EXPECT_TRUE(unknown.error().from_instrument);
    // A refusal and an unknown command are still complete answers, so the same exchange must go on
    // working after both.
    EXPECT_TRUE(exchange->transact(2, "again", second, false));
    EXPECT_FALSE(exchange->failed());
    EXPECT_EQ(exchange->transact(3, "", std::chrono::milliseconds(0), false).error().message,
              "the JQQ operation deadline expired");
}

TEST_F(ExchangeTest, ExchangesOnOneLinkNeverOverlap) {
    // No instrument is needed, as nothing is sent: the first exchange stays alive and the second
    // waits out its 50 ms.
    auto first = Exchange::acquire(device, second, {});
    ASSERT_TRUE(first);
    EXPECT_EQ(Exchange::acquire(device, std::chrono::milliseconds(50), {}).error().message,
              "timeout waiting for the instance");
}

TEST_F(ExchangeTest, SilenceFailsTheExchangeButNotTheChannel) {
    Instrument instrument(link / "jqq/5", echo);
    {
        // The scope destroys the failed exchange and so frees the link for the new one below.
        auto exchange = Exchange::acquire(device, second * 5, {});
        ASSERT_TRUE(exchange);
        EXPECT_EQ(exchange->transact(96, "", std::chrono::milliseconds(50), false).error().message,
                  "the instrument did not answer before the deadline");
        EXPECT_TRUE(exchange->failed());
        EXPECT_EQ(exchange->transact(1, "", second, false).error().message,
                  "the JQQ exchange failed: reconnect before retrying");
    }
    EXPECT_TRUE(exchange_once(device, 1, "ok", second));
}

TEST_F(ExchangeTest, AReplyWithoutStatusClosesTheChannelForGood) {
    Instrument instrument(link / "jqq/5", echo);
    {
        auto exchange = Exchange::acquire(device, second, {});
        ASSERT_TRUE(exchange);
        EXPECT_EQ(exchange->transact(97, "", second, false).error().message, "the JQQ reply has no status byte");
    }
    // Unlike silence, a malformed reply outlasts its exchange: the next acquire is refused at once
    // as closed.
    EXPECT_EQ(Exchange::acquire(device, second, {}).error().message, "the instance is closed");
}

TEST_F(ExchangeTest, InterruptionAndItsLimits) {
    std::atomic<bool> stop{true};
    auto interrupted = [&] { return stop.load(); };
    EXPECT_EQ(Exchange::acquire(device, second, interrupted).error().message, "JQQ exchange interrupted");
    stop = false;
    Instrument instrument(link / "jqq/5", echo);
    auto exchange = Exchange::acquire(device, std::chrono::milliseconds(20), interrupted);
    ASSERT_TRUE(exchange);
    // Sleeping 30 ms takes the exchange past its own 20 ms deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Past the exchange's own deadline, a clean-up command still goes, even interrupted.
    stop = true;
    // Bounded generously: the echo answers at once, but a loaded machine may take its time.
    auto cleanup = exchange->transact(5, "close", std::chrono::seconds(10), true);
    ASSERT_TRUE(cleanup) << cleanup.error().message;
    EXPECT_EQ(*cleanup, "close");
    // With the last argument false the interrupt counts again, and it is reported ahead of the
    // deadline that has also passed.
    EXPECT_EQ(exchange->transact(5, "", second, false).error().message, "JQQ exchange interrupted");
}

// An interrupt while the exchange waits on a silent instrument ends the wait, long before
// the deadline.
TEST_F(ExchangeTest, AnInterruptEndsTheWaitForAReply) {
    Instrument instrument(link / "jqq/5", echo);
    std::atomic<bool> stop{false};
    auto exchange = Exchange::acquire(device, std::chrono::seconds(60), [&] { return stop.load(); });
    ASSERT_TRUE(exchange);
    // Declared after the flag and the exchange, so it is joined before either of them goes.
    std::jthread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange->transact(96, "", std::chrono::seconds(60), false).error().message, "JQQ exchange interrupted");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(ExchangeTest, PipesAndChannelMustBeThere) {
    EXPECT_EQ(Exchange::acquire(infra::path("/mnt/mem/nodevice"), second, {}).error().message,
              "the JQQ pipes are unavailable");
    // The pipes stay in place, so the second message can come from the missing channel alone.
    ASSERT_TRUE(infra::unchecked::rm(link / "jqq/channel"));
    EXPECT_EQ(Exchange::acquire(device, second, {}).error().message,
              "the JQQ route has no command channel: start its pump first");
}

}  // namespace
}  // namespace jqq
