/*
 * Grants an agent control of the window front end and lets the person at the console ask for it
 * back. A request is first checked against the holders the person has refused; then one
 * transaction on the GUI thread takes the hold, raises the floor and shows the notice. The caller
 * gets a guard whose release undoes this. Taking control back only records the refusal and asks
 * the agent: the grant itself ends when its guard is released. The person's side is shared between
 * threads under one mutex, which is not held while notices are written.
 */
#include "plugins/console/cpp/qt/qt_control_host.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>

#include <fmt/format.h>

#include <QCoreApplication>
#include <QPointer>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/holds.hpp"
#include "infra/exec/log.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/gui_thread.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace console {

namespace {

// Longest wait of a release for the GUI thread, after which the hold is freed from the releasing
// thread instead.
constexpr std::chrono::milliseconds release_bound{2000};

struct QtControlState;

// The person's side of control in this process: who holds it, who was refused it, and the
// console that tells the person.
struct Person {
    std::mutex mutex;
    // Weak, so that remembering the latest grant does not keep it alive; an expired pointer means
    // that no agent has control.
    std::weak_ptr<QtControlState> current;
    std::set<std::string> taken_back;  // holders refused until the person grants control again
    std::function<void(std::string_view)> console;
    std::uint64_t console_token = 0;

    void say(std::string_view text) {
        std::function<void(std::string_view)> write;
        {
            std::lock_guard lock(mutex);
            // The mutex is not recursive: writing from a copy, outside the lock, lets the console
            // call back into functions that take it. Without a console the text is dropped.
            write = console;
        }
        if (write) write(fmt::format("{}{}{}\n", infra::sgr::yellow, text, infra::sgr::reset));
    }
};

Person& person() {
    static Person p;
    return p;
}

// One grant, from the GUI transaction to its release. The guard's function owns it, while the
// notice and the person's side refer to it weakly, so it lasts as long as the guard or a queued
// undo needs it.
struct QtControlState : std::enable_shared_from_this<QtControlState> {
    std::shared_ptr<infra::Held::State> hold;
    // The floor is a child of the application object and may be deleted with it, so this pointer
    // has to notice when it goes.
    QPointer<ControlFloor> floor;
    std::string holder;
    std::string reason;
    std::function<void()> take_back;
    std::atomic<bool> released{false};
    std::atomic<bool> take_back_requested{false};

    // The person is told, once, when control came back and whether agents may take it again.
    void said_released() {
        bool refused = false;
        {
            // This lock must end before the message is written, because say takes the same mutex.
            std::lock_guard lock(person().mutex);
            refused = person().taken_back.contains(holder);
        }
        person().say(refused ? holder +
                                   " gave control back; it stays with you until you grant it again "
                                   "(the console's menu, or type control grant)"
                             : holder + " gave control back");
    }

    // GUI thread.
    void undo_gui() {
        // Also cleans up after a grant that failed halfway, hence the null checks. After a
        // timed-out release it runs late, so the hold can be released a second time here.
        if (hold) hold->release();
        if (floor) delete floor.data();
        floor = nullptr;
        zaqgui::setPromptInputEnabled(true);
        zaqgui::showControlNotice(std::nullopt);
    }

    // Any thread. /tty/control is freed even when the GUI thread does not answer in time;
    // the window is unveiled once it gets to the queued work.
    void release() {
        // The first caller wins; a repeated release neither announces nor undoes anything again.
        if (released.exchange(true)) return;
        // The queued work owns the state, since it may run after the wait has timed out and the
        // guard is gone.
        auto self = shared_from_this();
        said_released();
        switch (zaqgui::runInGuiWithin([self] { self->undo_gui(); }, release_bound)) {
        case zaqgui::GuiRun::ran: break;
        case zaqgui::GuiRun::refused:
            // The undo will not run on the GUI thread, so the hold is freed here or it would stay
            // taken.
            if (self->hold) self->hold->release();
            break;
        case zaqgui::GuiRun::timed_out:
            if (self->hold) self->hold->release();
            infra::log("console",
                       "control of " + holder + " released without the window: the GUI thread did not answer",
                       infra::LogLevel::warning);
            break;
        }
    }
};

// Carries the outcome from the GUI thread back to acquire. It is shared, so a queued grant still
// has somewhere to write if acquire has already returned; ready tells a real outcome from the
// empty initial error.
struct ResultSlot {
    std::atomic<bool> abandoned{false};
    infra::Result<ControlGuard> result = std::unexpected(std::string());
    bool ready = false;
};

void take_back(const std::weak_ptr<QtControlState>& weak) {
    auto state = weak.lock();
    if (!state || state->released.load()) return;
    {
        std::lock_guard lock(person().mutex);
        // Recorded before the agent is asked: otherwise it could release and acquire again in
        // between, and the release message would not mention the refusal.
        person().taken_back.insert(state->holder);
    }
    // A repeated request renews the refusal but does not ask the agent twice.
    if (state->take_back_requested.exchange(true)) return;
    person().say("asking " + state->holder + " to give control back");
    zaqgui::showControlNotice(zaqgui::ControlNotice{state->holder, state->reason, true, {}});
    if (state->take_back) {
        try {
            state->take_back();
        } catch (...) {
            // The agent side ends its control in its own time; nothing to report here.
        }
    }
}

// The GUI transaction of a grant.
void grant(const std::shared_ptr<QtControlState>& state, const std::shared_ptr<ResultSlot>& slot) {
    // The caller has given up, so nobody would receive the guard that ends this grant.
    if (slot->abandoned) return;
    // The hold first: when another agent has the window, the refusal names that agent.
    auto hold = infra::take_hold({infra::path("/tty/control")}, state->holder, state->reason);
    if (!hold) {
        slot->result = std::unexpected(hold.error());
        slot->ready = true;
        return;
    }
    if (zaqgui::Exclusive::active()) {
        (*hold)->release();
        slot->result = infra::fail("local control is busy — a local operation already has the window");
        slot->ready = true;
        return;
    }
    // Stored before anything can throw, so that undo_gui finds the hold and frees it.
    state->hold = std::move(*hold);
    try {
        QCoreApplication* app = QCoreApplication::instance();
        state->floor = new ControlFloor(app);
        // The callbacks below outlast this function; a strong pointer in them would keep the state
        // alive for as long as the notice or the connection exists.
        std::weak_ptr<QtControlState> weak = state;
        QObject::connect(state->floor.data(), &QObject::destroyed, app, [weak] {
            if (auto s = weak.lock()) s->floor = nullptr;
        });
        zaqgui::setPromptInputEnabled(false);
        zaqgui::showControlNotice(
            zaqgui::ControlNotice{state->holder, state->reason, false, [weak] { take_back(weak); }});
        slot->result = ControlGuard([state] { state->release(); });
        {
            // Published only once the steps above have succeeded, so a failure there leaves no
            // current grant to take back.
            std::lock_guard lock(person().mutex);
            person().current = state;
        }
        person().say(state->holder + " has control: " + state->reason +
                     " — Take back control, or Ctrl+C in the console, takes it back");
    } catch (const std::exception& e) {
        state->undo_gui();
        slot->result = std::unexpected(std::string("local Qt control could not be prepared: ") + e.what());
    } catch (...) {
        state->undo_gui();
        slot->result = infra::fail("local Qt control could not be prepared");
    }
    slot->ready = true;
}

// The constructor of this static object installs the host while the program or module is being
// loaded.
struct QtControlHostRegister {
    QtControlHostRegister() { install_local_control_host(std::make_shared<QtLocalControlHost>()); }
} const qt_control_host_registered;

}  // namespace

ControlFloor::ControlFloor(QObject* parent) : QObject(parent), floor_(std::make_unique<zaqgui::Exclusive>(nullptr)) {}

ControlFloor::~ControlFloor() = default;

infra::Result<ControlGuard> QtLocalControlHost::acquire(ControlRequest request) {
    {
        // Checked before the GUI thread is involved, so a refused holder disturbs neither the
        // window nor the hold.
        std::lock_guard lock(person().mutex);
        if (person().taken_back.contains(request.holder))
            return std::unexpected(
                std::string("the person at the console took control back; it stays with them "
                            "until they type 'control grant' there or grant it from the console's menu"));
    }
    if (!QCoreApplication::instance())
        return infra::fail("local Qt control is unavailable — the application is not running");
    auto state = std::make_shared<QtControlState>();
    state->holder = std::move(request.holder);
    state->reason = std::move(request.reason);
    state->take_back = std::move(request.take_back);
    auto slot = std::make_shared<ResultSlot>();
    if (!zaqgui::runInGui([state, slot] { grant(state, slot); })) {
        slot->abandoned = true;
        return infra::fail("local Qt control is unavailable — the application is shutting down");
    }
    if (!slot->ready) return infra::fail("local Qt control did not complete its GUI transaction");
    return std::move(slot->result);
}

void QtLocalControlHost::lapsed(std::string_view holder, std::string_view why) {
    person().say(fmt::format("control of {} lapsed: {}", holder, why));
}

bool take_back_control() {
    std::weak_ptr<QtControlState> current;
    {
        std::lock_guard lock(person().mutex);
        // Copied out so the lock is free again when take_back locks the same mutex.
        current = person().current;
    }
    auto state = current.lock();
    if (!state || state->released.load()) return false;
    take_back(current);
    return true;
}

bool grant_control_again() {
    std::lock_guard lock(person().mutex);
    const bool any = !person().taken_back.empty();
    // Lifts the refusals but hands nothing back: an agent has to acquire control anew.
    person().taken_back.clear();
    return any;
}

bool agent_holds_control() {
    std::lock_guard lock(person().mutex);
    auto state = person().current.lock();
    // Both tests count, because queued GUI work can keep a released state alive for a while.
    return state && !state->released.load();
}

bool agents_refused_control() {
    std::lock_guard lock(person().mutex);
    return !person().taken_back.empty();
}

// Only blanks at the ends are ignored: " control grant\r" matches, while "control  grant" with two
// spaces inside yields nothing. An empty string means the line was handled and needs no reply.
std::optional<std::string> control_line(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line == "control take") {
        if (take_back_control()) return std::string();  // the notices say what happens
        return std::string("no agent holds control");
    }
    if (line == "control grant")
        return std::string(grant_control_again() ? "agents may acquire control again" : "no agent was refused control");
    return std::nullopt;
}

std::uint64_t set_control_console(std::function<void(std::string_view)> write) {
    std::lock_guard lock(person().mutex);
    person().console = std::move(write);
    return ++person().console_token;
}

void clear_control_console(std::uint64_t token) {
    std::lock_guard lock(person().mutex);
    // Only the latest writer can be cleared: with tokens 1 and 2 given out, clearing with 1 leaves
    // the second in place.
    if (token == person().console_token) person().console = nullptr;
}

// Unchecked: the transcript view is the window's own, opened for the person at it.
ControlGuard QtLocalControlHost::transcript(const ControlRequest& request) {
    // Only a setting that reads as "0" suppresses the view; a failed read does not. The guard
    // returned is empty on each path, so the view stays open when control ends.
    auto shown = infra::unchecked::read("/settings/mcp/transcript/show");
    if (shown && *shown == "0") return {};
    infra::path address(infra::join_path_text(request.holder, "transcript"));
    if (!infra::exists(address)) return {};
    {
        std::lock_guard lock(mutex_);
        auto view = views_.find(request.holder);
        // A remembered view that was closed no longer exists, so the next request opens a new one.
        if (view != views_.end() && infra::exists(view->second)) return {};
    }
    auto panel = zaqgui::createPanel("view/lines", "", address, zaqgui::How::tab, zaqgui::Wiring{});
    if (panel) {
        std::lock_guard lock(mutex_);
        // Replaces the address of a closed view; a plain insert would keep the old one.
        views_.insert_or_assign(request.holder, *panel);
    }
    return {};
}

}  // namespace console
