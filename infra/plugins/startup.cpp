/*
 * Keeps startup hooks in a process-wide registry and runs those of one phase in priority order,
 * once per tree after they succeed. Registering only stores a hook; it runs at the next
 * run_startups call for its phase. Progress is tied to the root id, so a new tree makes every hook
 * of the phase eligible again. The lifecycle mutex is taken before the registry mutex, and the
 * latter is released while hooks run.
 */
#include "infra/plugins/startup.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "infra/plugins/plugins.hpp"
#include "infra/tree/root.hpp"

namespace infra {

namespace {

struct Hook {
    Startup phase;
    int priority;
    std::uint64_t sequence;
    std::function<void()> run;
};

// Progress of one phase for one tree. A claimed hook has been picked by a run but not finished; a
// done hook has returned normally.
struct PhaseState {
    std::uint64_t tree = 0;
    bool recorded = false;
    std::set<std::uint64_t> done;
    std::set<std::uint64_t> claimed;
};

struct HookRegistry {
    std::mutex mutex;
    std::vector<Hook> hooks;
    PhaseState phases[2];
};

HookRegistry& hook_registry() {
    static HookRegistry state;
    return state;
}

// Counts nested run_startups calls on this thread only.
thread_local int depth = 0;

PhaseState& phase_state(HookRegistry& r, Startup phase) { return r.phases[phase == Startup::frontend ? 1 : 0]; }

}  // namespace

// Recursive, so a hook may call run_startups again on the same thread.
std::recursive_mutex& lifecycle_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

int startup_depth() noexcept { return depth; }

void register_startup(Startup phase, std::function<void()> hook, int priority) {
    if (!hook) return;
    // The lambda copies the hook because the code below still needs it when the call returns
    // false.
    if (defer_registration({}, [phase, hook, priority] { register_startup(phase, hook, priority); })) return;
    auto& r = hook_registry();
    std::lock_guard lock(r.mutex);
    // Hooks are never removed, so the list size is a unique sequence number.
    r.hooks.push_back(Hook{phase, priority, r.hooks.size(), std::move(hook)});
}

void register_startup(Startup phase, std::function<void()> hook, StartupRank rank) {
    register_startup(phase, std::move(hook), static_cast<int>(rank));
}

// Turns true when a run begins, before its hooks have finished.
bool startup_phase_ran(Startup phase) {
    auto& r = hook_registry();
    std::lock_guard lock(r.mutex);
    std::uint64_t tree = root_id();
    const PhaseState& state = phase_state(r, phase);
    return tree != 0 && state.recorded && state.tree == tree;
}

void run_startups(Startup phase) {
    std::lock_guard life(lifecycle_mutex());
    std::uint64_t tree = root_id();
    auto& r = hook_registry();
    std::vector<Hook> collected;
    {
        std::lock_guard lock(r.mutex);
        PhaseState& state = phase_state(r, phase);
        if (!state.recorded || state.tree != tree) {
            state.done.clear();
            state.claimed.clear();
            state.tree = tree;
            state.recorded = true;
        }
        for (const Hook& hook : r.hooks) {
            if (hook.phase != phase || state.done.contains(hook.sequence) || state.claimed.contains(hook.sequence))
                continue;
            collected.push_back(hook);
            // Claiming before running stops a nested run from picking the same hook again.
            state.claimed.insert(hook.sequence);
        }
    }
    // Lower priority runs first; ties keep registration order.
    std::stable_sort(collected.begin(), collected.end(), [](const Hook& a, const Hook& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.sequence < b.sequence;
    });
    ++depth;
    std::size_t next = 0;
    try {
        for (; next < collected.size(); ++next) {
            collected[next].run();
            std::lock_guard lock(r.mutex);
            PhaseState& state = phase_state(r, phase);
            // A hook may have changed the tree and a nested run reset this state, so results for
            // the old tree are dropped.
            if (state.tree == tree) {
                state.claimed.erase(collected[next].sequence);
                state.done.insert(collected[next].sequence);
            }
        }
    } catch (...) {
        --depth;
        std::lock_guard lock(r.mutex);
        PhaseState& state = phase_state(r, phase);
        // Releasing the claims lets the failed hook and those after it run next time; finished
        // ones stay in done.
        if (state.tree == tree)
            for (const Hook& hook : collected) state.claimed.erase(hook.sequence);
        throw;
    }
    --depth;
}

}  // namespace infra
