#include "infra/tree/level_dir.hpp"

#include <algorithm>

namespace infra {

namespace {

void raise_to(Access& rule, AccessOp op, Privilege level) {
    if (!grants(rule.level(op), level)) rule.set(op, level);
}

// What a folder holds is walked when it is all there already; one that loads its entries
// from a store (host files, an archive, an instrument) is judged where those live, and
// listing it here would reach out to them.
bool holds_what_it_lists(Node& node) {
    return node.kind() == NodeKind::directory && node.host_file().empty() && !node.is_wire() &&
           dynamic_cast<CachingDir*>(&node) == nullptr;
}

void keep_within(Node& node, Privilege level, int depth) {
    constexpr int deepest = 32;
    Access rule = node.access();
    for (AccessOp op : {AccessOp::write, AccessOp::remove, AccessOp::create}) raise_to(rule, op, level);
    if (node.executable()) raise_to(rule, AccessOp::exec, level);
    node.set_access(rule);
    if (depth >= deepest || !holds_what_it_lists(node)) return;
    for (const ChildEntry& entry : list_or_empty(node))
        if (entry.node) keep_within(*entry.node, level, depth + 1);
}

}  // namespace

LevelDir::LevelDir(Privilege level) : level_(level) { keep_to_level(*this, level); }

Result<std::shared_ptr<Node>> LevelDir::create(std::string_view name, NodeKind kind) {
    if (kind == NodeKind::directory) return insert(name, std::make_shared<LevelDir>(level_));
    return MemDir::create(name, kind);
}

Result<std::shared_ptr<Node>> LevelDir::adopt(std::string_view name, std::shared_ptr<Node> node) {
    if (node) keep_to_level(*node, level_);
    return MemDir::adopt(name, std::move(node));
}

Result<std::shared_ptr<Node>> LevelDir::insert(std::string_view name, std::shared_ptr<Node> node) {
    if (node) keep_to_level(*node, level_);
    return MemDir::insert(name, std::move(node));
}

Result<std::shared_ptr<Node>> LevelDir::replace(std::string_view name, std::uint64_t expected_id,
                                                std::shared_ptr<Node> node) {
    if (node) keep_to_level(*node, level_);
    return MemDir::replace(name, expected_id, std::move(node));
}

void keep_to_level(Node& node, Privilege level) { keep_within(node, level, 0); }

}  // namespace infra
