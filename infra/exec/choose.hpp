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

#include "infra/exec/presentation.hpp"

namespace infra {

class ExecContext;

// A line that names the choices from `before` on (a section of a block), drawn above
// them and never chosen itself.
struct ChoiceHeading {
    std::size_t before = 0;
    std::string text;
};

// The index chosen (from 0), or nothing with the reason in `error` when given:
// "nothing to choose from", "no one can answer here", "cancelled", or why the
// question got no answer ("interrupted", ...). A default past the end means the first.
// A numbered list draws the headings as lines of their own; a dialog, a cursor menu
// and a question, which show only choices, get each choice named "<heading> / <choice>".
std::optional<std::size_t> choose(ExecContext& context, std::string_view title, const std::vector<std::string>& choices,
                                  std::size_t initial, const PresentationOverride& override_ = {},
                                  std::string* error = nullptr, std::span<const ChoiceHeading> headings = {});

// Prints the title, the headings and the numbered choices and reads a number; an
// empty line takes the default.
std::optional<std::size_t> choose_numbered(ExecContext& context, std::string_view title,
                                           const std::vector<std::string>& choices, std::size_t initial,
                                           std::span<const ChoiceHeading> headings = {});

// The choices with the heading each falls under in front: "<heading> / <choice>".
std::vector<std::string> headed_choices(const std::vector<std::string>& choices,
                                        std::span<const ChoiceHeading> headings);

}  // namespace infra
