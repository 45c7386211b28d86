#include <dlfcn.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/frontend.hpp"
#include "app/imports.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/watchdog.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/plugins/dynamic.hpp"
#include "infra/plugins/settings.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/values.hpp"
#include "plugins/console/cpp/repl_term.hpp"

namespace app {
namespace {

constexpr std::string_view platform_version = "0.118.1";
constexpr std::string_view build_id = TAVRIN_BUILD_COMMIT;

const infra::Setting shutdown_setting{
    .path = "runtime/shutdown-timeout-ms",
    .default_value = "5000",
    .title = "Application shutdown deadline [ms]",
    .description =
        "After this cleanup deadline the process exits with status 124; unsaved data may be lost (100\u201330000 ms).",
    .choices = "",
    .section = "",
    .kind = infra::SettingKind::milliseconds,
    .lowest = 100,
    .highest = 30000,
};

void frontend_ready() {
    infra::must(infra::unchecked::mkdirp("/startup", nullptr, true));
    infra::must(infra::unchecked::insert("/startup/frontend-ready", std::make_shared<infra::MemValue>("0"), nullptr));
}

[[maybe_unused]] const bool registered = [] {
    infra::declare_setting(shutdown_setting);
    infra::register_startup(infra::Startup::boot, frontend_ready, infra::StartupRank::frontend_ready);
    return true;
}();

void publish_startup_errors(const std::string& errors) {
    (void)infra::unchecked::mkdirp("/startup", nullptr, true);
    (void)infra::unchecked::insert("/startup/errors", std::make_shared<infra::MemValue>(errors), nullptr);
    infra::Meta meta;
    meta.readonly = true;
    (void)infra::unchecked::set_meta("/startup/errors", meta);
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

#ifdef TAVRIN_WIDGETS_LIBRARY
// What the window's library needs that the core does not: Qt's Core, Gui and Widgets and, where
// the window will draw on X, Qt's X platform. Mapping and relocating them takes ~15 ms, reading
// the system's font configuration (below) ~10 ms more: the warm-up does both while the core
// starts. One at a time, as a thread the core starts meanwhile waits for the load in hand.
std::vector<std::string> window_dependencies() {
    std::vector<std::string> names = {TAVRIN_QT_CORE, TAVRIN_QT_GUI, TAVRIN_QT_WIDGETS};
    const std::string platform = env("QT_QPA_PLATFORM");
    if (platform.starts_with("xcb") ||
        (platform.empty() && !env("DISPLAY").empty() && env("XDG_SESSION_TYPE") != "wayland"))
        names.push_back(TAVRIN_QT_XCB);
    return names;
}

// The window's first text asks fontconfig for its fonts, and fontconfig reads its files and
// caches the first time; read here, the window finds them read. Qt links fontconfig: loaded
// with Qt, or absent, and then nothing is read.
void read_font_configuration() {
    void* fontconfig = ::dlopen("libfontconfig.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (fontconfig == nullptr) return;
    if (auto* init = reinterpret_cast<int (*)()>(::dlsym(fontconfig, "FcInit"))) (void)init();
    ::dlclose(fontconfig);
}

// Built beside this library, where a copy of the program elsewhere still finds it.
std::string window_library(const char* name) {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&configuration_directory), &self) == 0 || self.dli_fname == nullptr)
        return name;
    return (std::filesystem::path(self.dli_fname).parent_path() / name).string();
}
#endif

// The window and everything on it come with the window's libraries, loaded here: the terminal
// front end maps none of Qt's widgets.
int run_window(int argc, char** argv, const Product& product, const RestOfStart& rest_of_start) {
    auto front_end = infra::provided_as<int(int, char**, const Product&, const RestOfStart&)>("app/qt-frontend");
    if (!front_end) {
        std::fprintf(stderr, "Window: %s\n", front_end.error().c_str());
        return 1;
    }
    return (*front_end)(argc, argv, product, rest_of_start);
}

}  // namespace

void mark_frontend(Frontend frontend) {
    (void)infra::unchecked::write("/runtime/frontend", frontend == Frontend::qt ? "qt" : "terminal");
}

std::optional<std::filesystem::path> configuration_directory() {
    if (const std::filesystem::path xdg(env("XDG_CONFIG_HOME")); !xdg.empty() && xdg.is_absolute()) return xdg;
    if (const std::string home = env("HOME"); !home.empty()) return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

std::int64_t shutdown_timeout_ms(double configured) {
    if (!std::isfinite(configured)) return 5000;
    if (configured < 100) return 100;
    if (configured > 30000) return 30000;
    return static_cast<std::int64_t>(configured);
}

int run(int argc, char** argv, const Product& product) {
    // Named once, before any thread: with TZ unset glibc stats /etc/localtime again on every
    // time conversion, and a zip's headers each convert one.
    if (std::getenv("TZ") == nullptr) (void)::setenv("TZ", ":/etc/localtime", 0);
    // Above normal where the host permits it; a refusal changes nothing.
    (void)setpriority(PRIO_PROCESS, 0, -5);
    infra::set_build_identity(product.name, product.version);
#ifdef TAVRIN_WIDGETS_LIBRARY
    // The graphs (QCustomPlot) and the Designer faces (Qt's UI loader) come when first wanted.
    infra::set_deferred_libraries({window_library(TAVRIN_WIDGETS_LIBRARY), window_library(TAVRIN_GRAPHS_LIBRARY)});
#endif

    infra::ShutdownWatchdog watchdog = infra::ShutdownWatchdog::install();
#ifdef TAVRIN_WIDGETS_LIBRARY
    // After the watchdog's thread: a thread made while the loader loads waits for the load.
    if (!console::terminal_front_end_wanted()) infra::warm_up_deferred(window_dependencies(), read_font_configuration);
#endif
    std::unique_ptr<infra::Root> root = infra::bootstrap_root();

    (void)infra::unchecked::write("/runtime/product", product.name);
    (void)infra::unchecked::write("/runtime/product-version", product.version);
    (void)infra::unchecked::write("/runtime/platform-version", platform_version);
    (void)infra::unchecked::write("/runtime/build", build_id);
    (void)infra::unchecked::insert("/mnt/os", std::make_shared<infra::OsDir>("/", infra::HostMode::read_write),
                                   nullptr);

    infra::run_startups(infra::Startup::boot);

    int status = 0;
    const Frontend frontend = console::terminal_front_end_wanted() ? Frontend::terminal : Frontend::qt;
    auto exe_dir = executable_directory();
    infra::set_program_files(program_files(product.name));
    auto imported = exe_dir ? load_imports(*exe_dir, infra::load_plugin) : std::unexpected(exe_dir.error());
    if (!imported) {
        std::fprintf(stderr, "Imports: %s\n", imported.error().c_str());
        status = 1;
        // A plug-in loaded before the failure may have started threads: bound the teardown too.
        infra::ShutdownWatchdog::arm("start-up failed");
    } else {
        std::string errors;
        Product running = product;
        if (const auto config = configuration_directory()) {
            const std::filesystem::path product_dir = *config / std::string(product.name);
            if (auto bound = infra::settings::persist_to(product_dir / "settings"); !bound) {
                infra::log("settings", bound.error(), infra::LogLevel::error);
                errors += "Settings: " + bound.error() + "\n";
            }
            running.history_path = (product_dir / "history").string();
        }

        mark_frontend(frontend);

        // The registration scripts (profiles, simulators) and the init scripts, then what went
        // wrong at start; the window runs this after its first paint, before it takes a key.
        const RestOfStart rest_of_start = [errors = std::move(errors)]() mutable {
            if (auto started = infra::run_startup_scripts(); !started) {
                infra::log("startup", started.error(), infra::LogLevel::error);
                errors += "Startup: " + started.error() + "\n";
            }
            if (!errors.empty()) publish_startup_errors(errors);
        };

        watchdog.set_timeout(shutdown_timeout_ms(infra::setting_number(shutdown_setting)));

        if (frontend == Frontend::qt) {
            status = run_window(argc, argv, running, rest_of_start);
        } else {
            rest_of_start();
            status = run_terminal_frontend(argc, argv, running);
        }
        infra::ShutdownWatchdog::arm("frontend finished");
    }

    infra::await_warm_up();
    infra::destroy_root(std::move(root));
    return status;
}

}  // namespace app
