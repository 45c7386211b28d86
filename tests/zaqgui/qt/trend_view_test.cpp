// The time graph view over real nodes and ring streams: which sources it takes, the control
// values it applies and writes back, how records become timed points, and that value sources
// are read once per change.

#include <gtest/gtest.h>

#include <qcustomplot.h>
#include <QApplication>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <QTimer>

#pragma push_macro("slots")
#undef slots
#include "infra/qt/watcher.hpp"
#include "infra/stream/stream.hpp"
#pragma pop_macro("slots")
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/trend/time_graph_view.hpp"

namespace {

using infra::path;

// Drives a view from the tree and reads the result from two sides. Tests make nodes under dev,
// link them into src by number and set options in ctrl; a view then reads them when made, on its
// timer, on a change or through sample(). history() gives the readings a source has kept, while
// keys() and values() give the points on the plot, which can also hold a NaN where the line
// breaks.
class TrendView : public infra::testing::TreeTest {
protected:
    // A failed ASSERT here keeps the test body from running at all, so tests can count on the
    // three directories.
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/t/src", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/t/ctrl", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/dev", nullptr, true));
    }
    // Also serves to relink: an old entry is removed first, and the result is ignored because on
    // first use there is none. A failed ASSERT in this helper leaves only the helper, and the test
    // goes on.
    static void link(int n, const char* target) {
        const path at = path("/mnt/mem/t/src") / std::to_string(n);
        (void)infra::unchecked::rm(at);
        ASSERT_TRUE(infra::unchecked::symlink(target, at, nullptr));
    }
    // The view reads ctrl again once its watcher has told it of the write: with the view
    // given, this returns once one of its watchers has (its post can come later than the
    // next event pass on a busy machine).
    static void ctrl(const char* name, const char* text, const QObject* view = nullptr) {
        // Declared before listening so that it outlives the connections whose lambdas count into
        // it.
        int told = 0;
        const QObject listening;  // the counting connections end with it, however this returns
        // Connected before the write, so a notice that comes at once is counted too.
        if (view)
            for (auto* watcher : view->findChildren<infra::qt::Watcher*>())
                QObject::connect(watcher, &infra::qt::Watcher::changed, &listening, [&told] { ++told; });
        ASSERT_TRUE(infra::put(path("/mnt/mem/t/ctrl") / name, text, nullptr));
        if (view) {
            ASSERT_SOON(told > 0, 5000) << "the view's watchers were not told of ctrl/" << name << " within 5 s";
        }
        QCoreApplication::processEvents();
    }
    static void value(const char* at, const char* text) { ASSERT_TRUE(infra::put(at, text, nullptr)); }
    static void record(const char* at, const std::string& text) { ASSERT_TRUE(infra::unchecked::write(at, text)); }
    // The times or the values of a graph's points, in order.
    static std::vector<double> points(const zaqgui::TimeGraphView& view, int graph, double QCPGraphData::*part) {
        std::vector<double> out;
        const auto& data = *view.graph()->plot()->graph(graph)->data();
        for (auto it = data.constBegin(); it != data.constEnd(); ++it) out.push_back((*it).*part);
        return out;
    }
    static std::vector<double> keys(const zaqgui::TimeGraphView& view, int graph) {
        return points(view, graph, &QCPGraphData::key);
    }
    static std::vector<double> values(const zaqgui::TimeGraphView& view, int graph) {
        return points(view, graph, &QCPGraphData::value);
    }
};

TEST_F(TrendView, SourcesEndAtTheFirstGapAndARelinkStartsOnlyThatOneAfresh) {
    value("/mnt/mem/dev/a", "1");
    value("/mnt/mem/dev/b", "2");
    value("/mnt/mem/dev/c", "3");
    link(0, "/mnt/mem/dev/a");
    link(1, "/mnt/mem/dev/b");
    // Entry 2 is left out, so the count stops at two although 3, 10 and 11 exist.
    link(3, "/mnt/mem/dev/c");
    for (int n = 10; n < 12; ++n) link(n, "/mnt/mem/dev/c");
    zaqgui::TimeGraphView view("/mnt/mem/t");
    ASSERT_EQ(view.sourceCount(), 2);
    EXPECT_EQ(view.history(0), std::vector<double>{1});
    EXPECT_EQ(view.history(1), std::vector<double>{2});
    // Now 0 to 3 are unbroken and 4 is missing, which gives four sources.
    link(2, "/mnt/mem/dev/c");
    view.rebind();
    EXPECT_EQ(view.sourceCount(), 4) << "entry 3 joins once entry 2 exists; 10 and above never";

    link(1, "/mnt/mem/dev/c");
    // rebind() takes no reading from the new target, so history(1) is empty here and not yet {3}.
    view.rebind();
    EXPECT_TRUE(view.history(1).empty()) << "the relinked source starts afresh";
    EXPECT_EQ(view.history(0), std::vector<double>{1}) << "the others keep what they had";

    zaqgui::TimeGraphView root("/");
    EXPECT_EQ(root.sourceCount(), 0);
}

TEST_F(TrendView, ControlValuesReachThePlotWithTheirFallbacksAndLimits) {
    link(0, "/mnt/mem/t/ctrl");
    zaqgui::TimeGraphView view("/mnt/mem/t");
    struct Case {
        const char* mode;
        const char* span;
        const char* points;
        bool scroll;
        double wantSpan;
        int wantPoints;
    };
    // Spans that are no usable number ("abc", "nan") fall back to 600, and 0.2 is raised to 1.
    // Points of 1 or -1 are raised to 2, 5000000 is cut to 1000000, and an empty text gives 600.
    // The mode is compared with its case but without the newline at its end, so "Scale" and ""
    // both scroll.
    const Case cases[] = {
        {"scale", "30", "100", false, 30, 100},
        {"Scale", "0.2", "1", true, 1, 2},
        {"scroll", "abc", "5000000", true, 600, 1000000},
        {"scale\n", "nan", "-1", false, 600, 2},
        {"", "1e3", "", true, 1000, 600},
    };
    for (const Case& c : cases) {
        ctrl("mode", c.mode, &view);
        ctrl("span", c.span);
        ctrl("points", c.points);
        // Makes a pass now, so the checks need not wait for the view's timer.
        view.sample(false);
        const zaqgui::RichTimeGraph::View got = view.graph()->view();
        EXPECT_EQ(got.scroll, c.scroll) << c.mode;
        EXPECT_EQ(got.span, c.wantSpan) << c.span;
        EXPECT_EQ(view.pointsLimit(), c.wantPoints) << c.points;
        EXPECT_EQ(got.points, c.wantPoints) << c.points;
    }
    // Two spellings of off: "0" and "no".
    ctrl("follow", "0", &view);
    ctrl("auto-y", "no");
    view.sample(false);
    EXPECT_FALSE(view.graph()->view().follow);
    EXPECT_FALSE(view.graph()->view().autoY);
}

TEST_F(TrendView, AViewMadeOnThePlotIsWrittenBackIntoCtrl) {
    zaqgui::TimeGraphView view("/mnt/mem/t");
    zaqgui::RichTimeGraph::View edited;
    edited.scroll = false;
    edited.follow = false;
    edited.autoY = true;
    edited.span = 0.5;
    // Zero is written back as 1000000, the same number that larger limits are cut to on reading.
    // The span of 0.5 goes out as it is, although reading ctrl raises such a span to 1.
    edited.points = 0;
    view.applyCtrl(edited);
    EXPECT_EQ(infra::unchecked::text_or("/mnt/mem/t/ctrl/mode", ""), "scale");
    EXPECT_EQ(infra::unchecked::text_or("/mnt/mem/t/ctrl/follow", ""), "0");
    EXPECT_EQ(infra::unchecked::text_or("/mnt/mem/t/ctrl/auto-y", ""), "1");
    EXPECT_EQ(infra::unchecked::text_or("/mnt/mem/t/ctrl/span", ""), "0.5");
    EXPECT_EQ(infra::unchecked::text_or("/mnt/mem/t/ctrl/points", ""), "1000000");

    // Clears away what the first applyCtrl() wrote and then ctrl itself, so the second call has
    // nowhere to write and would be caught making the directory anew.
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/t/ctrl/mode"));
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/t/ctrl/follow"));
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/t/ctrl/auto-y"));
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/t/ctrl/span"));
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/t/ctrl/points"));
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/t/ctrl"));
    view.applyCtrl(edited);
    EXPECT_FALSE(infra::exists("/mnt/mem/t/ctrl")) << "without ctrl, edits stay on the plot";
}

TEST_F(TrendView, RecordsBecomePointsSpreadOverTheTimeSinceTheLastBatch) {
    ASSERT_TRUE(infra::unchecked::make_stream_at("/mnt/mem/dev/s", 1 << 14, nullptr));
    link(0, "/mnt/mem/dev/s");
    zaqgui::TimeGraphView view("/mnt/mem/t");
    ASSERT_EQ(view.sourceCount(), 1);
    // Leading blanks and a unit after the number are passed over, giving 42.5 and -100; "V 3"
    // gives nothing, and "nan" counts as a number and is kept, so three of four remain. No events
    // run before sample(), so the view's timer cannot take the records first.
    for (const char* text : {"  42.5 V", "V 3", "\t-1e2", "nan"}) record("/mnt/mem/dev/s", text);
    ASSERT_TRUE(view.sample(false));
    const std::vector<double> kept = view.history(0);
    ASSERT_EQ(kept.size(), 3u) << "a record that begins with no number gives nothing";
    EXPECT_EQ(kept[0], 42.5);
    EXPECT_EQ(kept[1], -100);
    EXPECT_TRUE(std::isnan(kept[2]));

    // After a quiet spell a batch spreads over the last second, evenly, the newest at the pass.
    QTest::qWait(1100);
    for (int i = 0; i < 10; ++i) record("/mnt/mem/dev/s", std::to_string(i));
    ASSERT_TRUE(view.sample(false));
    const std::vector<double> at = keys(view, 0);
    // Three points from the first batch and ten from this one. The new ones sit at 3 to 12, so the
    // loop starts at 4 to compare only neighbours within the batch; ten points over one second lie
    // 0.1 s apart.
    ASSERT_EQ(at.size(), 13u);
    for (std::size_t j = 4; j < 13; ++j) EXPECT_NEAR(at[j] - at[j - 1], 0.1, 1e-6) << j;
    EXPECT_FALSE(view.sample(false)) << "nothing new, nothing added";
}

TEST_F(TrendView, ResetClearsLostRecordsBreakTheLineAndPausedReadsNothing) {
    // Room for 4 is too little for the ten records below, which are written with no event pass
    // between them, so the view finds some already overwritten.
    ASSERT_TRUE(infra::unchecked::make_stream_at("/mnt/mem/dev/s", 4, nullptr));
    link(0, "/mnt/mem/dev/s");
    zaqgui::TimeGraphView view("/mnt/mem/t");
    record("/mnt/mem/dev/s", "1");
    ASSERT_TRUE(view.sample(false));
    for (int i = 0; i < 10; ++i) record("/mnt/mem/dev/s", "2");
    ASSERT_TRUE(view.sample(false));
    const std::vector<double> drawn = values(view, 0);
    EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](double v) { return std::isnan(v); }))
        << "records lost in the ring show as a gap";
    // The gap is a NaN point on the plot only; the history holds just real readings.
    const std::vector<double> kept = view.history(0);
    EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [](double v) { return std::isnan(v); }));

    ASSERT_TRUE(infra::unchecked::reset_stream("/mnt/mem/dev/s"));
    record("/mnt/mem/dev/s", "7");
    view.sample(false);
    EXPECT_EQ(view.history(0), std::vector<double>{7}) << "a reset starts the graph afresh";
    // One point, so the reset leaves neither old points nor a NaN for a gap.
    const std::size_t drawnAfterReset = values(view, 0).size();
    EXPECT_EQ(drawnAfterReset, 1u);

    // Waits for the view's watcher, so the pause is known before the next record is written. That
    // record stays in the stream and is read after the pause, not dropped.
    ctrl("paused", "1", &view);
    record("/mnt/mem/dev/s", "8");
    EXPECT_FALSE(view.sample(false));
    ctrl("paused", "0", &view);
    // Unpaused, the record comes in on the next pass: this one, or the view's own timer's
    // while ctrl ran the events its watcher needed.
    (void)view.sample(false);
    EXPECT_EQ(view.history(0), (std::vector<double>{7, 8}));

    ASSERT_TRUE(infra::unchecked::finish_stream("/mnt/mem/dev/s"));
    // The second pass meets a stream already known to be finished, which must add nothing either.
    view.sample(false);
    view.sample(false);
    EXPECT_EQ(view.history(0), (std::vector<double>{7, 8})) << "a finished stream leaves its graph";
    // The points for 7 and 8 and no more: neither the end of the stream nor its removal adds a
    // break.
    EXPECT_EQ(values(view, 0).size(), drawnAfterReset + 1);
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/dev/s"));
    view.sample(false);
    EXPECT_EQ(values(view, 0).size(), drawnAfterReset + 1) << "a stream that goes leaves its graph as drawn";
}

TEST_F(TrendView, AValueSourceIsReadOncePerChangeAndHistoriesKeepThePointsLimit) {
    value("/mnt/mem/dev/v", "[3, 4]");
    link(0, "/mnt/mem/dev/v");
    // Set before the view is made, so it is read at the start and there is no watcher to wait for.
    ctrl("points", "3");
    zaqgui::TimeGraphView view("/mnt/mem/t");
    EXPECT_EQ(view.history(0), std::vector<double>{3}) << "a bracketed list gives its first number";
    // Long enough for several ticks of the view's 40 ms timer.
    QTest::qWait(200);
    EXPECT_EQ(view.history(0).size(), 1u) << "an unchanging value adds nothing on the timer";
    for (int i = 1; i <= 5; ++i) {
        value("/mnt/mem/dev/v", std::to_string(i * 10).c_str());
        // Each change has to be seen before the next is written, as two quick writes could be read
        // as one and spoil the exact history below. Of 3, 10, 20, 30, 40 and 50 the limit of three
        // keeps the last three. The test for empty comes first because back() needs an element.
        EXPECT_SOON(!view.history(0).empty() && view.history(0).back() == i * 10, 5000)
            << "the change to " << i * 10 << " was not drawn within 5 s";
    }
    EXPECT_EQ(view.history(0), (std::vector<double>{30, 40, 50}));
    EXPECT_EQ(values(view, 0).size(), 3u) << "the plot keeps the same limit";
}

// Each element of an array value is a line of its own, whether blanks or commas separate
// them; a number with its unit is one line; the lines after an array follow it.
TEST_F(TrendView, EveryElementOfAnArrayIsALineWhateverItsSeparator) {
    value("/mnt/mem/dev/tempExt", "25.00 26.50");
    value("/mnt/mem/dev/speed", "1200 rpm");
    link(0, "/mnt/mem/dev/tempExt");
    link(1, "/mnt/mem/dev/speed");
    zaqgui::TimeGraphView view("/mnt/mem/t");
    ASSERT_EQ(view.graph()->plot()->graphCount(), 3) << "two temperatures and the speed";
    EXPECT_EQ(values(view, 0), std::vector<double>{25.0});
    EXPECT_EQ(values(view, 1), std::vector<double>{26.5});
    EXPECT_EQ(values(view, 2), std::vector<double>{1200.0}) << "a unit after the number leaves it one line";
    // The name comes from the linked node, not from the number in src, and the elements count from
    // 1.
    EXPECT_EQ(view.graph()->plot()->graph(0)->name(), "tempExt 1");
    EXPECT_EQ(view.graph()->plot()->graph(1)->name(), "tempExt 2");
    EXPECT_EQ(view.history(0), std::vector<double>{25.0}) << "a source's history is its first element";

    value("/mnt/mem/dev/tempExt", "[24, 25, 26]");
    // The new element takes graph 2 and moves the speed from there to graph 3.
    ASSERT_SOON(view.graph()->plot()->graphCount() == 4, 5000) << "a third element did not become a line within 5 s";
    // Graph 2 held the speed's 1200 until now; just 26 may be left on it.
    EXPECT_EQ(values(view, 2), std::vector<double>{26.0});
    value("/mnt/mem/dev/speed", "1300");
    ASSERT_SOON(values(view, 3) == std::vector<double>{1300.0}, 5000)
        << "the speed's points did not follow it to its new line within 5 s";
}

// A writer thread at 10 kHz for 10 s: the view keeps every reading, and it reads once per
// frame and redraws at most once per frame, however often the stream changes.
TEST_F(TrendView, ALoadOfTenKilohertzIsReadOncePerFrameAndKeptWhole) {
    constexpr int total = 100000;
    // Room for every reading, so a frame slowed by a sanitizer or a loaded machine loses none:
    // what is measured is the view, not whether the stream overflowed while it waited.
    ASSERT_TRUE(infra::unchecked::make_stream_at("/mnt/mem/dev/s", 1 << 17, nullptr));
    link(0, "/mnt/mem/dev/s");
    // Equal to the number of readings: with a lower limit the oldest would be dropped and the wait
    // below could not succeed.
    ctrl("points", "100000");
    zaqgui::TimeGraphView view("/mnt/mem/t");
    view.resize(640, 400);
    view.show();
    // The frame count rests on this being the timer that drives the passes; with a second QTimer
    // among the view's children, findChild() might return the other one.
    auto* timer = view.findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    int frames = 0;
    QObject::connect(timer, &QTimer::timeout, [&frames] { ++frames; });
    int replots = 0;
    QObject::connect(const_cast<QCustomPlot*>(view.graph()->plot()), &QCustomPlot::afterReplot,
                     [&replots] { ++replots; });
    // Taken after the view is made and shown, so earlier passes do not count against the frames.
    const std::uint64_t passesBefore = view.passes();

    std::atomic<bool> done{false};
    // A jthread joins when it is destroyed, so a failed ASSERT below still waits for the writer,
    // and done, declared before it, outlives it.
    std::jthread writer([&done] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < total; i += 10) {
            for (int j = i; j < i + 10; ++j) (void)infra::unchecked::write("/mnt/mem/dev/s", std::to_string(j));
            // Ten records per millisecond, timed from the fixed start so that a late wake-up does
            // not add to the next: the first batch ends at 1 ms, the last at 100000 * 100 µs,
            // which is 10 s.
            std::this_thread::sleep_until(start + std::chrono::microseconds((i + 10) * 100));
        }
        done = true;
    });
    ASSERT_SOON(done && view.history(0).size() == total, 30000)
        << "after 30 s the view held " << view.history(0).size() << " of " << total << " readings";
    writer.join();
    const std::vector<double> kept = view.history(0);
    EXPECT_EQ(kept.front(), 0);
    EXPECT_EQ(kept.back(), total - 1);
    // An exact count also rules out NaN points for lost records, which would come on top of the
    // readings.
    EXPECT_EQ(view.graph()->plot()->graph(0)->dataCount(), total);
    // A pass or two may come from outside the timer's ticks; reading once per record would go far
    // past this bound.
    EXPECT_LE(view.passes() - passesBefore, static_cast<std::uint64_t>(frames) + 2);
    EXPECT_LE(replots, frames + 1);
    // 10 s of 40 ms frames is 250; a loaded or sanitized run ticks fewer, but it ticks throughout.
    EXPECT_GT(frames, 25) << "the view's frames did not run while the stream was written";
}

}  // namespace
