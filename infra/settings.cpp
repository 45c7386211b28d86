/*
 * Turns settings into node metadata and keeps one process-wide binding to the settings file.
 * Attaching and detaching swap that binding under a mutex and raise a generation count, so a
 * changed count tells of a swap. The binding taken out is closed only after the mutex is released.
 */
#include "infra/settings.hpp"

#include <mutex>

#include "infra/declarations.hpp"
#include "infra/root.hpp"

namespace infra::settings {

namespace {

struct Persistence {
    std::mutex mutex;
    std::shared_ptr<Binding> binding;
    std::uint64_t generation = 0;
};

Persistence& persistence() {
    static Persistence state;
    return state;
}

}  // namespace

Meta make_meta(const Setting& setting, std::string_view section) {
    Meta meta;
    meta.caption = std::string(setting.title);
    meta.hint = std::string(setting.description);
    // A section given by the caller wins over the setting's own.
    meta.section = std::string(section.empty() ? setting.section : section);
    meta.extra["settings.default"] = std::string(setting.default_value);
    if (!setting.choices.empty()) meta.extra["settings.choices"] = std::string(setting.choices);
    return meta;
}

void attach(std::shared_ptr<Binding> binding) {
    // Outlives the locked block, so the last reference to the earlier binding is not dropped under
    // the mutex either.
    std::shared_ptr<Binding> previous;
    {
        auto& state = persistence();
        std::lock_guard lock(state.mutex);
        previous = std::exchange(state.binding, std::move(binding));
        ++state.generation;
    }
    if (previous && previous->close) previous->close();
}

std::uint64_t generation() {
    auto& state = persistence();
    std::lock_guard lock(state.mutex);
    return state.generation;
}

void detach() {
    std::shared_ptr<Binding> taken;
    {
        auto& state = persistence();
        std::lock_guard lock(state.mutex);
        // A binding for another tree stays attached with the generation unchanged; a repeated
        // detach also ends here, as the move below leaves null.
        if (!state.binding || state.binding->tree != root_id()) return;
        taken = std::move(state.binding);
        ++state.generation;
    }
    // Outside the persistence mutex: closing waits for deliveries in flight.
    if (taken->close) taken->close();
}

}  // namespace infra::settings
