#include "infra/plugins/deferred.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace infra {
namespace {

struct Provided {
    std::mutex mutex;
    std::map<std::string, ProvidedFunction, std::less<>> functions;
};

Provided& provided_table() {
    static Provided table;
    return table;
}

struct Libraries {
    // Held across a load, whose static initialisation provides into the table (its own lock).
    std::mutex loading;
    std::vector<std::string> file_names;
    // How many of them, from the first, are loaded.
    std::size_t loaded = 0;
    // The warm-up's thread, and whether its loads are still going on.
    std::mutex warm_mutex;
    std::condition_variable warm_loaded;
    bool warm_loading = false;
    std::thread warm;
    ~Libraries() {
        if (warm.joinable()) warm.join();
    }
};

Libraries& libraries() {
    static Libraries state;
    return state;
}

std::string loader_error() {
    const char* text = ::dlerror();
    return text ? std::string(text) : std::string("unknown reason");
}

// Sanitizers interpose the allocator and more from their runtime, which every library must reach.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIN_DEFERRED_INTERPOSED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TAVRIN_DEFERRED_INTERPOSED 1
#endif
#endif

// Its functions bind as each is first called, as the program's own libraries' do. The library
// and what it brings (Qt and its dependencies) look a symbol up in their own dependencies before
// the program's: behind the program and its ~30 libraries every one of Qt's bound-now references
// searched them all first, and the lookups were two thirds of the load. Where something is put
// ahead of every library (a preloaded library, a sanitizer's runtime) they look in the global
// scope first, as the rest of the program does, so that they reach it too.
int load_mode() {
    int mode = RTLD_LAZY | RTLD_GLOBAL;
#ifndef TAVRIN_DEFERRED_INTERPOSED
    const char* preload = std::getenv("LD_PRELOAD");
    std::error_code absent;
    const auto system_preload = std::filesystem::file_size("/etc/ld.so.preload", absent);
    if ((preload == nullptr || *preload == '\0') && (absent || system_preload == 0)) mode |= RTLD_DEEPBIND;
#endif
    return mode;
}

Result<void> load_library(const std::string& file_name) {
    const int mode = load_mode();
    std::error_code ignored;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ignored);
    std::string refused;
    if (!program.empty()) {
        const std::filesystem::path beside = program.parent_path() / file_name;
        if (::dlopen(beside.c_str(), mode) != nullptr) return {};
        refused = loader_error();
    }
    if (::dlopen(file_name.c_str(), mode) != nullptr) return {};
    if (refused.empty()) refused = loader_error();
    return fail("the window library {} cannot be loaded: {}", std::filesystem::path(file_name).filename().string(),
                refused);
}

}  // namespace

void warm_up_deferred(std::vector<std::string> file_names, std::function<void()> after) {
    Libraries& state = libraries();
    std::lock_guard lock(state.warm_mutex);
    if (state.warm.joinable()) return;
    state.warm_loading = true;
    state.warm = std::thread([&state, file_names = std::move(file_names), after = std::move(after)] {
        const int mode = load_mode();
        // Loaded for the rest of the process, as the libraries that need them keep them.
        for (const std::string& file_name : file_names) (void)::dlopen(file_name.c_str(), mode);
        {
            std::lock_guard loads(state.warm_mutex);
            state.warm_loading = false;
        }
        state.warm_loaded.notify_all();
        if (after) after();
    });
}

void await_warm_up() {
    Libraries& state = libraries();
    std::thread warm;
    {
        std::lock_guard lock(state.warm_mutex);
        warm = std::move(state.warm);
    }
    if (warm.joinable()) warm.join();
}

void set_deferred_libraries(std::vector<std::string> file_names) {
    Libraries& state = libraries();
    std::lock_guard lock(state.loading);
    state.file_names = std::move(file_names);
}

void provide_function(std::string_view name, ProvidedFunction function) {
    Provided& table = provided_table();
    std::lock_guard lock(table.mutex);
    table.functions.emplace(std::string(name), function);
}

ProvidedFunction provided_already(std::string_view name) {
    Provided& table = provided_table();
    std::lock_guard lock(table.mutex);
    const auto found = table.functions.find(name);
    return found == table.functions.end() ? nullptr : found->second;
}

Result<ProvidedFunction> provided(std::string_view name) {
    if (ProvidedFunction found = provided_already(name)) return found;
    Libraries& state = libraries();
    // A program that links the widgets (a test) names no library and has them all; a plug-in
    // linking part of them provides some before the libraries are loaded.
    std::lock_guard lock(state.loading);
    {
        // The loader would wait for the warm-up's loads anyway; this says so.
        std::unique_lock loads(state.warm_mutex);
        state.warm_loaded.wait(loads, [&state] { return !state.warm_loading; });
    }
    for (; state.loaded < state.file_names.size(); ++state.loaded) {
        if (ProvidedFunction found = provided_already(name)) return found;
        INFRA_TRY(load_library(state.file_names[state.loaded]));
    }
    if (ProvidedFunction found = provided_already(name)) return found;
    return fail("{}: the window library does not provide it", name);
}

}  // namespace infra
