#pragma once
// Directory nodes: in-memory directories under one process-wide lock, and directories
// backed by a store that load their children on demand and cache them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/child_table.hpp"
#include "infra/tree/node.hpp"

namespace infra {

class MemValue;

// Guards the child maps of every in-memory directory of the process.
std::shared_mutex& directory_lock();

// What a name with a control character is told wherever a name is made.
inline constexpr const char* control_name_refusal = "a name cannot hold control characters";

// A name a directory can hold: not empty, without NUL or "/", which no address could
// reach, and without control characters, which would print as something else.
Result<void> check_node_name(std::string_view name);

class MemDir : public Node {
public:
    MemDir() = default;

    NodeKind kind() const override { return NodeKind::directory; }

    Result<std::shared_ptr<Node>> lookup(std::string_view name) override;
    Result<std::vector<ChildEntry>> list() override;
    Result<std::shared_ptr<Node>> create(std::string_view name, NodeKind kind) override;
    Result<std::shared_ptr<Node>> create_value(std::string_view name, std::string_view text) override;
    Result<std::shared_ptr<Node>> make_link(std::string_view name, std::string_view target) override;
    Result<void> remove(std::string_view name) override;
    Result<void> remove_if_same(std::string_view name, const std::shared_ptr<Node>& expected,
                                bool whole_subtree) override;
    Result<std::shared_ptr<Node>> adopt(std::string_view name, std::shared_ptr<Node> node) override;
    Result<std::shared_ptr<Node>> insert(std::string_view name, std::shared_ptr<Node> node) override;
    Result<std::shared_ptr<Node>> replace(std::string_view name, std::uint64_t expected_id,
                                          std::shared_ptr<Node> node) override;
    bool retract(std::string_view name) override;
    bool retract(std::string_view name, const std::shared_ptr<Node>& expected) override;
    Result<void> remove_entry(std::string_view name) override;

    // The caller holds `directory_lock()` (shared or exclusive).
    std::shared_ptr<Node> find_child(std::string_view name) const;
    // The caller holds the lock exclusively; the removed child is handed out so that it is
    // released only after the lock.
    bool erase_child(std::string_view name, std::shared_ptr<Node>& removed);
    // Hangs the node, replacing what was there, with events.
    void put_child(std::string_view name, std::shared_ptr<Node> node);

    // Number of children (takes the lock shared).
    std::size_t child_count() const;

private:
    ChildTable children_;
};

// The namespace's own structure: code hangs and retracts children, users cannot.
class FixedDir : public MemDir {
public:
    FixedDir() = default;

    Result<std::shared_ptr<Node>> create(std::string_view name, NodeKind kind) override;
    Result<std::shared_ptr<Node>> create_value(std::string_view name, std::string_view text) override;
    Result<std::shared_ptr<Node>> make_link(std::string_view name, std::string_view target) override;
    Result<void> remove(std::string_view name) override;
    Result<void> remove_if_same(std::string_view name, const std::shared_ptr<Node>& expected,
                                bool whole_subtree) override;
    Result<void> remove_entry(std::string_view name) override;
};

// A directory whose entries a component maintains; `refusal` says where they come from.
class ManagedDir : public MemDir {
public:
    explicit ManagedDir(std::string refusal) : refusal_(std::move(refusal)) {}

    Result<std::shared_ptr<Node>> create(std::string_view name, NodeKind kind) override;
    Result<std::shared_ptr<Node>> create_value(std::string_view name, std::string_view text) override;
    Result<std::shared_ptr<Node>> make_link(std::string_view name, std::string_view target) override;
    Result<void> remove(std::string_view name) override;
    Result<void> remove_if_same(std::string_view name, const std::shared_ptr<Node>& expected,
                                bool whole_subtree) override;
    Result<void> remove_entry(std::string_view name) override;

    const std::string& refusal() const noexcept { return refusal_; }

private:
    std::string refusal_;
};

// Makers of fixed structure: build, hang with put_child, return the parent-owned node.
MemDir* make_mem_dir(MemDir& parent, std::string name);
FixedDir* make_fixed_dir(MemDir& parent, std::string name);
MemValue* make_mem_value(MemDir& parent, std::string name, std::string text);

// A directory whose children live in a backing store (host files, archives, instruments).
class CachingDir : public Node {
public:
    CachingDir() = default;

    NodeKind kind() const override { return NodeKind::directory; }
    Result<std::shared_ptr<Node>> lookup(std::string_view name) override;
    Result<std::vector<ChildEntry>> list() override;

    // Makes the named child from the store; an empty reference means the store has none.
    virtual Result<std::shared_ptr<Node>> load(std::string_view name) = 0;
    // The names the store holds now, in any order, repeats allowed.
    virtual Result<std::vector<std::string>> load_list() = 0;
    // Whether the cached child of that name still matches the store.
    virtual bool still_valid(std::string_view name);

    std::shared_ptr<Node> cached(std::string_view name) const;
    // Caches the node unless a forget ran since `generation` was read, or the name is
    // cached already (then the cached node is returned).
    std::shared_ptr<Node> remember(std::string_view name, std::shared_ptr<Node> node,
                                   std::optional<std::uint64_t> generation);
    void forget(std::string_view name);
    bool forget_if_same(std::string_view name, const std::shared_ptr<Node>& node);
    void forget_all();
    std::uint64_t generation() const;

private:
    mutable std::mutex cache_mutex_;
    std::uint64_t generation_ = 0;
    std::map<std::string, std::shared_ptr<Node>, std::less<>> cache_;
};

// The named in-memory child directory, made when absent; null for bad names or
// a name held by another kind of node.
std::shared_ptr<MemDir> ensure_child_dir(MemDir& parent, std::string_view name, bool plain);

}  // namespace infra
