/*
 * Gives the command files their shared helpers: operands made absolute, output that is skipped
 * when the context has none, and the declaring of verbs. A command file calls declare from a
 * static initialiser, which passes the record on to the infrastructure and adds one to a counter
 * that verb_count reads back.
 */
#include "commands/common.hpp"

#include <atomic>

#include "commands/commands.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"

namespace commands {

namespace {
// constinit sets the zero before any dynamic initialiser runs, so declarations from other files
// cannot be counted too early and then wiped.
constinit std::atomic<std::size_t> declared{0};
}

std::string absolute(const infra::ExecContext& context, std::string_view operand) {
    return infra::resolve_path_text(context.cwd ? std::string_view(*context.cwd) : std::string_view("/"), operand);
}

void print(const infra::ExecContext& context, std::string_view text) {
    if (context.out) context.out->write(text);
}
void print_line(const infra::ExecContext& context, std::string_view text) {
    if (context.out) context.out->line(text);
}
void print_warning(const infra::ExecContext& context, std::string_view text) {
    if (context.out) context.out->warn(text);
}
void print_error(const infra::ExecContext& context, std::string_view text) {
    if (context.out) context.out->error(text);
}

int print_usage(const infra::ExecContext& context, std::string_view usage,
                std::initializer_list<std::string_view> hints) {
    print_error(context, usage);
    for (std::string_view hint : hints) print_line(context, hint);
    return 1;
}

bool declare(const infra::Verb& verb) {
    infra::declare_verb(verb);
    declared.fetch_add(1, std::memory_order_relaxed);
    return true;
}

std::size_t verb_count() { return declared.load(std::memory_order_relaxed); }

}  // namespace commands
