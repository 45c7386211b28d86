#pragma once
// The clock log records take their stamp from, replaceable for tests of the stamp.

#include <chrono>

namespace infra {

using LogClock = std::chrono::system_clock::time_point (*)() noexcept;
// Null puts the system clock back.
void set_log_clock_for_testing(LogClock clock) noexcept;

}  // namespace infra
