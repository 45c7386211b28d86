// What the Lua module declares when the program starts: its settings and its engine.
#include <memory>

#include "infra/exec/script_engine.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/plugins.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/console/cpp/lua/settings.hpp"

namespace console::lua {

// Handed to register_script_engine below as the factory; each call builds a fresh Engine that the
// caller owns.
std::unique_ptr<infra::Script> make_engine() { return std::make_unique<Engine>(); }

// The range stands both in the description and in lowest and highest, so a change to one needs the
// other.
constexpr infra::Setting cancel_grace{
    .path = "lua/cancel-grace-ms",
    .default_value = "2000",
    .title = "Script cleanup deadline [ms]",
    .description = "Maximum grace after cancellation before Lua execution is forcibly unwound (10–30000 ms).",
    .choices = "",
    .section = "",
    .kind = infra::SettingKind::milliseconds,
    .lowest = 10,
    .highest = 30000,
};
// The default is 16 MiB (16 × 1048576) and the highest value 64 MiB; the description repeats the
// limits in bytes.
constexpr infra::Setting capture_max{
    .path = "lua/capture-max-bytes",
    .default_value = "16777216",
    .title = "Maximum captured command output [bytes]",
    .description =
        "Limit per Lua cmd/exec capture (1–67108864 bytes); exceeding it returns an error, never truncated success.",
    .choices = "",
    .section = "",
    .kind = infra::SettingKind::count,
    .lowest = 1,
    .highest = 67108864,
};

namespace {

// The constructor of this namespace-scope object does the registering during static
// initialisation, so no other code has to call it.
struct Record {
    Record() {
        infra::register_plugin(infra::PluginInfo{
            .name = "lua",
            .version = "1",
            .info = "Lua behind the prompt's Script seam — scripts and tasks",
            .provides = "/scripts, and the interpreter tasks run in",
            .file = "",
        });
    }
} record;

// Objects in one source file are initialised in the order they are defined, so the plugin is
// registered before its settings and engine. The settings are constexpr and thus ready by then.
struct Install {
    Install() {
        infra::declare_setting(cancel_grace);
        infra::declare_setting(capture_max);
        infra::register_script_engine(make_engine);
    }
} install;

}  // namespace

}  // namespace console::lua
