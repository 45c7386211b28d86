#pragma once
// Bounded waits that fail the GoogleTest test (and tavrin_test::pump_until, which says
// whether the condition came): Qt's QTRY_ macros report only to QTest, which
// this test main does not run, so under it a timed-out wait returned from the test as a pass.

#include <QTest>

#include <gtest/gtest.h>

#include "tests/zaqgui/support/events.hpp"

// Runs events until the condition holds, for at most `ms` milliseconds.
#define ASSERT_SOON(condition, ms)                                                   \
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, (ms))) \
        << "not within " << (ms) << " ms: " #condition

// Runs events until `actual` equals `expected`, for at most `ms` milliseconds; a timeout
// shows both.
#define ASSERT_SOON_EQ(actual, expected, ms)                                              \
    do {                                                                                  \
        static_cast<void>(QTest::qWaitFor([&] { return (actual) == (expected); }, (ms))); \
        ASSERT_EQ(actual, expected) << "not within " << (ms) << " ms: " #actual;          \
    } while (false)
