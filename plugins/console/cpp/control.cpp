/*
 * Keeps one installed host for runtime control and passes requests to it. Callers get a
 * ControlGuard, whose callback gives the control back once, on release, move assignment or
 * destruction. Acquiring works without an installed host through a headless one, while transcripts
 * and lapse notices then do nothing.
 */
#include "plugins/console/cpp/control.hpp"

#include <mutex>

#include "infra/exec/holds.hpp"
#include "infra/tree/result.hpp"

namespace console {

namespace {

struct HostSlot {
    std::mutex mutex;
    std::shared_ptr<LocalControlHost> host;
    std::uint64_t token = 0;
    std::uint64_t next = 1;
};

HostSlot& slot() {
    static HostSlot s;
    return s;
}

// Hands out a copy of the pointer, so the host is called without the lock and lives through the
// call even if it is removed meanwhile.
std::shared_ptr<LocalControlHost> installed() {
    std::lock_guard lock(slot().mutex);
    return slot().host;
}

class HeadlessControlHost final : public LocalControlHost {
public:
    infra::Result<ControlGuard> acquire(ControlRequest request) override {
        auto hold = INFRA_TRY(infra::take_hold({infra::path("/tty/control")}, request.holder, request.reason));
        return ControlGuard([state = hold] { state->release(); });
    }
    ControlGuard transcript(const ControlRequest&) override { return {}; }
};

}  // namespace

ControlGuard::ControlGuard(std::function<void()> release) {
    // With no callback the guard stays empty and held() is false.
    if (!release) return;
    state_ = std::make_shared<State>();
    state_->release = std::move(release);
}

ControlGuard& ControlGuard::operator=(ControlGuard&& other) noexcept {
    if (this == &other) return *this;
    release();
    state_ = std::move(other.state_);
    return *this;
}

bool ControlGuard::held() const { return state_ && state_->held.load(); }

void ControlGuard::release() noexcept {
    // Emptying the guard first means a callback that comes back to this guard finds nothing to
    // release.
    std::shared_ptr<State> state = std::move(state_);
    state_.reset();
    // The exchange lets one caller through, so the callback runs once.
    if (!state || !state->held.exchange(false)) return;
    if (state->release) {
        try {
            state->release();
        } catch (...) {
            // Ending control must not fail: the hold is gone with the callback.
        }
        state->release = nullptr;
    }
}

std::uint64_t install_local_control_host(std::shared_ptr<LocalControlHost> host) {
    std::lock_guard lock(slot().mutex);
    slot().host = std::move(host);
    // Each install gets a new number: after installs 1 and 2, removing with 1 leaves the second
    // host in place.
    slot().token = slot().next++;
    return slot().token;
}

void remove_local_control_host(std::uint64_t token) {
    std::lock_guard lock(slot().mutex);
    if (token == slot().token) slot().host.reset();
}

infra::Result<ControlGuard> acquire_local_control(ControlRequest request) {
    auto host = installed();
    if (!host) host = make_headless_control_host();
    return host->acquire(std::move(request));
}

void local_control_lapsed(std::string_view holder, std::string_view why) {
    auto host = installed();
    if (!host) return;
    try {
        host->lapsed(holder, why);
    } catch (...) {
        // Only a notice: the lapse goes on without it.
    }
}

ControlGuard local_transcript(const ControlRequest& request) {
    auto host = installed();
    if (!host) return {};
    try {
        return host->transcript(request);
    } catch (...) {
        return {};
    }
}

std::shared_ptr<LocalControlHost> make_headless_control_host() { return std::make_shared<HeadlessControlHost>(); }

}  // namespace console
