/*
 * Brings a stop request to a run by two routes. Ordinary code calls raise_interrupt, which marks
 * the flag and calls the registered wakes; the SIGINT handler only sets a pending mark, which
 * counts for the flag that is the current target. is_raised looks at both routes, and
 * consume_interrupt clears both.
 */
#include "infra/exec/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace infra {

namespace {

// The handler may only touch lock-free atomics.
std::atomic<InterruptFlag*> sigint_target{nullptr};
std::atomic<bool> sigint_pending{false};
static_assert(std::atomic<InterruptFlag*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void sigint_entry(int signal) { on_sigint(signal); }

}  // namespace

bool InterruptFlag::is_raised() const noexcept { return raised.load() || interrupt_pending(this); }

void raise_interrupt(InterruptFlag& flag) noexcept {
    flag.count.fetch_add(1);
    flag.raised.store(true);
    // The wakes run with the mutex held, so an InterruptWake cannot finish its destructor while
    // its function is being called. A wake must therefore not create or destroy an InterruptWake
    // on the same flag.
    std::lock_guard lock(flag.wake_mutex);
    for (const auto* wake : flag.wakers) {
        try {
            (*wake)();
        } catch (...) {
            // A wake that fails leaves its wait to notice the flag when it next looks.
        }
    }
}

InterruptWake::InterruptWake(InterruptFlag* flag, std::function<void()> wake) : flag_(flag), wake_(std::move(wake)) {
    if (flag_ == nullptr) return;
    std::lock_guard lock(flag_->wake_mutex);
    flag_->wakers.push_back(&wake_);
}

InterruptWake::~InterruptWake() {
    if (flag_ == nullptr) return;
    std::lock_guard lock(flag_->wake_mutex);
    std::erase(flag_->wakers, &wake_);
}

void consume_interrupt(InterruptFlag& flag) noexcept {
    // A Ctrl+C never went through raise_interrupt, so it is counted here, before the pending mark
    // is cleared.
    if (interrupt_pending(&flag)) flag.count.fetch_add(1);
    flag.raised.store(false);
    clear_interrupt(&flag);
}

void install_sigint_target(InterruptFlag* flag) {
    sigint_pending.store(false);
    // The target is stored before the handler is installed; otherwise an early Ctrl+C would find
    // no target and end the process.
    sigint_target.store(flag);
    struct sigaction action {};
    action.sa_handler = &sigint_entry;
    sigemptyset(&action.sa_mask);
    // Calls in flight go on after Ctrl+C; runs notice the flag when they poll it.
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, nullptr) != 0)
        throw std::runtime_error(std::string("the Ctrl+C handler could not be installed: ") + std::strerror(errno));
}

void on_sigint(int) noexcept {
    // _exit may be called from a signal handler, unlike exit. 130 is the shell convention of 128
    // plus SIGINT's number, 2.
    if (sigint_target.load() == nullptr) _exit(130);
    sigint_pending.store(true);
}

bool interrupt_pending(const InterruptFlag* flag) noexcept {
    return flag != nullptr && sigint_target.load() == flag && sigint_pending.load();
}

void clear_interrupt(const InterruptFlag* flag) noexcept {
    if (flag != nullptr && sigint_target.load() == flag) sigint_pending.store(false);
}

}  // namespace infra
