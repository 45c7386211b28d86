#include "infra/exec/script_engine.hpp"

#include <mutex>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/module_scope.hpp"

namespace infra {

namespace {

struct Slot {
    std::mutex mutex;
    ScriptFactory factory;
};

// Made on first use, so an engine registering from any static initialiser finds it ready.
Slot& slot() {
    static Slot state;
    return state;
}

}  // namespace

void register_script_engine(ScriptFactory factory) {
    if (defer_registration({}, [factory] { register_script_engine(factory); })) return;
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.factory = std::move(factory);
}

std::unique_ptr<Script> make_script() {
    ScriptFactory factory;
    {
        auto& s = slot();
        std::lock_guard lock(s.mutex);
        factory = s.factory;
    }
    // Outside the lock: a factory may take long or ask has_script_engine itself.
    if (!factory) return nullptr;
    return factory();
}

bool has_script_engine() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return static_cast<bool>(s.factory);
}

}  // namespace infra
