// The JQQ protocol plug-in's declarations: its module, its verbs, its setting and its
// /protocols kind. The shipped scripts of protocols/registered/jqq are declared beside
// the scripts themselves.
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/make_kind.hpp"
#include "infra/plugins/plugins.hpp"
#include "plugins/jqq/cpp/jqq/plugin.hpp"
#include "plugins/jqq/cpp/jqq/verbs.hpp"
#include "plugins/protocols/cpp/channel.hpp"

namespace jqq {

namespace {

// The directory the five verbs here are declared in. It has no leading slash, while the usage
// messages of pump and probe print the same place as an absolute address.
constexpr std::string_view registration_bin = "protocols/registered/jqq/bin";

// The path appears again under /settings as impl_setting in verbs.hpp, so the two must change
// together. The choices carry the same names as the values of Impl, and --impl on the command line
// takes these two words as well.
constexpr infra::Setting impl_declaration{
    .path = "protocols/registered/jqq/impl",
    .default_value = "cpp",
    .title = "JQQ implementation",
    .description =
        "which half answers `probe` and `pump` — the C++ in protocols/registered/jqq/cpp, or the Lua "
        "scripts, which are the readable reference. Both are always present; this is which one runs",
    .choices = "cpp lua",
    .section = {},
};

// The options explained in the help are parsed in pump_run, so a change there needs one here.
// Starting is repeatable: a pump already running on the chosen input gives 0 and is left alone,
// whichever implementation was asked for. With --off the result is 1 when there is nothing to
// stop, which a script can tell from an error.
constexpr infra::Verb pump_verb{
    .name = "pump",
    .usage = "<link> — deframe what arrives on a link and route it to its devices",
    .run = pump_run,
    .dir = registration_bin,
    .help =
        "pump <link> — deframe what arrives on a link and route it to its devices\n\n"
        "One pump per link, so that nothing above the protocol ever sees a frame: /conn/live/<n>/in/<k> is\n"
        "deframed and routed by source address to /conn/live/<n>/jqq/<addr>/in, and what is written to\n"
        "/conn/live/<n>/jqq/<addr>/out is framed for /conn/live/<n>/out/<k> with the address of the pipe it came\n"
        "from. A device holds a link to its own pair at /dev/live/<gid>/jqq/frame: `in` records read command\n"
        "(16-bit), error (8-bit), payload; `out` records read command (16-bit), payload.\n\n"
        "  --in=N       the input endpoint, default 0\n"
        "  --no-out     inbound only: for a second pump on a link, since one cursor owns the outbound queue\n"
        "  --impl=lua|cpp  which implementation; the setting protocols/registered/jqq/impl picks one, cpp by\n"
        "               default\n"
        "  --off        stop it\n\n"
        "The compiled pump is a thread woken by watches (an idle link costs one wake every 250 ms); the script\n"
        "pump runs as a task. /conn/live/<n>/jqq/pump says what is pumping and the counters beside it how much.\n"
        "on-bind starts a pump when the first device on a link is bound; it stops when the link goes, --off\n"
        "stops it sooner, and several devices behind one cable share one pump.",
};

// The gid names a device under /dev/live, where the help also places the events switch and the
// record of the task.
constexpr infra::Verb log_events_verb{
    .name = "log-events",
    .usage = "<gid> [--off] — print what a device sends, while it is the current one",
    .run = log_events_run,
    .dir = registration_bin,
    .help =
        "log-events <gid> [--off] — print what a device sends, while it is the current one\n\n"
        "Prints as console lines the records a device sends (those with a dev.sends identifier). The switch\n"
        "/dev/live/<gid>/ctrl/events says what: 0 nothing, 1 everything, or a list of block names. Output is\n"
        "quiet while the device is not /dev/current. It watches the device's own blocks, so a line is printed\n"
        "only once a whole record has landed; at most one line a second per block, with (+n) saying how many\n"
        "were held back. The task is recorded at /dev/live/<gid>/jqq/events-task; --off stops it.",
};

// The defaults named in the help rest on settings under /settings/probe: the 1.0 second is the
// fallback of 1000 ms for timeout, and a stored value replaces it. With no address given, address
// decides which one is asked, or scan-from and scan-to when scan is not 0. A sweep also waits for
// gap milliseconds between addresses. The command gives 0 as soon as one address answered and 1
// when none did.
constexpr infra::Verb probe_verb{
    .name = "probe",
    .usage = "<connection> [address | first last] — ask an JQQ node what it is",
    .run = probe_run,
    .dir = registration_bin,
    .help =
        "probe <connection> [address | first last] — ask an JQQ node what it is\n\n"
        "  --in=N --out=N   the endpoints, default 0\n"
        "  --timeout=S      seconds per address, default 1.0\n"
        "  --impl=lua|cpp   which implementation answers\n"
        "  --details        the whole identity of a device that reports a name\n\n"
        "Addresses are whole numbers 0..127 in ascending order; 0 is a direct-link wildcard and a sweep skips\n"
        "it. The link must already be connected: the probe says so rather than waiting. A sweep costs one\n"
        "timeout per silent address and only addresses that answered are printed. The frame format is the\n"
        "shipped lib/frame.",
};

// Both words are required, and route_run refuses more or fewer. The permission rule in the help is
// put on the link's output pipe 0 by the same gate_link call that pump makes, so it applies as
// soon as either verb has run on the link.
constexpr infra::Verb route_verb{
    .name = "route",
    .usage = "<link> <address> — the pipes of one bus address on a link",
    .run = route_run,
    .dir = registration_bin,
    .help =
        "route <link> <address> — the pipes of one bus address on a link\n\n"
        "Makes /conn/live/<n>/jqq/<address> with its in, heard and out pipes (on-bind does this for every\n"
        "device) and answers its address; pipes already there are kept. A command written to out that\n"
        "changes the instrument (reboot, firmware erase, write and verify, settings, direct control, storage\n"
        "writes and removals) goes out only for a session at poweruser or above; below, the write is refused\n"
        "with the command's name.",
};

// Has no help text of its own; the member left out takes its default value.
constexpr infra::Verb channel_verb{
    .name = "channel",
    .usage = "<output> <input> — get the JQQ channel instance",
    .run = channel_run,
    .dir = registration_bin,
};

// Runs while the program's static objects are initialised, so the declarations exist without a
// call from elsewhere. In a static library, though, a linker takes in this object file only when
// something refers to it. plugin_anchor is that reference: it reads this constant, and a program
// naming it brings the initialiser along.
const bool registration_registered = [] {
    infra::declare_setting(impl_declaration);
    infra::declare_verb(pump_verb);
    infra::declare_verb(log_events_verb);
    infra::declare_verb(probe_verb);
    infra::register_plugin(
        {"jqq", "1", "the JQQ protocol: probe, on-bind, pump, frames", "/protocols/registered/jqq", ""});
    infra::declare_verb(channel_verb);
    infra::declare_verb(route_verb);
    // Puts the channel kind into the catalogue that stop in pump_verb.cpp walks when it looks for
    // the instance owning a script pump. The factory is instantiated for protocol::Channel, the
    // type whose task group the pump runs in.
    infra::register_kind({std::string(protocol::catalog), "jqq", nullptr, &infra::make_kind<protocol::Channel>});
    // The value carries no verdict on the calls above; it only gives the constant something to be
    // initialised with.
    return true;
}();

}  // namespace

// Named by whoever links the plug-in, so that its declarations are kept.
int plugin_anchor() { return registration_registered ? 1 : 0; }

}  // namespace jqq
