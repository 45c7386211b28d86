#pragma once
// Start-up hooks: run once per live tree and phase, by priority, then in
// registration order.

#include <cstdint>
#include <functional>
#include <mutex>

#include "infra/tree/order.hpp"

namespace infra {

enum class Startup : std::int32_t { boot = 0, frontend = 1 };

void register_startup(Startup phase, std::function<void()> hook, int priority = 0);
// The program's own hooks, each under its rank in infra/tree/order.hpp.
void register_startup(Startup phase, std::function<void()> hook, StartupRank rank);
// Runs the hooks of the phase not yet run for the live tree; a hook's exception passes through.
void run_startups(Startup phase);
bool startup_phase_ran(Startup phase);
// Serialises hook runs and plug-in loads; a holder may take it again.
std::recursive_mutex& lifecycle_mutex();
// How many start-up runs the calling thread is inside.
int startup_depth() noexcept;

}  // namespace infra
