#pragma once
// Box-drawn frames and menus for the console, and the column arithmetic they rest on.
// Pure functions: they return finished lines and print nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/choice_heading.hpp"

namespace console::menu {

inline constexpr std::size_t frame_min = 38;
inline constexpr std::size_t frame_max = 74;

enum class MenuState : std::uint8_t { choosing = 0, chosen = 1, cancelled = 2 };

// Columns outside control sequences: one per code point.
std::size_t width(std::string_view text);
// The text with every complete control sequence removed.
std::string bare(std::string_view text);
// The text cut to `max` columns (at least 1), ending in an ellipsis and a reset when cut.
std::string fit(std::string_view text, std::size_t max);
std::string rule(std::size_t n);

std::size_t frame_width(std::string_view title, const std::vector<std::string>& rows);
std::string frame_top(std::string_view title, std::size_t inner);
std::string frame_row(std::string_view body, std::size_t inner, std::string_view ground = {});
std::string frame_divider(std::size_t inner);
std::string frame_bottom(std::size_t inner);

// The headings stand on lines of their own above the items they name; only items are
// numbered and only items take the cursor.
std::vector<std::string> numbered_menu(std::string_view title, const std::vector<std::string>& items,
                                       std::size_t selected, std::span<const infra::ChoiceHeading> headings = {});
// `rows` is the terminal height, 0 when unknown.
std::vector<std::string> cursor_menu(std::string_view title, const std::vector<std::string>& items, std::size_t cursor,
                                     MenuState state, int rows, std::span<const infra::ChoiceHeading> headings = {});
// The numbered list for a pipe: no styles, no frame; newline-terminated lines.
std::string plain_menu(std::string_view title, const std::vector<std::string>& items);

}  // namespace console::menu
