#pragma once
// Settings: their description as metadata, and the end of persistence for a tree.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "infra/node.hpp"

namespace infra {

struct Setting;

namespace settings {

// caption = title, hint = description, "settings.default" and, with choices,
// "settings.choices".
Meta make_meta(const Setting& setting, std::string_view section);

// The binding of the settings file to one tree; the persistence layer makes it.
struct Binding {
    std::uint64_t tree = 0;        // root_id of the tree it writes for
    std::function<void()> close;  // marks it closed and ends its watch, waiting for deliveries
};

// Installs the binding (closing any earlier one) and raises the generation.
void attach(std::shared_ptr<Binding> binding);
std::uint64_t generation();

// Ends the settings-file binding of the live tree, so no write follows its teardown.
void detach();

}  // namespace settings
}  // namespace infra
