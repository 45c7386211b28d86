#pragma once
// How a choice is presented in a context: a window's dialog, a cursor-walked
// list or a numbered list, from the front end, what it can do and the
// session's ctrl/dialog and ctrl/ui, optionally overridden for one choice.

#include <cstdint>
#include <optional>

#include "infra/tree/privilege.hpp"

namespace infra {

class ExecContext;

struct PresentationOverride {
    std::optional<Dialog> dialog;
    std::optional<Draw> draw;
};

enum class ChoiceStyle : std::uint8_t { dialog = 0, cursor = 1, plain = 2 };

// "dialog", "cursor", and "plain" for anything else.
const char* choice_style_name(ChoiceStyle style) noexcept;
// A window with a dialog chooser and Dialog ui gives dialog; a terminal with a
// cursor handler and Draw cursor gives cursor; everything else plain.
ChoiceStyle choice_style(const ExecContext& context, const PresentationOverride& override_ = {});

// The session's cells, or their start values (ui, cursor) where a context has none.
Dialog dialog_in_force(const ExecContext& context, const PresentationOverride& override_ = {});
Draw draw_in_force(const ExecContext& context, const PresentationOverride& override_ = {});

}  // namespace infra
