#pragma once
// Instances: objects made by a kind's maker and published as directories. An
// instance made in a catalog lives at <catalog>/live/<id> under an owner of its own;
// removing the directory, or closing that owner, releases the object.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/instance_names.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class Node;
class Owner;
class Instance;

// Publishes at <catalog>/live/<id>; an empty id takes a generated name, and `id` holds
// the name used on return. "/" as the address means the instance is about nothing.
infra::Result<path> make_instance(std::string_view catalog, std::string_view kind, std::string& id, const path& about,
                                  const std::vector<std::string>& options);
// Publishes at any free address, under the caller's owner.
infra::Result<path> make_instance_at(std::string_view catalog, std::string_view kind, const path& address, Owner& owner,
                                     const std::vector<std::string>& options);
// Hangs an object that already exists as a `kind` node reading the kind name.
infra::Result<void> hang_held_kind(const path& address, std::string_view kind, std::shared_ptr<void> object,
                                   Owner* owner);

// Only instances that are fully made are found.
std::shared_ptr<Instance> find_instance(std::string_view catalog, std::string_view id);
std::shared_ptr<void> instance_object(std::string_view catalog, std::string_view id);
std::shared_ptr<Owner> instance_owner(std::string_view catalog, std::string_view id);
std::vector<std::string> list_instances(std::string_view catalog);
// The address of a fully made instance.
infra::Result<path> instance_path(std::string_view catalog, std::string_view id);
// Also lets go of an instance still being made; always succeeds.
infra::Result<void> release_instance(std::string_view catalog, std::string_view id);

// The verbs a catalog publishes: drop for the catalog, create for each kind.
std::shared_ptr<Node> make_drop_verb(std::string catalog);
std::shared_ptr<Node> make_create_verb(std::string catalog, std::string kind);

}  // namespace infra
