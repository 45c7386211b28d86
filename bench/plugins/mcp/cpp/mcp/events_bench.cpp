// Event distribution: one watched node's change reaches N agent sessions' event logs,
// each with its stream waiting, against the bare hand-off of a counter to N threads
// through a mutex and condition variable each. An iteration ends when every reader has
// the change.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/tree/value.hpp"
#include "infra/tree/watch.hpp"
#include "plugins/mcp/cpp/mcp/events.hpp"

namespace {

// Readers count what reached them; the publisher waits until all of a round arrived.
struct Arrivals {
    std::atomic<std::uint64_t> count{0};

    void arrived() {
        count.fetch_add(1);
        // One notification is enough because only the benchmark thread waits on the count.
        count.notify_one();
    }
    void wait_for(std::uint64_t total) {
        // The atomic wait returns at once if the count no longer equals the value just loaded, so
        // an arrival between load and wait is not lost. The loop then rechecks, since one arrival
        // may still be short of the total.
        for (std::uint64_t seen = count.load(); seen < total; seen = count.load()) count.wait(seen);
    }
};

void BM_EventsFromAWatchedNode(benchmark::State& state) {
    const auto sessions = static_cast<std::size_t>(state.range(0));
    auto node = std::make_shared<infra::MemValue>("0");
    std::vector<std::shared_ptr<mcp::Events>> logs;
    std::vector<infra::Watch> watches;
    auto uri = std::make_shared<const std::string>("zaq://node/bench/value");
    Arrivals arrivals;
    std::atomic<bool> stopping{false};
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < sessions; ++i) {
        auto log = std::make_shared<mcp::Events>();
        log->subscribe(uri);
        watches.push_back(node->add_watch(
            [log, uri](const infra::Event& e) { log->publish(uri, e.id, e.kind == infra::event_kind::deleted); },
            infra::WatchFilter{}));
        readers.emplace_back([log, &arrivals, &stopping] {
            std::uint64_t have = 0;
            while (!stopping.load()) {
                // The last sequence seen is the cursor for the next wait. An empty batch leaves it
                // unchanged and goes round to read the stop flag again.
                auto batch = log->wait(have, 1000);
                if (batch.closed) return;
                if (batch.events.empty()) continue;
                have = batch.events.back().sequence;
                // Counts events, not batches, so a batch holding several still adds up to the
                // publisher's total.
                for (std::size_t k = 0; k < batch.events.size(); ++k) arrivals.arrived();
            }
        });
        logs.push_back(std::move(log));
    }
    std::uint64_t expected = 0;
    for (auto _ : state) {
        (void)node->write("1");
        // The total runs on across iterations because the count is never reset: with 16 sessions
        // the third round waits for 48. The wait has no timeout, so each write has to bring one
        // event to every log.
        expected += sessions;
        arrivals.wait_for(expected);
    }
    stopping.store(true);
    for (auto& log : logs) log->close();
    // Destroying the jthreads joins them, which is why the flag is set and the logs closed first.
    readers.clear();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventsFromAWatchedNode)->Arg(1)->Arg(16)->UseRealTime();

void BM_BareMutexHandOff(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    struct Slot {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t sequence = 0;
        bool closed = false;
    };
    // Held by pointer because a mutex cannot move and the readers keep raw addresses while the
    // vector grows.
    std::vector<std::unique_ptr<Slot>> slots;
    Arrivals arrivals;
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < threads; ++i) {
        slots.push_back(std::make_unique<Slot>());
        readers.emplace_back([slot = slots.back().get(), &arrivals] {
            std::uint64_t have = 0;
            std::unique_lock lock(slot->mutex);
            while (true) {
                slot->changed.wait(lock, [&] { return slot->closed || slot->sequence > have; });
                if (slot->closed) return;
                // Taking the latest sequence would merge two increments into one arrival; that
                // cannot happen here because the publisher waits for the whole round before the
                // next increment.
                have = slot->sequence;
                arrivals.arrived();
            }
        });
    }
    std::uint64_t expected = 0;
    for (auto _ : state) {
        for (auto& slot : slots) {
            {
                // Changing the sequence under the mutex keeps it from falling between a reader's
                // check and its sleep, where the wake-up would be missed.
                std::lock_guard lock(slot->mutex);
                ++slot->sequence;
            }
            slot->changed.notify_all();
        }
        expected += threads;
        arrivals.wait_for(expected);
    }
    for (auto& slot : slots) {
        {
            std::lock_guard lock(slot->mutex);
            slot->closed = true;
        }
        slot->changed.notify_all();
    }
    readers.clear();
    // An item is one round, not one delivery, whatever the number of threads.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMutexHandOff)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
