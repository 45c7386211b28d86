#include "plugins/devices/cpp/dev/owned_links.hpp"

#include <fmt/format.h>

#include "comm/registry.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace dev {

namespace {

thread_local AdoptionScope::Entry* adopting_here = nullptr;

bool owns_node(const Device& device, std::uint64_t identity) {
    for (const auto& [role, at] : device.owned_links) {
        auto found = infra::resolve(at);
        if (found && found->node->id() == identity) return true;
    }
    return false;
}

}  // namespace

AdoptionScope::AdoptionScope(Device& device) : device_(device) {
    entry_.next = adopting_here;
    adopting_here = &entry_;
    for (auto seen = device.adopters.load(); seen >= 0;)
        if (device.adopters.compare_exchange_weak(seen, seen + 1)) {
            entry_.counter = &device.adopters;
            break;
        }
}

AdoptionScope::~AdoptionScope() {
    adopting_here = entry_.next;
    if (!entry_.counter) return;
    if (device_.adopters.fetch_sub(1) == Device::closing_bit + 1) device_.adopters.notify_all();
}

bool adopting_on_this_thread(const Device& device) {
    for (const AdoptionScope::Entry* entry = adopting_here; entry; entry = entry->next)
        if (entry->counter == &device.adopters) return true;
    return false;
}

infra::Result<int> adopt_link(infra::ExecContext& context, const std::string& gid,
                              const std::vector<std::string>& words) {
    auto args = INFRA_TRY(infra::parse_args(words, {"--role="}));
    if (args.words.size() != 1)
        return infra::fail("use adopt <link> [--role=data|relay|...] for a dedicated device connection");
    const std::string link = INFRA_TRY(link_name(args.words[0]));
    const std::string* given = args.find("--role");
    const std::string role = given ? *given : "data";
    if (!is_name_word(role)) return infra::fail("the connection role must contain only letters, digits, '-' or '_'");

    // The device's release closes what it owns with the system's rights, so only a session
    // that may close the link itself can hand it over.
    const infra::path at = infra::path(kLinks) / link;
    INFRA_TRY(comm::may_close_link(link, context));

    LiveState& live = live_state();
    std::unique_lock lock(live.mutex);
    auto device = device_of(gid);
    if (!device) {
        lock.unlock();
        context.out->error(fmt::format("{}/{} is not bound", kLive, gid));
        return 1;
    }
    AdoptionScope entered(*device);
    if (!entered.inside() || device->releasing)
        return infra::fail("this device is being released; it cannot adopt a link");
    auto found = infra::resolve(at);
    if (!found) {
        lock.unlock();
        context.out->error(fmt::format("{}/{}: no such link", kLinks, infra::printable(link)));
        return 1;
    }
    std::erase_if(device->owned_links, [](const auto& entry) { return !infra::exists(entry.second); });
    if (device->owned_links.contains(role))
        return infra::fail("this device already owns a '{}' link; close it before replacing it", role);
    const std::uint64_t identity = found->node->id();
    for (const auto& other_gid : bound_gids()) {
        auto other = device_of(other_gid);
        if (!other) continue;
        if (other->link_identity == identity)
            return infra::fail("this is a device's primary connection; adopt a dedicated link instead");
        if (owns_node(*other, identity)) return infra::fail("this connection already belongs to a device");
    }
    device->owned_links.emplace(role, infra::bind(at, *found));
    found->reset();
    lock.unlock();

    infra::Owner& additions = device->additions;
    const infra::path owned = device->path / "owned-links";
    std::shared_ptr<infra::Node> made;
    auto hung = [&]() -> infra::Result<void> {
        INFRA_TRY(infra::unchecked::mkdirp(owned, &additions, true));
        INFRA_TRY(infra::unchecked::insert(owned / role, std::make_shared<infra::LinkNode>(at.str()), &additions));
        made = INFRA_TRY(infra::resolve_entry(owned / role, false)).node;
        if (role == "data")
            INFRA_TRY(infra::unchecked::insert(device->path / "data", std::make_shared<infra::LinkNode>(at.str()),
                                               &additions));
        return {};
    }();
    if (!hung) {
        if (made)
            if (auto dir = infra::resolve(owned)) (void)dir->node->remove_if_same(role, made, false);
        std::lock_guard relock(live.mutex);
        device->owned_links.erase(role);
        return infra::fail(std::move(hung.error()));
    }
    context.out->ok(fmt::format("{}/{} owns {}/{}", kLive, gid, kLinks, link));
    return 0;
}

infra::Result<int> extend_device(infra::ExecContext& context, Device& device, const std::vector<std::string>& words) {
    if (words.size() != 2 || !is_name_word(words[1])) return infra::fail("use extend <extension type>");
    const infra::path at = device.path / "extensions" / words[1];
    const infra::path made = INFRA_TRY(infra::make_instance_at("/extensions", words[1], at, device.additions, {}));
    INFRA_TRY(infra::unchecked::mkdirp(made / "src", &device.additions, true));
    return context.answer(made);
}

}  // namespace dev
