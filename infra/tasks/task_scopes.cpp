/*
 * Keeps a weak list of the runs behind an activity and walks the chain of scopes above it. A start
 * stays entered in the chain while it registers its run, so shutdown can close the counter, wait
 * for the starts inside and then join what they added. Runs are copied out of the list first, so
 * cancel and join happen without its lock.
 */
#include "infra/tasks/task_scopes.hpp"

#include <algorithm>

#include "infra/tasks/tasks.hpp"

namespace infra::tasks {

void Scope::add(const std::shared_ptr<Run>& run) {
    if (!run) return;
    {
        std::lock_guard lock(mutex_);
        // Dropping dead entries at each add keeps the list of a long-lived scope from growing with
        // its past runs.
        std::erase_if(runs_, [](const std::weak_ptr<Run>& entry) { return entry.expired(); });
        runs_.push_back(run);
    }
    if (parent) parent->add(run);
    // A run that registers while its scope closes must not escape the stop.
    if (counter.load() < 0) run->cancel();
}

std::vector<std::shared_ptr<Run>> Scope::live_runs() {
    std::vector<std::shared_ptr<Run>> live;
    std::lock_guard lock(mutex_);
    std::erase_if(runs_, [&](const std::weak_ptr<Run>& entry) {
        auto run = entry.lock();
        if (!run) return true;
        live.push_back(std::move(run));
        return false;
    });
    return live;
}

bool Scope::all_finished() {
    const auto live = live_runs();
    return std::all_of(live.begin(), live.end(), [](const auto& run) { return run->finished(); });
}

void Scope::request_stop() {
    mark_scope_closing(counter);
    for (const auto& run : live_runs()) run->cancel();
}

bool Scope::shutdown() {
    request_stop();
    if (!close_scope_and_wait(counter)) return false;
    const auto live = live_runs();
    // Looked at before the first join, because a run's thread cannot wait for itself.
    for (const auto& run : live)
        if (run->is_current()) return false;
    for (const auto& run : live) run->cancel();
    for (const auto& run : live)
        if (!run->join()) return false;
    return true;
}

ScopeChainEntry::~ScopeChainEntry() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) leave_scope((*it)->entry);
}

bool ScopeChainEntry::enter(const std::shared_ptr<Scope>& scope) {
    for (auto at = scope; at; at = at->parent) {
        auto held = std::make_unique<Held>();
        held->scope = at;
        enter_scope(held->entry, at->counter);
        const bool entered = held->entry.counter != nullptr;
        held_.push_back(std::move(held));
        if (!entered) return false;
    }
    return true;
}

}  // namespace infra::tasks
