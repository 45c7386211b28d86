#pragma once
// Tasks that run scripts and commands on threads of their own.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/path.hpp"

namespace infra {
class ExecContext;
}

namespace infra::tasks {

// The handle of one task run, shared by whoever waits for it.
class Run {
public:
    virtual ~Run() = default;
    virtual std::string_view id() const = 0;
    // Marks the run cancelled and interrupts what it runs.
    virtual void cancel() = 0;
    // Waits for the run's thread; false at once on that thread itself.
    virtual bool join() = 0;
    // True once the run's thread has done all of its work.
    virtual bool finished() const = 0;
    virtual bool is_current() const = 0;
};

// What a start asks for: the text to run, its label, its arguments, the
// result directory ("/" for none), a module log and an echo address (empty
// for none), and the context it descends from (may be null).
struct RunRequest {
    std::string_view source;
    std::string_view script;
    std::vector<std::string> args;
    path into;
    std::string_view log_module;
    std::string_view echo;
    const ExecContext* parent = nullptr;
};

// Starts a run on a thread of its own. The start enters the parent context's
// task scopes and registers the run in them; the run itself is made by the
// installed starter.
std::expected<std::shared_ptr<Run>, std::string> spawn_run(std::string_view source, std::string_view script,
                                                          std::vector<std::string> args, const path& into,
                                                          std::string_view log_module, std::string_view echo,
                                                          const ExecContext* parent);

// Makes and starts the run of a request; installed by the part of the program
// that can run scripts. Answers the starter it replaces.
using RunStarter = std::function<std::expected<std::shared_ptr<Run>, std::string>(RunRequest&)>;
RunStarter set_run_starter(RunStarter starter);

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
