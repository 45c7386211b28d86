#pragma once
// The modules that make up the running program, published under /plugins.

#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/instance_names.hpp"
#include "infra/tree/module_scope.hpp"

namespace infra {

struct PluginInfo {
    std::string name;  // one namespace segment: the key and the directory under /plugins
    std::string version;
    std::string info;      // one line saying what the module is
    std::string provides;  // what it adds to the namespace
    std::string file;      // the library it came from; empty for the program's own modules
};

// Throws std::invalid_argument for a name that is not one segment, std::runtime_error
// for a name already taken. Inside a module scope the record is queued.
void register_plugin(PluginInfo info);
// Every record, in byte order of the names.
std::vector<PluginInfo> registered_plugins();
void set_plugin_file(std::string_view name, std::string file);

// Makes /plugins and publishes one directory per registered plug-in; nothing is ever
// taken away. Throws std::runtime_error with the failing operation's message.
void publish_plugins();
// Publishes the catalog tree of every registered kind (see infra/kinds.hpp).
void publish_kind_roots();

}  // namespace infra
