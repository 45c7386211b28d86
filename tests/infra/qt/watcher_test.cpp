/*
 * Checks that a Qt object turns tree changes into a signal on the event thread. Writes only post a
 * notification; the signal comes when pump() processes events, so each test writes, pumps and then
 * compares a counter. The fixture builds a new root with one value before each test.
 */
#include "infra/qt/watcher.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <thread>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"

namespace {

QCoreApplication& app() {
    static int argc = 1;
    // QCoreApplication refers to argc and argv for as long as it lives, so these are static like
    // the instance itself.
    static char name[] = "watcher_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

struct QtWatcher : ::testing::Test {
    infra::Root root;
    void SetUp() override {
        app();
        ASSERT_TRUE(infra::unchecked::ensure_root_dir("w", true));
        ASSERT_TRUE(infra::unchecked::mkvalue("/w/v", "", nullptr));
    }
    static void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents); }
};

int count_changes(infra::qt::Watcher& w, int& counter) {
    // The slot writes to the caller's counter by reference, so the counter has to outlive the
    // watcher's signals.
    QObject::connect(&w, &infra::qt::Watcher::changed, [&counter] { ++counter; });
    return 0;
}

TEST_F(QtWatcher, ABurstOfWritesFromAWorkerIsOneSignal) {
    infra::qt::Watcher w("/w/v");
    EXPECT_STREQ(w.metaObject()->className(), "infra::qt::Watcher");
    int changes = 0;
    count_changes(w, changes);
    std::thread worker([] {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(infra::unchecked::write("/w/v", std::to_string(i)));
    });
    // Joining first makes all 1000 writes precede the pump, so one signal must stand for them all.
    worker.join();
    EXPECT_EQ(changes, 0);  // nothing runs on the event thread until it gets there
    pump();
    EXPECT_EQ(changes, 1);
    pump();
    EXPECT_EQ(changes, 1);
}

TEST_F(QtWatcher, FilterWatchesTheSubtreeAndNoFilterTheNodeAlone) {
    ASSERT_TRUE(infra::unchecked::mkvalue("/w/v2", "", nullptr));
    infra::qt::Watcher node_only("/w");
    // An empty filter still counts as a filter and widens the watch to what lies below the
    // address.
    infra::qt::Watcher subtree("/w", nullptr, infra::WatchFilter{});
    int node_changes = 0, tree_changes = 0;
    count_changes(node_only, node_changes);
    count_changes(subtree, tree_changes);
    ASSERT_TRUE(infra::unchecked::write("/w/v2", "x"));
    pump();
    EXPECT_EQ(node_changes, 0);
    EXPECT_EQ(tree_changes, 1);
}

TEST_F(QtWatcher, AnAddressThatAppearsLaterSignalsWhenItIsCreated) {
    infra::qt::Watcher w("/w/later");
    int changes = 0;
    count_changes(w, changes);
    ASSERT_TRUE(infra::unchecked::mkvalue("/w/later", "", nullptr));
    pump();
    EXPECT_EQ(changes, 1);
}

TEST_F(QtWatcher, RetargetLeavesTheOldAddressSilentEvenWithAPostedSignal) {
    ASSERT_TRUE(infra::unchecked::mkvalue("/w/other", "", nullptr));
    infra::qt::Watcher w("/w/v");
    int changes = 0;
    count_changes(w, changes);
    ASSERT_TRUE(infra::unchecked::write("/w/v", "posted"));  // a notification is now queued
    // The queued notification belongs to the old address, so it must be dropped here, not merely
    // followed by silence.
    w.retarget("/w/other");
    pump();
    EXPECT_EQ(changes, 0);
    ASSERT_TRUE(infra::unchecked::write("/w/v", "old"));
    pump();
    EXPECT_EQ(changes, 0);
    ASSERT_TRUE(infra::unchecked::write("/w/other", "new"));
    pump();
    EXPECT_EQ(changes, 1);
    w.retarget("/w/other");  // same address, still active: nothing changes
    ASSERT_TRUE(infra::unchecked::write("/w/other", "again"));
    pump();
    EXPECT_EQ(changes, 2);
}

TEST_F(QtWatcher, DestroyedWhileASignalIsPostedEmitsNothing) {
    // Declared outside the block, so the counter is still there when events are processed after
    // the watcher is gone.
    int changes = 0;
    {
        infra::qt::Watcher w("/w/v");
        count_changes(w, changes);
        ASSERT_TRUE(infra::unchecked::write("/w/v", "x"));
    }
    pump();
    EXPECT_EQ(changes, 0);
}

}  // namespace
