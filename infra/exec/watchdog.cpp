/*
 * Ends the process when an armed shutdown outlasts its timeout. Installing starts a thread that
 * sleeps until it is armed or stopped, and arming fixes a deadline and wakes it. Destroying the
 * watchdog stops and joins the thread, which is how a timely shutdown escapes the exit. A
 * process-wide pointer lets arming work without the object and admits one watchdog at a time.
 */
#include "infra/exec/watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "infra/exec/log.hpp"

namespace infra {

// The thread and `installed` both hold this address, so it lives on the heap until the thread is
// joined. `mutex` guards the timeout, deadline and both flags.
struct ShutdownWatchdog::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::int64_t timeout_ms = 5000;
    std::chrono::steady_clock::time_point deadline{};
    bool armed = false;
    bool stop = false;
    std::thread thread;
};

namespace {

std::atomic<ShutdownWatchdog::State*> installed{nullptr};

// Held by arm while it uses the installed state and by uninstalling while it
// takes the state away, so an arm on another thread never touches a freed state.
std::mutex& use_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Every decision is taken on the steady clock, so moving the system time
// cannot make the watchdog fire early or late.
void watch(ShutdownWatchdog::State& state) {
    std::unique_lock lock(state.mutex);
    state.wake.wait(lock, [&] { return state.stop || state.armed; });
    // A stop that arrives before any arming skips the loop, and the thread simply ends.
    while (!state.stop) {
        state.wake.wait_until(lock, state.deadline);
        if (state.stop) break;
        // An early or spurious wake fails this test and waits again. _Exit runs no destructors or
        // atexit handlers, so a stuck one cannot delay the end.
        if (std::chrono::steady_clock::now() >= state.deadline) std::_Exit(124);
    }
}

}  // namespace

ShutdownWatchdog::ShutdownWatchdog() : state_(std::make_unique<State>()) {
    State* state = state_.get();
    state->thread = std::thread([state] { watch(*state); });
    State* expected = nullptr;
    // The thread is already running when the slot is claimed. The destructor does not run for a
    // constructor that throws, and destroying a joinable thread would terminate the process, so
    // the loser stops and joins it here.
    if (!installed.compare_exchange_strong(expected, state)) {
        {
            std::lock_guard lock(state->mutex);
            state->stop = true;
        }
        state->wake.notify_all();
        state->thread.join();
        throw std::logic_error("an application shutdown watchdog is already installed");
    }
}

// Returning a temporary constructs it directly in the caller, so the deleted moves are not needed.
ShutdownWatchdog ShutdownWatchdog::install() { return ShutdownWatchdog(); }

ShutdownWatchdog::~ShutdownWatchdog() {
    State* state = state_.get();
    {
        std::lock_guard use(use_mutex());
        State* expected = state;
        installed.compare_exchange_strong(expected, nullptr);
    }
    {
        std::lock_guard lock(state->mutex);
        state->stop = true;
    }
    state->wake.notify_all();
    if (state->thread.joinable()) state->thread.join();
}

// Affects only a later arming, since a running countdown keeps its deadline. A value of 50 is
// stored as 100.
void ShutdownWatchdog::set_timeout(std::int64_t milliseconds) {
    std::lock_guard lock(state_->mutex);
    state_->timeout_ms = std::clamp<std::int64_t>(milliseconds, 100, 30000);
}

std::int64_t ShutdownWatchdog::timeout() const {
    std::lock_guard lock(state_->mutex);
    return state_->timeout_ms;
}

// Does nothing when no watchdog is installed. The state's mutex is taken inside the use mutex; the
// destructor takes them one after the other, so the two cannot deadlock.
void ShutdownWatchdog::arm(std::string_view reason) {
    {
        std::lock_guard use(use_mutex());
        State* state = installed.load();
        if (state == nullptr) return;
        {
            std::lock_guard lock(state->mutex);
            // Repeated calls cannot push the deadline back, and they return before logging.
            if (state->armed) return;
            state->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(state->timeout_ms);
            state->armed = true;
        }
        state->wake.notify_all();
    }
    // Logged after both locks are released, so slow logging cannot hold up the watchdog thread.
    log("runtime", reason, LogLevel::debug);
}

}  // namespace infra
