/*
 * Builds a session's state and node tree, publishes it under /tty, and answers by address what
 * level and access policy a live session has. The constructor hangs nodes on cells shared with the
 * execution context, inserts the finished tree, starts following the console settings and then
 * enters the session in a registry. The destructor leaves the registry first, then stops the
 * watches, detaches the interpreter and drops its shares. The functions at the end use the
 * registry and per-thread state to judge whether the current session may change the instrument.
 */
#include "infra/exec/session.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "infra/exec/busy.hpp"
#include "infra/exec/instrument_change.hpp"
#include "infra/exec/script_engine.hpp"
#include "infra/exec/session_nodes.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "infra/watch/address_watch.hpp"

namespace infra {

namespace {

// The live sessions by address, for judging who writes a session's controls.
struct Registry {
    // Guards the map alone. Lookups copy a strong pointer out under it and use the state after
    // unlocking, so a state whose last share they hold is not destroyed under the lock.
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Session::State>, std::less<>> sessions;
};

Registry& registry() {
    static Registry* live = new Registry();  // never destroyed: sessions may end during exit
    return *live;
}

void hang(MemDir& dir, std::string_view name, std::shared_ptr<Node> node) { must(dir.insert(name, std::move(node))); }

// Makes the node follow its setting; a word the node refuses leaves it as it is.
void follow_setting(const std::weak_ptr<Node>& weak, const path& setting) {
    auto node = weak.lock();
    if (!node) return;
    auto text = unchecked::read(setting);
    if (!text) return;
    // Reads the setting again after each write, so a change made meanwhile is not lost: if "ui"
    // was read and the setting became "cli" before the write ended, the second read differs and
    // "cli" is written too.
    for (;;) {
        if (!node->write(*text)) return;
        auto again = unchecked::read(setting);
        if (!again || *again == *text) return;
        text = std::move(again);
    }
}

Watch watch_setting(const std::shared_ptr<Node>& node, const char* setting) {
    // Held weakly, so the watch does not keep the node alive after its session has dropped it.
    std::weak_ptr<Node> weak = node;
    path address(setting);
    return watch(
        address, [weak, address](const Event&) { follow_setting(weak, address); }, WatchScope::address, false,
        WatchFilter{});
}

// Besides its last records, a session's output keeps at most this many bytes of them, so a
// few long listings do not hold the process's memory.
constexpr std::uint64_t output_byte_budget = std::uint64_t{16} << 20;

void describe(const path& address, const char* caption, const char* unit, const char* format) {
    Meta meta;
    meta.caption = caption;
    meta.unit = unit;
    meta.format = format;
    must(unchecked::set_meta(address, std::move(meta)));
}

}  // namespace

Session::State::State(std::string_view name, std::uint64_t capacity, std::string_view label, std::string_view id)
    : front_label(label),
      front_id(id),
      output(std::make_shared<StreamNode>(capacity == 0 ? 1 : capacity)),
      cells{std::make_shared<Out>(output), std::make_shared<InterruptFlag>(),
            std::make_shared<std::atomic<Privilege>>(start_privilege()),
            Presentation{std::make_shared<std::atomic<Dialog>>(Dialog::ui),
                         std::make_shared<std::atomic<Draw>>(Draw::cursor)},
            std::make_shared<std::string>("/")} {
    // Output identities are unique in the process, so two unnamed sessions never collide.
    address = name.empty() ? fmt::format("/tty/session-{}", output->id()) : fmt::format("/tty/{}", name);
    output->ring()->limit_bytes(output_byte_budget);
    // Copies the cell pointers, not their values: a level written through the privilege node is
    // the level the context reads, as long as the context keeps these cells.
    static_cast<SessionCells&>(context) = cells;
    context.session = address;
    context.front_label = front_label;
    context.front_id = front_id;
}

Session::Session(Config config)
    : owner_("tty/" + config.name),
      dir_(std::make_shared<MemDir>()),
      state_(std::make_shared<State>(config.name, config.capacity, config.front_label, config.front_id)) {
    // A name such as "a/b" gives /tty/a/b, whose parent is /tty/a, and is refused before anything
    // is published.
    if (path(state_->address).parent() != path("/tty"))
        throw std::invalid_argument("session name must be one segment under /tty");
    std::shared_ptr<const void> keep = state_;

    auto ctrl = std::make_shared<MemDir>();
    auto busy = make_busy_node();
    Meta busy_meta;
    busy_meta.caption = "Session busy";
    busy_meta.hint = "Executing, answering or cleaning up";
    busy_meta.readonly = true;
    busy->set_meta(std::move(busy_meta));
    hang(*dir_, "busy", busy);
    hang(*dir_, "out", state_->output);
    hang(*dir_, "ctrl", ctrl);

    auto dialog = std::make_shared<DialogNode>(state_->cells.presentation.dialog, keep);
    auto draw = std::make_shared<DrawNode>(state_->cells.presentation.draw, keep);
    hang(*ctrl, "interrupt", std::make_shared<InterruptNode>(state_->cells.run, keep));
    hang(*ctrl, "privilege", std::make_shared<PrivilegeNode>(state_->cells.privilege, state_->address, keep));
    hang(*ctrl, "dialog", dialog);
    hang(*ctrl, "ui", draw);
    // This node gets a bare pointer into the state, so it is keep that makes the context outlive
    // it.
    hang(*dir_, "asking", std::make_shared<AskingNode>(&state_->context, keep));

    auto progress = std::make_shared<MemDir>();
    for (const char* name : {"what", "done", "total", "percent"}) hang(*progress, name, std::make_shared<MemValue>());
    hang(*dir_, "progress", progress);

    const path at(state_->address);
    must(unchecked::insert(at, dir_, &owner_));
    // Descriptions are set by address, so they have to follow the insert that makes these
    // addresses exist.
    describe(at / "out", "What this console said", "", "lines");
    describe(at / "progress/done", "So far", "B", "");
    describe(at / "progress/total", "Altogether", "B", "");
    describe(at / "progress/percent", "How far", "%", "");

    // Watching starts before the first read of the settings below; the other way round, a change
    // between the two would be missed.
    dialog_watch_ = watch_setting(dialog, "/settings/console/dialog");
    ui_watch_ = watch_setting(draw, "/settings/console/ui");
    follow_setting(dialog, path("/settings/console/dialog"));
    follow_setting(draw, path("/settings/console/ui"));

    // Registered last, because a constructor that throws never reaches ~Session, which removes the
    // entry.
    std::lock_guard lock(registry().mutex);
    registry().sessions[state_->address] = state_;
}

Session::~Session() {
    {
        std::lock_guard lock(registry().mutex);
        auto found = registry().sessions.find(state_->address);
        // The comparison spares a newer session that has taken over the same address in the map.
        if (found != registry().sessions.end() && found->second.lock() == state_) registry().sessions.erase(found);
    }
    dialog_watch_.cancel_and_wait();
    ui_watch_.cancel_and_wait();
    ExecContext& context = state_->context;
    if (script_) {
        try {
            script_->attach(nullptr);
        } catch (...) {
            // Teardown goes on whatever the interpreter thinks of being detached.
        }
    }
    // The state can outlive this session through its nodes, so its bare pointer is cleared before
    // script_ destroys the interpreter.
    context.script = nullptr;
    // Each queue closes its watch and waits for deliveries in flight as it goes.
    context.watches.clear();
    dialog_watch_ = Watch();
    ui_watch_ = Watch();
    script_.reset();
    state_.reset();
    dir_.reset();
    // The owner closes last and withdraws /tty/<name> once nobody pins it.
}

Result<void> Session::ensure_script() {
    if (script_) return {};
    auto made = make_script();
    if (!made) return fail("this build cannot create a script interpreter");
    // Attached before it is stored: if attach throws, script_ stays empty and a later call can try
    // again.
    made->attach(&state_->context);
    script_ = std::move(made);
    state_->context.script = script_.get();
    return {};
}

// Copies values into the child's own cells instead of sharing the parent's, so a later change of
// level, directory or presentation in one does not reach the other.
std::unique_ptr<Session> make_child_session(const ExecContext& parent, std::string name) {
    auto child = std::make_unique<Session>(Session::Config{std::move(name), 2000, parent.front_label, parent.front_id});
    Session::State& state = *child->state();
    ExecContext& context = state.context;
    if (parent.privilege) state.cells.privilege->exchange(parent.privilege->load());
    if (parent.cwd) *state.cells.cwd = *parent.cwd;
    // Replaces what the constructor took from the console settings; a later change of the setting
    // still reaches the child through its watch.
    if (parent.presentation.dialog) state.cells.presentation.dialog->store(parent.presentation.dialog->load());
    if (parent.presentation.draw) state.cells.presentation.draw->store(parent.presentation.draw->load());
    context.holds.assign(parent.holds.begin(), parent.holds.end());
    context.task_scope = parent.task_scope;
    context.access = parent.access;
    context.interactive = parent.interactive;
    return child;
}

std::optional<Privilege> session_privilege(std::string_view address) {
    std::shared_ptr<Session::State> state;
    {
        std::lock_guard lock(registry().mutex);
        auto found = registry().sessions.find(address);
        if (found == registry().sessions.end()) return std::nullopt;
        state = found->second.lock();
    }
    if (!state) return std::nullopt;
    return state->cells.privilege->load();
}

// An address with no live session gets the `su` advice, as a console's does.
std::string raise_advice(std::string_view address, Privilege needed) {
    std::shared_ptr<Session::State> state;
    {
        std::lock_guard lock(registry().mutex);
        if (auto found = registry().sessions.find(address); found != registry().sessions.end())
            state = found->second.lock();
    }
    // A session with an access policy serves an agent, whose level is its service's to give.
    if (state && state->context.access)
        return fmt::format("agents here work at {}; a person at root can set /settings/mcp/privilege",
                           privilege_name(state->cells.privilege->load()));
    return fmt::format("su {}", privilege_name(needed));
}

std::string raise_advice(Privilege needed) { return raise_advice(current_session(), needed); }

namespace {

thread_local bool checked_change = false;
std::atomic<ChangeGrantTaker> change_grant_taker{nullptr};

}  // namespace

// Scopes nest: an inner one saves true and restores true, and the outer one puts back false.
// Because the flag is per thread, a scope must end on the thread that began it.
CheckedChangeScope::CheckedChangeScope() noexcept : previous_(checked_change) { checked_change = true; }

CheckedChangeScope::~CheckedChangeScope() { checked_change = previous_; }

void set_change_grant_taker(ChangeGrantTaker taker) noexcept { change_grant_taker.store(taker); }

bool take_change_grant(std::string_view record) {
    // Loaded once, so a taker cleared between the test and the call cannot turn it into a call
    // through null.
    ChangeGrantTaker taker = change_grant_taker.load();
    return taker != nullptr && taker(record);
}

Result<void> may_change_instrument(std::string_view what) {
    std::string_view session = current_session();
    // Code acting for no session is not held to a level here. A named session that is no longer
    // live counts as user below.
    if (session.empty() || checked_change) return {};
    if (grants(session_privilege(session).value_or(Privilege::user), Privilege::poweruser)) return {};
    return fail("{} changes the instrument and needs poweruser — {}", what,
                raise_advice(session, Privilege::poweruser));
}

std::shared_ptr<SessionAccess> session_access(std::string_view address) {
    std::shared_ptr<Session::State> state;
    {
        std::lock_guard lock(registry().mutex);
        auto found = registry().sessions.find(address);
        if (found == registry().sessions.end()) return nullptr;
        state = found->second.lock();
    }
    return state ? state->context.access : nullptr;
}

}  // namespace infra
