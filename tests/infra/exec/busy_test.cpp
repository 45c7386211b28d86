/*
 * Checks that a BusyGuard turns the busy node of its context's session to "1" while at least one
 * guard is held, and back to "0" after the last. The fixture inserts the node at /tty/b/busy,
 * watches it, and points the context at /tty/b, so each test compares the node's text with the
 * events recorded. A watcher that can be told to throw covers failures on entry and on release.
 */
#include "infra/exec/busy.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "../tree_fixture.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace infra {
namespace {

using testing::error_of;

class Busy : public testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unchecked::mkdirp(path("/tty/b"), nullptr, true));
        ASSERT_TRUE(unchecked::insert(path("/tty/b/busy"), busy, nullptr));
        watch = busy->add_watch(
            [this](const Event& e) {
                // Recorded before the throw, so a failing event still counts in events.
                events.push_back(e.kind);
                if (throw_on_event) throw std::runtime_error("the status line broke");
            },
            WatchFilter{});
        context.session = "/tty/b";
    }
    std::string state() { return unchecked::read(path("/tty/b/busy")).value(); }

    std::shared_ptr<Node> busy = make_busy_node();
    Watch watch;
    std::vector<std::int32_t> events;
    bool throw_on_event = false;
    ExecContext context;
};

TEST_F(Busy, OverlappingGuardsSendOneEventEachWay) {
    EXPECT_EQ(state(), "0");
    // Held by pointer so it can go before second does, leaving the count at one: the text stays
    // "1" and no event is sent.
    auto first = std::make_unique<BusyGuard>(context);
    EXPECT_TRUE(first->holding());
    EXPECT_EQ(state(), "1");
    EXPECT_EQ(events.size(), 1u);
    BusyGuard second(context);
    EXPECT_EQ(events.size(), 1u);
    first.reset();
    EXPECT_EQ(state(), "1");
    EXPECT_EQ(events.size(), 1u);
    second.release();
    EXPECT_EQ(state(), "0");
    EXPECT_EQ(events, (std::vector<std::int32_t>{1, 1}));
    second.release();  // a second release changes nothing
    EXPECT_FALSE(second.holding());
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(state(), "0");
    EXPECT_EQ(error_of(busy->write("1")), "not writable");
}

TEST_F(Busy, WithoutASessionOrABusyNodeAGuardDoesNothing) {
    ExecContext nobody;
    BusyGuard none(nobody);
    EXPECT_FALSE(none.holding());
    ASSERT_TRUE(unchecked::mkdirp(path("/tty/plain"), nullptr, true));
    // An ordinary value under the right name is not enough: the guard must not hold it or change
    // its "0".
    ASSERT_TRUE(unchecked::insert(path("/tty/plain/busy"), std::make_shared<MemValue>("0"), nullptr));
    for (const char* session : {"/tty/nosuch", "/tty/plain"}) {
        ExecContext elsewhere;
        elsewhere.session = session;
        BusyGuard missing(elsewhere);
        EXPECT_FALSE(missing.holding()) << session;
    }
    EXPECT_EQ(unchecked::read(path("/tty/plain/busy")).value(), "0");
    EXPECT_EQ(state(), "0");
    EXPECT_TRUE(events.empty());
}

TEST_F(Busy, AFailingWatcherOnEntryTakesTheCountBack) {
    throw_on_event = true;
    try {
        BusyGuard guard(context);
        ADD_FAILURE() << "the watcher's failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the status line broke");
    }
    EXPECT_EQ(state(), "0");
    // The second event's throw is swallowed, so the caller sees the failure from entry.
    EXPECT_EQ(events.size(), 2u);  // busy, then idle again

    throw_on_event = false;
    // Built while the watcher behaves, so that the failure falls on release alone.
    BusyGuard guard(context);
    throw_on_event = true;
    guard.release();  // leaving busy swallows the watcher's failure
    EXPECT_EQ(state(), "0");
}

}  // namespace
}  // namespace infra
