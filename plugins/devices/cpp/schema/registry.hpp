#pragma once
// The record types the program knows, by relative name ("k501/status"). Entries are only
// ever added and live until the process ends; any thread may register, find or list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/devices/cpp/schema/descriptor.hpp"

namespace schema {

// Keeps its own copy of the name. Throws std::invalid_argument for a name that is not a
// plain relative name, a null table or a name already registered.
void register_descriptor(NamedDescriptor descriptor);

// Exact, case-sensitive. The entry's name views the registry's copy, valid until exit.
std::optional<NamedDescriptor> find_descriptor(std::string_view name);

// In registration order.
std::vector<std::string> descriptor_names();

}  // namespace schema
