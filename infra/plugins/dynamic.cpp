/*
 * Loads a plug-in library into the running process and makes what it registers visible. The path
 * is first reduced to one canonical form; then, under the lifecycle mutex, the library is opened,
 * its ABI number compared, its registration run in a module scope and the results published,
 * before the start-up hooks run. That order matters: no registration code runs before the ABI
 * matches, and hooks find the new nodes in place. Refusals and exceptions alike come back as a
 * failed Result.
 */
#include "infra/plugins/dynamic.hpp"
#include "infra/plugins/declarations.hpp"

#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "infra/plugins/kinds.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace infra {

namespace {

// Guarded by the lifecycle mutex.
std::vector<std::string>& loaded() {
    static std::vector<std::string> files;
    return files;
}

std::string dl_error() {
    const char* text = dlerror();
    return text ? std::string(text) : std::string("dlopen failed");
}

// Steps from the lock on; a registration failure is answered here, anything else thrown
// reaches the caller.
infra::Result<std::vector<std::string>> load_locked(const std::string& library) {
    auto& files = loaded();
    // Compared as text, which works because load_plugin passes canonical paths: "./a.so" and its
    // absolute spelling arrive as the same string.
    for (const auto& file : files)
        if (file == library)
            return fail(fmt::format(
                "{}: already loaded — a plugin is loaded once per process, and cannot be unloaded (infra/dynamic)",
                library));
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return fail(fmt::format("{}: {}", library, dl_error()));
    // Recorded before the checks below, since the library stays mapped even when they refuse it; a
    // second attempt is then answered as already loaded.
    files.push_back(library);
    (void)dlerror();

    auto abi = reinterpret_cast<int (*)()>(dlsym(handle, "infra_plugin_abi"));
    if (abi == nullptr)
        return fail(
            fmt::format("{}: no `infra_plugin_abi` — this is a shared library, but not a plugin (see "
                        "INFRA_PLUGIN in infra/dynamic). It has been loaded and cannot be unloaded; restart "
                        "if that matters.",
                        library));
    // The number must be equal, not merely lower: a library answering 29 is refused by a program
    // whose plugin_abi is 30.
    if (int speaks = abi(); speaks != plugin_abi)
        return fail(
            fmt::format("{}: built for plugin ABI {}, this program speaks {} — rebuild the plugin against "
                        "these headers. It has been loaded and cannot be unloaded; restart if that matters.",
                        library, speaks, plugin_abi));
    auto entry = reinterpret_cast<void (*)()>(dlsym(handle, "infra_plugin_register"));
    if (entry == nullptr)
        return fail(fmt::format("{}: no infra_plugin_register — rebuild with INFRA_PLUGIN(register_fn)", library));

    // An exception from the entry skips commit() and also the publishing below.
    try {
        ModuleScope scope(library);
        entry();
        scope.commit();
    } catch (const std::exception& e) {
        return fail(
            fmt::format("{}: registration failed: {} — module retained; restart before retrying", library, e.what()));
    } catch (...) {
        return fail(library + ": registration threw an unknown exception; module retained");
    }

    std::vector<std::string> names;
    for (const auto& record : registered_plugins())
        if (record.file == library) names.push_back(record.name);
    // An exception from here on is turned into a failure by load_plugin, but the library stays in
    // the loaded list.
    publish_declarations();
    publish_kind_roots();
    publish_plugins();
    run_startups(Startup::boot);
    // If the frontend phase has not run yet, its hooks are not started here.
    if (startup_phase_ran(Startup::frontend)) run_startups(Startup::frontend);
    return names;
}

}  // namespace

infra::Result<std::vector<std::string>> load_plugin(const std::string& file) {
    try {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(std::filesystem::path(file), ec);
        if (ec) return fail(fmt::format("{}: {}", file, ec.message()));
        auto canonical = std::filesystem::weakly_canonical(absolute, ec);
        if (ec) return fail(fmt::format("{}: {}", file, ec.message()));
        std::string library = canonical.string();
        // weakly_canonical accepts a path whose last parts do not exist, so a missing file is
        // refused here.
        if (!std::filesystem::is_regular_file(canonical, ec)) return fail(fmt::format("{}: not a file", library));
        std::lock_guard lock(lifecycle_mutex());
        return load_locked(library);
    } catch (const std::exception& e) {
        return fail(fmt::format("{}: plugin initialization failed: {}", file, e.what()));
    } catch (...) {
        return fail(file + ": plugin initialization threw an unknown exception");
    }
}

std::vector<std::string> loaded_plugin_files() {
    std::lock_guard lock(lifecycle_mutex());
    return loaded();
}

}  // namespace infra
