#pragma once
// The one bounded wait the GUI tests assert with: ASSERT_SOON and EXPECT_SOON run events
// until the condition holds and fail the GoogleTest test with what did not come in time. Qt's
// QTRY_ macros report only to QTest, which this test main does not run, so under it a timed-out
// wait would return from the test as a pass. A wait that gives a bool rather than failing is
// tavrin_test::pump_until (events.hpp).

#include <QTest>

#include <gtest/gtest.h>

#include "tests/zaqgui/support/events.hpp"

// Runs events until the condition holds, for at most `ms` milliseconds.
#define ASSERT_SOON(condition, ms)                                                   \
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, (ms))) \
        << "not within " << (ms) << " ms: " #condition

// As ASSERT_SOON, going on with the test after a timeout.
#define EXPECT_SOON(condition, ms)                                                   \
    EXPECT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, (ms))) \
        << "not within " << (ms) << " ms: " #condition

// Runs events until `actual` equals `expected`, for at most `ms` milliseconds; a timeout
// shows both.
#define ASSERT_SOON_EQ(actual, expected, ms)                                              \
    do {                                                                                  \
        static_cast<void>(QTest::qWaitFor([&] { return (actual) == (expected); }, (ms))); \
        ASSERT_EQ(actual, expected) << "not within " << (ms) << " ms: " #actual;          \
    } while (false)
