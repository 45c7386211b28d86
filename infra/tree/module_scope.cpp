/*
 * Keeps a per-thread chain of open scopes: a constructor makes its scope current and remembers the
 * one before, and the destructor puts that one back. Registrations offered meanwhile queue in the
 * innermost scope until commit replays them.
 */
#include "infra/tree/module_scope.hpp"

#include <stdexcept>

namespace infra {

namespace {

thread_local ModuleScope* current_scope = nullptr;

}  // namespace

ModuleScope::ModuleScope(std::string module) : previous_(current_scope), module_(std::move(module)) {
    current_scope = this;
}

ModuleScope::~ModuleScope() { current_scope = previous_; }

void ModuleScope::commit() {
    // Set before the replay, so a retry that offers its record again gets false and does not grow
    // the vector being walked.
    committing_ = true;
    for (auto& retry : deferred_) retry();  // an empty one throws std::bad_function_call
    deferred_.clear();
}

bool in_module_scope() noexcept { return current_scope != nullptr; }

std::string current_module() { return current_scope ? current_scope->module_ : std::string(); }

bool defer_registration(std::string key, std::function<void()> retry) {
    ModuleScope* scope = current_scope;
    if (scope == nullptr || scope->committing_) return false;
    if (!key.empty() && !scope->keys_.insert(key).second)
        throw std::runtime_error("duplicate registration in module: " + key);
    scope->deferred_.push_back(std::move(retry));
    return true;
}

}  // namespace infra
