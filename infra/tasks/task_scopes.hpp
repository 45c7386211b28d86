#pragma once
// Task scopes: every run started on behalf of one activity registers in the
// activity's scope and in all scopes above it, so the activity can be stopped
// as a whole. A closed scope refuses new starts and is never reopened.

#include <memory>
#include <mutex>
#include <vector>

#include "infra/tree/scope.hpp"

namespace infra::tasks {

class Run;

class Scope {
public:
    // Registers the run here and in every parent; a closing scope cancels it.
    void add(const std::shared_ptr<Run>& run);
    // The runs still alive, oldest first.
    std::vector<std::shared_ptr<Run>> live_runs();
    // True when every live run has finished (also when there is none).
    bool all_finished();
    // Closes the scope and cancels its live runs without waiting.
    void request_stop();
    // Closes the scope, waits for starts in flight, cancels and joins its runs;
    // false when that cannot be done from the calling thread.
    bool shutdown();

    ScopeCounter counter{0};  // counts the starts entering through the scope
    std::shared_ptr<Scope> parent;

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Run>> runs_;
};

// A start's entries in a scope chain, innermost first; left in reverse order
// when it goes, whatever the start's outcome.
class ScopeChainEntry {
public:
    ScopeChainEntry() = default;
    ~ScopeChainEntry();
    ScopeChainEntry(const ScopeChainEntry&) = delete;
    ScopeChainEntry& operator=(const ScopeChainEntry&) = delete;

    // Enters the scope and each parent; false as soon as one is closing.
    bool enter(const std::shared_ptr<Scope>& scope);

private:
    struct Held {
        std::shared_ptr<Scope> scope;
        ScopeEntry entry;
    };
    std::vector<std::unique_ptr<Held>> held_;
};

}  // namespace infra::tasks
