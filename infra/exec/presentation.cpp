/*
 * Decides how a choice is shown to the user, from the kind of front end, what it can do, and the
 * dialog or draw setting in force.
 */
#include "infra/exec/presentation.hpp"

#include "infra/exec/exec_context.hpp"

namespace infra {

const char* choice_style_name(ChoiceStyle style) noexcept {
    switch (style) {
    case ChoiceStyle::dialog: return "dialog";
    case ChoiceStyle::cursor: return "cursor";
    default: return "plain";
    }
}

// The override wins, then the session's shared setting, loaded afresh on each call, then the
// built-in default; draw_in_force follows the same order.
Dialog dialog_in_force(const ExecContext& context, const PresentationOverride& override_) {
    if (override_.dialog) return *override_.dialog;
    return context.presentation.dialog ? context.presentation.dialog->load() : Dialog::ui;
}

Draw draw_in_force(const ExecContext& context, const PresentationOverride& override_) {
    if (override_.draw) return *override_.draw;
    return context.presentation.draw ? context.presentation.draw->load() : Draw::cursor;
}

ChoiceStyle choice_style(const ExecContext& context, const PresentationOverride& override_) {
    if (context.frontend.kind == Frontend::graphical)
        return context.frontend.choose_dialog && dialog_in_force(context, override_) == Dialog::ui ? ChoiceStyle::dialog
                                                                                                   : ChoiceStyle::plain;
    if (context.frontend.kind == Frontend::terminal)
        return context.frontend.cursor_handler && draw_in_force(context, override_) == Draw::cursor
                   ? ChoiceStyle::cursor
                   : ChoiceStyle::plain;
    return ChoiceStyle::plain;
}

}  // namespace infra
