#pragma once
// The modules that make up the running program, published under /plugins, and the
// per-thread module scope that holds back a plug-in library's registrations until
// its registration entry has returned.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
// "0", "1", ...: never handed out twice in one run; throws std::overflow_error at the end.
std::string next_instance_name();

// Lives on the stack of the function that opens it; never shared between threads.
class ModuleScope {
public:
    explicit ModuleScope(std::string module);
    ~ModuleScope();
    ModuleScope(const ModuleScope&) = delete;
    ModuleScope& operator=(const ModuleScope&) = delete;

    // Replays the queued registrations in the order offered; an exception stops it
    // and the rest are dropped when the scope closes.
    void commit();

private:
    friend bool defer_registration(std::string key, std::function<void()> retry);
    friend std::string current_module();

    ModuleScope* previous_;
    std::string module_;
    bool committing_ = false;
    std::vector<std::function<void()>> deferred_;
    std::set<std::string> keys_;
};

bool in_module_scope() noexcept;
// The innermost scope's module name; empty without a scope.
std::string current_module();
// True when the calling thread's open scope queued the retry: the caller must then
// return without registering. Throws std::runtime_error for a key offered twice.
bool defer_registration(std::string key, std::function<void()> retry);

}  // namespace infra
