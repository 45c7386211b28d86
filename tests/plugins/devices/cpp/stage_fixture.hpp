#pragma once
// What the stage tests share: a bounded wait for a stage's state, its values read as
// text, and a user's session whose output is kept.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/path.hpp"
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

inline std::string text(const infra::path& at) { return infra::text_or(at, "<unreadable>"); }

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

}  // namespace stage_test
