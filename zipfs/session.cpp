/*
 * Adapts a command's ExecContext to the callbacks and print helpers that the zip routines take.
 */
#include "zipfs/session.hpp"

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"

namespace zipfs {

Interrupt interrupt_of(const infra::ExecContext& context) {
    // The run is captured by copy, so the callback does not refer back to the context.
    return [run = context.run] { return run && run->is_raised(); };
}

AccessCheck access_check_of(const infra::ExecContext& context) {
    // The context is captured by reference and must outlive the returned check.
    return [&context](infra::Node& node) {
        const auto op = node.kind() == infra::NodeKind::directory ? infra::AccessOp::list : infra::AccessOp::read;
        return infra::checked::allow(context, node, op);
    };
}

void print_line(const infra::ExecContext& context, std::string_view text) {
    if (context.out) context.out->line(text);
}

void print_ok(const infra::ExecContext& context, std::string_view text) {
    if (context.out) context.out->ok(text);
}

}  // namespace zipfs
