// The device layer in place before anything connects: the start-up reconnection's status
// values, the layer itself, and the directories profiles, simulators and family verbs
// register into. Beside it, the settings that remember and reopen the last connection.
#include <fmt/format.h>

#include "comm/registry.hpp"
#include "infra/exec/log.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/dev/layer.hpp"

namespace dev {

namespace {

constexpr std::string_view log_module = "devices";

constexpr infra::Setting connect_settings[] = {
    {.path = "connect/auto-last",
     .default_value = "0",
     .title = "Reconnect the last device at startup",
     .description = "One background attempt at next start; uses connect/timeout.",
     .choices = "0 1"},
    {.path = "connect/last-connection",
     .default_value = "",
     .title = "Last successful device connection",
     .description = "Remembered automatically. Clear to forget the device."},
    {.path = "connect/last-endpoint",
     .default_value = "",
     .title = "Last device discovery endpoint",
     .description = "Informational origin of the last connection; startup opens the saved connection directly."},
    {.path = "panels/release-on-close",
     .default_value = "1",
     .title = "Closing a panel releases its device",
     .description = "1 hands the device back when its window is closed; 0 leaves it bound",
     .kind = infra::SettingKind::flag},
};

void unavailable(const infra::path& at, const std::string& why) {
    infra::log(log_module, fmt::format("{} unavailable: {}", at.str(), why), infra::LogLevel::error);
}

void guarantee_dir(const infra::path& at) {
    if (infra::exists(at)) return;
    if (auto made = infra::unchecked::insert(at, std::make_shared<infra::MemDir>(), nullptr); !made)
        unavailable(at, made.error());
}

// A refusal here is logged, not thrown: the device layer is installed whatever happens to
// the status values (a value left over from an earlier run is only written).
void installed() {
    const infra::path status("/startup/connect");
    if (auto made = infra::unchecked::mkdirp(status, nullptr, true); !made) {
        unavailable(status, made.error());
    } else {
        const std::pair<const char*, const char*> values[] = {{"state", "pending"}, {"error", ""}, {"link", ""}};
        for (const auto& [name, text] : values)
            if (auto put = infra::put(status / name, text, nullptr); !put) unavailable(status / name, put.error());
    }
    if (auto layer = install_live(); !layer)
        infra::log(log_module, "/dev/live unavailable: " + layer.error(), infra::LogLevel::error);
    for (const auto& name : infra::unchecked::list_names("/protocols/registered"))
        for (const char* sub : {"profiles", "sims"}) guarantee_dir(infra::path("/protocols/registered") / name / sub);
    for (const auto& name : infra::unchecked::list_names("/families"))
        guarantee_dir(infra::path("/families") / name / "bin");
}

const bool startup_registered = [] {
    for (const auto& setting : connect_settings) infra::declare_setting(setting);
    infra::declare_setting(comm::detail::connect_timeout);
    infra::register_startup(infra::Startup::boot, &installed, infra::StartupRank::device_layer);
    return true;
}();

}  // namespace

}  // namespace dev
