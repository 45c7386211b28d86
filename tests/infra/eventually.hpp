#pragma once
// A test's wait for something another thread or process brings about: bounded by the
// wall clock, never by a count of tries, so a loaded machine only makes it slower.

#include <chrono>
#include <thread>

namespace infra::testing {

// True once `done` holds; false when `limit` passed first.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace infra::testing
