/*
 * Gives an agent control of the console as a hold on /tty/control and lets the person at the
 * terminal take it back. Acquiring records the grant as current and returns a guard that releases
 * the hold. Taking back first marks the holder as refused, then asks the agent to stop; the
 * refusal lasts until control is granted again. Notices and transcript text share one writer,
 * which works until the host is detached.
 */
#include "plugins/console/cpp/term_control_host.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "infra/exec/holds.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/watch/watch_at.hpp"

namespace console {

namespace {

// How the session's warnings look, so the notices stand out from command output.
std::string notice(std::string_view text) {
    return fmt::format("{}{}{}\n", infra::sgr::yellow, text, infra::sgr::reset);
}

}  // namespace

// Kept apart from the host because guards can outlive it. The mutex covers the three members below
// it and is not recursive, so `say` must be called without it.
struct TermControlHost::Shared {
    struct Grant {
        std::shared_ptr<infra::Held::State> hold;
        std::string holder;
        std::function<void()> take_back;
        // Atomic because `take_back` tests it outside the mutex.
        std::atomic<bool> asked{false};
    };

    std::mutex mutex;
    std::function<void(std::string_view)> write;
    // Weak, so it stops resolving once the guard and any running `take_back` have let the grant
    // go.
    std::weak_ptr<Grant> current;
    std::set<std::string> taken_back;  // holders refused until the person grants control again

    // Writes under the mutex, so `detach` waits for a write in progress.
    void say(std::string_view text) {
        std::lock_guard lock(mutex);
        if (write) write(text);
    }
};

TermControlHost::TermControlHost(std::function<void(std::string_view)> write) : shared_(std::make_shared<Shared>()) {
    shared_->write = std::move(write);
}

TermControlHost::~TermControlHost() { detach(); }

infra::Result<ControlGuard> TermControlHost::acquire(ControlRequest request) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->taken_back.contains(request.holder))
            return infra::fail(
                "the person at the console took control back; it stays with them until they type 'control grant' "
                "there");
    }
    auto hold = INFRA_TRY(infra::take_hold({infra::path("/tty/control")}, request.holder, request.reason));
    auto grant = std::make_shared<Shared::Grant>();
    grant->hold = std::move(hold);
    // `request.holder` is moved from here on; later text uses `grant->holder`.
    grant->holder = std::move(request.holder);
    grant->take_back = std::move(request.take_back);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->current = grant;
    }
    shared_->say(notice(fmt::format("{} has control: {} — Ctrl-C takes it back", grant->holder, request.reason)));
    return ControlGuard([shared = shared_, grant] {
        grant->hold->release();
        bool refused = false;
        {
            std::lock_guard lock(shared->mutex);
            // A newer grant may already be current; only this guard's own is cleared.
            if (shared->current.lock() == grant) shared->current.reset();
            refused = shared->taken_back.contains(grant->holder);
        }
        shared->say(notice(refused
                               ? grant->holder + " gave control back; it stays with you until you type control grant"
                               : grant->holder + " gave control back"));
    });
}

// Unchecked: the transcript is shown to the person at this terminal, as the window shows it.
ControlGuard TermControlHost::transcript(const ControlRequest& request) {
    // Only a value of exactly "0" turns the transcript off; a failed read leaves it on.
    auto shown = infra::unchecked::read("/settings/mcp/transcript/show");
    if (shown && *shown == "0") return {};
    infra::path address(infra::join_path_text(request.holder, "transcript"));
    auto watch = std::make_shared<infra::Watch>(
        infra::add_watch(address, [weak = std::weak_ptr<Shared>(shared_)](const infra::Event& event) {
            if (event.kind != infra::event_kind::written) return;
            if (auto shared = weak.lock()) shared->say(event.data);
        }));
    if (watch->empty()) return {};
    return ControlGuard([watch] { watch->cancel_and_wait(); });
}

// Only prints: neither the hold nor the current grant changes here.
void TermControlHost::lapsed(std::string_view holder, std::string_view why) {
    shared_->say(notice(fmt::format("control of {} lapsed: {}", holder, why)));
}

bool TermControlHost::take_back() {
    std::shared_ptr<Shared::Grant> grant;
    {
        std::lock_guard lock(shared_->mutex);
        grant = shared_->current.lock();
    }
    if (!grant) return false;
    {
        std::lock_guard lock(shared_->mutex);
        // Recorded before the agent is asked, so the guard's closing notice already sees the
        // refusal. It is repeated on each call: after take, grant, take on one grant, the holder
        // is refused again but asked only once.
        shared_->taken_back.insert(grant->holder);
    }
    if (grant->asked.exchange(true)) return true;
    shared_->say(notice("asking " + grant->holder + " to give control back"));
    if (!grant->take_back) {
        // Nobody to ask: the hold itself goes, and with it the agent's control.
        grant->hold->release();
        return true;
    }
    try {
        // Called without the mutex, since a guard released from inside the callback locks it.
        grant->take_back();
    } catch (...) {
        // The agent side ends its control in its own time; its release prints the line.
    }
    return true;
}

bool TermControlHost::grant_again() {
    std::lock_guard lock(shared_->mutex);
    const bool any = !shared_->taken_back.empty();
    shared_->taken_back.clear();
    return any;
}

// Nothing means the line should run; an empty string means it was handled with nothing to print;
// other text is the answer to print. "  control take\r" is trimmed and matches, "control  take"
// does not. Both commands are matched before the check for a current grant, so they work while an
// agent has control.
std::optional<std::string> TermControlHost::control_line(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line == "control take") {
        if (take_back()) return std::string();  // the notices say what happens
        return notice("no agent holds control");
    }
    if (line == "control grant")
        return notice(grant_again() ? "agents may acquire control again" : "no agent was refused control");
    // A blank line passes even while an agent has control.
    if (line.empty()) return std::nullopt;
    std::shared_ptr<Shared::Grant> grant;
    {
        std::lock_guard lock(shared_->mutex);
        grant = shared_->current.lock();
    }
    // Refused here, with the way back, rather than by the hold as it runs.
    if (grant)
        return notice(
            fmt::format("{} has control, so this line did not run — Ctrl+C takes control back "
                        "(`control take` where there is no Ctrl+C)",
                        grant->holder));
    return std::nullopt;
}

// Once this returns the writer is not called again, so what it captured may go; later notices are
// dropped silently.
void TermControlHost::detach() {
    std::lock_guard lock(shared_->mutex);
    shared_->write = nullptr;
}

}  // namespace console
