/*
 * Keeps the process-wide state behind task runs: the stop callbacks of groups and the one
 * installed starter. spawn_run() enters the parent's scope, calls the starter and adds the new run
 * to that scope, while shutdown_all() empties the table of groups and calls what it held. The
 * table and the starter have a mutex each, and neither is held while a callback or the starter
 * runs.
 */
#include "infra/tasks.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "infra/exec_context.hpp"
#include "infra/startup.hpp"
#include "infra/task_scopes.hpp"

namespace infra::tasks {

namespace {

struct Groups {
    std::mutex mutex;
    std::map<std::uint64_t, std::function<void()>> stops;
    std::uint64_t next = 1;
};

Groups& groups() {
    static Groups state;
    return state;
}

std::mutex& shutdown_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex& starter_mutex() {
    static std::mutex mutex;
    return mutex;
}

RunStarter& starter_slot() {
    static RunStarter starter;
    return starter;
}

thread_local bool on_task_thread = false;
thread_local bool in_shutdown = false;

}  // namespace

// The old value is kept and put back, so an inner scope that ends leaves the thread marked for an
// outer one.
TaskThreadScope::TaskThreadScope() noexcept : previous_(on_task_thread) { on_task_thread = true; }
TaskThreadScope::~TaskThreadScope() { on_task_thread = previous_; }

std::uint64_t add_group(std::function<void()> stop_and_join) {
    auto& g = groups();
    std::lock_guard lock(g.mutex);
    std::uint64_t id = g.next++;
    g.stops.emplace(id, std::move(stop_and_join));
    return id;
}

void remove_group(std::uint64_t id) {
    // Declared before the lock, so it is destroyed after the mutex is released, and a capture
    // whose destructor comes back to this table does not deadlock.
    std::function<void()> gone;
    auto& g = groups();
    std::lock_guard lock(g.mutex);
    auto it = g.stops.find(id);
    if (it == g.stops.end()) return;
    gone = std::move(it->second);
    g.stops.erase(it);
}

void shutdown_all() {
    if (on_task_thread || startup_depth() > 0)
        throw std::logic_error("do not shut down tasks from a task or startup callback; ask the runtime owner");
    // Tested before locking: the shutdown mutex is not recursive, so a stop callback that calls
    // back in here on this thread would otherwise deadlock.
    if (in_shutdown) return;
    std::lock_guard serial(shutdown_mutex());
    in_shutdown = true;
    struct Reset {
        ~Reset() { in_shutdown = false; }
    } reset;
    std::map<std::uint64_t, std::function<void()>> taken;
    {
        auto& g = groups();
        std::lock_guard lock(g.mutex);
        // Taken out under the lock but called without it: a callback may call remove_group(),
        // which finds its number gone and returns.
        taken.swap(g.stops);
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
        if (it->second) it->second();
}

RunStarter set_run_starter(RunStarter starter) {
    std::lock_guard lock(starter_mutex());
    return std::exchange(starter_slot(), std::move(starter));
}

std::expected<std::shared_ptr<Run>, std::string> spawn_run(std::string_view source, std::string_view script,
                                                          std::vector<std::string> args, const path& into,
                                                          std::string_view log_module, std::string_view echo,
                                                          const ExecContext* parent) {
    if (source.empty()) return std::unexpected(std::string("there is nothing to run"));
    const std::shared_ptr<Scope> scope = parent != nullptr ? parent->task_scope : nullptr;
    ScopeChainEntry entered;
    if (scope && !entered.enter(scope))
        return std::unexpected(std::string("this operation is closing: no new tasks may start"));
    RunStarter starter;
    {
        std::lock_guard lock(starter_mutex());
        starter = starter_slot();
    }
    if (!starter) return std::unexpected(std::string("this build has no interpreter to give a task"));
    // The request holds views of the caller's text, so a starter whose thread outlives this call
    // must copy them.
    RunRequest request{source, script, std::move(args), into, log_module, echo, parent};
    auto run = starter(request);
    if (!run) return run;
    if (!*run) return std::unexpected(std::string("the interpreter could not be made"));
    if (scope) scope->add(*run);
    return run;
}

}  // namespace infra::tasks
