#pragma once
// What the zip work routines ask of the command that runs them: whether it was
// interrupted, whether its session may touch a node, and where its lines go.

#include <functional>
#include <string_view>

#include "infra/tree/node.hpp"
#include "zipfs/archive.hpp"

namespace infra {
class ExecContext;
}

namespace zipfs {

using AccessCheck = std::function<infra::Result<void>(infra::Node&)>;

// True once the command's run is interrupted or a Ctrl+C is pending for it.
Interrupt interrupt_of(const infra::ExecContext& context);
// The list right for directories, the read right for everything else.
AccessCheck access_check_of(const infra::ExecContext& context);

void print_line(const infra::ExecContext& context, std::string_view text);
void print_ok(const infra::ExecContext& context, std::string_view text);

}  // namespace zipfs
