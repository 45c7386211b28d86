/*
 * Installs the device layer into the tree and binds devices to links. Static initialisation
 * registers the device kind, the plugin and the teardown; install_live then builds the directories
 * and verbs and starts the watch on the links. From there publish turns an identified link into a
 * device, and link_gone releases that device when its link is deleted. The watch, the verbs' owner
 * and the release threads sit in the shared live state under its mutex, which is let go before
 * waiting on callbacks or threads that need it.
 */
#include "plugins/devices/cpp/dev/layer.hpp"

#include <fmt/format.h>

#include <utility>

#include "infra/exec/command_line.hpp"
#include "infra/exec/log.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "infra/watch/watch_at.hpp"
#include "plugins/devices/cpp/dev/claim.hpp"
#include "plugins/devices/cpp/dev/device.hpp"

namespace dev {

const std::string_view publish_help =
    "/dev/bin/publish <protocol> <link> [address] [--serial=<s>]\n"
    "\n"
    "Binds a device: takes a link that a protocol has already identified something on, gives it a\n"
    "gid, and publishes `/dev/live/<gid>` — `info`, the frame pipes, and whatever the protocol's\n"
    "`on-bind` rule then makes of it (blocks, commands, a poller, a panel).\n"
    "\n"
    "    /protocols/registered/jqq/bin/probe <link>  …what is on this cable\n"
    "    /dev/bin/publish jqq <link>                 …and now it is a device\n"
    "\n"
    "OFF THE SEARCH PATH ON PURPOSE, like the other three here: what a person types is `connect`,\n"
    "which finds a transport, opens a link, probes it and calls this. This is the low-level half,\n"
    "for a script that already knows all four answers.\n"
    "\n"
    "The gid never repeats, so an address is never silently about a different instrument. Releasing\n"
    "is the device's own `bin/release`, and closing the link takes the device with it — the link\n"
    "owns everything behind it.\n"
    "\n"
    "--serial=<s> is the serial number the instrument reported. When the link a device of this\n"
    "protocol at this address was bound on has ended (disconnected or failed) and that device has\n"
    "the same serial number, the instrument is back: its device takes this link and keeps its gid,\n"
    "blocks, pollers and panels; the ended link stays, with nothing on it, until it is closed. Another\n"
    "serial number, or none, is another instrument: it gets a device of its own, and publish says so.\n";

namespace {

constexpr std::string_view live_refusal =
    "a device is bound by a protocol identifying what is on a link, not created — try /protocols/bin/probe "
    "/conn/live/<n>";

// Verbs that other parts of the library add at static initialisation.
struct LaterVerbs {
    // Guards verbs, which add_layer_verb appends to and layer_verbs copies.
    std::mutex mutex;
    std::vector<LayerVerb> verbs;
};
// Built on first use, so a static initialiser in another source file can add a verb whatever order
// the initialisers run in. It is never deleted, so no exit-time destructor can take it from a late
// caller.
LaterVerbs& later_verbs() {
    static LaterVerbs* verbs = new LaterVerbs;
    return *verbs;
}

infra::Meta layer_meta(std::string caption, std::string hint = {}, std::string section = "devices") {
    infra::Meta meta;
    meta.caption = std::move(caption);
    meta.hint = std::move(hint);
    meta.section = std::move(section);
    return meta;
}

// An entry already at /doc/<name> wins: the text is then left as it is, and a failed insert is
// ignored, since missing help stops no verb from working.
void publish_help_value(std::string_view name, std::string_view text, infra::Owner& owner) {
    const infra::path at = infra::path("/doc") / name;
    if (infra::exists(at)) return;
    (void)infra::unchecked::insert(at, std::make_shared<infra::MemValue>(std::string(text)), &owner);
}

// release_gone knows this one case only by how the error text begins, so the wording has to stay
// in step with the message release_device gives.
constexpr std::string_view stop_refusal = "device stop requested: ";

// A link closed from one of its device's own task runs cannot stop that run on its own
// thread; the release then finishes on a worker, so that no device outlives its link.
void release_gone(const std::string& gid) {
    auto released = release_device(gid);
    if (released || !released.error().starts_with(stop_refusal)) return;
    LiveState& live = live_state();
    std::lock_guard lock(live.mutex);
    // The thread gets its own copy of the gid, because the caller's string may be gone before it
    // runs. tear_down joins these threads.
    live.retries.emplace_back([gid] { (void)release_device(gid); });
}

// Handles one event of the links directory; all but a named deletion is ignored. Devices are
// picked and marked under the lock but released after it, because release_gone may lock the same
// mutex.
void link_gone(const infra::Event& event) {
    if (event.kind != infra::event_kind::deleted || event.name.empty()) return;
    std::vector<std::string> gone;
    {
        LiveState& live = live_state();
        std::lock_guard lock(live.mutex);
        for (const auto& gid : bound_gids()) {
            auto device = device_of(gid);
            // The name alone is not enough when a link name is used again. With a device on link 3
            // of identity 41, a late event for link 3 with child id 40 leaves it alone. An event
            // with id 0 carries no identity, so the name decides.
            if (device && device->link == event.name &&
                (event.child_id == 0 || event.child_id == device->link_identity)) {
                // Marked under the lock, so that the instrument coming back on another link
                // cannot take back a device whose release is already decided.
                device->releasing.store(true);
                gone.push_back(gid);
            }
        }
    }
    for (const auto& gid : gone) release_gone(gid);
}

std::vector<LayerVerb> layer_verbs() {
    std::vector<LayerVerb> verbs{
        {"publish", "<protocol> <link> [address] [--serial=<s>] — bind what a protocol identified", &publish,
         std::string(publish_help)},
        {"current", "[gid | --none] [--if-none] — which device a bare word means", &current, std::string(current_help)},
        {"mkstruct", "<at> <descriptor> [commits] [--device | --queued] — a device's block, as a directory of fields",
         &mkstruct, std::string(mkstruct_help)},
    };
    // The added verbs follow the built-in three in the order they were added. The caller gets a
    // copy, so this lock is not held while nodes are inserted.
    LaterVerbs& later = later_verbs();
    std::lock_guard lock(later.mutex);
    verbs.insert(verbs.end(), later.verbs.begin(), later.verbs.end());
    return verbs;
}

// The state goes with the tree it watched, not with the process after it.
void tear_down(infra::Tree&) {
    LiveState& live = live_state();
    infra::Watch watch;
    std::vector<std::jthread> retries;
    std::optional<infra::Owner> verbs;
    {
        std::lock_guard lock(live.mutex);
        // Everything is moved out under the lock and the members are left empty, so a later
        // install_live starts afresh.
        watch = std::move(live.link_watch);
        live.link_watch = {};
        verbs = std::move(live.verbs);
        live.verbs.reset();
    }
    // Outside the lock: a running callback and the retries take it.
    watch.cancel_and_wait();
    // Each round takes the whole list under the lock and joins it outside. It then looks again, so
    // a retry added during the join is waited for too; only an empty list ends the loop.
    for (;;) {
        {
            std::lock_guard lock(live.mutex);
            if (live.retries.empty()) break;
            retries = std::move(live.retries);
            live.retries.clear();
        }
        // Destroying a jthread joins it, so this waits until every release in the batch has
        // returned.
        retries.clear();
    }
    // The verbs' owner is closed last, when no link callback or retry is running any more.
    if (verbs) verbs->state()->close();
}

// The lambda runs once, at static initialisation, for its registrations; the value itself is
// always true. plugin_anchor reads it, which gives other code a symbol to refer to, as a linker
// may drop an unreferenced object file from a static library.
const bool layer_registered = [] {
    infra::register_kind({std::string(kCatalog), "device", nullptr, &make_device});
    infra::register_plugin(
        {"devices", "1", "bound devices: /dev/live, blocks, and the protocol convention", "/dev/live, /protocols", ""});
    infra::register_tree_phase({.rank = infra::TreeRank::device_layer, .teardown = &tear_down});
    return true;
}();

}  // namespace

int plugin_anchor() { return layer_registered ? 1 : 0; }

// The list is read when install_live fills /dev/bin, so a verb added after that shows up only with
// a later full install.
void add_layer_verb(LayerVerb verb) {
    LaterVerbs& later = later_verbs();
    std::lock_guard lock(later.mutex);
    later.verbs.push_back(std::move(verb));
}

void set_mkfiles(infra::VerbRun run, std::string_view help) {
    add_layer_verb(
        {"mkfiles", "<at> <kind> — the instrument's own storage, as nodes", std::move(run), std::string(help)});
}

// Builds the tree from the top down, then the verbs, then the watch. A failure on /dev, /dev/live,
// /dev/bin or a verb ends the install; metadata, help and the other directories are best effort.
infra::Result<void> install_live() {
    (void)layer_registered;
    if (infra::is_executable("/dev/bin/publish")) return {};
    LiveState& live = live_state();
    std::optional<infra::Owner> old;
    {
        std::lock_guard lock(live.mutex);
        // The owner of an earlier install is swapped out under the lock but closed outside it,
        // before new entries go in at the same addresses.
        old = std::move(live.verbs);
        live.verbs.emplace("dev/bin");
    }
    if (old) old->state()->close();
    old.reset();

    INFRA_TRY(infra::unchecked::mkdirp("/dev", nullptr, true));
    (void)infra::unchecked::set_meta(
        "/dev",
        layer_meta("The instruments", "live/ is what is bound right now; what could be connected to is /transports"));
    // Inserted only when absent, so installing again does not replace a directory that may already
    // hold devices. Its text is the answer to someone trying to create an entry by hand.
    if (!infra::exists("/dev/live"))
        INFRA_TRY(infra::unchecked::insert("/dev/live", std::make_shared<infra::ManagedDir>(std::string(live_refusal)),
                                           nullptr));
    (void)infra::unchecked::set_meta("/dev/live", layer_meta("Devices that answered"));
    if (infra::unchecked::mkdirp("/protocols", nullptr, true))
        (void)infra::unchecked::set_meta("/protocols", layer_meta("Wire formats this build can speak"));
    if (infra::unchecked::mkdirp("/protocols/registered", nullptr, true))
        (void)infra::unchecked::set_meta(
            "/protocols/registered",
            layer_meta("Registered protocols",
                       "one directory per protocol, each with its own bin/probe — empty means this build speaks none"));
    INFRA_TRY(infra::unchecked::mkdirp("/dev/bin", nullptr, true));
    (void)infra::unchecked::set_meta("/dev/bin", layer_meta("What the device layer can be told to do", {}, {}));

    infra::Owner* owner = nullptr;
    {
        std::lock_guard lock(live.mutex);
        // The pointer is used after the lock is dropped, so it holds only as long as no tear_down
        // or second install_live replaces the optional it points into.
        owner = &*live.verbs;
    }
    const auto verbs = layer_verbs();
    for (const auto& verb : verbs)
        INFRA_TRY(infra::unchecked::insert(infra::path("/dev/bin") / verb.name,
                                           std::make_shared<infra::VerbNode>(std::string(verb.usage), verb.run),
                                           owner));
    for (const auto& verb : verbs) publish_help_value(verb.name, verb.help, *owner);
    (void)infra::search_path("/dev/current/bin");

    (void)infra::unchecked::mkdirp("/conn", nullptr, true);
    (void)infra::unchecked::mkdirp(kLinks, nullptr, true);
    // The links directory is made just above, so that there is something to watch. The watch is
    // added before the lock is taken, as its callback takes that lock too.
    infra::Watch watch = infra::add_watch(kLinks, &link_gone);
    std::lock_guard lock(live.mutex);
    // Cancelled without waiting: a link_gone still running may need the mutex held here, and
    // waiting for it would deadlock.
    live.link_watch.cancel();
    live.link_watch = std::move(watch);
    return {};
}

namespace {

// The words of publish without its one option, --serial=<s> (or --serial <s>), which may
// stand anywhere after the verb's name.
std::vector<std::string> without_serial(const std::vector<std::string>& words, std::optional<std::string>& serial) {
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (i > 0 && word.starts_with("--serial=")) {
            // The prefix has nine characters: --serial=A7 gives A7, and --serial= gives an empty
            // serial. When the option is repeated, the last one counts.
            serial = word.substr(9);
        } else if (i > 0 && word == "--serial" && i + 1 < words.size()) {
            // Takes the next word as the value and skips it. A --serial at the very end has no
            // value and stays among the ordinary words.
            serial = words[++i];
        } else {
            rest.push_back(word);
        }
    }
    return rest;
}

}  // namespace

// Binds the link to a device in three tries: answer with one already bound for this link and
// address, take back a device whose old link ended, or make a new one. Wrong words are explained
// on the output with status 1, while later failures come back as failed results.
infra::Result<int> publish(infra::ExecContext& context, const std::vector<std::string>& given) {
    const infra::Out& out = *context.out;
    std::optional<std::string> serial_word;
    // Positions are counted without the option: publish jqq 3 --serial A7 5 becomes publish jqq 3
    // 5, so the address is 5.
    const std::vector<std::string> words = without_serial(given, serial_word);
    const std::string serial = serial_word.value_or("");
    if (words.size() < 3) {
        out.error("usage: /dev/bin/publish <protocol> <link> [address] [--serial=<s>]");
        out.line("called BY a protocol that identified something — it then fills /dev/live/<gid>/<protocol>/");
        return 1;
    }
    auto link = link_name(words[2]);
    if (!link) {
        out.error(link.error());
        return 1;
    }
    // Stays empty when no address is given. Otherwise the form normal_address returns is used from
    // here on, not the word as typed, so the key and the device agree on it.
    std::string address;
    if (words.size() > 3 && !words[3].empty()) {
        auto normal = normal_address(words[3]);
        if (!normal) {
            out.error(fmt::format("{}: an address is a number", infra::printable(words[3])));
            return 1;
        }
        address = std::move(*normal);
    }
    const std::string& protocol = words[1];
    if (!is_name_word(protocol)) return infra::fail("name one registered protocol, without path separators");

    const infra::path link_at = infra::path(kLinks) / *link;
    auto found = infra::resolve(link_at);
    // A node counts as a link only if it has a state child.
    if (!found || !found->node->child("state")) {
        out.error(fmt::format("{}: no such link — /conn/bin/list shows what is open", infra::printable(link_at.str())));
        return 1;
    }
    // The node's id tells this link from a later one of the same name; the check after the device
    // is made relies on it.
    const std::uint64_t identity = found->node->id();
    const infra::path bound_link = infra::bind(link_at, *found);
    found->reset();

    // Link identity and address together make the key, so two addresses on one link are two
    // separate devices.
    const PendingKey key{identity, address};
    std::optional<infra::path> bound;
    // The claim lives until publish returns, over both the take-back and the making. If it reports
    // a device already bound, that path is the answer and nothing new is made.
    auto claim = INFRA_TRY(Claim::take(key, protocol, bound));
    if (bound) return context.answer(*bound);

    // The same instrument back on a new link gets its device back.
    std::vector<std::string> others;
    // Besides the device taken back, this fills others with notes on devices that were not, which
    // are reported once the new one is bound.
    if (auto back = INFRA_TRY(take_back(context, protocol, *link, identity, bound_link, address, serial, others)))
        return context.answer(*back);

    std::string gid;
    // A placeholder, since the result has to exist outside the block; make_instance overwrites it.
    infra::Result<infra::path> made = infra::fail("");
    {
        // Covers just the making of the instance and ends before the result is looked at.
        Publishing here(key);
        made = infra::make_instance(
            kCatalog, "device", gid, infra::path("/"),
            {"device", "--protocol", protocol, "--link", *link, "--address", address, "--serial", serial});
    }
    if (!made) return infra::fail(std::move(made.error()));
    auto device = device_of(gid);
    bool on_link = false;
    if (device) {
        std::lock_guard lock(live_state().mutex);
        // The link may have closed while the device was being made, too early for link_gone to
        // find it. So the device has to be on the link identified at the start, and that link has
        // to exist still.
        on_link = device->link_identity == identity && infra::exists(device->link_path);
    }
    if (on_link) {
        infra::log_info(kLogModule, fmt::format("{} bound — {} on {}/{}{}", device->path.str(), protocol, kLinks, *link,
                                                address.empty() ? std::string() : fmt::format(" at {}", address)));
        for (const auto& other : others) {
            const std::string said = fmt::format("{}; {} is bound as a new device", other, device->path.str());
            infra::log(kLogModule, said, infra::LogLevel::warning);
            out.warn(said);
        }
        return context.answer(device->path);
    }
    // A device left without its link would have no deletion event to release it later, so it is
    // released here.
    if (device) (void)release_device(gid);
    return infra::fail("the cable changed during device publication: probe the current connection again");
}

}  // namespace dev
