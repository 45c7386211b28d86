#pragma once
// A closeable use counter: threads enter before touching an object handed to
// them and leave afterwards; the owner closes the scope and waits until it is
// empty. A thread that closes a scope it is itself inside is told so instead
// of waiting for itself.

#include <atomic>
#include <cstdint>

namespace infra {

// Bits 0..62 count the entries inside; the sign bit is the closing mark.
using ScopeCounter = std::atomic<std::int64_t>;

inline constexpr std::int64_t scope_closing_mark = INT64_MIN;

// One thread's entry, living on that thread's stack while it is inside.
struct ScopeEntry {
    ScopeCounter* counter = nullptr;  // null when the scope was closing
    ScopeEntry* previous = nullptr;   // the thread's previous innermost entry
};

// The calling thread's innermost entry (head of its chain of entries).
ScopeEntry*& innermost_scope_entry() noexcept;

// Fills the entry and links it into the thread's chain; afterwards
// entry.counter is non-null exactly when the thread got in.
inline void enter_scope(ScopeEntry& entry, ScopeCounter& counter) noexcept {
    ScopeEntry*& head = innermost_scope_entry();
    entry.counter = &counter;
    entry.previous = head;
    head = &entry;
    std::int64_t v = counter.load();
    while (v >= 0) {
        if (counter.compare_exchange_weak(v, v + 1)) return;
    }
    entry.counter = nullptr;
}

// Called once for every entry that enter_scope filled, got in or not.
void leave_scope(ScopeEntry& entry) noexcept;

// True when the calling thread has an entry in this scope.
bool inside_scope(const ScopeCounter& counter) noexcept;

// Sets the closing mark (idempotent). Entries already inside stay inside.
inline void mark_scope_closing(ScopeCounter& counter) noexcept { counter.fetch_or(scope_closing_mark); }

// Closes the scope and waits until it is empty; false at once when the
// calling thread is inside it.
bool close_scope_and_wait(ScopeCounter& counter) noexcept;

// The guard most users want: enters on construction, leaves on destruction.
class ScopeGuard {
public:
    explicit ScopeGuard(ScopeCounter& counter) noexcept { enter_scope(entry_, counter); }
    ~ScopeGuard() { leave_scope(entry_); }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    bool entered() const noexcept { return entry_.counter != nullptr; }
    explicit operator bool() const noexcept { return entered(); }

private:
    ScopeEntry entry_;
};

}  // namespace infra
