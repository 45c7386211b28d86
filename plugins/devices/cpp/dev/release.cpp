/*
 * Releases a bound device in a fixed order: mark it closing, wait for its adopters, shut down its
 * tasks, run bin/close on its owned links, then close its additions and owner state. Progress goes
 * to release/state, and the reason of a failure to release/error. A failure leaves the closing
 * marks set but clears release_running, so a later call can carry on.
 */
#include <fmt/format.h>

#include "infra/exec/invoke.hpp"
#include "infra/exec/log.hpp"
#include "infra/tasks/task_groups.hpp"
#include "infra/tree/ops.hpp"
#include "plugins/devices/cpp/dev/device.hpp"
#include "plugins/devices/cpp/dev/owned_links.hpp"

namespace dev {

namespace {

std::unexpected<std::string> fail_release(Device& device, std::string message) {
    // Unchecked: the device's own release record, kept by the release.
    (void)infra::unchecked::write(device.path / "release/error", message);
    (void)infra::unchecked::write(device.path / "release/state", "failed");
    return std::unexpected(std::move(message));
}

struct RunningRelease {
    std::atomic<bool>& flag;
    ~RunningRelease() { flag.store(false); }
};

}  // namespace

infra::Result<void> release_device(std::string_view gid) {
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(live_state().mutex);
        device = device_of(gid);
    }
    if (!device) return infra::fail("{}/{} is not bound", kLive, gid);
    if (device->release_running.exchange(true))
        return infra::fail("device release is already running; wait for release/state");
    // Built only after the exchange has won the flag: a refused caller must not clear it for the
    // release still running.
    RunningRelease running{device->release_running};
    device->releasing.store(true);
    // Unchecked: the device's own release record, kept by the release.
    (void)infra::unchecked::write(device->path / "release/state", "closing");
    device->adopters.fetch_or(Device::closing_bit);
    // A thread inside an adoption of this device would wait below for itself, so it is refused
    // before the wait.
    if (adopting_on_this_thread(*device))
        return fail_release(*device, "device release requested during adoption; retry release outside its callback");
    // The value equals closing_bit once no adopter is counted beside it; any other change only
    // wakes the loop to look again.
    for (auto seen = device->adopters.load(); seen != Device::closing_bit; seen = device->adopters.load())
        device->adopters.wait(seen);
    if (device->tasks && !device->tasks->shutdown())
        return fail_release(*device, "device stop requested: release it from outside its own task");

    std::map<std::string, infra::path> owned;
    {
        // Copied, so that bin/close runs without the mutex held.
        std::lock_guard lock(live_state().mutex);
        owned = device->owned_links;
    }
    for (const auto& [role, at] : owned) {
        if (!infra::exists(at)) continue;
        auto closed = infra::run_node(at / "bin/close", {});
        if (!closed || *closed != 0)
            return fail_release(
                *device,
                fmt::format("{}: {}", at.str(), closed ? std::string("close returned a failure") : closed.error()));
        // Dropped one by one: if the last of three links fails to close, a retry finds only that
        // one left.
        std::lock_guard lock(live_state().mutex);
        device->owned_links.erase(role);
    }
    // Unchecked: the device's own release record, kept by the release.
    (void)infra::unchecked::write(device->path / "release/error", "");
    (void)infra::unchecked::write(device->path / "release/state", "done");
    device->additions.state()->close();
    device->owner_state->close();
    infra::log_info(kLogModule, fmt::format("{}/{} released", kLive, gid));
    return {};
}

}  // namespace dev
