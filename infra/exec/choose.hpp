#pragma once
// Letting the person at a context pick one of several choices: as a question
// when someone answers questions there, else through a window's dialog, else
// as a numbered list and a typed line.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/choice_heading.hpp"
#include "infra/exec/presentation.hpp"

namespace infra {

class ExecContext;

// The index chosen (from 0), or nothing with the reason in `error` when given:
// "nothing to choose from", "no one can answer here", "cancelled", or why the
// question got no answer ("interrupted", ...). A default past the end means the first.
// Every form draws the headings as lines of their own and offers only the choices: the
// numbered list, the dialog, the cursor menu, and a question, which carries them beside
// its choices for whoever answers.
std::optional<std::size_t> choose(ExecContext& context, std::string_view title, const std::vector<std::string>& choices,
                                  std::size_t initial, const PresentationOverride& override_ = {},
                                  std::string* error = nullptr, std::span<const ChoiceHeading> headings = {});

// Prints the title, the headings and the numbered choices and reads a number; an
// empty line takes the default.
std::optional<std::size_t> choose_numbered(ExecContext& context, std::string_view title,
                                           const std::vector<std::string>& choices, std::size_t initial,
                                           std::span<const ChoiceHeading> headings = {});

}  // namespace infra
