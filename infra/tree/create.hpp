#pragma once
// Editing the tree at an address: hang finished nodes, create directories,
// values, streams and links, read links, read and set metadata.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class ExecContext;
class Owner;
class StreamNode;

struct EntryPair {
    NodeRef parent;  // empty when the address names a bound directory itself
    NodeRef node;
};

// The entry itself: a final link is not followed.
Result<EntryPair> resolve_entry_pair(const path& address);
Result<NodeRef> resolve_entry(const path& address, bool follow);
NodeStatus symlink_status(const path& address);
bool is_link(const path& address);

namespace unchecked {

// The node's metadata with its identity fields; an empty record when unresolved.
Meta stat(const path& address, bool follow = true);
Result<void> set_meta(const path& address, Meta meta, bool follow = true);

Result<void> adopt(const path& address, std::shared_ptr<Node> node, Owner* owner);
Result<void> insert(const path& address, std::shared_ptr<Node> node, Owner* owner);
Result<std::shared_ptr<Node>> create_at(const path& address, Owner* owner, std::shared_ptr<Node> node, NodeKind kind,
                                        std::string_view link_text);
Result<void> mkvalue(const path& address, std::string_view text, Owner* owner);
Result<void> mkdir(const path& address, Owner* owner);
Result<void> mkdirp(const path& address, Owner* owner, bool parents);
Result<void> mkdir_bound(const path& address, Owner* owner);
// Top-level directories belong to the tree: no owner.
Result<void> ensure_root_dir(std::string_view name, bool editable);

// Stores the target relative to the link's canonical parent.
Result<void> symlink(const path& target, const path& link, Owner* owner);

}  // namespace unchecked

Result<path> read_symlink(const path& address);
Result<path> link_target(const path& address);

}  // namespace infra
