#pragma once
// GNU readline, loaded the first time a console edits lines on a terminal: the window and a
// console on a pipe never map it, nor the terminal library it brings.

#include <cstdio>

#include <readline/history.h>
#include <readline/readline.h>

#include "infra/tree/result.hpp"

namespace console {

// Readline's functions and the variables it is steered by, as the library holds them.
struct ReadlineLibrary {
    decltype(&::rl_callback_handler_install) callback_handler_install;
    decltype(&::rl_callback_handler_remove) callback_handler_remove;
    decltype(&::rl_callback_read_char) callback_read_char;
    decltype(&::rl_bind_key) bind_key;
    decltype(&::rl_insert_text) insert_text;
    decltype(&::rl_replace_line) replace_line;
    decltype(&::rl_ding) ding;
    decltype(&::rl_on_new_line) on_new_line;
    decltype(&::rl_redisplay) redisplay;
    decltype(&::rl_clear_visible_line) clear_visible_line;
    decltype(&::rl_set_screen_size) set_screen_size;
    decltype(&::using_history) using_history;
    decltype(&::add_history) add_history;
    decltype(&::rl_line_buffer) line_buffer;
    decltype(&::rl_point) point;
    decltype(&::rl_end) end;
    decltype(&::rl_instream) instream;
    decltype(&::rl_outstream) outstream;
    decltype(&::rl_catch_signals) catch_signals;
};

// Loaded once for the rest of the process; the refusal says what is missing and what to do.
infra::Result<const ReadlineLibrary*> readline_library();

}  // namespace console
