/*
 * Tests the progress reporter, which publishes what, done, total and percent as tree values, and
 * the functions that read and format them. The fixture builds /tty/p/progress and points the
 * context's session at /tty/p, so a Progress given "/" as its directory writes there. Creating a
 * reporter fills in what and total, update() publishes counts at most about every 100 ms, and
 * finish() or destruction clears the entries. A reporter that has lost its directory to another
 * writer stays silent. The last tests feed read_progress() hand-written values and check the text
 * helpers without a tree.
 */
#include "infra/tasks/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../tree_fixture.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"

namespace infra {
namespace {

using namespace std::chrono_literals;

class ProgressTest : public testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unchecked::mkdirp(path("/tty/p/progress"), nullptr, true));
        for (const char* entry : {"what", "done", "total", "percent"})
            ASSERT_TRUE(unchecked::mkvalue(path("/tty/p/progress") / entry, "", nullptr));
        // Starting units of the counts. A reporter may replace them while it runs, and the unit
        // test checks that these come back.
        for (const char* entry : {"done", "total"}) set_unit(entry, "B");
        Meta percent;
        percent.unit = "%";
        ASSERT_TRUE(unchecked::set_meta(path("/tty/p/progress/percent"), percent));
        context.session = "/tty/p";
    }

    static void set_unit(const char* entry, const char* unit) {
        // Reads the whole metadata first and changes the unit alone, so that the other fields are
        // written back as they were.
        Meta about = unchecked::stat(path("/tty/p/progress") / entry);
        about.unit = unit;
        ASSERT_TRUE(unchecked::set_meta(path("/tty/p/progress") / entry, about));
    }
    static std::string value(const char* entry) {
        return unchecked::text_or(path("/tty/p/progress") / entry, "<none>");
    }
    static std::string unit(const char* entry) { return unchecked::stat(path("/tty/p/progress") / entry).unit; }
    // Lets the 100 ms throttle pass.
    static void later() { std::this_thread::sleep_for(110ms); }

    ExecContext context;
};

TEST_F(ProgressTest, ReportsIntoTheSessionDirectoryAndClearsOnFinish) {
    Progress p(context, "Writing", 1000, path("/"), "");
    EXPECT_EQ(value("what"), "Writing");
    EXPECT_EQ(value("total"), "1000");
    // The first update goes out at once although the reporter has only just been made; 250 of 1000
    // gives 25.
    p.update(250);
    EXPECT_EQ(value("done"), "250");
    EXPECT_EQ(value("percent"), "25");
    p.update(999);  // within 100 ms: held back
    EXPECT_EQ(value("done"), "250");
    p.update(1000);  // the first completion always goes out
    EXPECT_EQ(value("done"), "1000");
    EXPECT_EQ(value("percent"), "100");
    p.update(1000);
    later();
    p.update(1000);  // the same completion again changes nothing
    p.finish();
    for (const char* entry : {"what", "done", "total", "percent"}) EXPECT_EQ(value(entry), "") << entry;
    // After finish() the reporter is done for good: a later update writes nothing and a second
    // finish() changes nothing.
    p.update(5);
    p.finish();
    EXPECT_EQ(value("done"), "");
}

TEST_F(ProgressTest, PercentsAreFlooredBelowCompletionAndCappedAbove) {
    Progress p(context, "Copy", 3, path("/"), "");
    // 2 of 3 is 66.7 percent and shows as 66, so rounding can't announce an end that has not come.
    p.update(2);
    EXPECT_EQ(value("percent"), "66");
    later();
    // The percent is capped at 100, but done keeps the real count of 7.
    p.update(7);  // past the total
    EXPECT_EQ(value("percent"), "100");
    EXPECT_EQ(value("done"), "7");

    Progress huge(context, "Huge", UINT64_MAX, path("/"), "");
    // Multiplying this count by 100 would not fit in 64 bits, so a plain done * 100 / total would
    // come out wrong here.
    huge.update(UINT64_MAX - 1);  // no overflow, and never 100 before the end
    EXPECT_EQ(value("percent"), "99");
}

// With a total of 0 each count is already past the total. It must not be taken for completion, so
// no percent appears and the throttle still applies.
TEST_F(ProgressTest, ATotalOfZeroReportsLikeAnUnknownOne) {
    Progress p(context, "Scan", 0, path("/"), "");
    EXPECT_EQ(value("total"), "0");
    p.update(1);
    EXPECT_EQ(value("percent"), "");
    EXPECT_EQ(value("done"), "1");
    // Held back by the throttle: no completion lets it through, as it would with a known total.
    p.update(2);
    EXPECT_EQ(value("done"), "1");
    later();
    p.update(2);
    EXPECT_EQ(value("done"), "2");
    later();
    p.update(2);  // unchanged counts still publish without a percent
    EXPECT_EQ(value("done"), "2");
}

TEST_F(ProgressTest, AnInnerReporterTakesOverAndTheOuterGoesQuiet) {
    Progress outer(context, "Outer", 10, path("/"), "");
    outer.update(5);
    {
        Progress inner(context, "Inner", 4, path("/"), "");
        EXPECT_EQ(value("what"), "Inner");
        inner.update(1);
        EXPECT_EQ(value("done"), "1");
        // Waits out the throttle so that the outer reporter's silence can be explained only by the
        // takeover.
        later();
        outer.update(9);
        EXPECT_EQ(value("done"), "1");
    }
    // The inner reporter's destructor cleared the entries. The outer one does not take the
    // directory back, even with its completing update of 10.
    for (const char* entry : {"what", "done", "total", "percent"}) EXPECT_EQ(value(entry), "") << entry;
    later();
    outer.update(10);
    EXPECT_EQ(value("done"), "");
    outer.finish();
    EXPECT_EQ(value("what"), "");
}

TEST_F(ProgressTest, APersonWritingWhatStopsTheReporter) {
    Progress p(context, "Copy", 10, path("/"), "");
    ASSERT_TRUE(unchecked::write(path("/tty/p/progress/what"), "mine"));
    p.update(3);
    // The reporter no longer finds its own text in what, so it stops publishing, and finish()
    // leaves all entries alone, including the total of 10 it wrote itself.
    EXPECT_EQ(value("done"), "");
    p.finish();
    EXPECT_EQ(value("what"), "mine");
    EXPECT_EQ(value("total"), "10");
}

TEST_F(ProgressTest, AUnitOfItsOwnIsShownWhileRunning) {
    {
        Progress p(context, "Records", 10, path("/"), "rec");
        // Both counts take the reporter's unit while it runs; percent keeps its own.
        EXPECT_EQ(unit("done"), "rec");
        EXPECT_EQ(unit("total"), "rec");
        EXPECT_EQ(unit("percent"), "%");
    }
    EXPECT_EQ(unit("done"), "B");
    EXPECT_EQ(unit("total"), "B");
    {
        Progress p(context, "Bytes", 10, path("/"), "");
        EXPECT_EQ(unit("done"), "B");
    }
    {
        Progress p(context, "Records", 10, path("/"), "rec");
        // Someone else changes a unit during the run. On the way out the reporter restores done,
        // which still has its unit, but leaves the changed total.
        set_unit("total", "items");
    }
    EXPECT_EQ(unit("done"), "B");
    EXPECT_EQ(unit("total"), "items");
}

TEST_F(ProgressTest, DirectoriesItCannotUseAreLeftAlone) {
    ASSERT_TRUE(unchecked::mkdirp(path("/tty/p/other"), nullptr, true));
    // This directory has a done entry but no what, so the reporter neither overwrites the one nor
    // creates the other.
    ASSERT_TRUE(unchecked::mkvalue(path("/tty/p/other/done"), "x", nullptr));
    {
        Progress p(context, "Copy", 10, path("/tty/p/other"), "");
        p.update(5);
    }
    EXPECT_EQ(unchecked::text_or(path("/tty/p/other/done"), ""), "x");
    EXPECT_FALSE(exists(path("/tty/p/other/what")));

    // With no session and no directory named there is nowhere to report, and the calls simply do
    // nothing.
    ExecContext sessionless;
    Progress quiet(sessionless, "Copy", 10, path("/"), "");
    quiet.update(5);
    EXPECT_EQ(value("what"), "");
}

TEST_F(ProgressTest, ANamedDirectoryIsUsedInstead) {
    ASSERT_TRUE(unchecked::mkdirp(path("/tty/p/job"), nullptr, true));
    for (const char* entry : {"what", "done", "total", "percent"})
        ASSERT_TRUE(unchecked::mkvalue(path("/tty/p/job") / entry, "", nullptr));
    // An unknown total leaves the total entry empty, and the session's own progress directory is
    // not touched.
    Progress p(context, "Job", std::nullopt, path("/tty/p/job"), "");
    p.update(3);
    EXPECT_EQ(unchecked::text_or(path("/tty/p/job/what"), ""), "Job");
    EXPECT_EQ(unchecked::text_or(path("/tty/p/job/done"), ""), "3");
    EXPECT_EQ(unchecked::text_or(path("/tty/p/job/total"), "?"), "");
    EXPECT_EQ(value("what"), "");
}

TEST_F(ProgressTest, ReadingADirectory) {
    EXPECT_FALSE(read_progress(path("/tty/p/progress")));  // idle
    EXPECT_FALSE(read_progress(path("/")));
    ASSERT_TRUE(unchecked::write(path("/tty/p/progress/what"), "Copy"));
    ASSERT_TRUE(unchecked::write(path("/tty/p/progress/done"), "7"));
    ASSERT_TRUE(unchecked::write(path("/tty/p/progress/total"), "n/a"));
    ASSERT_TRUE(unchecked::write(path("/tty/p/progress/percent"), "250"));
    auto info = read_progress(path("/tty/p/progress"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->text, "Copy 7 B");
    EXPECT_EQ(info->done, 7);
    // A total that is not a number reads as -1 and drops out of the text, and a percent of 250 is
    // cut to 100.
    EXPECT_EQ(info->total, -1);
    EXPECT_EQ(info->percent, 100);
    ASSERT_TRUE(unchecked::write(path("/tty/p/progress/done"), ""));
    ASSERT_TRUE(unchecked::write(path("/tty/p/progress/total"), "10"));
    ASSERT_TRUE(unchecked::write(path("/tty/p/progress/percent"), "-3"));
    info = read_progress(path("/tty/p/progress"));
    // An empty done shows as a question mark as long as a total is known; a negative percent
    // counts as unknown, -1.
    EXPECT_EQ(info->text, "Copy ? of 10 B");
    EXPECT_EQ(info->percent, -1);
    set_unit("done", "rec");
    ASSERT_TRUE(unchecked::write(path("/tty/p/progress/done"), "4"));
    // The unit of done is used for both numbers, although total itself still has B.
    EXPECT_EQ(read_progress(path("/tty/p/progress"))->text, "Copy 4 rec of 10 rec");
}

TEST_F(ProgressTest, ReadingARunningTaskDirectory) {
    ASSERT_TRUE(unchecked::mkdirp(path("/tasks/7"), nullptr, true));
    ASSERT_TRUE(unchecked::mkvalue(path("/tasks/7/state"), "running", nullptr));
    ASSERT_TRUE(unchecked::mkvalue(path("/tasks/7/step"), "", nullptr));
    // In a task directory progress is a plain value holding the percent, not a directory of
    // entries.
    ASSERT_TRUE(unchecked::mkvalue(path("/tasks/7/progress"), "", nullptr));
    EXPECT_FALSE(read_progress(path("/tasks/7")));
    ASSERT_TRUE(unchecked::write(path("/tasks/7/step"), "flashing"));
    ASSERT_TRUE(unchecked::write(path("/tasks/7/progress"), "40"));
    auto info = read_progress(path("/tasks/7"));
    ASSERT_TRUE(info);
    // The directory's last path component serves as the name, and done is -1 because a task
    // directory has no counts.
    EXPECT_EQ(info->what, "7");
    EXPECT_EQ(info->text, "7 flashing");
    EXPECT_EQ(info->percent, 40);
    EXPECT_EQ(info->done, -1);
    ASSERT_TRUE(unchecked::write(path("/tasks/7/state"), "finished"));
    // Step and progress still hold their values; the state alone decides that there is nothing to
    // show.
    EXPECT_FALSE(read_progress(path("/tasks/7")));
}

TEST(ProgressText, ByteCountsAndQuantities) {
    // Steps are 1024 wide and chosen before rounding: 1048575 is still below 1 MB, so it prints as
    // 1024.0 kB. MB is the largest unit, so 5 << 30 prints as 5120.0 MB.
    const std::pair<std::uint64_t, const char*> bytes[] = {{0, "0 B"},          {1023, "1023 B"},
                                                           {1024, "1.0 kB"},    {1048575, "1024.0 kB"},
                                                           {1048576, "1.0 MB"}, {5ULL << 30, "5120.0 MB"}};
    for (auto [n, text] : bytes) EXPECT_EQ(format_byte_count(n), text) << n;
    EXPECT_EQ(format_quantity(2048, "B"), "2.0 kB");
    EXPECT_EQ(format_quantity(2048, ""), "2.0 kB");
    // Only byte counts are scaled; any other unit keeps the plain number.
    EXPECT_EQ(format_quantity(2048, "rec"), "2048 rec");
}

TEST(ProgressText, BarLines) {
    const std::string grey = "\033[90m";
    const std::string reset = "\033[0m";
    // Builds the expected 24 cells. Filled cells are floored: 1023 of 1024 would be 23.98 cells
    // and gives 23, while 512 of 1024 gives 12.
    auto bar = [](int filled) {
        std::string out;
        for (int i = 0; i < 24; ++i) out += i < filled ? "█" : "░";
        return out;
    };
    EXPECT_EQ(progress_bar_line("Copy", 512, 1024, ""), "Copy " + grey + bar(12) + reset + "  50%  512 B of 1.0 kB");
    // Bar and percent stop at full, but the text keeps the real count. The percent is padded to
    // three places, so lines of differing percent stay aligned.
    EXPECT_EQ(progress_bar_line("Copy", 2000, 1024, ""), "Copy " + grey + bar(24) + reset + " 100%  2.0 kB of 1.0 kB");
    EXPECT_EQ(progress_bar_line("Copy", 1023, 1024, ""), "Copy " + grey + bar(23) + reset + "  99%  1023 B of 1.0 kB");
    // Without a usable total, whether unknown or 0, there is no bar and no percent, just the
    // count.
    EXPECT_EQ(progress_bar_line("Scan", 3, std::nullopt, "rec"), "Scan … 3 rec");
    EXPECT_EQ(progress_bar_line("Scan", 3, 0, "rec"), "Scan … 3 rec");
    EXPECT_EQ(progress_bar_line("Copy", 0, 10, "rec"), "Copy " + grey + bar(0) + reset + "   0%  0 rec of 10 rec");
}

}  // namespace
}  // namespace infra
