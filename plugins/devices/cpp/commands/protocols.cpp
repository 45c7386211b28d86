// The policy of what happens when a link comes up, as settings under /settings/probe, and
// the start-up step that keeps the manual-binding ones out of the settings editor: the
// connection chooser and the connection dialog set those.
#include <array>
#include <string_view>

#include "infra/plugins/declarations.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"

namespace dev {

namespace {

constexpr infra::Setting probe_settings[] = {
    {"probe/on-connect", "1", "Probe a link when it comes up",
     "0 leaves a new link alone — for a bare bus where nothing owns address 0, or a cable with nothing on the far end",
     "1 0", ""},
    {"probe/address", "0", "Which node to probe",
     "0 is the directly-connected device; another address is one behind a relay", "", "", infra::SettingKind::count, 0,
     65535},
    {"probe/scan", "0", "Sweep the bus after connecting",
     "probe a RANGE of addresses instead of one — for a bus with several nodes", "1 0", ""},
    {"probe/scan-from", "0", "First address of the sweep", "", "", "", infra::SettingKind::count, 0, 65535},
    {"probe/scan-to", "31", "Last address of the sweep", "", "", "", infra::SettingKind::count, 0, 65535},
    {"probe/manual", "automatic", "Connection mode / instrument",
     "automatic identifies the device; a named instrument binds its protocol and profile", "", ""},
    {"probe/manual-address", "1", "…at which address",
     "the unit address to bind at; what that means is the protocol's business", "", "", infra::SettingKind::count, 0,
     65535},
    {"probe/manual-profile", "", "…and what attaches to it",
     "a verb run on whatever was bound — the step that turns an address space into an instrument. Empty binds and "
     "stops there",
     "", ""},
    {"probe/timeout", "1000", "How long to wait for each node",
     "milliseconds — a sweep costs this much for every address that answers nothing", "", "",
     infra::SettingKind::milliseconds, 1, 3600000},
    {"probe/gap", "0", "Pause between two addresses", "milliseconds — for a bus that needs a moment between requests",
     "", "", infra::SettingKind::milliseconds, 0, 3600000},
};

void hide(const infra::path& at, bool free_text) {
    infra::Meta meta = infra::unchecked::stat(at);
    if (meta.id == 0) return;
    if (free_text) meta.extra.erase("settings.choices");
    meta.extra["settings.hidden"] = "1";
    (void)infra::unchecked::set_meta(at, std::move(meta));
}

void connection_choices() {
    hide("/settings/probe/manual", true);
    hide("/settings/probe/manual-address", false);
    hide("/settings/probe/manual-profile", false);
}

const bool protocols_registered = [] {
    for (const auto& setting : probe_settings) infra::declare_setting(setting);
    infra::register_startup(infra::Startup::boot, &connection_choices, infra::StartupRank::connection_choices);
    return true;
}();

}  // namespace

}  // namespace dev
