#pragma once
// Running a command on someone's behalf and learning how it went: whether it
// succeeded, the address it answered and why it failed.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "infra/exec_context.hpp"

namespace infra {

// Runs the callable with a result installed for this thread and the session marked
// busy; never throws because of the command: every failure ends in `error`, and a
// failed run keeps no answer.
InvokeResult run_reported(ExecContext& context,
                          const std::function<std::expected<int, std::string>(ExecContext&)>& command);

// The reported form of run_line.
InvokeResult invoke_line(ExecContext& context, std::string_view line);

}  // namespace infra
