#pragma once
// Whether an execution context may do something to a node now.

#include <expected>
#include <string>

#include "infra/privilege.hpp"

namespace infra {

class ExecContext;
class Node;

// A session's own access policy (agent sessions carry one; consoles do not).
class SessionAccess {
public:
    virtual ~SessionAccess() = default;
    virtual std::expected<void, std::string> check(const Node& node, AccessOp op) = 0;
};

// The session policy, then another session's live hold, then the required level.
std::expected<void, std::string> check_access(const ExecContext& context, const Node& node, AccessOp op);
bool can_see(const ExecContext& context, const Node& node);

}  // namespace infra
