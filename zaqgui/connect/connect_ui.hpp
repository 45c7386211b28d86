#pragma once
// The handler of `connect-ui`: the connection window for the caller, status 0 when it made
// a connection. Declared in /bin by the GUI library, so both front ends publish it.

#include <string>
#include <vector>

#include "infra/tree/result.hpp"

namespace infra {
class ExecContext;

infra::Result<int> connect_ui(ExecContext& context, const std::vector<std::string>& args);
}  // namespace infra
