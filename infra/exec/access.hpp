#pragma once
// Whether an execution context may do something to a node now.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/tree/path.hpp"
#include "infra/tree/privilege.hpp"

namespace infra {

class ExecContext;
class Node;
class path;
struct Event;

// A session's own access policy (agent sessions carry one; consoles do not).
class SessionAccess {
public:
    virtual ~SessionAccess() = default;
    virtual std::expected<void, std::string> check(const Node& node, AccessOp op) = 0;
};

// The word an operation has in refusals ("run" for exec, "see" for show); empty for an unknown one.
std::string_view access_op_word(AccessOp op) noexcept;

// The session policy, then another session's live hold, then the required level.
std::expected<void, std::string> check_access(const ExecContext& context, const Node& node, AccessOp op);
bool can_see(const ExecContext& context, const Node& node);

// A watch's event filter: drops every event about what the context could not read,
// judged at delivery time with the session's level of that moment.
std::function<std::optional<Event>(const Event&)> event_access(const ExecContext& context, const path& watched,
                                                               std::uint64_t armed_id);

// The removal of the rm command: identity-checked (0 = any) and access-checked.
std::expected<void, std::string> remove_checked(ExecContext& context, const path& address, bool recursive,
                                                std::uint64_t expected_id);

}  // namespace infra
