/*
 * Builds choice menus as text with ANSI colours and returns it; nothing here writes to a terminal
 * or keeps state between calls. The framed menus work in two passes: they first measure every row
 * to settle one inner width, then pass that same width to each frame piece so that the right
 * border lines up. Both passes rest on counting columns without the colour sequences, which is why
 * rows can be measured plain and drawn coloured. The plain menu skips the frame and strips the
 * colours instead.
 */
#include "plugins/console/cpp/repl/menu.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace console::menu {

namespace {

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view green = "\x1b[92m";
constexpr std::string_view red = "\x1b[91m";
constexpr std::string_view cyan = "\x1b[96m";
constexpr std::string_view blue = "\x1b[94m";
constexpr std::string_view ground = "\x1b[100m";
constexpr std::string_view hint = "↑↓ move · ↵ select · esc cancel";

// A section's name above its items, in the numbered list's colours.
std::string heading_text(std::string_view text) { return fmt::format("  {}{}{}{}", bold, blue, text, reset); }

// One line of a menu's list: an item (its index) or the heading above the next items.
struct MenuLine {
    // On a heading line this is the index of the item below it, so check `heading` before taking
    // the line for an item.
    std::size_t item = 0;
    // Points into the caller's headings, which must outlive the list.
    const std::string* heading = nullptr;
};

// Headings are expected in ascending order of `before`, since one that is not yet due holds back
// those after it. With 3 items and headings before 0 and 2, the lines are heading, item 0, item 1,
// heading, item 2. A heading whose `before` is not below the item count is left out.
std::vector<MenuLine> menu_lines(std::size_t items, std::span<const infra::ChoiceHeading> headings) {
    std::vector<MenuLine> lines;
    lines.reserve(items + headings.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < items; ++i) {
        for (; next < headings.size() && headings[next].before <= i; ++next) lines.push_back({i, &headings[next].text});
        lines.push_back({i, nullptr});
    }
    return lines;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool is_param_byte(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }

// Length of the complete control sequence starting at `i`, or 0 when none starts there.
std::size_t sequence_at(std::string_view text, std::size_t i) {
    // A sequence cut off before its final byte also gives 0, so callers treat its bytes as
    // ordinary text. For "\x1b[92m" the scan stops at the `m`, index 4, and the length is 5.
    if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') return 0;
    std::size_t f = i + 2;
    while (f < text.size() && is_param_byte(text[f])) ++f;
    return f < text.size() ? f + 1 - i : 0;
}

std::string empty_row(std::size_t inner) { return frame_row({}, inner); }

std::size_t decimal_digits(std::size_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

}  // namespace

// Counts one column for each UTF-8 lead or ASCII byte outside a control sequence, so "…" with its
// three bytes counts as one.
std::size_t width(std::string_view text) {
    std::size_t columns = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t seq = sequence_at(text, i)) {
            i += seq;
            continue;
        }
        if (!is_continuation(text[i])) ++columns;
        ++i;
    }
    return columns;
}

std::string bare(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t seq = sequence_at(text, i)) {
            i += seq;
            continue;
        }
        out.push_back(text[i++]);
    }
    return out;
}

// Text that is too wide keeps max - 1 characters and gets an ellipsis in the last column: "abcdef"
// at 4 becomes "abc…". Sequences passed on the way are copied without using up a column.
std::string fit(std::string_view text, std::size_t max) {
    if (width(text) <= max) return std::string(text);
    std::string out;
    std::size_t taken = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t seq = sequence_at(text, i)) {
            out.append(text.substr(i, seq));
            i += seq;
            continue;
        }
        if (is_continuation(text[i])) {  // a stray continuation byte takes no column
            out.push_back(text[i++]);
            continue;
        }
        if (++taken >= max) break;
        // Take the whole character, so that a cut never falls inside its UTF-8 bytes.
        std::size_t end = i + 1;
        while (end < text.size() && is_continuation(text[end])) ++end;
        out.append(text.substr(i, end - i));
        i = end;
    }
    out.append("…");
    // The cut may have dropped the reset that closed a colour, which would otherwise run on into
    // the border.
    out.append(reset);
    return out;
}

std::string rule(std::size_t n) {
    std::string out;
    // The line character takes three bytes in UTF-8.
    out.reserve(n * 3);
    for (std::size_t k = 0; k < n; ++k) out.append("─");
    return out;
}

// The extra columns are the ones the frame pieces use: a title needs 4 beside it, and a row is
// given 2. The lower bound is applied last, so it wins over the upper one.
std::size_t frame_width(std::string_view title, const std::vector<std::string>& rows) {
    std::size_t inner = width(title) + 4;
    for (const std::string& row : rows) inner = std::max(inner, width(row) + 2);
    return std::max(std::min(inner, frame_max), frame_min);
}

std::string frame_top(std::string_view title, std::size_t inner) {
    std::string name = fit(title, inner - 4);
    auto w = static_cast<long long>(width(name));
    // Between the corners stand a dash, a space, the title, a space and the fill, which together
    // must make `inner`. With inner 20 and a title of 5 columns the fill is 12. Fitting the title
    // to inner - 4 leaves at least one dash; `inner` itself must be at least 4, as the subtraction
    // is unsigned.
    long long fill = static_cast<long long>(inner) - w - 3;
    if (fill <= 0) fill = 1;
    return fmt::format("  {}╭─ {}{}{}{}{} {}╮{}", dim, reset, bold, name, reset, dim,
                       rule(static_cast<std::size_t>(fill)), reset);
}

// Fitting to inner - 1 keeps a blank column before the right border. `under` is opened before the
// text and closed after the padding, so a background colour covers the full row, provided the body
// holds no reset of its own.
std::string frame_row(std::string_view body, std::size_t inner, std::string_view under) {
    std::string text = fit(body, inner - 1);
    text.append(inner - std::min(width(text), inner), ' ');
    return fmt::format("  {}│{}{}{}{}{}│{}", dim, reset, under, text, under.empty() ? std::string_view() : reset, dim,
                       reset);
}

std::string frame_divider(std::size_t inner) { return fmt::format("  {}├{}┤{}", dim, rule(inner), reset); }

std::string frame_bottom(std::size_t inner) { return fmt::format("  {}╰{}╯{}", dim, rule(inner), reset); }

std::vector<std::string> numbered_menu(std::string_view title, const std::vector<std::string>& items,
                                       std::size_t selected, std::span<const infra::ChoiceHeading> headings) {
    // Numbers are right-aligned to the width of the largest: with 12 items, 1 is printed as " 1".
    std::size_t digits = decimal_digits(items.size());
    std::vector<std::string> measuring;
    measuring.reserve(items.size() + headings.size());
    for (std::size_t j = 0; j < items.size(); ++j)
        measuring.push_back(fmt::format("  {}{:>{}}  {}", j == selected ? "❯ " : "  ", j + 1, digits, items[j]));
    for (const infra::ChoiceHeading& heading : headings) measuring.push_back("  " + heading.text);
    std::size_t inner = frame_width(title, measuring);

    std::vector<std::string> lines;
    // The six extra lines are a blank, the top and an empty row, then an empty row, the bottom and
    // a blank.
    lines.reserve(items.size() + headings.size() + 6);
    lines.emplace_back();
    lines.push_back(frame_top(title, inner));
    lines.push_back(empty_row(inner));
    std::size_t next = 0;
    for (std::size_t j = 0; j < items.size(); ++j) {
        for (; next < headings.size() && headings[next].before <= j; ++next)
            lines.push_back(frame_row(heading_text(headings[next].text), inner));
        std::string marker = j == selected ? fmt::format("{}❯ {}", cyan, reset) : std::string("  ");
        lines.push_back(
            frame_row(fmt::format("  {}{}{:>{}}{}  {}", marker, green, j + 1, digits, reset, items[j]), inner));
    }
    lines.push_back(empty_row(inner));
    lines.push_back(frame_bottom(inner));
    lines.emplace_back();
    return lines;
}

std::vector<std::string> cursor_menu(std::string_view title, const std::vector<std::string>& items, std::size_t cursor,
                                     MenuState state, int rows, std::span<const infra::ChoiceHeading> headings) {
    // The window scrolls over lines, headings included, and always shows the cursor's item.
    const std::vector<MenuLine> listed = menu_lines(items.size(), headings);
    auto n = static_cast<long long>(listed.size());
    // A height of 0 sets no limit. From 15 rows down, the padding rows and the closing blank line
    // are dropped to leave more room for the list.
    bool roomy = rows == 0 || rows > 15;
    long long visible = n;
    if (rows > (roomy ? 10 : 8)) {
        long long avail = static_cast<long long>(rows) - (roomy ? 7 : 5);
        // A list that must scroll gives up three more lines, two of which go to the "more" rows.
        // At 24 rows with 30 lines, avail is 17 and 14 lines are visible.
        visible = avail > n ? n : std::max(avail - 3, 1LL);
    }
    // Bounded so the arithmetic below cannot overflow; no real cursor comes near it.
    long long at = 0;
    // Heading lines carry an item index too, hence the null check. If the cursor matches no item,
    // `at` stays 0 and the window starts at the top.
    for (std::size_t line = 0; line < listed.size(); ++line)
        if (listed[line].heading == nullptr && listed[line].item == cursor) at = static_cast<long long>(line);
    long long first = 0;
    long long end = visible;
    if (at >= visible) {
        end = at + 1;
        first = at + 1 - visible;
    }

    std::vector<std::string> measuring;
    measuring.reserve(items.size() + 1);
    // All items are measured, not just the visible ones, so the frame keeps its width while the
    // list scrolls.
    for (const std::string& item : items) measuring.push_back("    " + item);
    for (const infra::ChoiceHeading& heading : headings) measuring.push_back("  " + heading.text);
    measuring.push_back(fmt::format("    {}", hint));
    std::size_t inner = frame_width(title, measuring);

    bool scrolls = visible < n;
    std::vector<std::string> lines;
    lines.emplace_back();
    lines.push_back(frame_top(title, inner));
    if (roomy) lines.push_back(empty_row(inner));
    // At either end of the list an empty row stands in for the "more" row, so the height stays the
    // same as the cursor moves. The counts are of lines, headings included.
    if (scrolls)
        lines.push_back(first > 0 ? frame_row(fmt::format("    {}↑ {} more{}", dim, first, reset), inner)
                                  : empty_row(inner));
    for (long long i = first; i < end && i < n; ++i) {
        const MenuLine& line = listed[static_cast<std::size_t>(i)];
        if (line.heading != nullptr) {
            lines.push_back(frame_row(heading_text(*line.heading), inner));
            continue;
        }
        const std::string& item = items[line.item];
        std::string body;
        if (line.item != cursor) {
            body = "    " + item;
        } else if (state == MenuState::chosen) {
            body = fmt::format("  {}✓ {}{}", green, reset, item);
        } else if (state == MenuState::cancelled) {
            // The item's own colours are stripped because a reset among them would end the dimming
            // early. Each marker fills the same four columns as the plain indent.
            body = fmt::format("  {}✗ {}{}{}{}", red, reset, dim, bare(item), reset);
        } else {
            body = fmt::format("  {}❯ {}{}{}{}", cyan, reset, bold, item, reset);
        }
        lines.push_back(frame_row(body, inner));
    }
    if (scrolls) {
        long long hidden = n - std::min(end, n);
        lines.push_back(hidden > 0 ? frame_row(fmt::format("    {}↓ {} more{}", dim, hidden, reset), inner)
                                   : empty_row(inner));
    }
    if (roomy) lines.push_back(empty_row(inner));
    // Once the choice is settled, two empty rows replace the divider and the hint, so the menu has
    // as many lines as while choosing.
    bool choosing = state != MenuState::chosen && state != MenuState::cancelled;
    lines.push_back(choosing ? frame_divider(inner) : empty_row(inner));
    lines.push_back(choosing ? frame_row(fmt::format("    {}", hint), inner, ground) : empty_row(inner));
    lines.push_back(frame_bottom(inner));
    if (roomy) lines.emplace_back();
    return lines;
}

// Numbers start at 1, as in the framed list, but are not aligned, and headings are not shown.
std::string plain_menu(std::string_view title, const std::vector<std::string>& items) {
    std::string out = bare(title) + "\n";
    for (std::size_t j = 0; j < items.size(); ++j) out += fmt::format("  {}) {}\n", j + 1, bare(items[j]));
    return out;
}

}  // namespace console::menu
