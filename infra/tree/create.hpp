#pragma once
// Editing the tree at an address: hang finished nodes, create directories,
// values, streams and links, read links, read and set metadata.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"

namespace infra {

class ExecContext;
class Owner;
class StreamNode;

struct EntryPair {
    NodeRef parent;  // empty when the address names a bound directory itself
    NodeRef node;
};

// The entry itself: a final link is not followed.
std::expected<EntryPair, std::string> resolve_entry_pair(const path& address);
std::expected<NodeRef, std::string> resolve_entry(const path& address, bool follow);
NodeStatus symlink_status(const path& address);
bool is_link(const path& address);

// The node's metadata with its identity fields; an empty record when unresolved.
Meta stat(const path& address, bool follow = true);
std::expected<void, std::string> set_meta(const path& address, Meta meta, bool follow = true);

std::expected<void, std::string> adopt(const path& address, std::shared_ptr<Node> node, Owner* owner);
std::expected<void, std::string> insert(const path& address, std::shared_ptr<Node> node, Owner* owner);
std::expected<std::shared_ptr<Node>, std::string> create_at(const path& address, Owner* owner,
                                                            std::shared_ptr<Node> node, NodeKind kind,
                                                            std::string_view link_text);
std::expected<void, std::string> mkvalue(const path& address, std::string_view text, Owner* owner);
std::expected<void, std::string> mkdir(const path& address, Owner* owner);
std::expected<void, std::string> mkdirp(const path& address, Owner* owner, bool parents);
std::expected<void, std::string> mkdir_bound(const path& address, Owner* owner);
// Top-level directories belong to the tree: no owner.
std::expected<void, std::string> ensure_root_dir(std::string_view name, bool editable);

// Stores the target relative to the link's canonical parent.
std::expected<void, std::string> symlink(const path& target, const path& link, Owner* owner);
std::expected<path, std::string> read_symlink(const path& address);
std::expected<path, std::string> link_target(const path& address);

}  // namespace infra
