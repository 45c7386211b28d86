#pragma once
// How a run learns that someone wants it stopped: the interrupt flag every
// context points at, and Ctrl+C routed to one flag chosen by the host.

#include "infra/exec/exec_context.hpp"

namespace infra {

// Counts the request, then raises the flag, so a reader that sees it raised
// also sees the new count; then wakes the waits that asked to be.
void raise_interrupt(InterruptFlag& flag) noexcept;

// While it lives, every raise of the flag calls `wake` (on the raiser's thread), so a
// wait that sleeps on its own condition sees the interrupt at once instead of at its
// next look. A Ctrl+C from the signal handler wakes nothing: it is seen when polled.
class InterruptWake {
public:
    InterruptWake(InterruptFlag* flag, std::function<void()> wake);
    ~InterruptWake();
    InterruptWake(const InterruptWake&) = delete;
    InterruptWake& operator=(const InterruptWake&) = delete;

private:
    InterruptFlag* flag_;
    std::function<void()> wake_;
};
// What a run does when it reacts to an interrupt: a pending Ctrl+C is counted
// now, and both the flag and the pending Ctrl+C are cleared.
void consume_interrupt(InterruptFlag& flag) noexcept;

// Makes the flag (or none) the Ctrl+C target, clears what was pending and
// installs the handler. Until a host calls this, Ctrl+C keeps the default
// handling. With no target, Ctrl+C ends the process with status 130.
void install_sigint_target(InterruptFlag* flag);
// The handler itself; async-signal-safe: it reads the target and sets one byte.
void on_sigint(int signal) noexcept;
// True when the flag is the target and a Ctrl+C is pending.
bool interrupt_pending(const InterruptFlag* flag) noexcept;
// Clears the pending Ctrl+C when the flag is the target.
void clear_interrupt(const InterruptFlag* flag) noexcept;

}  // namespace infra
