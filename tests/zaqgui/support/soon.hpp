#pragma once
// The one bounded wait the GUI tests assert with: ASSERT_SOON and EXPECT_SOON run events
// until the condition holds and fail the GoogleTest test with what did not come in time. Qt's
// QTRY_ macros report only to QTest, which this test main does not run, so under it a timed-out
// wait would return from the test as a pass.

#include <QTest>

#include <gtest/gtest.h>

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

// Runs events until the widget's window is on the screen, for at most five seconds: a
// window manager maps it when it likes, and a picture taken before is blank.
#define ASSERT_EXPOSED(widget) \
    ASSERT_TRUE(QTest::qWaitForWindowExposed((widget), 5000)) << "not shown within 5000 ms: " #widget

// As ASSERT_EXPOSED, going on with the test after a timeout.
#define EXPECT_EXPOSED(widget) \
    EXPECT_TRUE(QTest::qWaitForWindowExposed((widget), 5000)) << "not shown within 5000 ms: " #widget
