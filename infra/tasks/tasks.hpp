#pragma once
// Tasks: runs of a script text on threads of their own, each in a console
// session of its own, with a live record under /tasks/live/<id> and, when
// asked, a result record that outlives it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {
class ExecContext;
class Owner;
}  // namespace infra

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
    // Refused, with the level it was started at, to a caller below that level.
    virtual Result<void> level_allows(const ExecContext& caller) const = 0;
};

// How a run starts; every member may be left out.
struct RunOptions {
    std::vector<std::string> args{};      // the script's argument list
    path into{};                          // the result directory; "/" for none
    std::string log_module{};             // a module log that gets every output line; empty for none
    std::string echo{};                   // a node that gets a copy of every output record; empty for none
    const ExecContext* parent = nullptr;  // null: the current task's context on a task thread
};

// Starts `source` on a thread of its own; `script` labels the run and names it.
Result<std::shared_ptr<Run>> spawn_run(std::string_view source, std::string_view script, RunOptions options);
// The same, answering the run's id.
Result<std::string> start(std::string_view source, std::string_view script, RunOptions options);

Result<void> cancel(std::string_view id);
std::string live_path(std::string_view id);

// For code running inside a task; neutral answers elsewhere.
bool cancelled();
// True once the calling task was cancelled or its session's interrupt reads 1: what a wait
// on an instrument looks at between its checks.
std::function<bool()> interruption();
Owner* current_owner();
std::string_view current_answer();
Result<void> report_progress(std::optional<double> percent, std::string_view step);

// The registry as the /tasks directory shows it.
void sync_registry();
std::size_t reap_finished();
std::vector<std::string> live_ids();
// The session that started the task whose own session this is; empty for any other session.
std::string starter_of(std::string_view session);
// Whether the session is a run's own that the system started, itself or through runs
// it started (a start-up script's probes).
bool started_by_system(std::string_view session);
int list_tasks(ExecContext& context, const std::vector<std::string>& words);
int clean_tasks(ExecContext& context, const std::vector<std::string>& words);

// Stops every run of the process and withdraws /tasks/bin and /tasks/live;
// later starts are refused until a new tree is built. Throws
// std::logic_error from a task thread or from inside a start.
void shutdown_all();

// The name a run gets from its script label.
std::string run_name(std::string_view label);

}  // namespace infra::tasks
