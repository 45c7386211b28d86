#pragma once
// Bounds how long shutdown may take: once armed, the process ends with status
// 124 unless the watchdog is uninstalled before the deadline.

#include <cstdint>
#include <memory>
#include <string_view>

namespace infra {

class ShutdownWatchdog {
public:
    struct State;

    // Throws std::logic_error when another watchdog is installed.
    [[nodiscard]] static ShutdownWatchdog install();
    // Starts the countdown of the installed watchdog once; later calls do nothing.
    static void arm(std::string_view reason);

    // Clamped to 100..30000 milliseconds.
    void set_timeout(std::int64_t milliseconds);
    std::int64_t timeout() const;

    ShutdownWatchdog(const ShutdownWatchdog&) = delete;
    ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;
    ShutdownWatchdog(ShutdownWatchdog&&) = delete;
    ShutdownWatchdog& operator=(ShutdownWatchdog&&) = delete;
    ~ShutdownWatchdog();

private:
    ShutdownWatchdog();
    std::unique_ptr<State> state_;
};

}  // namespace infra
