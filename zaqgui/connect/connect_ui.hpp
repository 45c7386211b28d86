#pragma once
// The handler of `connect-ui`: the connection window for the caller, status 0 when it made
// a connection. Declared in /bin by the GUI library, so both front ends publish it.

#include <expected>
#include <string>
#include <vector>

namespace infra {
class ExecContext;

std::expected<int, std::string> connect_ui(ExecContext& context, const std::vector<std::string>& args);
}  // namespace infra
