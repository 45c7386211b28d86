#include "infra/tasks.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "infra/startup.hpp"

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

thread_local bool on_task_thread = false;
thread_local bool in_shutdown = false;

}  // namespace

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
        taken.swap(g.stops);
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
        if (it->second) it->second();
}

}  // namespace infra::tasks
