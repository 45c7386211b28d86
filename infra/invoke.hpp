#pragma once
// Running a command on someone's behalf and learning how it went.

#include <expected>
#include <functional>
#include <string>

#include "infra/exec_context.hpp"

namespace infra {

// Runs the callable with a result installed for this thread; never throws
// because of the command: every failure ends in `error`.
InvokeResult run_reported(ExecContext& context,
                          const std::function<std::expected<int, std::string>(ExecContext&)>& command);

}  // namespace infra
