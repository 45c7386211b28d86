#pragma once
// Task groups: an instance in the tree owns the tasks that run on its behalf.
// Its bin/run verb starts a named role, at most one run per role at a time,
// and bin/stop-runs stops them all; each role leaves its result record under
// runs/<role>. When the instance drops its group, the runs are stopped and
// waited for.

#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {
class ExecContext;
class Owner;
}  // namespace infra

namespace infra::tasks {

class Group {
public:
    struct State;

    explicit Group(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Stops the runs and waits for them where the calling thread can.
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // The run verb's work, words with the verb's own name first; answers the
    // role's result directory.
    Result<path> run(ExecContext& caller, const std::vector<std::string>& words);
    // Whether the caller may stop every run still running: a run started at a higher level
    // refuses, with its level.
    Result<void> may_stop(const ExecContext& caller) const;
    // Closes the group and cancels its runs without waiting.
    void request_stop();
    // Closes the group, waits for run verbs in progress, cancels and joins
    // every run; false when that cannot be done from the calling thread.
    bool shutdown();

private:
    std::shared_ptr<State> state_;
};

// Publishes bin/run, bin/stop-runs and runs under the instance at base.
Result<std::shared_ptr<Group>> publish_group(const path& base, Owner& owner);

}  // namespace infra::tasks
