#pragma once
// Writes on behalf of an execution context that also work when nothing is at
// the address yet: a value holding the text is made in the parent directory,
// with the context's rights checked for writing or for creating.

#include <functional>
#include <string>
#include <string_view>

#include "infra/tree/node_ref.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class ExecContext;

// The node at the address (relative to the context's current directory), or a
// new value holding `initial` in its parent; `created` tells which.
Result<NodeRef> create_at_endpoint(ExecContext& context, std::string_view address, std::string_view initial,
                                   bool& created);
// Decides which new names may be made below an address (the settings: only what a
// declaration names). The rule gets the path below the prefix, without a leading "/",
// and refuses with the text the writer sees. A later rule for the same prefix replaces it.
using CreationRule = std::function<Result<void>(std::string_view below)>;
void rule_creation_below(std::string prefix, CreationRule rule);

// Replaces the whole value, creating it when absent.
Result<void> write_creating(ExecContext& context, std::string_view address, std::string_view text);
// Appends, creating the value when absent; a writer that lost the race to
// create appends to the winner's node.
Result<void> write_value(ExecContext& context, std::string_view address, std::string_view text);

}  // namespace infra
