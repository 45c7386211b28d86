#pragma once
// Running a command on someone's behalf and learning how it went: whether it
// succeeded, the address it answered and why it failed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/result.hpp"

namespace infra {

// Runs the callable with a result installed for this thread and the session marked
// busy; never throws because of the command: every failure ends in `error`, and a
// failed run keeps no answer.
InvokeResult run_reported(ExecContext& context, const std::function<Result<int>(ExecContext&)>& command);

// Whether the error is what run_reported says of a verb that failed without a reason.
bool reasonless_error(std::string_view error) noexcept;

// The last whole line of the console text that is written in the error colour, colours and
// all; a verb that printed its reason and returned a status gave this one.
std::optional<std::string_view> last_error_line(std::string_view text) noexcept;

// The reported form of run_line.
InvokeResult invoke_line(ExecContext& context, std::string_view line);

// Why the node cannot be run as a command.
std::string not_a_command_message(const path& address, const Node& node);

// Runs with root rights in the system session: only for addresses fixed in code.
Result<int> run_node(const path& address, std::vector<std::string> arguments);

// Runs in the caller's context after the access check; for addresses from people and scripts.
Result<void> invoke_verb_at(ExecContext& context, const path& address, std::string_view line);

}  // namespace infra
