#pragma once
// What the stage tests share: a bounded wait for a stage's state, its values read as
// text, a user's session whose output is kept, and a gate that holds a stage's thread
// in its work while the tree is torn down.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/capture.hpp"

namespace stage_test {

inline constexpr auto patience = std::chrono::seconds(20);

// Waits for the condition under a wall-clock deadline; the failure says what was awaited.
inline ::testing::AssertionResult eventually(const std::function<bool()>& condition, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return ::testing::AssertionFailure() << "gave up waiting: " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionSuccess();
}

inline std::string text(const infra::path& at) { return infra::unchecked::text_or(at, "<unreadable>"); }

inline ::testing::AssertionResult reaches(const infra::path& stage, std::string_view state) {
    return eventually([&] { return text(stage / "state") == state; },
                      stage.str() + " to reach " + std::string(state) + " (error: " + text(stage / "error") + ")");
}

struct Session : infra::ExecContext {
    explicit Session(infra::Privilege level = infra::Privilege::user) {
        privilege = std::make_shared<std::atomic<infra::Privilege>>(level);
        session = "/tty/test";
        capture = std::make_shared<infra::testing::Capture>();
        out = std::make_shared<infra::Out>(capture);
    }
    std::shared_ptr<infra::testing::Capture> capture;
};

// Holds a stage's thread inside its work until the stage lets it go, and learns at the
// last step of the next tree's teardown, while that tree is still live, whether the
// thread is still inside. That step opens the gate, so the thread never waits for good.
class Gate {
public:
    // On the stage's thread: until let go, the stop fires or the tree ends; bounded.
    void hold(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, stop, patience, [this] { return open_; }) && !stop.stop_requested())
            ADD_FAILURE() << "the gate stayed shut";
    }
    void leave() { set(left_); }
    void let_go() { set(open_); }

    ::testing::AssertionResult entered() { return reached(entered_, "the stage's thread to reach the gate"); }
    ::testing::AssertionResult left() { return reached(left_, "the stage's thread to leave the gate"); }
    bool has_entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    // Empty until a tree's teardown ran with the gate armed.
    std::optional<bool> inside_at_tree_end() {
        std::lock_guard lock(mutex_);
        return inside_at_tree_end_;
    }

    // Only the next tree to end looks at the gate.
    static void arm(std::shared_ptr<Gate> gate) {
        std::lock_guard lock(armed_mutex);
        armed = std::move(gate);
    }
    static void tree_ends(infra::Tree&) {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(armed_mutex);
            gate = std::move(armed);
            armed.reset();
        }
        if (!gate) return;
        std::lock_guard lock(gate->mutex_);
        gate->inside_at_tree_end_ = gate->entered_ && !gate->left_;
        gate->open_ = true;
        gate->changed_.notify_all();
    }

private:
    void set(bool& flag) {
        std::lock_guard lock(mutex_);
        flag = true;
        changed_.notify_all();
    }
    ::testing::AssertionResult reached(const bool& flag, std::string_view what) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, patience, [&] { return flag; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "gave up waiting for " << what;
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool entered_ = false;
    bool open_ = false;
    bool left_ = false;
    std::optional<bool> inside_at_tree_end_;

    static inline std::mutex armed_mutex;
    static inline std::shared_ptr<Gate> armed;
};

// After every layer's teardown: the last thing a tree does while it is still live.
inline const bool gate_phase_registered = (infra::register_tree_phase(
                                               {.rank = static_cast<infra::TreeRank>(std::numeric_limits<int>::min()),
                                                .teardown = &Gate::tree_ends}),
                                           true);

}  // namespace stage_test
