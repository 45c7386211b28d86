/*
 * Runs scripts as tasks, each on its own thread with its own session and interpreter, and
 * publishes a record of each in the tree. spawn_run passes the scope chain and the tree's gate,
 * makes and registers the task, publishes its records and then opens the start gate that
 * Task::body waits on. body runs the script, withdraws what the script owns, writes the outcome
 * and marks the task finished last. The registry holds started tasks until reap_finished, a change
 * of tree or shutdown_all takes them out. Cancelling sets a flag and raises the session's
 * interrupt, and the thread ends by itself.
 */
#include "infra/tasks/tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <utility>

#include "infra/exec/access.hpp"
#include "infra/exec/busy.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/script_engine.hpp"
#include "infra/exec/session.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/task_scopes.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/scope.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/value_text.hpp"

namespace infra::tasks {

namespace {

constexpr std::string_view live_root = "/tasks/live";
constexpr std::string_view gate_closed_text = "tasks are shutting down: start a new runtime before spawning work";
constexpr std::string_view finished_text = "the task has already finished";

class Task;

// The task whose body runs on this thread, null elsewhere. cancelled, report_progress and a nested
// spawn_run find their task through it.
thread_local Task* current = nullptr;
// Above zero while this thread is inside a start or the verb install. shutdown_all refuses then,
// because it would wait for a gate entry that this very thread holds.
thread_local int start_depth = 0;
// Lets a nested call of shutdown_all on the same thread return before it would lock shutdown_mutex
// a second time.
thread_local bool in_shutdown = false;

struct DepthRaise {
    DepthRaise() noexcept { ++start_depth; }
    ~DepthRaise() { --start_depth; }
    DepthRaise(const DepthRaise&) = delete;
    DepthRaise& operator=(const DepthRaise&) = delete;
};

// The runs of the current tree and the verbs that serve them. cancel takes a task's state_mutex
// while it holds this mutex, so the registry must not be locked by code that holds a state_mutex.
struct Registry {
    std::mutex mutex;
    std::uint64_t root = 0;
    std::map<std::string, std::shared_ptr<Task>> runs;
    bool verbs_installed = false;
    // Shared, so that a start which entered the gate of an earlier tree keeps that counter alive
    // after sync_registry has put a new one here.
    std::shared_ptr<ScopeCounter> gate = std::make_shared<ScopeCounter>(0);
    std::mutex shutdown_mutex;
    std::shared_ptr<Owner> bin_owner;
    std::shared_ptr<Node> list_verb;
    std::shared_ptr<Node> clean_verb;
};

Registry& registry() {
    static Registry state;
    return state;
}

constexpr std::string_view refused_text =
    "you may not stop this task — ask the session that started it, or one with more rights";

// Who may stop or interrupt a run: its own session or the one that started
// it, a session with more rights than that one, and the holder of runtime
// control.
struct Starter {
    std::string session;
    Privilege level = Privilege::user;

    // Refused with the reason, naming the level the run was started at: a session below
    // it may not stop, interrupt or write into the run, whichever session it is.
    Result<void> allows(std::string_view caller, Privilege caller_level, std::string_view own) const {
        INFRA_TRY(level_allows(caller, caller_level));
        if (permits(caller, caller_level, own)) return {};
        return fail(refused_text);
    }

    Result<void> level_allows(std::string_view caller, Privilege caller_level) const {
        if (!caller.empty() && !grants(caller_level, level))
            return fail("this task was started at {} — stopping it needs {}; {}", privilege_name(level),
                        privilege_name(level), raise_advice(caller, level));
        return {};
    }

    // One reason is enough: being the starting session or the run's own, standing above the
    // starter's level, or holding the control lease. A caller without a session passes by a higher
    // level, or when the run had no starting session either.
    bool permits(std::string_view caller, Privilege caller_level, std::string_view own) const {
        if (!caller.empty() && (caller == session || caller == own)) return true;
        // This reads as "strictly above": root passes for a run started at user level, while user
        // against user goes on to the next test.
        if (!grants(level, caller_level)) return true;
        if (caller.empty()) return session.empty();
        auto control = lease_at(path("/tty/control"));
        return control && control->holder == caller;
    }

    // Null for a missing node, a node without a lease, and a lease whose `alive` token has
    // expired, so a holder that has gone gives no right to stop a run.
    static std::shared_ptr<Lease> lease_at(const path& address) {
        auto node = resolve(address);
        if (!node) return nullptr;
        auto lease = node->node->lease();
        return lease && !lease->alive.expired() ? lease : nullptr;
    }
};

// The live record's values the run writes to.
struct Record {
    std::shared_ptr<Node> state, phase, status, error, progress, step;
};

// One run with its thread, session, interpreter and published nodes. The thread holds a strong
// reference to its own task, so the task outlives its body even when the registry and the starter
// have let go.
class Task final : public Run {
public:
    Task(std::string id, std::string_view seq)
        : id_(std::move(id)),
          seq_(seq),
          owner(fmt::format("tasks/live/{}", id_)),
          script_owner(std::in_place, fmt::format("tasks/live/{}/script", id_)),
          live(path(live_path(id_))) {}

    // Serves a task that never reached launch as well: its thread is not joinable, and what is
    // left is to withdraw the published parts. The watches are cancelled before the echo node and
    // the session they work with are dropped.
    ~Task() override {
        cancel();
        {
            std::lock_guard lock(join_mutex);
            if (thread.joinable()) {
                // The last reference can go on the run's own thread, in its final act.
                if (is_current())
                    thread.detach();
                else
                    thread.join();
            }
        }
        log_watch.cancel();
        echo_watch.cancel();
        echo_target.reset();
        kill_verb.reset();
        script.reset();
        drop_session();
        script_owner.reset();
        close_live();
    }

    std::string_view id() const override { return id_; }

    // The flag is set before the interrupt. A cancel that comes before the script starts makes
    // body skip the script, and one during the run makes an ending with an error count as killed
    // instead of failed.
    void cancel() override {
        cancelled_.store(true);
        interrupt();
    }

    // The mutex allows several callers: the first waits for the thread, and the later ones find it
    // no longer joinable and still answer true.
    bool join() override {
        if (is_current()) return false;
        std::lock_guard lock(join_mutex);
        if (thread.joinable()) thread.join();
        return true;
    }

    bool finished() const override { return finished_.load(); }
    bool is_current() const override { return thread_id.load() == std::this_thread::get_id(); }

    // The session goes outside the lock: its teardown waits for watch deliveries
    // that may interrupt the run.
    void drop_session() {
        std::unique_ptr<Session> gone;
        {
            std::lock_guard lock(state_mutex);
            gone = std::move(session);
        }
    }

    // Withdraws /tasks/live/<id>; a closing owner that throws changes nothing here.
    void close_live() noexcept {
        try {
            owner.state()->close();
        } catch (...) {}
    }

    // The lock keeps drop_session from taking the session away between the test and the raise. The
    // answer is false once the session has gone.
    bool interrupt() {
        std::lock_guard lock(state_mutex);
        if (!session) return false;
        raise_interrupt(*session->state()->cells.run);
        return true;
    }

    bool is_cancelled() const { return cancelled_.load(); }

    // May the caller stop or interrupt this run?
    Result<void> allows(std::string_view caller, Privilege level) const {
        return starter.allows(caller, level, own_session);
    }
    Result<void> level_allows(const ExecContext& caller) const override {
        return starter.level_allows(caller.session, caller.privilege ? caller.privilege->load() : Privilege::user);
    }

    void body(std::string source, std::vector<std::string> args);

    std::mutex join_mutex;
    const std::string id_;
    const std::string seq_;
    Owner owner;
    // Owns what the script publishes, apart from the task's own record, so body can withdraw the
    // script's nodes while the record is still there to receive the outcome.
    std::optional<Owner> script_owner;
    path live;
    // Empty unless the caller named a result directory; the code that writes a result record tests
    // this field.
    std::string answer;
    path into{"/"};
    // Compared by identity and not dereferenced: two addresses that lead to one directory are seen
    // as the same in register_run.
    const Node* into_node = nullptr;
    std::binary_semaphore start_gate{0};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
    std::mutex state_mutex;
    std::unique_ptr<Session> session;
    std::unique_ptr<Script> script;
    std::shared_ptr<Node> kill_verb;
    Watch log_watch;
    std::shared_ptr<Node> echo_target;
    Watch echo_watch;
    std::jthread thread;
    std::atomic<std::thread::id> thread_id{};
    Record record;
    Starter starter;
    std::string own_session;
};

void quiet_write(const std::shared_ptr<Node>& node, std::string_view text) {
    if (node) (void)node->write(text);
}

// The order at the end matters. The interpreter and the script's owner go first, so that a failing
// cleanup can still change the outcome; the outcome is written next, while the live record exists;
// the watches, the session and the live directory follow, and the finished flag is set last.
void Task::body(std::string source, std::vector<std::string> args) {
    start_gate.acquire();
    current = this;
    ExecContext& context = session->context();
    BusyGuard busy(context);
    quiet_write(record.phase, "executing");
    script->attach(&context);
    context.script = script.get();

    Result<int> outcome = 0;
    if (cancelled_.load()) {
        outcome = fail("task cancelled before execution");
    } else {
        // An exception that left the thread's function would end the whole process, so it becomes
        // a failed outcome here.
        try {
            outcome = script->run(source, args, 0);
        } catch (const std::exception& e) {
            outcome = fail(e.what());
        } catch (...) {
            outcome = fail("the task raised an unknown C++ exception");
        }
    }

    quiet_write(record.phase, "cleanup");
    script->attach(nullptr);
    context.script = nullptr;
    script.reset();
    // A failing cleanup replaces the script's own outcome: a script that returned 0 then ends with
    // status -1, as failed, or as killed if it had been cancelled.
    try {
        script_owner->state()->close_and_wait();
    } catch (const std::exception& e) {
        outcome = fail("task cleanup failed: {}", e.what());
    } catch (...) {
        outcome = fail("task cleanup failed with an unknown exception");
    }
    script_owner.reset();

    std::string state, status, error;
    // A script that returns 0 gives done with status 0, and one that returns 3 gives failed with
    // status 3. An error gives status -1 with killed or failed, depending on the cancel flag. A
    // cancelled script that still returns a number keeps done or failed.
    if (outcome) {
        state = *outcome == 0 ? "done" : "failed";
        status = std::to_string(*outcome);
    } else {
        state = cancelled_.load() ? "killed" : "failed";
        status = "-1";
        error = outcome.error();
    }
    if (state != "done") {
        const std::string line = error.empty() ? fmt::format("{} {} (status {})", id_, state, status)
                                               : fmt::format("{} {}: {}", id_, state, error);
        log("tasks", line, state == "failed" ? LogLevel::error : LogLevel::info);
    }
    if (!error.empty()) quiet_write(record.error, error);
    quiet_write(record.status, status);
    quiet_write(record.phase, "complete");
    // State comes after error and status, so whoever watches it for the end finds the other values
    // in place. The result record below keeps the same order.
    quiet_write(record.state, state);
    if (!answer.empty()) {
        if (!error.empty()) (void)infra::unchecked::write(into / "error", error);
        (void)infra::unchecked::write(into / "status", status);
        (void)infra::unchecked::write(into / "state", state);
    }

    // Waits for deliveries under way, so that no callback is still copying output when the session
    // and the echo node are dropped.
    log_watch.cancel_and_wait();
    echo_watch.cancel_and_wait();
    // The guard was made from the session's context, so it has to let go before the session is
    // destroyed.
    busy.release();
    drop_session();
    echo_target.reset();
    close_live();
    current = nullptr;
    // From here on reap_finished may join this thread and another run may take over the result
    // directory, so nothing that touches either record may come after it.
    finished_.store(true);
}

// ctrl/interrupt of a run: writing "1" interrupts what runs without cancelling it.
class InterruptControl final : public Node {
public:
    // Weak, so that a control still reachable in the tree does not keep the task alive. A task
    // that has gone answers like a finished one.
    explicit InterruptControl(std::weak_ptr<Task> task) : task_(std::move(task)) {}

    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override { return std::string(); }
    Result<void> write(std::string_view text) override {
        if (text != "1") return fail("write 1 to request interruption");
        auto task = task_.lock();
        if (!task || task->finished()) return fail(finished_text);
        const std::string_view caller = current_session();
        if (!caller.empty()) INFRA_TRY(task->allows(caller, session_level(caller)));
        if (!task->interrupt()) return fail(finished_text);
        return {};
    }

private:
    // A writer's level as its session holds it; the least when no session lives there.
    static Privilege session_level(std::string_view session) {
        return session_privilege(session).value_or(Privilege::user);
    }

    std::weak_ptr<Task> task_;
};

Result<void> set_meta_of(const std::shared_ptr<Node>& node, std::string caption, std::string hint, bool readonly,
                         std::string unit = {}) {
    Meta meta;
    meta.caption = std::move(caption);
    meta.hint = std::move(hint);
    meta.section = "tasks";
    meta.readonly = readonly;
    meta.unit = std::move(unit);
    node->set_meta(std::move(meta));
    return {};
}

// Makes the value when missing (without an owner) and writes the text.
Result<void> reset_value(const path& address, std::string_view text) {
    if (exists(address)) return infra::unchecked::write(address, text);
    return unchecked::mkvalue(address, text, nullptr);
}

// A result directory is made and reset only where the caller may do so.
Result<void> check_result_rights(const ExecContext* caller, const path& into) {
    if (!caller) return {};
    // Climbs to the nearest directory that exists. For /a/b/c where only /a is there, the caller
    // needs the right to create in /a. When the directory itself exists, each record name is
    // checked instead: remove for an entry already there, create for a missing one.
    path at = into;
    while (!exists(at) && at.str() != "/") at = at.parent();
    auto node = INFRA_TRY(resolve(at));
    if (at != into) return check_access(*caller, *node.node, AccessOp::create);
    // The run replaces its record, which only the run writes: the caller needs the right
    // to remove it, not to write it.
    for (const char* name : {"state", "status", "error", "run-id", "out"}) {
        auto child = resolve(into / name);
        auto allowed = child ? check_access(*caller, *child->node, AccessOp::remove)
                             : check_access(*caller, *node.node, AccessOp::create);
        INFRA_TRY(std::move(allowed));
    }
    return {};
}

// Captures the id and not the task: the task holds this verb in kill_verb, and a strong pointer
// back would keep both alive. The lookup's lock ends before cancel(id), which takes the same
// mutex.
std::shared_ptr<Node> make_kill_verb(const std::string& id) {
    return std::make_shared<VerbNode>(
        "— ask this task to stop", [id](ExecContext& caller, const std::vector<std::string>&) -> Result<int> {
            std::shared_ptr<Task> task;
            {
                auto& reg = registry();
                std::lock_guard lock(reg.mutex);
                auto it = reg.runs.find(id);
                if (it != reg.runs.end()) task = it->second;
            }
            const Privilege level = caller.privilege ? caller.privilege->load() : Privilege::user;
            // Starts as success, so an id that has left the registry goes on to cancel, which then
            // supplies the error text.
            Result<void> done;
            if (task) done = task->allows(caller.session, level);
            if (done) done = cancel(id);
            if (!done) {
                if (caller.out) caller.out->write(fmt::format("{}{}{}\n", sgr::red, done.error(), sgr::reset));
                return 1;
            }
            return 0;
        });
}

// Only a session at the level the run was started at, or above, adds to a folder of its
// record or takes from it: a lower one could plant what the run's own level would take for
// its own, or take away what stops the run.
void keep_to_starter(Node& folder, Privilege level) {
    Access rule = folder.access();
    rule.set(AccessOp::create, level);
    rule.set(AccessOp::remove, level);
    folder.set_access(rule);
    for (const ChildEntry& entry : list_or_empty(folder)) {
        if (!entry.node) continue;
        Access kept = entry.node->access();
        kept.set(AccessOp::remove, level);
        entry.node->set_access(kept);
    }
}

// Publishes the live record and the result record, in the order people read them.
Result<void> publish_records(const std::shared_ptr<Task>& task, std::string_view script,
                             const std::vector<std::string>& args) {
    auto live_dir = INFRA_TRY(resolve(path(std::string(live_root))));
    Owner& owner = task->owner;
    auto dir = INFRA_TRY(owner.publish_dir(*live_dir.node, task->id_));
    live_dir.reset();
    {
        Meta meta;
        meta.caption = fmt::format("Task {}", task->id_);
        meta.section = "tasks";
        meta.extra["task.slot"] = task->id_;
        meta.extra["task.seq"] = task->seq_;
        dir->set_meta(std::move(meta));
    }
    auto value = [&](Node& in, const char* name, std::string text) -> Result<std::shared_ptr<Node>> {
        auto made = owner.publish_value(in, name, std::move(text));
        if (!made) return fail("{}/{}: {}", task->live.str(), name, made.error());
        return std::shared_ptr<Node>(*made);
    };
    auto state = INFRA_TRY(value(*dir, "state", "running"));
    auto phase = INFRA_TRY(value(*dir, "phase", "accepted"));
    INFRA_TRY(value(*dir, "run-id", task->id_));
    set_meta_of(state, "State", "running, done, failed or killed — watch it", true);
    INFRA_TRY(value(*dir, "script", std::string(script)));
    INFRA_TRY(value(*dir, "started", now_text()));
    std::string joined;
    for (const auto& word : args) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    INFRA_TRY(value(*dir, "args", joined));
    if (!task->answer.empty()) {
        auto into_value = INFRA_TRY(value(*dir, "into", task->answer));
        set_meta_of(into_value, "Where the answer goes",
                    "the directory this task leaves its record in; the caller chose it, and it outlives the task",
                    true);
        // The old values are blanked and the new run-id is written before state says "running", so
        // a watcher woken by that word does not read the status or error of the previous run.
        for (const char* name : {"state", "status", "error"}) INFRA_TRY(reset_value(task->into / name, ""));
        INFRA_TRY(reset_value(task->into / "run-id", task->id_));
        INFRA_TRY(infra::unchecked::write(task->into / "state", "running"));
        Meta meta;
        meta.caption = "State";
        meta.hint =
            "running, done, failed or killed — watch THIS one, not the task's: the task's record goes when the "
            "task is cleaned";
        meta.section = "tasks";
        meta.readonly = true;
        INFRA_TRY(unchecked::set_meta(task->into / "state", std::move(meta)));
    }
    auto status = INFRA_TRY(value(*dir, "status", ""));
    set_meta_of(status, "Exit status", "empty until it has finished", true);
    auto error = INFRA_TRY(value(*dir, "error", ""));
    set_meta_of(error, "Why it failed", "empty unless it did", true);
    auto progress = INFRA_TRY(value(*dir, "progress", ""));
    set_meta_of(progress, "Progress", "0–100; empty means it does not know how far it is", true, "%");
    auto step = INFRA_TRY(value(*dir, "step", ""));
    set_meta_of(step, "Doing now", "what this step is, in words", true);
    // Leads to the stream of the run's own session, which is named "task-" plus the id. body drops
    // that session at its end.
    INFRA_TRY(owner.publish(*dir, "out", std::make_shared<LinkNode>(fmt::format("/tty/task-{}/out", task->id_))));
    auto ctrl = INFRA_TRY(owner.publish_dir(*dir, "ctrl"));
    INFRA_TRY(owner.publish(*ctrl, "interrupt", std::make_shared<InterruptControl>(task)));
    if (!task->answer.empty()) {
        INFRA_TRY(unchecked::mkdirp(task->into / "ctrl", nullptr, true));
        auto result_ctrl = INFRA_TRY(resolve(task->into / "ctrl"));
        // The control belongs to the task's owner although it sits in the caller's directory, so
        // it goes when the live record closes. The ctrl directory around it was made without an
        // owner and stays.
        INFRA_TRY(owner.publish(*result_ctrl.node, "interrupt", std::make_shared<InterruptControl>(task)));
    }
    auto bin = INFRA_TRY(owner.publish_dir(*dir, "bin"));
    task->kill_verb = make_kill_verb(task->id_);
    INFRA_TRY(owner.publish(*bin, "kill", task->kill_verb));
    for (const auto& folder : {dir, ctrl, bin}) keep_to_starter(*folder, task->starter.level);
    // Filled in before launch makes the thread, so body can read it without a lock.
    task->record = Record{state, phase, status, error, progress, step};
    return {};
}

// Hangs the run's output stream in the result directory; nothing can fail the start any more.
// The record there is the starter's as the live one is, while the directory stays the caller's.
void hang_result_out(const std::shared_ptr<Task>& task) {
    if (task->answer.empty()) return;
    auto dir = resolve(task->into);
    if (!dir) return;
    (void)dir->node->remove("out");
    (void)dir->node->insert("out", task->session->state()->output);
    for (const char* name : {"state", "status", "error", "run-id", "out", "ctrl/interrupt"}) {
        auto entry = resolve_entry(task->into / name, false);
        if (!entry) continue;
        Access rule = entry->node->access();
        rule.set(AccessOp::remove, task->starter.level);
        entry->node->set_access(rule);
    }
    if (auto ctrl = resolve_entry(task->into / "ctrl", false)) keep_to_starter(*ctrl->node, task->starter.level);
}

void install_verbs();

// Takes out whatever the registry holds and lets it go outside the lock.
void stop_all(std::map<std::string, std::shared_ptr<Task>>& taken) {
    // Every run is cancelled before the first join, so they wind down side by side and the wait is
    // set by the slowest one, not by their sum. A task on the calling thread is not joined.
    for (auto& [id, task] : taken) task->cancel();
    for (auto& [id, task] : taken)
        if (!task->is_current()) task->join();
    taken.clear();
}

}  // namespace

std::string live_path(std::string_view id) { return fmt::format("{}/{}", live_root, id); }

// Keeps the last path part without a leading number: "/jobs/20-my build" becomes "my-build". "20-"
// stays as it is because nothing follows the dash, and "a-b" because "a" is not a number. A label
// that ends in a slash leaves nothing and becomes "line".
std::string run_name(std::string_view label) {
    const auto slash = label.rfind('/');
    std::string name(slash == std::string_view::npos ? label : label.substr(slash + 1));
    const auto dash = name.find('-');
    if (dash != std::string::npos && dash > 0 && dash + 1 < name.size()) {
        bool digits = true;
        for (std::size_t i = 0; i < dash; ++i) digits = digits && name[i] >= '0' && name[i] <= '9';
        if (digits) name.erase(0, dash + 1);
    }
    for (char& c : name)
        if (c == '\t' || c == ' ' || c == ':') c = '-';
    if (name.empty() || name == ".") name = "line";
    return name;
}

// Does nothing while the tree is the one last seen. For a new tree it empties the registry under
// the lock and stops the old runs after releasing it, since a run being joined may still need the
// registry on its way out.
void sync_registry() {
    auto& reg = registry();
    std::map<std::string, std::shared_ptr<Task>> taken;
    std::shared_ptr<Owner> bin_owner;
    std::shared_ptr<Node> list_verb, clean_verb;
    {
        std::lock_guard lock(reg.mutex);
        const std::uint64_t now = root_id();
        if (now == reg.root) return;
        reg.root = now;
        // A new tree needs a fresh gate: shutdown_all may have closed the old one, and a closed
        // gate refuses every start.
        reg.gate = std::make_shared<ScopeCounter>(0);
        reg.verbs_installed = false;
        taken.swap(reg.runs);
        bin_owner = std::move(reg.bin_owner);
        list_verb = std::move(reg.list_verb);
        clean_verb = std::move(reg.clean_verb);
    }
    stop_all(taken);
}

namespace {

// The gate of the current tree: starts and the verb install pass it while it is open.
std::shared_ptr<ScopeCounter> tree_gate() {
    sync_registry();
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.gate;
}

// Called at every spawn and ended early once /tasks/bin/list is executable. Failures are passed
// over here; if /tasks/live could not be made, publish_records is the place where the spawn fails.
void install_verbs() {
    const std::shared_ptr<ScopeCounter> gate = tree_gate();
    auto& reg = registry();
    ScopeGuard inside(*gate);
    if (!inside) return;
    DepthRaise depth;
    if (is_executable(path("/tasks/bin/list"))) return;
    std::shared_ptr<Owner> owner;
    {
        std::lock_guard lock(reg.mutex);
        if (!reg.bin_owner) reg.bin_owner = std::make_shared<Owner>("tasks/bin");
        owner = reg.bin_owner;
    }
    auto dir_with = [&](const char* address, const char* caption, const char* hint) {
        // The caption and hint are set only when mkdir succeeds, so this does not overwrite the
        // metadata of a directory that was already there.
        if (unchecked::mkdir(path(address), owner.get())) {
            Meta meta;
            meta.caption = caption;
            meta.hint = hint;
            meta.section = "tasks";
            (void)unchecked::set_meta(path(address), std::move(meta));
        }
    };
    dir_with("/tasks/bin", "Task verbs", "");
    dir_with("/tasks/live", "Running", "one directory per task, named after what it runs");
    auto list = std::make_shared<VerbNode>(
        "— what is running, and what finished",
        [](ExecContext& context, const std::vector<std::string>& words) -> Result<int> {
            return list_tasks(context, words);
        });
    auto clean = std::make_shared<VerbNode>(
        "— join the threads of tasks that have finished",
        [](ExecContext& context, const std::vector<std::string>& words) -> Result<int> {
            return clean_tasks(context, words);
        });
    (void)unchecked::insert(path("/tasks/bin/list"), list, owner.get());
    (void)unchecked::insert(path("/tasks/bin/clean"), clean, owner.get());
    std::lock_guard lock(reg.mutex);
    reg.list_verb = std::move(list);
    reg.clean_verb = std::move(clean);
    reg.verbs_installed = true;
}

}  // namespace

// Takes the finished tasks out under the lock and joins them after it is released. They set their
// flag as body's last act, so the join waits only for the thread to wind down. The count includes
// a task that cannot be joined because it is the caller.
std::size_t reap_finished() {
    auto& reg = registry();
    std::map<std::string, std::shared_ptr<Task>> taken;
    {
        std::lock_guard lock(reg.mutex);
        for (auto it = reg.runs.begin(); it != reg.runs.end();) {
            if (it->second->finished()) {
                // The iterator steps on before its element leaves the map, because extract makes
                // iterators to that element invalid.
                taken.insert(reg.runs.extract(it++));
            } else {
                ++it;
            }
        }
    }
    const std::size_t count = taken.size();
    for (auto& [id, task] : taken)
        if (!task->is_current()) task->join();
    return count;
}

// The ids come in map order, which compares them as text: "10-build" stands before "2-build".
std::vector<std::string> live_ids() {
    sync_registry();
    auto& reg = registry();
    std::vector<std::string> ids;
    std::lock_guard lock(reg.mutex);
    for (const auto& [id, task] : reg.runs)
        if (!task->finished()) ids.push_back(id);
    return ids;
}

// Empty in two cases that the caller cannot tell apart: the session belongs to no registered run,
// or its run was started without a session.
std::string starter_of(std::string_view session) {
    if (session.empty()) return {};
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& [id, task] : reg.runs)
        if (task->own_session == session) return task->starter.session;
    return {};
}

bool started_by_system(std::string_view session) {
    if (session.empty()) return false;
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Up the chain of runs started by runs, to the one no session started.
    std::string at(session);
    // The bound ends the walk with false, as does a starter whose run has left the registry. For a
    // script started by a start-up run it takes two steps: the first starter names a session, the
    // second names none and has root level.
    for (int depth = 0; depth < 64; ++depth) {
        auto found = std::find_if(reg.runs.begin(), reg.runs.end(),
                                  [&](const auto& entry) { return entry.second->own_session == at; });
        if (found == reg.runs.end()) return false;
        const Starter& starter = found->second->starter;
        if (starter.session.empty()) return starter.level == Privilege::root;
        at = starter.session;
    }
    return false;
}

int list_tasks(ExecContext& context, const std::vector<std::string>&) {
    const auto ids = live_ids();
    if (!context.out) return 0;
    if (ids.empty()) {
        context.out->line("nothing has been started");
        return 0;
    }
    // The ids are a snapshot, so a task can finish and withdraw its record while the lines are
    // being written. A value that cannot be read is then shown as "?" or "-", and progress and
    // step are left out.
    for (const auto& id : ids) {
        const path at(live_path(id));
        std::string suffix;
        if (auto progress = infra::unchecked::read(at / "progress"); progress && !progress->empty())
            suffix = fmt::format("  {}%", *progress);
        if (auto step = infra::unchecked::read(at / "step"); step && !step->empty())
            suffix += fmt::format("  {}", *step);
        auto script = infra::unchecked::read(at / "script");
        auto status = infra::unchecked::read(at / "status");
        auto state = infra::unchecked::read(at / "state");
        context.out->line(fmt::format("{:<14} {:<9} {:<4} {}{}", id, state ? *state : "?", status ? *status : "-",
                                      script ? *script : "?", suffix));
    }
    return 0;
}

int clean_tasks(ExecContext& context, const std::vector<std::string>&) {
    const std::size_t count = reap_finished();
    if (context.out) context.out->line(fmt::format("{} finished task(s) joined", count));
    return 0;
}

namespace {

// The run's id: the instance number and the script's name, numbered on where a record of
// that name is still there.
std::string free_id(std::string_view seq, std::string_view script) {
    const std::string name = run_name(script);
    std::string id = fmt::format("{}-{}", seq, name);
    for (int n = 2; exists(path(live_path(id))); ++n) id = fmt::format("{}-{}-{}", seq, name, n);
    return id;
}

// The run with the session it runs in and its interpreter; not yet registered or published.
Result<std::shared_ptr<Task>> make_task(const std::string& id, const std::string& seq, const ExecContext* parent) {
    auto task = std::make_shared<Task>(id, seq);
    if (parent) {
        task->starter.session = std::string(parent->session);
        // The level is copied at the start, so a later change in the parent session does not alter
        // who may stop this run. A parent without a privilege leaves it at user.
        if (parent->privilege) task->starter.level = parent->privilege->load();
    } else {
        // The system's own run (a start-up script): only root stops it.
        task->starter.level = Privilege::root;
    }
    try {
        task->session = parent ? make_child_session(*parent, fmt::format("task-{}", id))
                               : std::make_unique<Session>(Session::Config{fmt::format("task-{}", id), 500, {}, {}});
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Kept as a copy because starter_of and the checks on who may stop the run can read it after
    // body has dropped the session.
    task->own_session = task->session->address();
    try {
        task->script = make_script();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!task->script) return fail("the interpreter could not be made");
    return task;
}

// The result directory the caller named, made where the caller may make it.
Result<void> bind_result_dir(Task& task, const ExecContext* parent, const path& into) {
    // The rights come first because mkdirp below is the unchecked one and would make directories
    // whatever the caller may do.
    INFRA_TRY(check_result_rights(parent, into));
    INFRA_TRY(unchecked::mkdirp(into, nullptr, true));
    auto held = INFRA_TRY(resolve(into));
    try {
        task.into = bind(into, held);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Set after the binding has succeeded, since a non-empty answer tells the later steps that
    // `into` can be used.
    task.answer = into.str();
    task.into_node = held.node.get();
    return {};
}

// Enters the run in the registry, unless a running one writes into the same result directory.
Result<void> register_run(Registry& reg, const std::string& id, const std::shared_ptr<Task>& task) {
    // The test and the insertion share one lock, so two starts into the same directory cannot both
    // pass. A finished run that has not been reaped yet does not block its directory.
    std::lock_guard lock(reg.mutex);
    if (task->into_node)
        for (const auto& [other_id, other] : reg.runs)
            if (other->into_node == task->into_node && !other->finished())
                return fail("the result directory belongs to a running task: use another --into address");
    reg.runs.emplace(id, task);
    return {};
}

// Takes a run that did not start out of the registry again; disarmed once its thread runs.
struct Unregister {
    Registry& reg;
    const std::string& id;
    bool armed = true;
    ~Unregister() {
        if (!armed) return;
        // Declared outside the locked block: if this is the last reference, the task is torn down
        // with the registry unlocked.
        std::shared_ptr<Task> gone;
        {
            std::lock_guard lock(reg.mutex);
            auto it = reg.runs.find(id);
            if (it != reg.runs.end()) {
                gone = std::move(it->second);
                reg.runs.erase(it);
            }
        }
    }
};

// The copies of the run's output: to the echo node and to a module log.
void watch_output(Task& task, std::string_view echo, std::string_view log_module) {
    Node& out = *task.session->state()->output;
    if (!echo.empty()) {
        // An echo address that does not resolve only means that no copy is made; the run starts
        // all the same. The task keeps the node alive, while the callback holds it weakly.
        if (auto target = resolve(path(std::string(echo)))) {
            task.echo_target = target->node;
            std::weak_ptr<Node> weak = task.echo_target;
            task.echo_watch = out.add_watch(
                [weak](const Event& event) {
                    if (event.kind != event_kind::written || event.data.empty()) return;
                    if (auto to = weak.lock()) (void)to->write(event.data);
                },
                WatchFilter{});
        }
    }
    if (!log_module.empty()) {
        task.log_watch = out.add_watch(
            [module = std::string(log_module)](const Event& event) {
                if (event.kind != event_kind::written || event.data.empty()) return;
                log_info(module, strip_colours(event.data));
            },
            WatchFilter{});
    }
}

// Starts the run's thread and lets it past its start gate.
void launch(const std::shared_ptr<Task>& task, std::string_view source, std::vector<std::string> args) {
    Task* raw = task.get();
    // The thread gives up its own reference as its final act. When that is the last one, the task
    // is destroyed on its own thread, which is the case its destructor detaches for.
    task->thread = std::jthread([self = task, source = std::string(source), words = std::move(args)]() mutable {
        Task& run = *self;
        run.body(std::move(source), std::move(words));
        self.reset();
    });
    // Stored before the gate opens, so is_current gives the right answer from the first step of
    // body, and a join from inside the run is refused instead of waiting for itself.
    raw->thread_id.store(raw->thread.get_id());
    raw->start_gate.release();
}

}  // namespace

// Steps that can refuse the start come before launch. Until the thread exists, an early return
// lets Unregister take the task out of the registry, and the gate and scope entries are left by
// their own destructors.
Result<std::shared_ptr<Run>> spawn_run(std::string_view source, std::string_view script, RunOptions options) {
    std::vector<std::string> args = std::move(options.args);
    const ExecContext* parent = options.parent;
    if (source.empty()) return fail("there is nothing to run");
    // A start made inside a task without naming a parent counts as that task's own, with its
    // session, level and scope. Without this, make_task would treat it as the system's run and
    // give it root level.
    if (!parent && current && current->session) parent = &current->session->context();
    const std::shared_ptr<Scope> scope = parent ? parent->task_scope : nullptr;
    // Held until the function returns, so a scope that shuts down meanwhile waits for this start
    // and then finds its run in the list.
    ScopeChainEntry entered;
    if (scope && !entered.enter(scope)) return fail("this operation is closing: no new tasks may start");

    const std::shared_ptr<ScopeCounter> gate = tree_gate();
    auto& reg = registry();
    ScopeGuard inside(*gate);
    if (!inside) return fail(gate_closed_text);
    DepthRaise depth;
    install_verbs();
    if (!has_script_engine()) return fail("this build has no interpreter to give a task");
    // Clearing up at each start keeps ended threads from gathering in the registry when nobody
    // calls the clean verb.
    reap_finished();

    const std::string seq = next_instance_name();
    const std::string id = free_id(seq, script);
    auto task = INFRA_TRY(make_task(id, seq, parent));
    // Added before anything is published. If the scope is already closing, add cancels the task,
    // and body then ends it without running the script.
    if (scope) scope->add(task);
    if (options.into.str() != "/") INFRA_TRY(bind_result_dir(*task, parent, options.into));
    INFRA_TRY(register_run(reg, id, task));
    Unregister unregister{reg, id};

    // The watches are in place before the thread runs, so the first output is copied too.
    watch_output(*task, options.echo, options.log_module);
    INFRA_TRY(publish_records(task, script, args));
    hang_result_out(task);
    launch(task, source, std::move(args));
    // Disarmed only after launch, because creating a thread can throw, and the task must then
    // leave the registry again.
    unregister.armed = false;
    return std::shared_ptr<Run>(std::move(task));
}

Result<std::string> start(std::string_view source, std::string_view script, RunOptions options) {
    auto run = INFRA_TRY(spawn_run(source, script, std::move(options)));
    return std::string(run->id());
}

// Only asks the run to stop and returns before it has ended. No rights are checked here; the kill
// verb does that before it calls. A finished run that is still registered gives a different error
// from an unknown id.
Result<void> cancel(std::string_view id) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.runs.find(std::string(id));
    if (it == reg.runs.end()) return fail("{}: no such task", id);
    if (it->second->finished()) return fail("task {} has already finished", id);
    it->second->cancel();
    return {};
}

// Goes by the calling thread: a further thread made by the script's work has no current task and
// gets false.
bool cancelled() { return current && current->is_cancelled(); }

// Looks the interrupt value up once and returns a test that a long operation can repeat. The
// session is fixed when this is called, while the cancel flag is that of the thread on which the
// test later runs.
std::function<bool()> interruption() {
    std::shared_ptr<Node> flag;
    if (std::string_view session = current_session(); !session.empty())
        if (auto found = resolve(path(session) / "ctrl/interrupt")) flag = found->node;
    return [flag] {
        if (cancelled()) return true;
        if (!flag) return false;
        auto text = flag->read();
        return text && *text == "1";
    };
}

// Null outside a task, and again once body has dropped the script's owner during cleanup.
Owner* current_owner() { return current && current->script_owner ? &*current->script_owner : nullptr; }

// The view points into the task, so it must not be kept beyond the task's life.
std::string_view current_answer() { return current ? std::string_view(current->answer) : std::string_view(); }

Result<void> report_progress(std::optional<double> percent, std::string_view step) {
    if (!current) return fail("not in a task: there is nothing to report progress to");
    if (percent) {
        if (!std::isfinite(*percent)) return fail("progress must be finite or unknown");
        // Values outside the range are pulled in and rounded: 130 is written as 100, -5 as 0 and
        // 41.7 as 42. The finiteness test has to come before, since clamp would let a NaN through.
        const double clamped = std::clamp(*percent, 0.0, 100.0);
        quiet_write(current->record.progress, fmt::format("{:.0f}", clamped));
    } else {
        quiet_write(current->record.progress, "");
    }
    // An empty step leaves the earlier text standing, whereas a missing percent blanks the earlier
    // number.
    if (!step.empty()) quiet_write(current->record.step, step);
    return {};
}

// Closes the gate and waits for starts inside it, then stops and joins the runs, and lets the task
// verbs go last. It throws when called from a task or a startup callback, where the wait could
// include the caller itself.
void shutdown_all() {
    if (current || start_depth > 0 || startup_depth() > 0)
        throw std::logic_error("do not shut down tasks from a task or startup callback; ask the runtime owner");
    if (in_shutdown) return;
    // The gate closed here must be the current tree's, or the next start would open a fresh one.
    sync_registry();
    auto& reg = registry();
    // A second thread waits here until the first has finished, and then finds the registry already
    // emptied.
    std::lock_guard serial(reg.shutdown_mutex);
    in_shutdown = true;
    struct Reset {
        ~Reset() { in_shutdown = false; }
    } reset;
    std::shared_ptr<ScopeCounter> gate;
    {
        std::lock_guard lock(reg.mutex);
        // This gate stays closed afterwards: starts are refused until sync_registry sees another
        // tree and makes a new one.
        gate = reg.gate;
    }
    (void)close_scope_and_wait(*gate);
    std::map<std::string, std::shared_ptr<Task>> taken;
    {
        std::lock_guard lock(reg.mutex);
        taken.swap(reg.runs);
    }
    stop_all(taken);
    // Declared outside the locked block, so the owner and the verbs are destroyed after the
    // registry has been unlocked.
    std::shared_ptr<Owner> bin_owner;
    std::shared_ptr<Node> list_verb, clean_verb;
    {
        std::lock_guard lock(reg.mutex);
        if (reg.verbs_installed) {
            reg.verbs_installed = false;
            bin_owner = std::move(reg.bin_owner);
            list_verb = std::move(reg.list_verb);
            clean_verb = std::move(reg.clean_verb);
        }
    }
}

namespace {

// The comma expression exists for its side effect: registering the teardown during static
// initialisation, so that tearing down a tree stops its tasks without a call from elsewhere.
const bool phase_registered = (register_tree_phase(
                                   {.rank = TreeRank::tasks, .teardown = [](Tree&) { shutdown_all(); }}),
                               true);

}  // namespace

}  // namespace infra::tasks
