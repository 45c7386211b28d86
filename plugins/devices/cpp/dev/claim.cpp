/*
 * Keeps one instrument from being published twice at once: take scans the bound devices and marks
 * the key pending under one lock, and the claim's destructor clears the mark. Publishing keeps a
 * per-thread pointer to the key in progress, which publishing compares by value.
 */
#include "plugins/devices/cpp/dev/claim.hpp"

namespace dev {

namespace {
thread_local const PendingKey* publishing_here = nullptr;
}

infra::Result<std::optional<Claim>> Claim::take(PendingKey key, std::string_view protocol,
                                                std::optional<infra::path>& bound) {
    LiveState& live = live_state();
    std::lock_guard lock(live.mutex);
    for (const auto& gid : bound_gids()) {
        auto device = device_of(gid);
        if (!device || device->link_identity != key.link_identity || device->address != key.address) continue;
        if (device->protocol != protocol) return infra::fail("this address is already bound with another protocol");
        if (device->releasing) return infra::fail("this device is being released; retry after it is gone");
        bound = device->path;
        return std::optional<Claim>();
    }
    // insert gives false when another claim already holds the key.
    if (!live.pending.insert(key).second)
        return infra::fail("this device is being published: retry when its kind appears");
    return std::optional<Claim>(Claim(std::move(key)));
}

Claim::~Claim() {
    if (!key_) return;
    LiveState& live = live_state();
    std::lock_guard lock(live.mutex);
    live.pending.erase(*key_);
}

// The earlier pointer returns on exit, so marks may nest; the key must outlive its mark.
Publishing::Publishing(const PendingKey& key) : previous_(publishing_here) { publishing_here = &key; }
Publishing::~Publishing() { publishing_here = previous_; }

bool publishing(const PendingKey& key) { return publishing_here && *publishing_here == key; }

}  // namespace dev
