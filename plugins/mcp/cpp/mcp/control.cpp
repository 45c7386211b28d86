/*
 * Gives a session control of the runtime and hands it back through one shared State.
 * Control::acquire fills the State and builds a Control, whose constructor starts a thread that
 * sleeps until a stop is requested. stop(), the destructor, the console's take-back and a lost
 * lease all go through stop_state, which only signals; the waiting is done by release_control on
 * that thread. holds() and enter() check the lease themselves, so a loss is noticed when either is
 * next called.
 */
#include "plugins/mcp/cpp/mcp/control.hpp"

#include <vector>

#include "infra/exec/session.hpp"
#include "infra/tasks/task_scopes.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace mcp {

namespace {

// The gate closes first, so no new operation is admitted while the tasks are being told to stop.
void stop_state(Control::State& state) {
    infra::mark_scope_closing(state.gate);
    state.tasks->request_stop();
    {
        // Without the lock, the store and the notify could both fall between the waiting thread's
        // check of the flag and its sleep, and release_control would not wake.
        std::lock_guard lock(state.mutex);
        state.stop_requested.store(true);
    }
    state.stop_changed.notify_all();
}

// With no lease to follow, this is true. Otherwise the node must still carry the very lease
// recorded in acquire: a newer lease on the same node counts as lost.
bool lease_in_force(const Control::State& state) {
    if (!state.follows_lease) return true;
    auto node = state.control_node.lock();
    auto lease = state.lease.lock();
    return node && lease && !lease->alive.expired() && node->lease() == lease;
}

// The order matters: the controlling flag is cleared before the guard gives control back, and
// `released` is set last, so whoever reads it as true knows the other steps are done.
void release_control(Control::State& state) {
    {
        std::unique_lock lock(state.mutex);
        state.stop_changed.wait(lock, [&] { return state.stop_requested.load(); });
    }
    infra::close_scope_and_wait(state.gate);
    if (state.on_release) state.on_release();
    state.tasks->shutdown();
    state.access->controlling.store(false);
    state.guard.release();
    state.released.store(true);
}

// The nodes a controlling session must leave alone besides the five it needs to start.
void add_service_nodes(std::vector<std::uint64_t>& ids) {
    for (const char* address : {"/services/registered/mcp/bin/create", "/tty/control"})
        if (auto found = infra::resolve(infra::path(address))) ids.push_back(found->node->id());
    // Walks the settings tree with an explicit stack, adding the directory itself and what lies
    // below it; a path that no longer resolves is skipped.
    std::vector<infra::path> pending{infra::path("/settings/mcp")};
    while (!pending.empty()) {
        infra::path next = std::move(pending.back());
        pending.pop_back();
        auto found = infra::resolve(next);
        if (!found) continue;
        ids.push_back(found->node->id());
        if (found->node->kind() != infra::NodeKind::directory) continue;
        for (const auto& child : infra::list_or_empty(*found->node)) pending.push_back(next / child.name);
    }
}

bool runs_here(infra::tasks::Scope& tasks) {
    for (const auto& run : tasks.live_runs())
        if (run->is_current()) return true;
    return false;
}

}  // namespace

infra::Result<std::unique_ptr<Control>> Control::acquire(infra::Session& session, std::shared_ptr<Access> access,
                                                         std::string_view service, std::function<void()> on_release) {
    auto state = std::make_shared<State>();
    state->access = std::move(access);
    state->tasks = std::make_shared<infra::tasks::Scope>();
    state->on_release = std::move(on_release);

    std::vector<std::uint64_t> own;
    const std::string base(service);
    for (const std::string& address : {base, base + "/kind", std::string("/services"), std::string("/services/live"),
                                       std::string("/services/bin/drop")}) {
        auto found = infra::resolve(infra::path(address));
        if (!found) {
            // The nodes found so far are handed over even when a required one is missing.
            state->access->set_own_nodes(std::move(own));
            return std::unexpected("MCP service is not ready for control: " + found.error());
        }
        own.push_back(found->node->id());
    }
    add_service_nodes(own);
    state->access->set_own_nodes(std::move(own));

    // The callback holds State weakly, so it does not keep it alive and does nothing once it is
    // gone. A take-back that comes before the Control exists stays recorded in stop_requested, and
    // the thread started later releases at once.
    std::weak_ptr<State> weak = state;
    auto granted = console::acquire_local_control({
        .holder = session.address(),
        .reason = "MCP client controls this ZAQ runtime",
        .take_back =
            [weak] {
                if (auto alive = weak.lock()) stop_state(*alive);
            },
    });
    if (!granted) return std::unexpected(std::move(granted.error()));
    state->guard = std::move(*granted);

    infra::ExecContext& context = session.context();
    context.task_scope = state->tasks;
    if (auto found = infra::resolve(infra::path("/tty/control"))) {
        std::shared_ptr<infra::Lease> lease = found->node->lease();
        std::lock_guard lock(infra::privilege_mutex());
        // Leases that have ended are dropped here, so they do not pile up in the session's
        // context.
        std::erase_if(context.holds, [](const std::weak_ptr<infra::Lease>& held) {
            auto alive = held.lock();
            return !alive || alive->alive.expired();
        });
        if (lease) {
            context.holds.push_back(lease);
            state->lease = lease;
            state->control_node = found->node;
            state->follows_lease = true;
        }
    }
    // Set before the thread starts: a release that ran at once could otherwise clear the flag
    // first and leave it set for good.
    state->access->controlling.store(true);
    return std::make_unique<Control>(std::move(state));
}

Control::Control(std::shared_ptr<State> state) : state_(std::move(state)) {
    // The thread owns a share of State, which therefore outlives this object when the destructor
    // detaches.
    thread_ = std::thread([state = state_] { release_control(*state); });
}

Control::~Control() {
    stop();
    if (!thread_.joinable()) return;
    // The first test covers on_release destroying the Control on the control thread itself.
    const bool inside = thread_.get_id() == std::this_thread::get_id() || infra::inside_scope(state_->gate) ||
                        runs_here(*state_->tasks);
    // Joining would wait for this thread's own entry or task; the release ends without us.
    if (inside)
        thread_.detach();
    else
        thread_.join();
}

void Control::stop() { stop_state(*state_); }

bool Control::holds() const {
    if (state_->stop_requested.load() || !state_->access->controlling.load()) return false;
    if (lease_in_force(*state_)) return true;
    stop_state(*state_);
    return false;
}

bool Control::released() const { return state_->released.load(); }

Control::Entry Control::enter() {
    // A lost lease closes the gate before the entry is tried, so that entry is refused. The caller
    // must check entered() before doing its work.
    if (!state_->stop_requested.load() && !lease_in_force(*state_)) stop_state(*state_);
    return Entry(state_->gate);
}

}  // namespace mcp
