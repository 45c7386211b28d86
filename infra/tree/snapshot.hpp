#pragma once
// Frozen copies of small value trees (published immutable results) and
// editable drafts of them.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {

namespace detail {

class FrozenValue final : public Node {
public:
    explicit FrozenValue(std::string text) : text_(std::move(text)) {}
    std::optional<std::uint64_t> revision() const override { return 0; }
    Result<ValueSnapshot> read_snapshot() override { return ValueSnapshot{text_, id(), 0}; }
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override { return text_; }
    std::optional<std::uint64_t> size() const override { return text_.size(); }

private:
    const std::string text_;
};

class FrozenDir final : public Node {
public:
    explicit FrozenDir(std::vector<ChildEntry> entries) : entries_(std::move(entries)) {}
    NodeKind kind() const override { return NodeKind::directory; }
    Result<std::shared_ptr<Node>> lookup(std::string_view name) override;
    Result<std::vector<ChildEntry>> list() override { return entries_; }

private:
    const std::vector<ChildEntry> entries_;
};

infra::Result<std::shared_ptr<Node>> snapshot(const std::shared_ptr<Node>& node, bool frozen);
std::shared_ptr<FrozenDir> make_frozen_dir(std::vector<ChildEntry> entries);

}  // namespace detail

infra::Result<std::shared_ptr<Node>> freeze(const std::shared_ptr<Node>& node);
// An editable copy of a frozen directory.
infra::Result<std::shared_ptr<Node>> draft(const std::shared_ptr<Node>& node);
// Relative path to text for every value of a frozen tree.
infra::Result<std::map<std::string, std::string>> snapshot_values(
    const path& address, const std::function<infra::Result<void>(Node&)>& check);

}  // namespace infra
