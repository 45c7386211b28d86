/*
 * Builds a bound device from its creation words, hangs its nodes in the tree and takes it down
 * again. make_device parses the words, finds the cable, claims the pair of cable identity and
 * address, and then calls Device::publish, which creates the nodes and the verbs. Those verbs hold
 * the device weakly and look its gid up again in the catalog on each call. The order matters: the
 * claim has to be held before anything is published, and a failed publish is undone by closing the
 * owner's state. ~Device stops the tasks before it closes the links the device owns.
 */
#include "plugins/devices/cpp/dev/device.hpp"

#include <fmt/format.h>

#include <charconv>
#include <exception>

#include "infra/exec/invoke.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/tasks/task_groups.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/dev/claim.hpp"

namespace dev {

namespace {

infra::Meta described(std::string caption, std::string hint = {}, bool readonly = false) {
    infra::Meta meta;
    meta.caption = std::move(caption);
    meta.hint = std::move(hint);
    meta.section = "devices";
    meta.readonly = readonly;
    return meta;
}

// A device verb holds its device weakly: once the gid names nothing, or another object,
// the device it was made for is gone.
template <typename Body>
std::shared_ptr<infra::VerbNode> device_verb(std::string usage, const std::shared_ptr<Device>& device, Body body) {
    return std::make_shared<infra::VerbNode>(
        std::move(usage),
        [weak = std::weak_ptr<Device>(device), gid = device->gid, body](
            infra::ExecContext& context, const std::vector<std::string>& words) -> infra::Result<int> {
            // The lock can succeed on a device that was already released, because someone else may
            // still hold it; comparing it with what the gid names now catches that, and a new
            // device under the same gid too. `held` then keeps the object alive until the body
            // returns.
            auto held = weak.lock();
            if (!held || device_of(gid) != held) return infra::fail("the device is no longer bound");
            return body(context, *held, words);
        });
}

infra::Result<int> release_verb(infra::ExecContext& context, Device& device, const std::vector<std::string>&) {
    if (auto released = release_device(device.gid); !released) {
        context.out->error(released.error());
        return 1;
    }
    // The device is gone from the catalog by now, but the reference is still good because
    // device_verb holds the object for the whole call.
    context.out->ok(fmt::format("{}/{} released", kLive, device.gid));
    return 0;
}

}  // namespace

LiveState& live_state() {
    // Never destroyed: the tree's teardown empties it while the tree is still there.
    static LiveState* state = new LiveState;
    return *state;
}

std::vector<std::string> bound_gids() { return infra::list_instances(kCatalog); }

std::shared_ptr<Device> device_of(std::string_view gid) {
    // The cast checks nothing at run time, so it relies on the catalog holding Device objects,
    // which make_device hands over as `shared_ptr<void>`. A null pointer stays null.
    return std::static_pointer_cast<Device>(infra::instance_object(kCatalog, gid));
}

// Plain ASCII letters, digits, `_` and `-`, compared by range so that no locale plays a part:
// `spect-1` passes, while `a.b` and the empty word do not.
bool is_name_word(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

infra::Result<std::string> link_name(std::string_view text) {
    if (text.empty()) return infra::fail("a link is `<n>` or `/conn/live/<n>`");
    auto outside = [&] {
        return infra::fail("{}: a link lives under {} — /conn/bin/list shows what is open", infra::printable(text),
                           kLinks);
    };
    if (text.front() == '/') {
        infra::path at(text);
        // The parent must be kLinks itself, so an address that goes deeper, such as one ending in
        // `3/state`, is refused and not cut down to its last segment.
        if (at.parent().str() != kLinks) return outside();
        return std::string(at.name());
    }
    // One segment: a name that would walk elsewhere is no link's name.
    if (text.find('/') != std::string_view::npos || text == "." || text == "..") return outside();
    return std::string(text);
}

// Brings a numeric address to one spelling, so that `007` and `7` give the same key when
// make_device claims it. Nullopt means the word is no 32-bit decimal number.
std::optional<std::string> normal_address(std::string_view word) {
    std::int32_t value = 0;
    if (word.empty() || word == "-") return std::nullopt;
    const char* first = word.data();
    const char* last = word.data() + word.size();
    // from_chars takes a leading "-" but no "+" and no blanks, as an address is written.
    auto [end, error] = std::from_chars(first, last, value);
    // Reading must end exactly at the last character: `12x` parses as 12 but stops early and is
    // refused, and `2147483648` is refused as out of range.
    if (error != std::errc() || end != last) return std::nullopt;
    return std::to_string(value);
}

// `gid` is read from the member `path`, so `path` has to be declared before it in the class.
// `link_path` holds a placeholder until make_device binds it. `owner_state` is taken separately
// because make_device later clears the `owner` pointer.
Device::Device(infra::path at, infra::Owner& instance_owner)
    : path(std::move(at)),
      link_path("/"),
      gid(path.name()),
      owner(&instance_owner),
      owner_state(instance_owner.state()) {}

// Tasks are stopped and shut down first, so they are no longer at work when the links are closed.
// `tasks` is null when publish never got as far as making the group.
Device::~Device() {
    if (tasks) {
        tasks->request_stop();
        (void)tasks->shutdown();
    }
    for (const auto& [role, at] : owned_links) {
        if (!infra::exists(at)) continue;
        auto closed = infra::run_node(at / "bin/close", {});
        // Two outcomes count as failure: the verb could not be run, or it ran and returned
        // nonzero. A destructor has no result to return, so the failure is logged and the
        // remaining links are still closed.
        if (!closed || *closed != 0)
            infra::log(kLogModule,
                       fmt::format("{}: owned link cleanup failed: {}", at.str(),
                                   closed ? std::string("close returned a failure") : closed.error()),
                       infra::LogLevel::error);
    }
    additions.state()->close();
    owner_state.reset();
    tasks.reset();
}

// Creates the nodes in order and returns at the first failure without removing what is already
// there; make_device does that by closing the owner's state. It needs `owner`, so it has to run
// before make_device clears that pointer.
infra::Result<void> Device::publish() {
    infra::Owner& mine = *owner;
    tasks = INFRA_TRY(infra::tasks::publish_group(path, mine));
    INFRA_TRY(infra::unchecked::set_meta(path, described(fmt::format("Device {}", gid))));
    if (auto made = infra::publish(path / "info", "", &mine, described("Record")); !made)
        return infra::fail("{}/info: {}", path.str(), made.error());
    if (auto made = infra::publish(path / "protocol", protocol, &mine, described("Protocol", {}, true)); !made)
        return infra::fail("{}/protocol: {}", path.str(), made.error());
    INFRA_TRY(infra::publish(path / "profile", "", &mine,
                             described("Profile", "which dictionary — its protocol's on-bind fills this")));
    // The address and serial nodes are made just for a device that has them, so a missing node
    // means none was given.
    if (!address.empty())
        INFRA_TRY(infra::publish(path / "address", address, &mine, described("Bus address", {}, true)));
    if (!serial.empty())
        INFRA_TRY(infra::publish(path / "serial", serial, &mine,
                                 described("Serial number",
                                           "what the instrument said it is when it was bound; "
                                           "the same one on a new link gets this device back",
                                           true)));
    INFRA_TRY(infra::unchecked::insert(path / "link", std::make_shared<infra::LinkNode>(link_path.str()), &mine));
    INFRA_TRY(infra::unchecked::mkdir(path / "release", &mine));
    INFRA_TRY(infra::unchecked::mkvalue(path / "release/state", "idle", &mine));
    INFRA_TRY(infra::unchecked::mkvalue(path / "release/error", "", &mine));
    INFRA_TRY(infra::unchecked::mkdir(path / "progress", &mine));
    const std::pair<const char*, infra::Meta> progress[] = {
        {"what", described("Doing", "the verb in progress, empty when nothing is")},
        {"done", described("So far")},
        {"total", described("Altogether", "empty when nobody knows how big it is, which is not the same as nought")},
        {"percent", described("How far", "WATCH THIS ONE: it is written last, so the others are already right")},
    };
    for (const auto& [name, meta] : progress) INFRA_TRY(infra::publish(path / "progress" / name, "", &mine, meta));
    INFRA_TRY(infra::unchecked::mkdirp(path / "bin", &mine, true));
    INFRA_TRY(infra::unchecked::mkdir(path / "extensions", &mine));
    INFRA_TRY(infra::unchecked::mkdir(path / "actions", &mine));

    // This works because make_device creates the object with make_shared; on a device not held by
    // a shared pointer it would throw.
    auto self = shared_from_this();
    INFRA_TRY(infra::unchecked::insert(
        path / "bin/extend", device_verb("<type> — create this device's user extension", self, &extend_device), &mine));
    INFRA_TRY(infra::unchecked::insert(path / "bin/release", device_verb("— let this device go", self, &release_verb),
                                       &mine));
    INFRA_TRY(infra::unchecked::insert(
        path / "bin/adopt",
        device_verb("<link> [--role=data] — this device owns that dedicated link", self,
                    [](infra::ExecContext& context, Device& device, const std::vector<std::string>& words) {
                        return adopt_link(context, device.gid, words);
                    }),
        &mine));

    // The `dev` directory on the cable's side gets no owner, since several devices with different
    // addresses can share one cable. The entry for this gid inside it does belong to the device.
    INFRA_TRY(infra::unchecked::mkdirp(link_path / "dev", nullptr, true));
    INFRA_TRY(infra::unchecked::insert(link_path / "dev" / gid, std::make_shared<infra::LinkNode>(path.str()), &mine));
    // The cable may have gone while the nodes were being made, so it is checked once more at the
    // end; failing here lets the caller undo the whole device.
    if (!infra::exists(link_path)) return infra::fail("the cable disappeared while creating the device");
    return {};
}

infra::Result<std::shared_ptr<void>> make_device(const infra::NodeRef& dir, const infra::path& at, infra::Owner& owner,
                                                 const std::vector<std::string>& words) {
    try {
        auto device = std::make_shared<Device>(infra::bind(at, dir), owner);
        auto args = INFRA_TRY(infra::parse_args(words, {"--protocol=", "--link=", "--address=", "--serial="}));
        auto value = [&](std::string_view name) {
            const std::string* found = args.find(name);
            return found ? *found : std::string();
        };
        device->protocol = value("--protocol");
        device->link = INFRA_TRY(link_name(value("--link")));
        const std::string address = value("--address");
        // An empty address is valid and becomes an engaged optional holding an empty string;
        // nullopt is left to mean a word that is not a number. So `--address=` passes the next
        // check and `--address=x` fails it.
        std::optional<std::string> normal = address.empty() ? std::optional<std::string>("") : normal_address(address);
        if (device->protocol.empty() || !normal)
            return infra::fail("a device needs a protocol and an optional numeric bus address");
        device->address = *normal;
        device->serial = value("--serial");

        const infra::path link_at = infra::path(kLinks) / device->link;
        auto found = infra::resolve(link_at);
        if (!found || !found->node->child("state"))
            return infra::fail("the device cable is unavailable: connect it before creating the device");
        // The claim uses the node's identity and not the link's name, so it is tied to this very
        // cable.
        device->link_identity = found->node->id();
        device->link_path = infra::bind(link_at, *found);
        found->reset();

        // Made through the catalog's own create: the checks publish runs before it asks.
        std::optional<Claim> claim;
        // `claim` is declared outside this block so that it lives until the function returns and
        // covers the publish below. When `publishing` already knows the key, no second claim is
        // taken.
        if (PendingKey key{device->link_identity, device->address}; !publishing(key)) {
            std::optional<infra::path> bound;
            auto taken = INFRA_TRY(Claim::take(std::move(key), device->protocol, bound));
            if (taken) claim.emplace(std::move(*taken));
            if (bound) return infra::fail("{}: this instrument is bound there already", bound->str());
        }
        if (auto published = device->publish(); !published) {
            // Whatever it hung outside the reserved instance goes with it.
            device->owner_state->close();
            return infra::fail(std::move(published.error()));
        }
        // From here on the device reaches its owner through `owner_state` alone; publish must not
        // be called again.
        device->owner = nullptr;
        return std::shared_ptr<void>(std::move(device));
    } catch (const std::exception& e) {
        // Anything thrown above, by the constructor or publish for instance, becomes an ordinary
        // failed result for the caller.
        return infra::fail(e.what());
    }
}

}  // namespace dev
