#pragma once
// The live tree and the resolution of addresses in it. An infra::Root builds a
// tree and makes it live; destroying it makes the previous tree live again.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node_ref.hpp"
#include "infra/tree/order.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class Node;
struct Tree;

// The live tree, null when none; written only by building and tearing down roots.
extern std::atomic<Tree*> live_tree;

// The identity of the live tree's root directory; 0 when no tree is live.
std::uint64_t root_id();

// The live tree's own session record; the command layer keeps its system session here.
struct TreeSession {
    virtual ~TreeSession() = default;
};
std::unique_ptr<TreeSession>& tree_session_slot();

// What a layer above adds to every tree and takes away again. A tree is built in
// ascending rank: the skeleton, every `before_live`, then every `after_live` once the
// tree is live; it is torn down in descending rank while it is still live.
struct TreePhase {
    TreeRank rank = TreeRank::system_session;
    void (*before_live)(Tree&) = nullptr;
    void (*after_live)(Tree&) = nullptr;
    void (*teardown)(Tree&) = nullptr;
};
// Called at static initialisation, before any tree is built.
void register_tree_phase(TreePhase phase);
// The ranks registered, in the order a tree is built.
std::vector<TreeRank> tree_phase_ranks();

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

infra::Result<NodeRef> resolve(const path& address);
// Success with nothing when only a name along the way is missing.
infra::Result<std::optional<NodeRef>> try_resolve(const path& address);
infra::Result<NodeRef> resolve_bound(const path& address, std::string* canonical = nullptr, bool* absent = nullptr);
// Never enters a node that reaches a device over the wire.
infra::Result<NodeRef> resolve_passive(std::string_view address);
// What the address leads to, and who chose it: a link is its maker's choice of what lies past
// it, wherever it stands on the path.
struct MadeNode {
    NodeRef node;
    Privilege links = Privilege::root;  // the fewest rights among the makers of the links followed
    Privilege made = Privilege::root;   // the same with the node's own maker
};
infra::Result<MadeNode> resolve_made(const path& address);
// The normalised, link-free address of what the path names.
infra::Result<std::string> canonical(const path& address);
// A path that keeps naming the held directory node; throws std::invalid_argument
// or std::runtime_error.
path bind(const path& address, const NodeRef& held);

void mount(const path& address, Node* root);
void mount(const path& address, std::shared_ptr<Node> root);
bool unmount(const path& address);
std::vector<std::string> mount_names(const path& address);

}  // namespace infra
