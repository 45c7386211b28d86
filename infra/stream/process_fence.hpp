#pragma once
// A fence that every thread of the process takes part in, so the thread on a hot path
// orders its store before a load with no more than a compiler barrier while a rare
// thread pays for both.

namespace infra {

// Whether the platform offers it; without it, callers keep their hot path locked.
bool process_fence_available() noexcept;
// Every other running thread of the process passes a full memory barrier before this
// returns. Only when process_fence_available().
void process_fence() noexcept;

// Tests run the locked path too, as on a system without the fence; only while no ring
// that has made use of it is alive.
void set_process_fence_for_testing(bool enabled) noexcept;

}  // namespace infra
