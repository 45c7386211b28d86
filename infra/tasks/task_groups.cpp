/*
 * Lets an instance in the tree own the runs started on its behalf, with at most one unfinished run
 * per role. Both ways in, the bin/run verb and run_trusted, end in Group::start, which reserves
 * the role in the shared state, reads the script, spawns the run and then fills the reserved
 * place. Stopping marks the counter as closing first, waits for the starts already inside it, and
 * only then joins the runs. The published verbs hold the group weakly, so they answer with an
 * error once the instance has dropped it.
 */
#include "infra/tasks/task_groups.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "infra/exec/access.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tasks/task_scopes.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/scope.hpp"
#include "infra/tree/value.hpp"

namespace infra::tasks {

namespace {

constexpr std::string_view usage_text = "use run <role> <script> [script arguments...]";
constexpr std::string_view stopping_text = "the instance is stopping: create another instance to start work";
constexpr std::string_view gone_text = "the instance no longer exists";
constexpr std::string_view own_thread_text =
    "stop requested: wait from outside this instance's task or startup callback";

// The role is both a map key and the last part of runs/<role>, so a slash or a dot name would put
// the record somewhere else: "a/b" and ".." are refused, "build.1" passes.
bool one_component(const std::string& role) {
    return !role.empty() && role != "." && role != ".." && role.find('/') == std::string::npos;
}

// While a run is started, the caller's context lends it everything but its task scope
// and its hold-bound access policy (the run is made from the context, then goes its way).
class OwnedByInstance {
public:
    // With the task scope taken out of the context, spawn_run finds a null scope and does not
    // register the run in the caller's activity. The access policy is replaced only when it offers
    // a lasting form.
    explicit OwnedByInstance(ExecContext& caller)
        : caller_(caller), scope_(std::exchange(caller.task_scope, nullptr)), access_(caller.access) {
        if (access_)
            if (auto lasting = access_->outliving()) caller_.access = std::move(lasting);
    }
    ~OwnedByInstance() {
        caller_.task_scope = std::move(scope_);
        caller_.access = std::move(access_);
    }
    OwnedByInstance(const OwnedByInstance&) = delete;
    OwnedByInstance& operator=(const OwnedByInstance&) = delete;

private:
    ExecContext& caller_;
    std::shared_ptr<Scope> scope_;
    std::shared_ptr<SessionAccess> access_;
};

// An instance's bin/run, which knows its group so that a run of a held script reaches it.
class RunVerb final : public VerbNode {
public:
    // The lambda copies the weak pointer while the base is being built, before the member
    // initialiser moves from the parameter, so both of them refer to the group.
    explicit RunVerb(std::weak_ptr<Group> group)
        : VerbNode("<role> <script> [args...] — start one owned task role",
                   [group](ExecContext& context, const std::vector<std::string>& words) -> Result<int> {
                       auto held = group.lock();
                       if (!held) return fail(gone_text);
                       auto answer = INFRA_TRY(held->run(context, words));
                       return context.answer(answer);
                   }),
          group_(std::move(group)) {}

    std::shared_ptr<Group> group() const { return group_.lock(); }

private:
    std::weak_ptr<Group> group_;
};

}  // namespace

struct Group::State {
    path base;
    std::mutex mutex;
    ScopeCounter counter{0};
    // The last run of each role; an entry with no run is a role being started.
    std::map<std::string, std::shared_ptr<Run>> roles;

    // Copies the pointers out under the lock so that callers can cancel and join without holding
    // it. A role still being started has a null run and is left out.
    std::vector<std::shared_ptr<Run>> runs() {
        std::vector<std::shared_ptr<Run>> out;
        std::lock_guard lock(mutex);
        for (const auto& [role, run] : roles)
            if (run) out.push_back(run);
        return out;
    }

    void forget(const std::string& role) {
        std::lock_guard lock(mutex);
        auto it = roles.find(role);
        if (it != roles.end() && !it->second) roles.erase(it);
    }
};

Group::~Group() {
    // The answer of shutdown is dropped, as a destructor cannot pass it on. It is false when the
    // last reference goes on the thread of one of the group's own runs; the runs are then
    // cancelled but not joined here.
    request_stop();
    (void)shutdown();
}

Result<void> Group::may_stop(const ExecContext& caller) const {
    for (const auto& run : state_->runs())
        if (!run->finished()) INFRA_TRY(run->level_allows(caller));
    return {};
}

void Group::request_stop() {
    // Marked before the runs are collected: a start that stores its run after this copy was taken
    // sees the negative counter and cancels the run itself.
    mark_scope_closing(state_->counter);
    for (const auto& run : state_->runs()) run->cancel();
}

bool Group::shutdown() {
    request_stop();
    if (!close_scope_and_wait(state_->counter)) return false;
    const auto runs = state_->runs();
    // Every run is checked before the first join, since a run's thread cannot wait for its own
    // end; the answer is then false with nothing joined.
    for (const auto& run : runs)
        if (run->is_current()) return false;
    for (const auto& run : runs) {
        run->cancel();
        if (!run->join()) return false;
    }
    return true;
}

Result<path> Group::run(ExecContext& caller, const std::vector<std::string>& words) {
    // The words {run, build, /s/make, fast} start the role build and hand the script {/s/make,
    // fast}, its own address first; fewer than three words leave no script to start.
    if (words.size() < 3) return fail(usage_text);
    const path script(resolve_path_text(caller.cwd ? *caller.cwd : std::string("/"), words[2]));
    return start(
        caller, words[1], [&script]() { return resolve(script); }, script.str(),
        std::vector<std::string>(words.begin() + 2, words.end()));
}

Result<path> Group::run(ExecContext& caller, std::string_view role, const TrustedCommand& script,
                        std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), script.address);
    return start(
        caller, std::string(role), [&]() { return hold_trusted(caller, script); }, script.address,
        std::move(arguments));
}

Result<path> Group::start(ExecContext& caller, const std::string& role, const std::function<Result<NodeRef>()>& script,
                          std::string_view label, std::vector<std::string> arguments) {
    ScopeGuard inside(state_->counter);
    if (!inside) return fail(stopping_text);
    if (!one_component(role)) return fail("a task role must be one path component");

    std::shared_ptr<Run> finished;
    bool running = false;
    {
        std::lock_guard lock(state_->mutex);
        // A new role gets a null run, which marks it as being started. Moving a finished run out
        // leaves the same mark, so a second caller arriving before the new run is stored is
        // refused instead of starting the role twice.
        auto [it, added] = state_->roles.try_emplace(role);
        if (!added) {
            if (!it->second) return fail("this task role is being started: wait for its run record");
            if (it->second->finished())
                finished = std::move(it->second);
            else
                running = true;
        }
    }
    const path answer = state_->base / "runs" / role;
    if (running) return answer;
    if (finished) {
        finished->join();
        finished.reset();
    }

    // Inside the lambda a failing INFRA_TRY returns to the check below, which frees the role.
    // Returned straight from start, the same failure would leave the role marked as being started.
    auto started = [&]() -> Result<std::shared_ptr<Run>> {
        auto node = INFRA_TRY(script());
        INFRA_TRY(check_access(caller, *node.node, AccessOp::read));
        auto source = INFRA_TRY(node.node->read());
        node.reset();
        std::string echo;
        auto echo_flag = infra::unchecked::read(state_->base / "ctrl" / "echo");
        if (echo_flag && *echo_flag == "1" && !caller.session.empty()) echo = std::string(caller.session) + "/out";
        // The instance owns the run: it outlives the line or the agent's job that started it,
        // as it does when started at the console, and goes when the instance drops its group.
        OwnedByInstance owned(caller);
        return spawn_run(source, label,
                         {.args = std::move(arguments), .into = answer, .echo = echo, .parent = &caller});
    }();
    if (!started) {
        state_->forget(role);
        return fail(std::move(started.error()));
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->roles[role] = *started;
    }
    // A stop that began meanwhile must not miss the run just started.
    if (state_->counter.load() < 0) (*started)->cancel();
    return answer;
}

Result<std::shared_ptr<Group>> publish_group(const path& base, Owner& owner) {
    auto found = INFRA_TRY(resolve(base));
    auto state = std::make_shared<Group::State>();
    try {
        state->base = bind(base, found);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    found.reset();
    auto group = std::make_shared<Group>(state);

    INFRA_TRY(unchecked::mkdirp(state->base / "runs", &owner, true));
    INFRA_TRY(unchecked::mkdirp(state->base / "bin", &owner, true));

    // A strong reference in a published verb would keep the group alive as long as the verb
    // exists, and dropping the instance's pointer would no longer stop the runs.
    std::weak_ptr<Group> weak = group;
    auto run_verb = std::make_shared<RunVerb>(weak);
    auto stop_verb = std::make_shared<VerbNode>(
        "— stop this instance's tasks and wait for their cleanup",
        [weak](ExecContext& context, const std::vector<std::string>&) -> Result<int> {
            auto held = weak.lock();
            if (!held) return fail(gone_text);
            // Rights are tested before shutdown, whose first act closes the group: a refusal after
            // that would come too late.
            INFRA_TRY(held->may_stop(context));
            if (!held->shutdown()) return fail(own_thread_text);
            return 0;
        });
    INFRA_TRY(unchecked::insert(state->base / "bin" / "run", run_verb, &owner));
    INFRA_TRY(unchecked::insert(state->base / "bin" / "stop-runs", stop_verb, &owner));
    return group;
}

Result<path> run_trusted(ExecContext& caller, std::string_view run_verb, std::string_view role,
                         const TrustedCommand& script, std::vector<std::string> arguments) {
    auto found = INFRA_TRY(resolve_made(path(std::string(run_verb))));
    const Privilege level = caller.privilege ? caller.privilege->load() : Privilege::user;
    // The links must have been made at the caller's level or above: a root caller is refused at a
    // link made at user level, while a user passes one made by root.
    if (!grants(found.links, level))
        return fail(
            "skipped {}: a link on the way was made at {} level — a session at {} runs only what the program "
            "or its own level made",
            printable(run_verb), privilege_name(found.links), privilege_name(level));
    const auto* runs = dynamic_cast<const RunVerb*>(found.node.get());
    if (runs == nullptr) return fail("{}: not an instance's bin/run — name the instance's own", printable(run_verb));
    INFRA_TRY(check_access(caller, *found.node.node, AccessOp::exec, run_verb));
    auto group = runs->group();
    // The group is taken out first because runs points into this node.
    found.node.reset();
    if (!group) return fail(gone_text);
    return group->run(caller, role, script, std::move(arguments));
}

}  // namespace infra::tasks
