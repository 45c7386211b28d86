#pragma once
// Task groups: an instance in the tree owns the tasks that run on its behalf.
// Its bin/run verb starts a named role, at most one run per role at a time,
// and bin/stop-runs stops them all; each role leaves its result record under
// runs/<role>. When the instance drops its group, the runs are stopped and
// waited for.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node_ref.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {
class ExecContext;
class Owner;
struct TrustedCommand;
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
    // The same for a script trusted_command found: that very node's text runs, its address is
    // not resolved again. The arguments follow the script's address.
    Result<path> run(ExecContext& caller, std::string_view role, const TrustedCommand& script,
                     std::vector<std::string> arguments);
    // Whether the caller may stop every run still running: a run started at a higher level
    // refuses, with its level.
    Result<void> may_stop(const ExecContext& caller) const;
    // Closes the group and cancels its runs without waiting.
    void request_stop();
    // Closes the group, waits for run verbs in progress, cancels and joins
    // every run; false when that cannot be done from the calling thread.
    bool shutdown();

private:
    Result<path> start(ExecContext& caller, const std::string& role, const std::function<Result<NodeRef>()>& script,
                       std::string_view label, std::vector<std::string> arguments);

    std::shared_ptr<State> state_;
};

// Publishes bin/run, bin/stop-runs and runs under the instance at base.
Result<std::shared_ptr<Group>> publish_group(const path& base, Owner& owner);

// Starts the role through the instance's bin/run at the address, with a script trusted_command
// found: that very script runs. The verb is the program's own whoever's work made the
// instance, so only an instance's run verb is taken, and only through links the caller's
// level or one above made: a watcher starts nothing through a path a user laid.
Result<path> run_trusted(ExecContext& caller, std::string_view run_verb, std::string_view role,
                         const TrustedCommand& script, std::vector<std::string> arguments);

}  // namespace infra::tasks
