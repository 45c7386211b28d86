#pragma once
// Tasks that run scripts and commands on threads of their own.

#include <cstdint>
#include <functional>

namespace infra::tasks {

// Stops every task group of the process and waits for their threads. Throws
// std::logic_error from a task thread or a start-up callback; a nested call on
// the thread already shutting down returns at once.
void shutdown_all();

// A task group registers how it is stopped; shutdown_all runs each once, newest first.
// The returned number unregisters it (a group that ended on its own).
std::uint64_t add_group(std::function<void()> stop_and_join);
void remove_group(std::uint64_t id);

// Marks the calling thread as a task thread while it lives.
class TaskThreadScope {
public:
    TaskThreadScope() noexcept;
    ~TaskThreadScope();
    TaskThreadScope(const TaskThreadScope&) = delete;
    TaskThreadScope& operator=(const TaskThreadScope&) = delete;

private:
    bool previous_;
};

}  // namespace infra::tasks
