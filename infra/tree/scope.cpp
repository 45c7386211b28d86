/*
 * Chains each thread's open entries through its own stack frames, so a closing thread can tell
 * whether it would be waiting for itself.
 */
#include "infra/tree/scope.hpp"

namespace infra {

namespace {
thread_local ScopeEntry* innermost_entry = nullptr;
}

ScopeEntry*& innermost_scope_entry() noexcept { return innermost_entry; }

void leave_scope(ScopeEntry& entry) noexcept {
    // Entries must be left innermost first, because this also unlinks anything entered after this
    // one.
    innermost_entry = entry.previous;
    if (entry.counter == nullptr) return;
    std::int64_t before = entry.counter->fetch_sub(1);
    // Only the last leave of a closing scope wakes the closer.
    if (before == scope_closing_mark + 1) entry.counter->notify_all();
}

bool inside_scope(const ScopeCounter& counter) noexcept {
    for (const ScopeEntry* e = innermost_entry; e != nullptr; e = e->previous)
        if (e->counter == &counter) return true;
    return false;
}

bool close_scope_and_wait(ScopeCounter& counter) noexcept {
    mark_scope_closing(counter);
    // The mark is already set, so even when this returns false no new entry gets in.
    if (inside_scope(counter)) return false;
    std::int64_t v = counter.load();
    while (v != scope_closing_mark) {
        counter.wait(v);
        v = counter.load();
    }
    return true;
}

}  // namespace infra
