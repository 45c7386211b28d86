#pragma once
// Stand-in a task run uses until sessions are in the library: the task's own
// console session under /tty/<name>.

#include <memory>
#include <string>

#include "infra/exec_context.hpp"
#include "infra/owner.hpp"

namespace infra {
class MemDir;
class StreamNode;
}  // namespace infra

namespace infra::tasks {

// A console session of a task: /tty/<name> with its `out` stream and a context
// that carries the parent's privilege, current directory, access hook and
// task scope (copies, except the scope).
struct TaskSession {
    TaskSession(std::string name, const ExecContext* parent);
    ~TaskSession();
    TaskSession(const TaskSession&) = delete;
    TaskSession& operator=(const TaskSession&) = delete;

    // Raises the session's interrupt: the running command or script sees it.
    void interrupt() noexcept;

    Owner owner;
    std::shared_ptr<MemDir> dir;
    std::shared_ptr<StreamNode> out;
    ExecContext context;
};

// Publishes the session; throws std::runtime_error with the reason.
std::unique_ptr<TaskSession> make_task_session(const std::string& name, const ExecContext* parent);

}  // namespace infra::tasks
