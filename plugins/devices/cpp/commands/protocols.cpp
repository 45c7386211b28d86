// The policy of what happens when a link comes up, as settings under /settings/probe, and
// the start-up step that keeps the manual-binding ones out of the settings editor: the
// connection chooser and the connection dialog set those.
#include "plugins/devices/cpp/commands/protocols.hpp"

#include <array>
#include <string_view>

#include "infra/plugins/declarations.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/setting_meta.hpp"

namespace dev {

namespace {

// The order of the rows matters: manual_address_setting is taken by index, so a row added before
// it shifts the index. Paths are relative to /settings. With the defaults, a sweep from 0 to 31 in
// which nothing answers waits 32 times 1000 ms, about 32 seconds, and probe/gap adds to that.
constexpr infra::Setting probe_settings[] = {
    {.path = "probe/on-connect",
     .default_value = "1",
     .title = "Probe a link when it comes up",
     .description = "0 leaves a new link alone — for a bare bus where nothing owns address 0, or a cable with nothing "
                    "on the far end",
     .choices = "1 0"},
    {.path = "probe/address",
     .default_value = "0",
     .title = "Which node to probe",
     .description = "0 is the directly-connected device; another address is one behind a relay",
     .kind = infra::SettingKind::count,
     .lowest = 0,
     .highest = 65535},
    {.path = "probe/scan",
     .default_value = "0",
     .title = "Sweep the bus after connecting",
     .description = "probe a RANGE of addresses instead of one — for a bus with several nodes",
     .choices = "1 0"},
    {.path = "probe/scan-from",
     .default_value = "0",
     .title = "First address of the sweep",
     .kind = infra::SettingKind::count,
     .lowest = 0,
     .highest = 65535},
    {.path = "probe/scan-to",
     .default_value = "31",
     .title = "Last address of the sweep",
     .kind = infra::SettingKind::count,
     .lowest = 0,
     .highest = 65535},
    {.path = "probe/manual",
     .default_value = "automatic",
     .title = "Connection mode / instrument",
     .description = "automatic identifies the device; a named instrument binds its protocol and profile"},
    {.path = "probe/manual-address",
     .default_value = "1",
     .title = "…at which address",
     .description = "the unit address to bind at; what that means is the protocol's business",
     .kind = infra::SettingKind::count,
     .lowest = 0,
     .highest = 65535},
    {.path = "probe/manual-profile",
     .default_value = "",
     .title = "…and what attaches to it",
     .description =
         "a verb run on whatever was bound — the step that turns an address space into an instrument. Empty binds and "
         "stops there"},
    {.path = "probe/timeout",
     .default_value = "1000",
     .title = "How long to wait for each node",
     .description = "milliseconds — a sweep costs this much for every address that answers nothing",
     .kind = infra::SettingKind::milliseconds,
     .lowest = 1,
     .highest = 3600000},
    {.path = "probe/gap",
     .default_value = "0",
     .title = "Pause between two addresses",
     .description = "milliseconds — for a bus that needs a moment between requests",
     .kind = infra::SettingKind::milliseconds,
     .lowest = 0,
     .highest = 3600000},
};

// Reads the node's metadata, changes it and writes it back whole, so its other fields survive.
// With free_text the list of choices is removed as well.
void hide(const infra::path& at, bool free_text) {
    infra::Meta meta = infra::unchecked::stat(at);
    // An id of 0 is taken as no such node, and nothing is written.
    if (meta.id == 0) return;
    if (free_text) infra::erase_setting_meta(meta, infra::SettingMeta::choices);
    infra::set_setting_meta(meta, infra::SettingMeta::hidden, "1");
    (void)infra::unchecked::set_meta(at, std::move(meta));
}

// The paths repeat those in probe_settings with /settings/ in front. Nothing ties the two together
// at compile time, so a renamed setting must be changed here too, or hide may find no node and
// return silently.
void connection_choices() {
    hide("/settings/probe/manual", true);
    hide("/settings/probe/manual-address", false);
    hide("/settings/probe/manual-profile", false);
}

// Runs during static initialisation; the bool exists only to make that happen. Here the settings
// are declared and connection_choices is merely handed over by address, to be called in the boot
// step, since hide needs the setting nodes to exist.
const bool protocols_registered = [] {
    for (const auto& setting : probe_settings) infra::declare_setting(setting);
    infra::register_startup(infra::Startup::boot, &connection_choices, infra::StartupRank::connection_choices);
    return true;
}();

}  // namespace

// Stops the build when a row is inserted or moved so that index 6 no longer names this setting;
// without it the reference below would silently stand for another one.
static_assert(probe_settings[6].path == "probe/manual-address");
// Refers to the table's own element, not a copy. The table has static storage, so the reference
// holds for the whole run of the program.
const infra::Setting& manual_address_setting = probe_settings[6];

}  // namespace dev
