#pragma once
// The per-thread module scope that holds back a plug-in library's registrations until
// its registration entry has returned. Every registry offers its records here first.

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace infra {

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
