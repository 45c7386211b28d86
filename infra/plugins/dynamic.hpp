#pragma once
// Plug-in libraries: shared libraries that register modules into the running program
// exactly as its own sources do at static initialisation. A library is loaded once per
// process and never unloaded. It is built against this header and defines its two
// exports with INFRA_PLUGIN(register_fn).

#include <string>
#include <vector>

#include "infra/tree/result.hpp"

namespace infra {

// The plug-in ABI this program speaks.
inline constexpr int plugin_abi = 30;

// Opens the library, checks its ABI, runs its registration inside a module scope,
// publishes what it registered and runs the start-up hooks still pending. Answers the
// names of the plug-in records the library registered; throws nothing.
infra::Result<std::vector<std::string>> load_plugin(const std::string& file);
// The canonical paths of the libraries opened so far, in load order.
std::vector<std::string> loaded_plugin_files();

}  // namespace infra

#define INFRA_PLUGIN(register_fn)                                                                            \
    extern "C" __attribute__((visibility("default"))) int infra_plugin_abi() { return ::infra::plugin_abi; } \
    extern "C" __attribute__((visibility("default"))) void infra_plugin_register() { register_fn(); }
