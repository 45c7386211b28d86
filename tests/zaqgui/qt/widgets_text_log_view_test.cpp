// The text log view over real ring streams: replay, the line limit, lost records,
// resets, a stream made anew, a stage relinked, and a writer on another thread.
#include "zaqgui/widgets/text_log_view.hpp"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QtTest/QTest>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
// Qt's `slots` keyword macro would eat a member of the ring.
#pragma push_macro("slots")
#undef slots
#include "infra/stream/stream.hpp"
#pragma pop_macro("slots")
#include "tests/infra/tree_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"

namespace {

using infra::path;

class TextLogViewTest : public infra::testing::TreeTest {
protected:
    void SetUp() override { ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/dev"), nullptr, true)); }

    // The capacity counts records, not bytes: a ring of 4 keeps the last four records whatever
    // their length. A failed ASSERT in this helper or in put ends the helper alone; the test is
    // marked as failed but runs on.
    static void stream(const char* address, std::uint64_t capacity) {
        ASSERT_TRUE(infra::unchecked::make_stream_at(path(address), capacity, nullptr));
    }
    static void put(const char* address, const std::string& record) {
        auto written = infra::unchecked::write(path(address), record);
        ASSERT_TRUE(written) << written.error();
    }
    // Both ends are included: numbered(5, 8) gives r5, r6, r7, r8.
    static QStringList numbered(int first, int last, const char* prefix = "r") {
        QStringList out;
        for (int i = first; i <= last; ++i) out << QString("%1%2").arg(prefix).arg(i);
        return out;
    }
};

TEST_F(TextLogViewTest, ReplaysWhatTheRingHoldsThenFollowsAndKeeps2000Lines) {
    stream("/mnt/mem/dev/log", 4096);
    // All 2001 records fit in the ring of 4096, so it is the view's own limit of 2000 lines that
    // drops r0.
    for (int i = 0; i < 2001; ++i) put("/mnt/mem/dev/log", "r" + std::to_string(i));
    zaqgui::TextLogView view(path("/mnt/mem/dev/log"));
    // No waiting here: the constructor itself replays the ring before it returns.
    EXPECT_EQ(view.lines(), numbered(1, 2000));  // r0 went over the top
    EXPECT_TRUE(view.textView()->isReadOnly());
    EXPECT_EQ(view.textView()->lineWrapMode(), QPlainTextEdit::NoWrap);
    // The limit counts lines, not records: this one record adds two lines and pushes two old ones
    // out, so its halves end up at 1998 and 1999.
    put("/mnt/mem/dev/log", "two\nlines");
    ASSERT_SOON_EQ(view.lines().last(), QString("lines"), 5000);
    EXPECT_EQ(view.lines().size(), 2000);
    EXPECT_EQ(view.lines()[1998], "two");

    // The same source again starts over with what the ring holds.
    view.setSource(path("/mnt/mem/dev/log"));
    // The ring still holds all 2002 records, which make 2003 lines, so the replay is cut to 2000
    // once more.
    EXPECT_EQ(view.lines().size(), 2000);
    EXPECT_EQ(view.lines().last(), "lines");
}

TEST_F(TextLogViewTest, TakesABoundedShareOfABigBacklogPerTurn) {
    stream("/mnt/mem/dev/log", 16384);
    for (int i = 0; i < 10000; ++i) put("/mnt/mem/dev/log", "r" + std::to_string(i));
    zaqgui::TextLogView view(path("/mnt/mem/dev/log"));
    // The first refresh took 4096 records and left the rest to later turns of the loop.
    EXPECT_EQ(view.lines().last(), QString("r%1").arg(zaqgui::TextLogView::recordsPerRefresh - 1));
    // 10000 - 4096 leaves 5904 records, which need at least two more refreshes; the share per turn
    // keeps the window responsive during a big replay.
    ASSERT_SOON_EQ(view.lines().last(), QString("r9999"), 5000);
    EXPECT_EQ(view.lines(), numbered(8000, 9999));
}

TEST_F(TextLogViewTest, SaysHowManyRecordsWereLostBeforeTheNextOne) {
    stream("/mnt/mem/dev/log", 4);
    zaqgui::TextLogView view(path("/mnt/mem/dev/log"));
    put("/mnt/mem/dev/log", "a");
    // "a" has to be read before the burst, or it would be overwritten too and counted among the
    // lost.
    ASSERT_SOON_EQ(view.lines(), QStringList{"a"}, 5000);
    // Nine records go into a ring of 4 before the view gets a turn: r0 to r4 are overwritten, 9 -
    // 4 = 5 lost, and r5 to r8 remain. The notice stands where the gap is, between "a" and r5.
    for (int i = 0; i < 9; ++i) put("/mnt/mem/dev/log", "r" + std::to_string(i));
    QStringList expected{"a", "… 5 record(s) lost"};
    expected << numbered(5, 8);
    ASSERT_SOON_EQ(view.lines(), expected, 5000);
}

// An agent's transcript writes whole lines: each shows as one line, without an empty one after.
TEST_F(TextLogViewTest, ARecordThatEndsItsLineShowsAsThatLine) {
    stream("/mnt/mem/dev/log", 16);
    zaqgui::TextLogView view(path("/mnt/mem/dev/log"));
    put("/mnt/mem/dev/log", "agent> read /runtime/product\n");
    put("/mnt/mem/dev/log", "zaq< tavrin-console\n");
    // Only the newline that ends the record is dropped; the inner one still splits it, so three
    // records give four lines.
    put("/mnt/mem/dev/log", "two\nlines\n");
    ASSERT_SOON_EQ(view.lines(), (QStringList{"agent> read /runtime/product", "zaq< tavrin-console", "two", "lines"}),
                   5000);
}

TEST_F(TextLogViewTest, AResetClearsAndANewStreamAtTheAddressStartsOver) {
    stream("/mnt/mem/dev/log", 64);
    put("/mnt/mem/dev/log", "old");
    zaqgui::TextLogView view(path("/mnt/mem/dev/log"));
    ASSERT_EQ(view.lines(), QStringList{"old"});
    // The reset empties the stream in place, and the view drops "old" with it instead of adding
    // "new" below.
    ASSERT_TRUE(infra::unchecked::reset_stream(path("/mnt/mem/dev/log")));
    put("/mnt/mem/dev/log", "new");
    ASSERT_SOON_EQ(view.lines(), QStringList{"new"}, 5000);

    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/dev/log")));
    // Waiting for the empty view makes sure it has noticed the removal before a new stream takes
    // the address.
    ASSERT_SOON_EQ(view.lines(), QStringList{}, 5000);
    stream("/mnt/mem/dev/log", 64);
    put("/mnt/mem/dev/log", "again");
    ASSERT_SOON_EQ(view.lines(), QStringList{"again"}, 5000);
}

TEST_F(TextLogViewTest, AStageFollowsItsLinkAndAnExistingStageIsFollowedToo) {
    stream("/mnt/mem/dev/a", 64);
    stream("/mnt/mem/dev/b", 64);
    put("/mnt/mem/dev/a", "from a");
    put("/mnt/mem/dev/b", "from b");
    // Declared before the views that are given its address, so it is destroyed after them.
    infra::Owner owner("text-log-view-test");
    // Nothing exists at this address yet: with an owner passed, the view makes a stage of kind
    // "lines" there and shows whatever stream its src/0 links to.
    zaqgui::TextLogView view(path("/mnt/mem/dev/lines"), &owner);
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/dev/lines/kind")).value_or(""), "lines\n");
    EXPECT_TRUE(view.lines().isEmpty());
    ASSERT_TRUE(infra::unchecked::symlink(path("/mnt/mem/dev/a"), path("/mnt/mem/dev/lines/src/0"), nullptr));
    ASSERT_SOON_EQ(view.lines(), QStringList{"from a"}, 5000);
    // Removing the link clears the view, so lines from a never mix with those from b.
    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/dev/lines/src/0")));
    ASSERT_SOON_EQ(view.lines(), QStringList{}, 5000);
    ASSERT_TRUE(infra::unchecked::symlink(path("/mnt/mem/dev/b"), path("/mnt/mem/dev/lines/src/0"), nullptr));
    ASSERT_SOON_EQ(view.lines(), QStringList{"from b"}, 5000);

    // The stage is already there, so the second view joins it: the link to b stays and its records
    // are replayed at once.
    zaqgui::TextLogView second(path("/mnt/mem/dev/lines"), &owner);
    EXPECT_EQ(second.lines(), QStringList{"from b"});
    put("/mnt/mem/dev/b", "more");
    ASSERT_SOON_EQ(second.lines(), (QStringList{"from b", "more"}), 5000);
}

TEST_F(TextLogViewTest, KeepsUpWithAWriterAt10kHzOnAnotherThread) {
    // 32768 slots hold all 10000 records, so a slow turn of the event loop delays lines but cannot
    // lose any.
    stream("/mnt/mem/dev/log", 1 << 15);
    zaqgui::TextLogView view(path("/mnt/mem/dev/log"));
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10000; ++i) {
            // Each record is due at a fixed time from the start, 100 µs apart, so oversleeping
            // once does not slow the whole run: r9999 is due after about one second.
            std::this_thread::sleep_until(start + std::chrono::microseconds(100 * i));
            if (!infra::unchecked::write(path("/mnt/mem/dev/log"), "r" + std::to_string(i))) failed = true;
        }
    });
    // The list is empty until the first record arrives, and last() must not be called on an empty
    // list.
    ASSERT_SOON_EQ(view.lines().isEmpty() ? QString() : view.lines().last(), QString("r9999"), 20000);
    writer.join();
    // Read after the join, when the writer can no longer change it.
    EXPECT_FALSE(failed);
    EXPECT_EQ(view.lines(), numbered(8000, 9999));  // in order, none lost
}

}  // namespace
