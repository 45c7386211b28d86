#pragma once
// A folder that only one level changes, with everything made or hung in it.

#include <cstdint>
#include <memory>
#include <string_view>

#include "infra/tree/dir.hpp"
#include "infra/tree/privilege.hpp"

namespace infra {

// A folder whose whole subtree takes writes, new entries and removals, and runs its verbs,
// only at `level` or above, while every level reads it: the state a session's work keeps
// for itself (a simulator's), which a lower level could otherwise change under it. What is
// made in it is made as one of these; what is hung in it takes the rule with what it holds.
class LevelDir final : public MemDir {
public:
    explicit LevelDir(Privilege level);

    Privilege level() const noexcept { return level_; }

    Result<std::shared_ptr<Node>> create(std::string_view name, NodeKind kind) override;
    Result<std::shared_ptr<Node>> adopt(std::string_view name, std::shared_ptr<Node> node) override;
    Result<std::shared_ptr<Node>> insert(std::string_view name, std::shared_ptr<Node> node) override;
    Result<std::shared_ptr<Node>> replace(std::string_view name, std::uint64_t expected_id,
                                          std::shared_ptr<Node> node) override;

private:
    const Privilege level_;
};

// Gives the node, and what it holds already, a LevelDir's rule at `level`; a rule that asks
// for more already keeps it.
void keep_to_level(Node& node, Privilege level);

}  // namespace infra
