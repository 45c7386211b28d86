/*
 * Gets one index out of a list of choices by the first route the context offers: a question, a
 * dialog, a cursor menu, or a numbered list with a typed line. The question route returns its own
 * result and never falls through to the others. Indexes count from 0 inside, while people see and
 * type numbers from 1.
 */
#include "infra/exec/choose.hpp"

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/question.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/printable.hpp"

namespace infra {

std::optional<std::size_t> choose(ExecContext& context, std::string_view title, const std::vector<std::string>& choices,
                                  std::size_t initial, const PresentationOverride& override_, std::string* error,
                                  std::span<const ChoiceHeading> headings) {
    // Filled in before any route is tried, so the later empty returns need not set it. It is
    // written even when a choice is then made, so read it only when the result is empty.
    if (error) {
        if (choices.empty())
            *error = "nothing to choose from";
        else if (context.can_ask() || context.frontend.read_line || context.frontend.choose_dialog)
            *error = "cancelled";
        else
            *error = "no one can answer here";
    }
    if (choices.empty()) return std::nullopt;
    if (initial >= choices.size()) initial = 0;

    if (context.can_ask()) {
        ChoiceStyle style = choice_style(context, override_);
        // The cursor list is only a hint to whoever answers; it needs no handler here.
        if (style == ChoiceStyle::plain && draw_in_force(context, override_) == Draw::cursor)
            style = ChoiceStyle::cursor;
        // The default travels as text counted from 1: an `initial` of 2 is sent as "3", and an
        // answer of "3" comes back as index 2.
        auto answer = ask(context,
                          {std::string(title), choices, fmt::format("{}", initial + 1), choice_style_name(style)},
                          {headings.begin(), headings.end()});
        if (!answer) {
            if (error) *error = answer.error();
            return std::nullopt;
        }
        auto number = parse_choice_number(*answer, choices.size());
        if (!number) return std::nullopt;
        return *number - 1;
    }
    // A style whose handler is not set falls through to the numbered list.
    const ChoiceStyle style = choice_style(context, override_);
    if (style == ChoiceStyle::dialog && context.frontend.choose_dialog)
        return context.frontend.choose_dialog(title, choices, initial, headings);
    if (style == ChoiceStyle::cursor && context.frontend.cursor_handler)
        return context.frontend.cursor_handler(title, choices, initial, headings);
    return choose_numbered(context, title, choices, initial, headings);
}

std::optional<std::size_t> choose_numbered(ExecContext& context, std::string_view title,
                                           const std::vector<std::string>& choices, std::size_t initial,
                                           std::span<const ChoiceHeading> headings) {
    if (choices.empty() || !context.frontend.read_line) return std::nullopt;
    if (initial >= choices.size()) initial = 0;
    std::string text = fmt::format("{}{}{}\n", sgr::bold, title, sgr::reset);
    std::size_t next = 0;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        // `next` only moves forward, so headings must come in ascending order of `before`. With
        // `before` 0 and 2 over three choices, they print above 1) and 3); one at 3 or more is not
        // drawn.
        for (; next < headings.size() && headings[next].before <= i; ++next)
            text += fmt::format("  {}{}{}{}\n", sgr::bold, sgr::blue, headings[next].text, sgr::reset);
        text += fmt::format("  {}{}){} {}\n", sgr::green, i + 1, sgr::reset, choices[i]);
    }
    if (context.out && context.out->node) (void)context.out->node->write(text);
    // A mistyped answer asks again; the end of input or an interrupt leaves the menu.
    while (true) {
        auto line = context.frontend.read_line(fmt::format("[{}]: ", initial + 1));
        if (!line) return std::nullopt;
        if (line->empty()) return initial;
        if (auto number = parse_choice_number(*line, choices.size())) return *number - 1;
        // Checked after the parse, so a valid number still counts when an interrupt is raised.
        if (context.run && context.run->is_raised()) return std::nullopt;
        if (context.out && context.out->node)
            (void)context.out->node->write(fmt::format("{}{} is not one of 1 to {}{}\n", sgr::yellow, in_quotes(*line),
                                                       choices.size(), sgr::reset));
    }
}

}  // namespace infra
