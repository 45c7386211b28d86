// An instrument that comes back: its device, bound on a link that has since ended, takes
// the new link as its primary. The gid, the blocks, the pollers and recordings running as
// its tasks, its panels — everything under /dev/live/<gid> — stay where they are; only the
// device's `link`, its back-link under the link's dev/ and the layer's record of the link
// move. The serial number decides: a device is taken back only by an instrument of the
// same protocol at the same bus address reporting the same serial number, and never while
// its own link still works: a second cable to it is refused, naming the first. The ended
// link itself is left as it is, with nothing on it: closing a link is the link layer's
// business and its opener's (disconnect), as a release leaves a device's link alone.
#include <fmt/format.h>

#include "infra/exec/invoke.hpp"
#include "infra/exec/log.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "plugins/devices/cpp/dev/device.hpp"
#include "plugins/devices/cpp/dev/owned_links.hpp"

namespace dev {

namespace {

// A link that can carry nothing any more: it disconnected, or its connect failed. A link
// is activated once, so such a link never comes back by itself.
bool ended(const infra::path& link_at) {
    // Unchecked: the device's own link, whose state decides whether it is opened again.
    auto state = infra::unchecked::read(link_at / "state");
    return state && (*state == "disconnected" || *state == "failed");
}

}  // namespace

infra::Result<std::optional<infra::path>> take_back(infra::ExecContext& context, const std::string& protocol,
                                                    const std::string& link, std::uint64_t identity,
                                                    const infra::path& link_at, const std::string& address,
                                                    const std::string& serial, std::vector<std::string>& others) {
    LiveState& live = live_state();
    std::unique_lock lock(live.mutex);
    std::shared_ptr<Device> device;
    for (const auto& gid : bound_gids()) {
        auto candidate = device_of(gid);
        // The same instrument already reached over a link that works: one instrument is one
        // device, so the second way to it is refused, named by the first.
        if (candidate && !serial.empty() && candidate->serial == serial && candidate->protocol == protocol &&
            candidate->link_identity != identity && !candidate->releasing && !ended(candidate->link_path))
            return infra::fail(
                "S/N {} is already bound as {} on {}: this link reaches the same instrument — use {}, or `disconnect "
                "{}` first to reach it over this one",
                infra::printable(serial), candidate->path.str(), candidate->link_path.str(), candidate->path.str(),
                candidate->link);
        if (!candidate || candidate->protocol != protocol || candidate->address != address ||
            candidate->link_identity == identity || candidate->releasing || !ended(candidate->link_path))
            continue;
        if (!serial.empty() && candidate->serial == serial) {
            device = std::move(candidate);
            break;
        }
        if (serial.empty()) continue;  // nothing to tell one instrument from another by
        // What an instrument says is shown escaped: it may hold any byte.
        others.push_back(candidate->serial.empty()
                             ? fmt::format("{} on the ended {} has no serial number to match S/N {}",
                                           candidate->path.str(), candidate->link_path.str(), infra::printable(serial))
                             : fmt::format("{} on the ended {} is S/N {}, not S/N {}", candidate->path.str(),
                                           candidate->link_path.str(), infra::printable(candidate->serial),
                                           infra::printable(serial)));
    }
    if (!device) return std::optional<infra::path>();
    others.clear();

    // As an adoption: a release that begins now waits until the device is moved.
    AdoptionScope entered(*device);
    if (!entered.inside() || device->releasing) return std::optional<infra::path>();
    const std::string old_link = device->link;
    const infra::path old_at = device->link_path;
    const std::uint64_t old_identity = device->link_identity;
    device->link = link;
    device->link_identity = identity;
    device->link_path = link_at;
    lock.unlock();

    // The nodes follow, without the lock: the device's link, then its back-link on the new
    // link's side under the instance's own owner, as publication made the first.
    const std::string new_at = (infra::path(kLinks) / link).str();
    const auto back_link = std::make_shared<infra::LinkNode>(device->path.str());
    auto repoint = [&](const std::string& target) -> infra::Result<void> {
        auto entry = INFRA_TRY(infra::resolve_entry(device->path / "link", false));
        return entry.node->write(target);
    };
    auto moved = [&]() -> infra::Result<void> {
        INFRA_TRY(repoint(new_at));
        auto owner = infra::instance_owner(kCatalog, device->gid);
        if (!owner) return infra::fail("{}: the device is no longer bound", device->path.str());
        INFRA_TRY(infra::unchecked::mkdirp(link_at / "dev", nullptr, true));
        INFRA_TRY(infra::unchecked::insert(link_at / "dev" / device->gid, back_link, owner.get()));
        return {};
    }();
    if (!moved) {
        // Back as it was (the new link went meanwhile, say), and publish fails with why.
        {
            std::lock_guard relock(live.mutex);
            device->link = old_link;
            device->link_identity = old_identity;
            device->link_path = old_at;
        }
        (void)repoint(old_at.str());
        if (auto dir = infra::resolve(link_at / "dev")) (void)dir->node->retract(device->gid, back_link);
        return infra::fail("{}: could not move to {}: {}", device->path.str(), new_at, moved.error());
    }
    if (auto dir = infra::resolve(old_at / "dev")) (void)dir->node->retract(device->gid);

    const std::string said = fmt::format("{} is back: S/N {} answered on {}, where it was on {}/{}", device->path.str(),
                                         infra::printable(serial), new_at, kLinks, old_link);
    infra::log_info(kLogModule, said);
    context.out->ok(said);
    return std::optional<infra::path>(device->path);
}

}  // namespace dev
