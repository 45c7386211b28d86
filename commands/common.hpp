#pragma once
// What the command files share: colours, operand addresses, output and declaring.

#include <initializer_list>
#include <string>
#include <string_view>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"

namespace commands {

namespace sgr = infra::sgr;

inline constexpr std::string_view log_module = "commands";

// The operand made absolute against the context's current directory.
std::string absolute(const infra::ExecContext& context, std::string_view operand);

// Output of the context; each does nothing for a context without one.
void print(const infra::ExecContext& context, std::string_view text);  // verbatim
void print_line(const infra::ExecContext& context, std::string_view text);
void print_warning(const infra::ExecContext& context, std::string_view text);
void print_error(const infra::ExecContext& context, std::string_view text);
// The usage line in red and the plain hint lines under it; the status 1 a usage answers.
int print_usage(const infra::ExecContext& context, std::string_view usage,
                std::initializer_list<std::string_view> hints = {});

// Declares a verb record (which must live for the whole process) and counts it.
bool declare(const infra::Verb& verb);

}  // namespace commands
