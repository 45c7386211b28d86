#pragma once
// What the command files share: colours, operand addresses, output and declaring.

#include <initializer_list>
#include <string>
#include <string_view>

#include "infra/exec/exec_context.hpp"

namespace commands {

namespace sgr {
inline constexpr std::string_view red = "\033[91m";
inline constexpr std::string_view green = "\033[92m";
inline constexpr std::string_view yellow = "\033[93m";
inline constexpr std::string_view blue = "\033[94m";
inline constexpr std::string_view magenta = "\033[95m";
inline constexpr std::string_view cyan = "\033[96m";
inline constexpr std::string_view dim = "\033[2m";
inline constexpr std::string_view reset = "\033[0m";
}  // namespace sgr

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
