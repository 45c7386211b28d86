#pragma once
// Kinds: named makers of one sort of object, registered into catalogs (absolute
// directories such as /panels or /conn). A catalog shows its kinds under
// <catalog>/registered/<name> with a create verb, and what they made under
// <catalog>/live/<id> with a drop verb for letting one go (see infra/instances.hpp).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class NodeRef;
class Owner;

// Publishes what the kind shows under its registration directory; runs at every publication.
using KindDefine = void (*)(const path& registration, Owner& owner);
// Makes one object inside the instance directory, publishing under the owner.
using KindMake = infra::Result<std::shared_ptr<void>> (*)(const NodeRef& dir, const path& address, Owner& owner,
                                                          const std::vector<std::string>& options);

struct KindInfo {
    std::string catalog;  // absolute; stored normalised
    std::string name;     // a normalised relative address: "device", "view/trend"
    KindDefine define = nullptr;
    KindMake make = nullptr;

    friend bool operator==(const KindInfo&, const KindInfo&) = default;
};

// Records the kind and, once the tree is built (outside a plug-in load), publishes it.
// The same record twice is no error. Throws std::invalid_argument or std::runtime_error.
void register_kind(KindInfo info);
// Runs a registered kind's define again, so what it shows follows a changed registration.
void republish_kind(const KindInfo& info);
std::vector<KindInfo> registered_kinds();
// By full name, else by the last segment of a name when only one kind of the catalog has it.
infra::Result<KindInfo> find_kind(std::string_view catalog, std::string_view name);
// <catalog>/registered/<name>
path kind_path(const KindInfo& kind);
// <catalog>/live
path live_dir(std::string_view catalog);
// Declared in infra/plugins.hpp as well.
void publish_kind_roots();

}  // namespace infra
