#pragma once
// The checked surface: every operation a session performs on an address, with the
// session's rights checked inside (its access policy, other sessions' holds, its level).
// Commands, scripts, panels, links, devices, zip and agents call these. The plain
// operations of infra::unchecked (read, write, mkdir, …) are for the system's own work:
// publication, start-up and the tree's structure.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/watch/watch_tree.hpp"

namespace infra {

class ExecContext;
class Owner;
class StreamNode;

namespace checked {

// The rule itself, for a node the caller already holds.
Result<void> allow(const ExecContext& context, const Node& node, AccessOp op);
bool visible(const ExecContext& context, const Node& node);
// The level running the node needs: its own exec level, or the level its verb record
// declares (verb.needs) for what it sends on, checked where that goes out, when higher.
Privilege run_level(const Node& node);

// Where nothing is at the address: the refusal a session's policy would give a host file
// there, so that an agent is told the same of a path whether or not the host has it.
Result<void> allow_missing(const ExecContext& context, const path& address, AccessOp op);

// The node at the address, resolved and checked for the operation.
Result<NodeRef> resolve(const ExecContext& context, const path& address, AccessOp op);
// The same for the entry itself when `follow` is false: a link is then the link.
Result<NodeRef> resolve_entry(const ExecContext& context, const path& address, AccessOp op, bool follow);
// The directory a new entry at the address goes in, checked for creating there.
Result<NodeRef> parent_for_create(const ExecContext& context, const path& address);
// The new entry's address bound to that very directory, for the makers this surface has
// no form of (an owner's entries, regions, verbs): they then make it where it was checked.
Result<path> creation_address(const ExecContext& context, const path& address);

// Values and content.
Result<std::string> read(const ExecContext& context, const path& address);
Result<void> write(const ExecContext& context, const path& address, std::string_view text);
Result<void> append(const ExecContext& context, const path& address, std::string_view text);
// Replaces an existing value (write access), else makes one in the parent (create access).
Result<void> write_creating(ExecContext& context, const path& address, std::string_view text);
// Appends as write_creating replaces; a writer that lost the race to make the value
// appends to the one that won.
Result<void> append_creating(ExecContext& context, const path& address, std::string_view text);

// Directories and descriptions. `list` leaves out what the context may not see.
Result<std::vector<ChildEntry>> list(const ExecContext& context, const path& address);
Result<Meta> stat(const ExecContext& context, const path& address, bool follow = true);
// Sets the description of the very node it checked.
Result<void> set_meta(const ExecContext& context, const path& address, Meta meta, bool follow = true);

// New entries, checked for creating in the parent and made in that very directory.
// The forms without an owner make a session's own entry ("cannot create '…': …" when
// the directory refuses); the owner forms make it as the tree's makers do, the owner's
// (gone when it closes) unless the owner is null, and give the new entry's address bound
// to that directory.
Result<void> mkdir(const ExecContext& context, const path& address);
Result<path> mkdir(const ExecContext& context, const path& address, Owner* owner);
Result<void> mkvalue(const ExecContext& context, const path& address, std::string_view text);
Result<path> mkvalue(const ExecContext& context, const path& address, std::string_view text, Owner* owner);
Result<path> symlink(const ExecContext& context, const path& target, const path& link, Owner* owner = nullptr);
Result<std::shared_ptr<StreamNode>> mkstream(const ExecContext& context, const path& address, std::uint64_t byte_budget,
                                             std::uint64_t record_size, Owner* owner = nullptr);
// Removal, identity-checked (0 = any) and checked for removing the entry.
Result<void> remove(ExecContext& context, const path& address, bool recursive, std::uint64_t expected_id = 0);

// Mounting a node at an address: the mount point's parent decides, as for creating.
Result<void> mount(const ExecContext& context, const path& address, std::shared_ptr<Node> root);

// Running. The words start with the command's own address or name. The resolved form
// refuses a node that is not runnable with `not_a_command`, or infra's text when empty.
Result<int> invoke(ExecContext& context, NodeRef found, const std::vector<std::string>& words,
                   std::string_view not_a_command = {});
Result<int> invoke(ExecContext& context, const path& address, const std::vector<std::string>& words);

// Watching: read access to arm it; each event passes only while the context may still
// read what it is about.
Result<WatchTree> watch(const ExecContext& context, const path& address, std::function<void(const Event&)> callback,
                        WatchFilter filter = {});
// A reader of a stream (read access).
Result<std::unique_ptr<StreamReader>> open(const ExecContext& context, const path& address, bool at_end);

}  // namespace checked
}  // namespace infra
