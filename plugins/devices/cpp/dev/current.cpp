// /dev/current: the one device a bare word means, for the whole console.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/exec/verb_options.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "plugins/devices/cpp/dev/device.hpp"
#include "plugins/devices/cpp/dev/layer.hpp"

namespace dev {

// The text keeps four forms apart: a bare call reads the selection, a gid sets it, `--none` clears
// it, and `--if-none <gid>` sets it when there is none yet.
const std::string_view current_help =
    "/dev/bin/current [gid | --none] [--if-none]\n"
    "\n"
    "Which device a bare word means. `/dev/current` is a link to that instrument and its `bin/` is on\n"
    "the search path, so `status` and `spect-start` reach THAT device and nothing else has to carry\n"
    "an address.\n"
    "\n"
    "    /dev/bin/current                which one it is now\n"
    "    /dev/bin/current <gid>          …make it that one\n"
    "    /dev/bin/current --none         …and now a bare word means nothing again\n"
    "    /dev/bin/current --if-none <gid> …default only; never overwrite a selection\n"
    "\n"
    "A WINDOW SETS IT when a tab is brought forward, so that what a person sees and what they type\n"
    "agree; in a console with one instrument it is set at bind and never thought about again.\n"
    "\n"
    "It is one node for the whole console rather than one per session, a limit that holds while there\n"
    "is a single control connection (the glossary, section 9.5, says why).\n";

namespace {

constexpr std::string_view current_link = "/dev/current";

// Clears the selection flag when the change ends, whatever its outcome.
struct Selecting {
    std::atomic<bool>& flag;
    ~Selecting() { flag.store(false); }
};

// Accepts both spellings of a device and gives back the gid. A word without a leading slash is
// taken as it stands, while an address must have kLive as its direct parent and yields its last
// segment. Whether such a device is bound is not asked here; `current` does that with device_of.
infra::Result<std::string> gid_of(const std::string& word) {
    if (word.empty()) return infra::fail("a device is `<gid>` or `/dev/live/<gid>`");
    if (word.front() != '/') return word;
    infra::path at(word);
    if (at.parent().str() != kLive)
        return infra::fail("{}: a bound device lives under {}", infra::printable(word), kLive);
    return std::string(at.name());
}

}  // namespace

infra::Result<int> current(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto args = INFRA_TRY(infra::parse_args(words, {"--none", "--if-none"}));
    // The bare word `none` counts as `--none`, so a device with that gid has to be named by its
    // full address.
    const bool none = args.find("--none") || (!args.words.empty() && args.words[0] == "none");
    const bool if_none = args.find("--if-none") != nullptr;
    // Refused are two or more words, `--none` together with a word, and `--if-none` without a gid
    // or combined with either form of none.
    if (args.words.size() > 1 || (args.find("--none") && !args.words.empty()) ||
        (if_none && (args.words.empty() || none)))
        return infra::fail("current [gid | --none]; use --if-none <gid> to choose only when nothing is selected");
    const infra::Out& out = *context.out;
    LiveState& live = live_state();
    std::unique_lock lock(live.mutex);

    // The reading form takes the gid from the link's target, and just when that target still
    // exists, so a link left pointing at nothing reads as no selection and returns 1.
    if (args.words.empty() && !none) {
        std::string gid;
        if (auto target = infra::link_target(current_link); target && infra::exists(*target))
            gid = std::string(target->name());
        lock.unlock();
        if (gid.empty()) {
            out.line("no device is current — a bare `status` has nothing to mean");
            return 1;
        }
        out.ok(fmt::format("{}/{}", kLive, gid));
        return 0;
    }

    if (if_none && infra::exists(current_link)) return 0;
    // The exchange both asks and claims: true means another change is already under way. The flag
    // is needed because the mutex is let go before the tree is changed, so the lock alone would
    // not keep two changes apart.
    if (live.selecting.exchange(true)) {
        if (if_none) return 0;
        return infra::fail("device selection is being changed; retry current after that operation finishes");
    }
    // Made after the exchange has succeeded; a call that lost must not clear the winner's flag.
    // From here every return, including a failed INFRA_TRY, frees the selection.
    Selecting selecting{live.selecting};
    if (none) {
        lock.unlock();
        if (auto dev = infra::resolve("/dev")) (void)dev->node->retract("current");
        out.ok("no device is current");
        return 0;
    }
    const std::string gid = INFRA_TRY(gid_of(args.words[0]));
    auto device = device_of(gid);
    if (!device) return infra::fail("{}/{} is not bound", kLive, infra::printable(gid));
    // `device` is a shared pointer, so the object stays alive below even if it is released once
    // the lock is gone.
    lock.unlock();

    const infra::path at = device->path;
    auto link = std::make_shared<infra::LinkNode>(infra::relative_text("/dev", at.str()));
    // The link is hung under the device's own `additions`, whose state ~Device closes, and not
    // under an owner belonging to the calling session.
    if (auto hung = infra::unchecked::adopt(current_link, std::move(link), &device->additions); !hung) {
        out.error(hung.error());
        out.line(fmt::format("{}/{} is bound; its verbs are reachable by their full address", kLive, gid));
        return 1;
    }
    // `release` and `adopt` are left out of the printed list, though they stand in the same
    // `bin/`.
    std::vector<std::string> verbs;
    // Unchecked: the device's own verbs, listed for /dev/current.
    for (auto& name : infra::unchecked::list_names(at / "bin"))
        if (name != "release" && name != "adopt" && infra::is_executable(at / "bin" / name))
            verbs.push_back(std::move(name));
    out.ok(at.str());
    if (!verbs.empty()) out.line(fmt::format("{}", fmt::join(verbs, " ")));
    return 0;
}

}  // namespace dev
