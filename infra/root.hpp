#pragma once
// The live tree and the resolution of addresses in it. An infra::Root builds a
// tree and makes it live; destroying it makes the previous tree live again.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/node_ref.hpp"
#include "infra/path.hpp"

namespace infra {

class Node;
class ExecContext;
class SystemSession;
struct Tree;

// The live tree, null when none; written only by building and tearing down roots.
extern std::atomic<Tree*> live_tree;

// The identity of the live tree's root directory; 0 when no tree is live.
std::uint64_t root_id();

// Holds the system session of the live tree.
std::unique_ptr<SystemSession>& system_session_slot();

class Root {
public:
    Root();
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    std::unique_ptr<Tree> tree;
};

// Thin wrappers for callers that keep the root on the heap.
std::unique_ptr<Root> bootstrap_root();
void destroy_root(std::unique_ptr<Root> root);

std::expected<NodeRef, std::string> resolve(const path& address);
// Success with nothing when only a name along the way is missing.
std::expected<std::optional<NodeRef>, std::string> try_resolve(const path& address);
std::expected<NodeRef, std::string> resolve_bound(const path& address, std::string* canonical = nullptr,
                                                  bool* absent = nullptr);
// Never enters a node that reaches a device over the wire.
std::expected<NodeRef, std::string> resolve_passive(std::string_view address);
// The normalised, link-free address of what the path names.
std::expected<std::string, std::string> canonical(const path& address);
// A path that keeps naming the held directory node; throws std::invalid_argument
// or std::runtime_error.
path bind(const path& address, const NodeRef& held);

void mount(const path& address, Node* root);
void mount(const path& address, std::shared_ptr<Node> root);
bool unmount(const path& address);
std::vector<std::string> mount_names(const path& address);

// Publishes what was declared since the live tree was built (after a plug-in load).
void publish_declarations();

// Why the node cannot be run as a command.
std::string not_a_command_message(const path& address, const Node& node);
// Runs with root rights in the system session: only for addresses fixed in code.
std::expected<int, std::string> run_node(const path& address, std::vector<std::string> arguments);
// Runs in the caller's context after the access check; for addresses from people and scripts.
std::expected<void, std::string> invoke_verb_at(ExecContext& context, const path& address, std::string_view line);

}  // namespace infra
