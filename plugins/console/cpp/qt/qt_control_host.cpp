#include "plugins/console/cpp/qt/qt_control_host.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include <QCoreApplication>
#include <QPointer>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/holds.hpp"
#include "infra/exec/log.hpp"
#include "infra/tree/ops.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/gui_thread.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace console {

namespace {

constexpr std::chrono::milliseconds release_bound{2000};

struct QtControlState : std::enable_shared_from_this<QtControlState> {
    std::shared_ptr<infra::Held::State> hold;
    QPointer<ControlFloor> floor;
    std::string holder;
    std::string reason;
    std::function<void()> take_back;
    std::atomic<bool> released{false};
    std::atomic<bool> take_back_requested{false};

    // GUI thread.
    void undo_gui() {
        if (hold) hold->release();
        if (floor) delete floor.data();
        floor = nullptr;
        zaqgui::setPromptInputEnabled(true);
        zaqgui::showControlNotice(std::nullopt);
    }

    // Any thread. /tty/control is freed even when the GUI thread does not answer in time;
    // the window is unveiled once it gets to the queued work.
    void release() {
        if (released.exchange(true)) return;
        auto self = shared_from_this();
        switch (zaqgui::runInGuiWithin([self] { self->undo_gui(); }, release_bound)) {
        case zaqgui::GuiRun::ran: break;
        case zaqgui::GuiRun::refused:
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

struct ResultSlot {
    std::atomic<bool> abandoned{false};
    std::expected<ControlGuard, std::string> result = std::unexpected(std::string());
    bool ready = false;
};

void take_back(std::weak_ptr<QtControlState> const& weak) {
    auto state = weak.lock();
    if (!state || state->released.load() || state->take_back_requested.exchange(true)) return;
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
void grant(std::shared_ptr<QtControlState> const& state, std::shared_ptr<ResultSlot> const& slot) {
    if (slot->abandoned) return;
    if (zaqgui::Exclusive::active()) {
        slot->result = std::unexpected(std::string("local control is busy — a local operation already has the window"));
        slot->ready = true;
        return;
    }
    auto hold = infra::take_hold({infra::path("/tty/control")}, state->holder, state->reason);
    if (!hold) {
        slot->result = std::unexpected(hold.error());
        slot->ready = true;
        return;
    }
    state->hold = std::move(*hold);
    try {
        QCoreApplication* app = QCoreApplication::instance();
        state->floor = new ControlFloor(app);
        std::weak_ptr<QtControlState> weak = state;
        QObject::connect(state->floor.data(), &QObject::destroyed, app, [weak] {
            if (auto s = weak.lock()) s->floor = nullptr;
        });
        zaqgui::setPromptInputEnabled(false);
        zaqgui::showControlNotice(
            zaqgui::ControlNotice{state->holder, state->reason, false, [weak] { take_back(weak); }});
        slot->result = ControlGuard([state] { state->release(); });
    } catch (std::exception const& e) {
        state->undo_gui();
        slot->result = std::unexpected(std::string("local Qt control could not be prepared: ") + e.what());
    } catch (...) {
        state->undo_gui();
        slot->result = std::unexpected(std::string("local Qt control could not be prepared"));
    }
    slot->ready = true;
}

struct QtControlHostRegister {
    QtControlHostRegister() { install_local_control_host(std::make_shared<QtLocalControlHost>()); }
} const qt_control_host_registered;

}  // namespace

ControlFloor::ControlFloor(QObject* parent)
    : QObject(parent), floor_(std::make_unique<zaqgui::Exclusive>(nullptr)) {}

ControlFloor::~ControlFloor() = default;

std::expected<ControlGuard, std::string> QtLocalControlHost::acquire(ControlRequest request) {
    if (!QCoreApplication::instance())
        return std::unexpected(std::string("local Qt control is unavailable — the application is not running"));
    auto state = std::make_shared<QtControlState>();
    state->holder = std::move(request.holder);
    state->reason = std::move(request.reason);
    state->take_back = std::move(request.take_back);
    auto slot = std::make_shared<ResultSlot>();
    if (!zaqgui::runInGui([state, slot] { grant(state, slot); })) {
        slot->abandoned = true;
        return std::unexpected(std::string("local Qt control is unavailable — the application is shutting down"));
    }
    if (!slot->ready) return std::unexpected(std::string("local Qt control did not complete its GUI transaction"));
    return std::move(slot->result);
}

// Unchecked: the transcript view is the window's own, opened for the person at it.
ControlGuard QtLocalControlHost::transcript(ControlRequest const& request) {
    auto shown = infra::read("/settings/mcp/transcript/show");
    if (shown && *shown == "0") return {};
    infra::path address(infra::join_path_text(request.holder, "transcript"));
    if (!infra::exists(address)) return {};
    {
        std::lock_guard lock(mutex_);
        auto view = views_.find(request.holder);
        if (view != views_.end() && infra::exists(view->second)) return {};
    }
    auto panel = zaqgui::createPanel("view/lines", "", address, zaqgui::How::tab, zaqgui::Wiring{});
    if (panel) {
        std::lock_guard lock(mutex_);
        views_.insert_or_assign(request.holder, *panel);
    }
    return {};
}

}  // namespace console
