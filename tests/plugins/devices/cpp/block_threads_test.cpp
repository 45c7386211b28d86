// Readers, record application and edits of one block on threads of their own; run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins/devices/cpp/dev/record.hpp"
#include "tests/plugins/devices/cpp/block_fixture.hpp"

namespace {

using namespace dev_test;
using dev::StructNode;

constexpr int records = 3000;
constexpr int edits = 1500;
constexpr int reads = 3000;

// Every revision the raw node announced, each exactly once.
struct Revisions {
    std::mutex mutex;
    std::multiset<std::uint64_t> seen;
    infra::Watch watch;

    explicit Revisions(infra::Node& raw) {
        watch = raw.add_watch(
            [this](const infra::Event& e) {
                std::lock_guard lock(mutex);
                seen.insert(*e.revision);
            },
            infra::WatchFilter{.kinds = {infra::event_kind::written}, .with_data = false});
    }
    // A queued edit's own revision goes unannounced when its readback follows at once.
    void expect_unique_up_to(std::uint64_t last) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::set<std::uint64_t>(seen.begin(), seen.end()).size(), seen.size());
        if (!seen.empty()) {
            EXPECT_LE(*seen.rbegin(), last);
        }
    }
    void expect_each_up_to(std::uint64_t last) {
        std::lock_guard lock(mutex);
        std::multiset<std::uint64_t> expected;
        for (std::uint64_t r = 2; r <= last; ++r) expected.insert(r);  // 1 is the filling record
        EXPECT_EQ(seen, expected);
    }
};

// Records, edits and reads of one block at once; what each thread saw must be consistent
// and the revision must count every stored change.
void race(Kind kind) {
    std::shared_ptr<StructNode> node;
    switch (kind) {
    case Kind::committing:
        node = std::make_shared<StructNode>(revised,
                                            [](std::span<const std::byte>) -> infra::Result<void> { return {}; });
        break;
    case Kind::queued:
        // The instrument confirms at once: the enqueue callback commits its ticket itself.
        node = std::make_shared<StructNode>(
            revised,
            [&node](std::span<const std::byte> record) -> infra::Result<void> {
                std::string text(reinterpret_cast<const char*>(record.data()), record.size());
                std::size_t cut = text.find('\n');
                return dev::apply_record(*node->raw(), std::as_bytes(std::span(text).subspan(cut + 1)),
                                         std::stoull(text.substr(0, cut)));
            },
            StructNode::QueuedCommit{});
        break;
    case Kind::device_side: node = StructNode::construct_device_side(revised); break;
    }
    filled(node, Bytes(24));
    Revisions revisions(*node->raw());
    std::atomic<int> stored_edits = 0;
    std::atomic<int> refused_edits = 0;
    std::atomic<int> inconsistent = 0;

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        Bytes record(24);
        for (int i = 0; i < records; ++i) {
            // Never the values of an edit, so that every record changes the bytes.
            put(record, revised, "a", schema::Value::of_unsigned(edits + i));
            put(record, revised, "b", schema::Value::of_unsigned(edits + i));
            if (!node->write_raw(record)) inconsistent++;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < edits; ++i) {
            const std::string value = std::to_string(i);
            const dev::NamedEdit both[] = {{"a", value}, {"b", value}};
            auto edited = node->edit(both, *node->raw()->revision());
            if (edited)
                stored_edits++;
            else if (edited.error() == "the block changed; read it before applying this edit")
                refused_edits++;
            else
                inconsistent++;
        }
    });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            auto a = field(*node, "a");
            for (int i = 0; i < reads; ++i) {
                // Fields a and b always change together, so one snapshot of the raw node holds equal ones.
                auto snapshot = node->raw()->read_snapshot();
                if (!snapshot || snapshot->text.size() != 24 || snapshot->text.compare(0, 4, snapshot->text, 4, 4) != 0)
                    inconsistent++;
                auto value = a->read_snapshot();
                if (!value || value->text.empty()) inconsistent++;
            }
        });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(inconsistent, 0);
    EXPECT_EQ(stored_edits + refused_edits, edits);
    State end = state_of(*node);
    EXPECT_EQ(end.finished, end.issued);
    if (kind == Kind::device_side) {
        // Every record and every edit that succeeded is one revision.
        EXPECT_EQ(end.revision, 1u + records + static_cast<std::uint64_t>(stored_edits));
    }
    if (kind == Kind::queued)
        revisions.expect_unique_up_to(end.revision);
    else
        revisions.expect_each_up_to(end.revision);
    EXPECT_EQ(end.streamed, 1u + records + (kind == Kind::queued ? static_cast<std::uint64_t>(stored_edits) : 0));
    node.reset();
}

TEST(BlockThreads, CommittingBlockUnderRecordsEditsAndReads) { race(Kind::committing); }
TEST(BlockThreads, QueuedBlockUnderRecordsEditsAndReads) { race(Kind::queued); }
TEST(BlockThreads, DeviceSideBlockUnderRecordsEditsAndReads) { race(Kind::device_side); }

// A poller that keeps storing the readings of an instrument that holds still, and field
// writes on another thread (edit-struct's road): a reading between an edit's read of the
// block and its commit repeats the bytes the edit was made against, so no edit is refused.
// Before the revision followed the bytes, most runs refused some with "the block changed".
void edits_under_repeated_readings(Kind kind) {
    constexpr int writes = 500;
    std::shared_ptr<StructNode> node;
    std::mutex held_mutex;
    Bytes held(24);  // what the instrument holds
    auto hold = [&](std::span<const std::byte> record) {
        std::lock_guard lock(held_mutex);
        held.assign(record.begin(), record.end());
    };
    switch (kind) {
    case Kind::committing:
        node = std::make_shared<StructNode>(revised, [&](std::span<const std::byte> record) -> infra::Result<void> {
            hold(record);
            return {};
        });
        break;
    case Kind::queued:
        node = std::make_shared<StructNode>(
            revised,
            [&](std::span<const std::byte> record) -> infra::Result<void> {
                std::string text(reinterpret_cast<const char*>(record.data()), record.size());
                std::size_t cut = text.find('\n');
                auto readback = std::as_bytes(std::span(text).subspan(cut + 1));
                hold(readback);
                return dev::apply_record(*node->raw(), readback, std::stoull(text.substr(0, cut)));
            },
            StructNode::QueuedCommit{});
        break;
    case Kind::device_side: node = StructNode::construct_device_side(revised); break;
    }
    // The instrument holds a = 5, and every edit sets a = 5 again.
    put(held, revised, "a", schema::Value::of_unsigned(5));
    filled(node, held);
    std::atomic<bool> done = false;
    std::atomic<int> polls = 0;
    std::thread poller([&] {
        while (!done.load()) {
            Bytes reading;
            {
                std::lock_guard lock(held_mutex);
                reading = held;
            }
            if (node->write_raw(reading)) polls++;
        }
    });
    std::vector<std::string> refusals;
    auto a = field(*node, "a");
    for (int i = 0; i < writes; ++i)
        if (auto written = a->write("5"); !written) refusals.push_back(written.error());
    // And an editor that read the block before a few polls came.
    const std::uint64_t seen = *node->raw()->revision();
    for (int before = polls.load(); polls.load() < before + 3;) std::this_thread::yield();
    const dev::NamedEdit edit{"a", "5"};
    auto late = node->edit(std::span(&edit, 1), seen);
    done = true;
    poller.join();
    EXPECT_TRUE(refusals.empty()) << refusals.size() << " refused: " << refusals.front();
    EXPECT_EQ(error_of(late), "<success>");
    EXPECT_GT(polls.load(), 0);
    node.reset();
}

TEST(BlockThreads, ReadingsThatRepeatTheBlockLetEditsThroughOnACommittingBlock) {
    edits_under_repeated_readings(Kind::committing);
}
TEST(BlockThreads, ReadingsThatRepeatTheBlockLetEditsThroughOnAQueuedBlock) {
    edits_under_repeated_readings(Kind::queued);
}
TEST(BlockThreads, ReadingsThatRepeatTheBlockLetEditsThroughOnADeviceSideBlock) {
    edits_under_repeated_readings(Kind::device_side);
}

// A watcher that reads the block from its callback: every notification comes after the
// block's locks are released.
TEST(BlockThreads, WatchersAreCalledWithNoLockOfTheBlockHeld) {
    Receiver receiver;
    auto queued = std::make_shared<StructNode>(revised, receiver.function(), StructNode::QueuedCommit{});
    auto committing = std::make_shared<StructNode>(revised, receiver.function());
    for (const auto& node : {queued, committing}) {
        filled(node, Bytes(24));
        int calls = 0;
        int locked = 0;
        std::string last;
        auto check = [&](const infra::Event&) {
            ++calls;
            auto& block = *node->block();
            if (!block.edit_mutex.try_lock()) {
                ++locked;
                return;
            }
            block.edit_mutex.unlock();
            if (!block.mutex.try_lock()) {
                ++locked;
                return;
            }
            block.mutex.unlock();
            auto read = field(*node, "a")->read();
            last = read ? *read : read.error();
        };
        infra::WatchFilter values{.kinds = {infra::event_kind::written}};
        auto on_field = field(*node, "a")->add_watch(check, values);
        auto on_raw = node->raw()->add_watch(check, values);
        auto on_meta = node->raw()->add_watch(check, infra::WatchFilter{.kinds = {infra::event_kind::metadata}});

        Bytes record(24);
        put(record, revised, "a", schema::Value::of_unsigned(5));
        ASSERT_TRUE(node->write_raw(record));        // field and raw
        EXPECT_FALSE(node->write_raw(Bytes(3)));     // raw metadata
        ASSERT_TRUE(field(*node, "a")->write("6"));  // field and raw
        field(*node, "a")->announce();
        if (node == queued) {
            ASSERT_TRUE(dev::abort_edits(*node->raw(), 1));  // field and raw
            EXPECT_EQ(calls, 8);
        } else {
            EXPECT_EQ(calls, 6);
        }
        EXPECT_EQ(locked, 0);
        EXPECT_FALSE(last.empty());
    }
}

}  // namespace
