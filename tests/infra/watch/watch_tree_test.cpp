/*
 * Checks watches over a whole subtree and the bounded queue that can stand behind a watch. Arming
 * a tree registers on each node that the filter selects or has to pass through, and creation and
 * removal events keep that set in step with the tree. Callbacks run in the thread that makes the
 * change, so the tests lock what they record. The queue tests mostly feed the sink directly, which
 * shares its state with the consumer's queue object.
 */
#include "infra/watch/watch_tree.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/tree/dir.hpp"
#include "infra/tree/value.hpp"

using namespace std::chrono_literals;
using infra::EventCopy;
using infra::MemDir;
using infra::Node;
using infra::WatchFilter;
namespace kind = infra::event_kind;

namespace {

// An owning copy of the event fields that the tests compare. Equality covers all four, so an
// expected value has to spell out the empty ones as well.
struct Seen {
    std::int32_t kind;
    std::string path;
    std::string name;
    std::string data;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Makes a failed comparison print the kind by name next to the three texts.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << infra::event_kind_name(s.kind) << "(" << s.path << "|" << s.name << "|" << s.data << ")";
}

// A directory that reaches an instrument: watched for itself, never entered.
class WireDir : public MemDir {
public:
    bool walkable() const override { return false; }
};

// Three nodes to start with: the root, directory a and value a/b. They are made before a test arms
// its watch, so their creation is not among the recorded events.
struct Tree : ::testing::Test {
    std::shared_ptr<MemDir> root = std::make_shared<MemDir>();
    std::shared_ptr<Node> a, b;
    std::mutex mutex;
    std::vector<Seen> seen;

    void SetUp() override {
        a = *root->create("a", infra::NodeKind::directory);
        b = *a->create_value("b", "0");
    }
    // The callback keeps a pointer to the fixture, so a watch using it must be closed before the
    // fixture goes. The tests hold their trees as locals, which are destroyed earlier.
    std::function<void(const infra::Event&)> record() {
        return [this](const infra::Event& e) {
            std::lock_guard lock(mutex);
            seen.push_back({e.kind, std::string(e.path), std::string(e.name), std::string(e.data)});
        };
    }
    infra::WatchTree watch(WatchFilter filter = {}) {
        return infra::watch_subtree(root, record(), std::move(filter), std::string());
    }
    // Swaps the list for an empty one under the lock, so a call returns what came in since the
    // previous call.
    std::vector<Seen> take() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
};

TEST_F(Tree, ReportsChangesBelowTheRootWithTheirRelativePaths) {
    auto tree = watch();
    EXPECT_TRUE(tree.active());
    // The root, a and a/b each hold one registration.
    EXPECT_EQ(tree.size(), 3u);
    ASSERT_TRUE(b->write("1"));
    infra::Meta m;
    m.caption = "top";
    root->set_meta(m);
    auto got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Seen{kind::written, "a/b", "", "1"}));
    EXPECT_EQ(got[1].kind, kind::metadata);
    EXPECT_EQ(got[1].path, "");
}

TEST_F(Tree, FollowsTheTreeAsItGrowsAndShrinks) {
    auto tree = watch();
    // The new directory is armed by the time create returns. That is why the creation of x inside
    // it, and then the write to x, are reported too.
    auto c = *root->create("c", infra::NodeKind::directory);
    auto x = *c->create_value("x", "");
    ASSERT_TRUE(x->write("hello"));
    auto got = take();
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], (Seen{kind::created, "", "c", ""}));
    EXPECT_EQ(got[1], (Seen{kind::created, "c", "x", ""}));
    EXPECT_EQ(got[2], (Seen{kind::written, "c/x", "", "hello"}));
    EXPECT_EQ(tree.size(), 5u);

    // Taking c out is reported once, as a deletion in the root. The registrations on c and x both
    // go, which brings 5 back to 3.
    ASSERT_TRUE(root->retract("c"));
    got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Seen{kind::deleted, "", "c", ""}));
    EXPECT_EQ(tree.size(), 3u);
    ASSERT_TRUE(x->write("after"));  // still alive through our reference
    EXPECT_TRUE(take().empty());
}

TEST_F(Tree, PatternsSelectWhatIsReportedAndWhatIsFollowed) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> reported;  // paths of written events after each write below
        // Counts the nodes holding a registration, including directories that are followed just to
        // reach a match.
        std::size_t armed;
    };
    auto deep_dir = *a->create("sub", infra::NodeKind::directory);
    auto deep = *deep_dir->create_value("c", "");
    for (const Case& t : {Case{{"a/*"}, {"a/b"}, 4}, Case{{""}, {}, 1}, Case{{"a/sub/c", "a/b"}, {"a/b", "a/sub/c"}, 5},
                          Case{{"*/b"}, {"a/b"}, 3}}) {
        auto tree = watch(WatchFilter{t.names, {}, "", true});
        ASSERT_TRUE(b->write("x"));
        ASSERT_TRUE(deep->write("y"));
        std::vector<std::string> paths;
        for (auto& s : take()) paths.push_back(s.path);
        // The order is that of the writes and not of the patterns: the third case names a/sub/c
        // first but sees a/b first.
        EXPECT_EQ(paths, t.reported) << t.names[0];
        EXPECT_EQ(tree.size(), t.armed) << t.names[0];
    }
    // a/* follows a without reporting a itself: a child created there is
    // armed at once and its changes are reported.
    auto tree = watch(WatchFilter{{"a/*"}, {}, "", true});
    auto d = *a->create_value("d", "");
    EXPECT_EQ(tree.size(), 5u);
    ASSERT_TRUE(d->write("z"));
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Seen{kind::written, "a/d", "", "z"}));
}

TEST_F(Tree, WireDirectoriesAreWatchedButNotEntered) {
    auto wire = std::make_shared<WireDir>();
    ASSERT_TRUE(root->adopt("dev", wire));
    // Created before the watch is armed, so a walk that did enter dev would count five nodes
    // instead of four.
    auto inside = *wire->create_value("reg", "");
    auto tree = watch();
    EXPECT_EQ(tree.size(), 4u);  // root, a, a/b, dev
    ASSERT_TRUE(inside->write("1"));
    EXPECT_TRUE(take().empty());
    infra::Meta m;
    m.caption = "device";
    // A change to the wire directory itself is reported, because the node is armed even though its
    // children are not.
    wire->set_meta(m);
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "dev");
}

TEST_F(Tree, KindFilterStillFollowsStructureButReportsOnlyItsKinds) {
    auto tree = watch(WatchFilter{{}, {kind::written}, "", true});
    EXPECT_EQ(b->watchers().interested(kind::written, false), 1u);
    EXPECT_EQ(b->watchers().interested(kind::metadata, false), 0u);
    // The filter asks for written events alone, yet the directory also registers for created.
    // Without that, a child added later would never be armed.
    EXPECT_EQ(a->watchers().interested(kind::created, false), 1u);
    auto n = *a->create_value("n", "");
    ASSERT_TRUE(n->write("v"));
    auto got = take();
    // The creation of n was used to arm it but not reported, so the write stands alone.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Seen{kind::written, "a/n", "", "v"}));
}

TEST_F(Tree, WithoutDataAndWithAKey) {
    // With the last field false the event is still reported, but its data is left empty.
    auto tree = watch(WatchFilter{{}, {}, "", false});
    ASSERT_TRUE(b->write("secret"));
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "");
    // Both watches record into the same list, so the first must be closed or it would report the
    // writes below as well.
    tree.close();

    auto keyed = watch(WatchFilter{{}, {kind::written}, "unit", true});
    ASSERT_TRUE(b->write("1"));
    EXPECT_TRUE(take().empty());
    infra::Meta m;
    m.extra["unit"] = "V";
    // b gains the "unit" entry while the watch is already armed, and the next write passes. The
    // key is therefore looked up for the event and not fixed at arming. The metadata change itself
    // is left out by the kind filter.
    b->set_meta(m);
    ASSERT_TRUE(b->write("2"));
    got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "2");
    auto reserved = watch(WatchFilter{{}, {kind::written}, "id", true});
    ASSERT_TRUE(b->write("3"));
    EXPECT_EQ(take().size(), 1u);  // only the "unit" watch; "id" never counts as present
}

TEST_F(Tree, ADirectoryReachableFromInsideItselfIsArmedOnce) {
    ASSERT_TRUE(a->adopt("loop", root));  // a/loop is the root again
    {
        auto tree = watch();
        EXPECT_EQ(tree.size(), 3u);  // root, a, a/b: the loop is not followed round
        // Closing the loop once more while watched arms nothing new either.
        ASSERT_TRUE(a->adopt("again", a));
        EXPECT_EQ(tree.size(), 3u);
        ASSERT_TRUE(b->write("1"));
        auto got = take();
        // The adoption of "again" may have been recorded too, so the test looks at the last event.
        // Its path is the direct one, without a turn through the loop.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), (Seen{kind::written, "a/b", "", "1"}));
    }
    // Both entries make directories hold each other in a circle. Taking them out lets the shared
    // ownership run down to zero.
    ASSERT_TRUE(a->retract("loop"));
    ASSERT_TRUE(a->retract("again"));
}

TEST_F(Tree, ChildCreatedOrRemovedWhileArmingEndsUpArmedExactlyAsTheTreeIs) {
    // Counts the calls of the hook that make_watch_tree runs between its arming steps, which lets
    // the test change the tree at a chosen point.
    int steps = 0;
    std::shared_ptr<Node> raced;
    auto tree = infra::make_watch_tree(root, record(), WatchFilter{}, std::string(), [&] {
        // Right after the root's registration: hang a child behind the arming's back.
        if (++steps == 2) raced = *root->create_value("raced", "");
    });
    // The child can be found in two ways, through its creation event and through the walk over the
    // root's children. One subscriber means it was neither missed nor armed twice.
    EXPECT_EQ(raced->watchers().subscribers(), 1u);
    ASSERT_TRUE(raced->write("w"));
    auto got = take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (Seen{kind::written, "raced", "", "w"}));

    steps = 0;
    auto victim = *a->create_value("victim", "");
    auto tree2 = infra::make_watch_tree(root, record(), WatchFilter{}, std::string(), [&] {
        if (++steps == 5) (void)a->remove("victim");  // while a's children are being armed
    });
    ASSERT_TRUE(victim->write("gone"));
    for (auto& s : take()) EXPECT_NE(s.path, "a/victim");
    // The first tree is still open and had armed victim when it was created. Zero subscribers
    // therefore means that both trees let go of the removed node.
    EXPECT_EQ(victim->watchers().subscribers(), 0u);
}

TEST_F(Tree, CloseAndWaitRefusesFromInsideAndWaitsFromOutside) {
    std::atomic<int> calls{0};
    std::atomic<bool> inside_result{true};
    // The callback needs the tree that watch_subtree has yet to return, so it goes through a
    // pointer. The pointer must be set before the first write.
    infra::WatchTree* self = nullptr;
    auto tree = infra::watch_subtree(
        root,
        [&](const infra::Event&) {
            ++calls;
            // Waiting here would mean waiting for this very call to finish, so the result is
            // false. The tree is closed all the same: the second write calls nothing.
            // inside_result starts as true so that the false must come from here.
            inside_result = self->close_and_wait();
        },
        WatchFilter{}, std::string());
    self = &tree;
    ASSERT_TRUE(b->write("1"));
    EXPECT_FALSE(inside_result.load());
    ASSERT_TRUE(b->write("2"));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(tree.active());
    EXPECT_EQ(b->watchers().subscribers(), 0u);

    std::atomic<bool> entered{false}, release{false};
    // The callback holds a copy of this pointer. A use count back at 1 shows that closing
    // destroyed the callback together with what it captured.
    auto sentinel = std::make_shared<int>(0);
    auto slow = infra::watch_subtree(
        root,
        [&, sentinel](const infra::Event&) {
            entered = true;
            while (!release) std::this_thread::yield();
        },
        WatchFilter{}, std::string());
    // This write stays inside the callback until release is set. Waiting for entered makes sure
    // that the closer starts while the callback is running.
    std::thread writer([&] { (void)b->write("3"); });
    while (!entered) std::this_thread::yield();
    std::atomic<bool> closed{false};
    std::thread closer([&] { closed = slow.close_and_wait(); });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(closed.load());
    // Must come before the joins: the writer spins on this flag and the closer waits for the
    // writer's callback.
    release = true;
    writer.join();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(sentinel.use_count(), 1);  // the closed tree holds nothing of the caller's
}

TEST_F(Tree, ConcurrentWritersAreEachReportedExactlyOnce) {
    constexpr int threads = 4, writes = 2000;
    std::vector<std::shared_ptr<Node>> values;
    for (int t = 0; t < threads; ++t) values.push_back(*a->create_value("v" + std::to_string(t), ""));
    // The writers call back at the same time from their own threads, so the map needs its own
    // lock.
    std::mutex count_mutex;
    std::map<std::string, int> counts;
    auto tree = infra::watch_subtree(
        root,
        [&](const infra::Event& e) {
            if (e.kind != kind::written) return;
            std::lock_guard lock(count_mutex);
            counts[std::string(e.path)] += 1;
        },
        WatchFilter{}, std::string());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // A thread writes to its own value alone, so the count under that path must come to
            // exactly 2000, with none lost and none doubled.
            for (int i = 0; i < writes; ++i) ASSERT_TRUE(values[t]->write(std::to_string(i)));
        });
    // Meanwhile the tree grows and shrinks next to them.
    pool.emplace_back([&] {
        // Keeps registrations coming and going in the same tree while the writers report through
        // it.
        for (int i = 0; i < 200; ++i) {
            auto d = *root->create("tmp", infra::NodeKind::directory);
            (void)d->create_value("x", "");
            ASSERT_TRUE(root->retract("tmp"));
        }
    });
    for (auto& t : pool) t.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(counts["a/v" + std::to_string(t)], writes);
    // The root, a, a/b and the four values make 7. The last round has taken tmp out again, so it
    // leaves nothing armed.
    EXPECT_EQ(tree.size(), 3u + threads);
}

// ---- queues --------------------------------------------------------------

infra::Event written(std::string_view data) {
    infra::Event e;
    e.kind = kind::written;
    e.data = data;
    return e;
}

TEST(WatchQueue, FullQueueDropsTheOldestAndCountsIt) {
    for (std::uint64_t capacity : {0u, 1u, 2u}) {
        auto state = std::make_shared<infra::WatchQueue::State>(capacity);
        // The sink writes straight into the shared state, so the queue needs no node and gets an
        // empty watch.
        auto sink = infra::WatchQueue::sink(state);
        infra::WatchQueue queue(state, infra::Watch{});
        for (auto d : {"1", "2", "3"}) sink(written(d));
        // A capacity of 0 works as 1. After three events, capacity 2 has dropped "1" and hands out
        // "2" first, while capacities 0 and 1 have dropped two and hold "3".
        const std::uint64_t kept = capacity == 0 ? 1 : capacity;
        EXPECT_EQ(queue.pending(), kept);
        EXPECT_EQ(queue.dropped(), 3 - kept);
        EXPECT_EQ(queue.try_pop()->data, kept == 2 ? "2" : "3");
    }
}

TEST(WatchQueue, PopForWaitsHonoursCancelAndDrainsAfterClose) {
    auto value = std::make_shared<infra::MemValue>("");
    // The state is shared: the sink registered on the value pushes into it, and the queue object
    // pops from it.
    auto state = std::make_shared<infra::WatchQueue::State>(16);
    infra::WatchQueue queue(state, value->add_watch(infra::WatchQueue::sink(state), WatchFilter{}));
    EXPECT_TRUE(queue.active());
    EXPECT_FALSE(queue.pop_for(0));
    ASSERT_TRUE(value->write("a"));
    auto e = queue.pop_for(0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, "a");
    EXPECT_EQ(e->id, value->id());

    std::thread writer([&] {
        std::this_thread::sleep_for(5ms);
        (void)value->write("late");
    });
    e = queue.pop_for(5000);
    writer.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, "late");

    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(10ms);
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // Nothing is written and setting the flag sends no signal, so the wait has to check the
    // predicate as it goes to end well before 5 s.
    EXPECT_FALSE(queue.pop_for(5000, [&] { return cancel.load(); }));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);

    ASSERT_TRUE(value->write("kept"));
    // Closing takes the registration off the value but leaves the queued events. "kept" can still
    // be popped, while the next write goes nowhere.
    queue.close();
    EXPECT_FALSE(queue.active());
    ASSERT_TRUE(value->write("not queued"));
    EXPECT_EQ(queue.pop_for(5000)->data, "kept");
    const auto closed_at = std::chrono::steady_clock::now();
    // Once the queue is closed and empty nothing more can come, so the call returns at once
    // despite its 5 s limit.
    EXPECT_FALSE(queue.pop_for(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1000ms);
    EXPECT_EQ(value->watchers().subscribers(), 0u);
}

TEST(WatchQueue, ClosingWakesAWaitingConsumer) {
    auto state = std::make_shared<infra::WatchQueue::State>(4);
    // With an empty watch and no producer, pop_for has no event to return. The close from the
    // other thread ends its wait.
    infra::WatchQueue queue(state, infra::Watch{});
    std::thread closer([&] {
        std::this_thread::sleep_for(10ms);
        queue.close();
    });
    EXPECT_FALSE(queue.pop_for(5000));
    closer.join();
}

TEST(WatchQueue, ProducersAndAConsumerKeepEveryEventUpToTheBound) {
    constexpr int producers = 4, each = 5000;
    // 20000 events go through 64 places, so some may be dropped. The test checks the balance: what
    // was popped and what was dropped must add up to all that was sent.
    auto state = std::make_shared<infra::WatchQueue::State>(64);
    auto sink = infra::WatchQueue::sink(state);
    infra::WatchQueue queue(state, infra::Watch{});
    std::vector<std::thread> pool;
    for (int p = 0; p < producers; ++p)
        pool.emplace_back([&] {
            for (int i = 0; i < each; ++i) sink(written("x"));
        });
    std::uint64_t popped = 0;
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        // done is set after the producers have been joined, so from then on the queue can only
        // shrink and the loop ends once it is drained. The 1 ms limit lets an idle consumer look
        // at done again.
        while (!done || queue.pending() > 0)
            if (queue.pop_for(1)) ++popped;
    });
    for (auto& t : pool) t.join();
    done = true;
    consumer.join();
    EXPECT_EQ(popped + queue.dropped(), std::uint64_t{producers * each});
}

}  // namespace
