#include "infra/plugins/deferred.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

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

struct Library {
    // Held across the load, whose static initialisation provides into the table (its own lock).
    std::mutex loading;
    std::string file_name;
    bool loaded = false;
};

Library& library() {
    static Library state;
    return state;
}

std::string loader_error() {
    const char* text = ::dlerror();
    return text ? std::string(text) : std::string("unknown reason");
}

Result<void> load_library(Library& state) {
    std::error_code ignored;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ignored);
    std::string refused;
    if (!program.empty()) {
        const std::filesystem::path beside = program.parent_path() / state.file_name;
        if (::dlopen(beside.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr) return {};
        refused = loader_error();
    }
    if (::dlopen(state.file_name.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr) return {};
    if (refused.empty()) refused = loader_error();
    return fail("the window library cannot be loaded: {}", refused);
}

}  // namespace

void set_deferred_library(std::string file_name) {
    Library& state = library();
    std::lock_guard lock(state.loading);
    state.file_name = std::move(file_name);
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
    Library& state = library();
    {
        std::lock_guard lock(state.loading);
        // A program that links the widgets (a test) names no library and has them all; a
        // plug-in linking part of them provides some before the library is loaded.
        if (!state.loaded && !state.file_name.empty()) {
            INFRA_TRY(load_library(state));
            state.loaded = true;
        }
    }
    if (ProvidedFunction found = provided_already(name)) return found;
    return fail("{}: the window library does not provide it", name);
}

}  // namespace infra
