// The discover command: starts the scans of every transport (or the named ones),
// waits for them and says how many endpoints each found.
#include "comm/discover.hpp"

#include <map>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/watch_at.hpp"

namespace comm {

namespace {

// Budget for one transport, in milliseconds. The transports are waited for one after another and
// each wait starts a fresh budget, so three that hang can hold the command for about 180 s.
constexpr std::int64_t wait_ms = 60000;

// What is kept of a scan between its start and its report: the generation it was started with,
// which later shows whether the tree still describes that scan, and the cancel node looked up
// before the start.
struct Started {
    std::string generation;
    std::shared_ptr<infra::Node> cancel;
};

// A failed read turns into `missing`, so the caller picks what failure looks like. The report
// below uses "" for the generation, which can't equal a started one because std::to_string gives
// at least one digit.
std::string read_text(const infra::ExecContext& context, const infra::path& at, std::string_view missing) {
    auto text = infra::checked::read(context, at);
    return text ? *text : std::string(missing);
}

// The node at the address when it resolves and the caller may see it.
std::shared_ptr<infra::Node> seen(const infra::ExecContext& context, const infra::path& at) {
    auto found = infra::resolve(at);
    if (!found || !infra::checked::visible(context, *found->node)) return nullptr;
    return found->node;
}

// False as well when the node is there but hidden from the caller, so a transport the caller can't
// see is treated like one that can't scan.
bool runnable(const infra::ExecContext& context, const infra::path& at) {
    auto node = seen(context, at);
    return node && node->executable();
}

constexpr infra::Verb discover_verb{
    .name = "discover",
    .usage = "[transport...] — look for what could be connected to",
    .run = discover_run,
    .dir = "transports/bin",
    .help =
        "Scans for devices that could be connected to and publishes what it finds under "
        "/transports/<transport>/bus.\n\n"
        "With no argument every registered transport is swept, except the slow ones; naming one or more scans "
        "only those:\n\n"
        "  discover            every transport that is quick to scan\n"
        "  discover usb        the USB bus alone\n"
        "  discover serial bt  serial ports and Bluetooth\n\n"
        "Scanning is explicit because a Bluetooth inquiry takes seconds: listing a directory or completing a "
        "path must never start one."};

// The comma expression makes the declaration run during static initialisation; the bool exists
// only to carry it.
const bool discover_declared = (infra::declare_verb(discover_verb), true);

}  // namespace

infra::Result<std::vector<RegisteredTransport>> registered_transports(const infra::ExecContext& context) {
    auto entries = infra::checked::list(context, "/transports");
    if (!entries) return infra::fail("{}: {}", "/transports", entries.error());
    std::vector<RegisteredTransport> out;
    for (const auto& entry : *entries) {
        infra::Meta meta = entry.node->meta();
        // Only the presence of the key counts, not its value. Slowness is stricter: `dev.slow` has
        // to be exactly "1".
        if (!meta.extra.contains("dev.transport")) continue;
        auto slow = meta.extra.find("dev.slow");
        out.push_back({entry.name, slow != meta.extra.end() && slow->second == "1"});
    }
    return out;
}

infra::Result<int> discover_run(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto registered = INFRA_TRY(registered_transports(context));
    // `member` points to a method of infra::Out, so one helper serves line, warn and error.
    // Without an output the text is dropped, while the status still tells of the failure.
    auto say = [&](auto member, std::string_view text) {
        if (context.out) (context.out.get()->*member)(text);
    };
    if (registered.empty()) {
        say(&infra::Out::warn, "no transports are registered");
        return 0;
    }
    std::vector<std::string> scan, skipped;
    // words[0] is the command itself. Named transports skip the slow test, which is how a slow one
    // gets scanned; a wrong name is caught in the loop below.
    if (words.size() > 1) {
        scan.assign(words.begin() + 1, words.end());
    } else {
        for (const auto& t : registered) {
            // With no argument, a transport that has no runnable discover is passed over silently;
            // naming it gets a message instead.
            if (!runnable(context, infra::path("/transports") / t.name / "bin" / "discover")) continue;
            (t.slow ? skipped : scan).push_back(t.name);
        }
    }
    int status = 0;
    std::map<std::string, Started> started;
    for (const auto& name : scan) {
        infra::path home = infra::path("/transports") / name;
        // The generation is read before the start and raised by one: "4" gives "5", and an
        // unreadable one falls back to 0 and gives "1". The result goes to the verb and is
        // compared again in the report.
        std::string generation = std::to_string(infra::as_integer(read_text(context, home / "generation", ""), 0) + 1);
        auto verb = seen(context, home / "bin" / "discover");
        if (!verb) {
            // A visible directory without the verb is a transport that can't scan, which leaves
            // the status alone; anything else is an unknown name and sets it to 1.
            if (auto dir = seen(context, home); dir && dir->kind() == infra::NodeKind::directory) {
                say(&infra::Out::line, fmt::format("{} does not enumerate — nothing announces itself there", name));
            } else {
                say(&infra::Out::error,
                    fmt::format("no transport called '{}' — try `discover` with no argument", name));
                status = 1;
            }
            continue;
        }
        // Being visible doesn't mean being executable by this caller. A refusal is reported for
        // this transport alone and the remaining names still get their turn.
        if (auto allowed = infra::checked::allow(context, *verb, infra::AccessOp::exec); !allowed) {
            say(&infra::Out::error, allowed.error());
            status = 1;
            continue;
        }
        Started entry{generation, {}};
        entry.cancel = seen(context, home / "bin" / "cancel");
        auto ran = infra::checked::invoke(context, infra::NodeRef(verb), {"discover", generation});
        int own = 0;
        if (!ran) {
            say(&infra::Out::error, ran.error());
            own = 1;
        } else {
            own = *ran;
        }
        // A start that failed has nothing to wait for; its status is already kept by the maximum
        // below, where 0 and 2 give 2.
        if (own == 0 && runnable(context, home / "bin" / "discover")) started.try_emplace(name, std::move(entry));
        status = std::max(status, own);
    }
    // The map is walked in name order, so reports come out sorted and not in the order the names
    // were typed.
    for (auto& [name, entry] : started) {
        infra::path home = infra::path("/transports") / name;
        if (!runnable(context, home / "bin" / "discover")) continue;
        bool interrupted = false;
        // An unreadable state counts as not scanning, so a transport removed in mid-scan ends the
        // wait at once instead of using up the budget.
        auto scanning = [&] {
            auto state = infra::checked::read(context, home / "state");
            return state && *state == "scanning";
        };
        // Once true, `interrupted` stays true, so the test after the wait still sees it even if
        // the flag has been cleared since.
        auto cancelled = [&] {
            interrupted = interrupted ||
                          (context.run && (context.run->is_raised() || infra::interrupt_pending(context.run.get())));
            return interrupted;
        };
        bool done = infra::wait_for(
            home / "state", [&] { return !scanning(); }, wait_ms, cancelled, false);
        // An interrupt cancels the other started scans too, not just the one being waited for.
        // Each cancel gets the generation its scan was started with.
        if (interrupted) {
            for (auto& [other, started_entry] : started)
                if (started_entry.cancel)
                    (void)infra::checked::invoke(context, infra::NodeRef(started_entry.cancel),
                                                 {"cancel", started_entry.generation});
            say(&infra::Out::warn, "Scan cancelled.");
            status = 1;
            break;
        }
        if (!done) {
            say(&infra::Out::warn,
                fmt::format("{}: still scanning after {} s — leaving it to finish on its own", name, wait_ms / 1000));
            status = 1;
        }
        // Both parts must hold. If 5 was started and someone else has since begun 6, the state may
        // be idle again but the count belongs to 6, so the scan is reported as not finished.
        std::string state = read_text(context, home / "state", "removed");
        std::string generation = read_text(context, home / "generation", "");
        if (generation == entry.generation && state == "idle") {
            std::string count = "0";
            if (auto meta = infra::checked::stat(context, home))
                if (auto found = meta->extra.find("dev.endpoints"); found != meta->extra.end()) count = found->second;
            say(&infra::Out::line, fmt::format("{}: {} found", name, count));
        } else {
            say(&infra::Out::error, fmt::format("{}: {} — {}", name, state,
                                                read_text(context, home / "said", "scan was replaced or removed")));
            status = 1;
        }
    }
    if (!skipped.empty()) {
        std::string names;
        for (const auto& s : skipped) names += (names.empty() ? "" : ", ") + s;
        say(&infra::Out::line, fmt::format("(skipped {} — slow; name one to scan it)", names));
    }
    return status;
}

}  // namespace comm
