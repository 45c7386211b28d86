/*
 * Interprets console output the way a terminal does. feed walks a chunk byte by byte: outside the
 * alternate screen text and CSI sequences go back to the caller, inside it they draw on the grid
 * through put_glyph and apply_csi. An unfinished sequence waits in pending for the next chunk.
 * render turns the grid back into styled text. The cursor moves compute limit - 1, so rows and
 * cols must be at least 1, which resize ensures.
 */
#include "plugins/console/cpp/text/terminal_screen.hpp"

#include <algorithm>
#include <climits>

namespace console {

namespace {

constexpr char screen_esc = '\x1b';

// One static cell, so that cell() can return a reference that stays valid when there is no grid or
// the position lies outside it.
const TerminalCell& blank_cell() {
    static const TerminalCell blank;
    return blank;
}

// A decimal integer read from the start of `piece`; `fallback` when there is none or it
// does not fit an int.
int read_param(std::string_view piece, int fallback) {
    std::size_t i = 0;
    bool negative = false;
    if (i < piece.size() && piece[i] == '-') {
        negative = true;
        ++i;
    }
    // A lone "-" or a leading "?" gives the fallback; bytes after the digits are ignored, so "12x"
    // reads as 12.
    if (i >= piece.size() || piece[i] < '0' || piece[i] > '9') return fallback;
    long long value = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        value = value * 10 + (piece[i] - '0');
        // Stops long before the long long could overflow. One past INT_MAX is let through because
        // 2147483648 with a minus sign is INT_MIN, which fits.
        if (value > static_cast<long long>(INT_MAX) + 1) return fallback;
    }
    if (negative) value = -value;
    if (value < INT_MIN || value > INT_MAX) return fallback;
    return static_cast<int>(value);
}

// The first byte outside this set ends the sequence in feed and is taken as its final byte.
bool is_param_byte(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }

// Length by the UTF-8 lead byte: 0xE2 gives 3. A stray continuation byte counts as a glyph of its
// own.
std::size_t glyph_length(unsigned char lead) {
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// Moves `pos` by a signed count within [0, limit - 1]; counts below 0 move nothing.
std::uint64_t step_back(std::uint64_t pos, int n) {
    if (n <= 0) return pos;
    // Compares before subtracting, as the position is unsigned and would wrap: 3 back by 5 gives
    // 0.
    return pos > static_cast<std::uint64_t>(n) ? pos - static_cast<std::uint64_t>(n) : 0;
}

std::uint64_t step_forward(std::uint64_t pos, int n, std::uint64_t limit) {
    if (n <= 0) return pos;
    return std::min(pos + static_cast<std::uint64_t>(n), limit - 1);
}

// Turns a 1-based coordinate into an index: 0 and 1 both give 0, and 100 on 80 columns gives 79.
std::uint64_t position(int one_based, std::uint64_t limit) {
    std::uint64_t zero_based = one_based <= 0 ? 0 : static_cast<std::uint64_t>(one_based) - 1;
    return std::min(zero_based, limit - 1);
}

}  // namespace

// Holds at least one value even for empty text, so callers may read element 0 unchecked. With
// fallback 1, "5;;7" gives 5, 1, 7.
std::vector<int> csi_params(std::string_view text, int fallback) {
    std::vector<int> values;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(';', start);
        std::string_view piece = text.substr(start,
                                             end == std::string_view::npos ? std::string_view::npos : end - start);
        values.push_back(read_param(piece, fallback));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return values;
}

void TerminalScreen::resize(std::uint64_t new_rows, std::uint64_t new_cols) {
    new_rows = std::max<std::uint64_t>(new_rows, 1);
    new_cols = std::max<std::uint64_t>(new_cols, 1);
    if (!cells.empty()) {
        // Cells keep their row and column, not their index: going from 80 to 100 columns, the
        // start of the second row moves from 80 to 100. What falls outside the new size is lost,
        // and new cells are blank.
        std::vector<TerminalCell> grid(new_rows * new_cols);
        std::uint64_t keep_rows = std::min(rows, new_rows);
        std::uint64_t keep_cols = std::min(cols, new_cols);
        for (std::uint64_t r = 0; r < keep_rows; ++r)
            for (std::uint64_t c = 0; c < keep_cols; ++c) grid[r * new_cols + c] = std::move(cells[r * cols + c]);
        cells = std::move(grid);
    }
    // Changed only after the copy, which still needs the old cols to find its source cells.
    rows = new_rows;
    cols = new_cols;
    cursor_row = std::min(cursor_row, rows - 1);
    cursor_col = std::min(cursor_col, cols - 1);
}

const TerminalCell& TerminalScreen::cell(std::uint64_t row, std::uint64_t col) const {
    if (row >= rows || col >= cols || cells.empty()) return blank_cell();
    return cells[row * cols + col];
}

void TerminalScreen::clear() { std::fill(cells.begin(), cells.end(), blank_cell()); }

// Blanks the columns from `from` up to but not including `to`.
void TerminalScreen::blank_row(std::uint64_t row, std::uint64_t from, std::uint64_t to) {
    if (row >= rows || cells.empty()) return;
    to = std::min(to, cols);
    for (std::uint64_t c = from; c < to; ++c) cells[row * cols + c] = blank_cell();
}

// Every glyph takes one cell and moves the cursor one column, whatever its display width.
void TerminalScreen::put_glyph(std::string_view glyph) {
    if (cursor_row < rows && cursor_col < cols && !cells.empty()) {
        TerminalCell& target = cells[cursor_row * cols + cursor_col];
        target.text.assign(glyph);
        target.style = style;
    }
    // No wrap: at the last column the next glyph overwrites the same cell.
    if (cursor_col + 1 < cols) ++cursor_col;
}

void TerminalScreen::erase_in_line(int mode) {
    switch (mode) {
    // The + 1 takes in the cell under the cursor, since blank_row stops before its end.
    case 1: blank_row(cursor_row, 0, cursor_col + 1); break;
    case 2: blank_row(cursor_row, 0, cols); break;
    default: blank_row(cursor_row, cursor_col, cols); break;
    }
}

void TerminalScreen::erase_in_display(int mode) {
    switch (mode) {
    case 2: clear(); break;
    case 1:
        // The cursor's own row is erased only up to the cursor; the rows above it go whole. The
        // cursor itself does not move.
        erase_in_line(1);
        for (std::uint64_t r = 0; r < cursor_row && r < rows; ++r) blank_row(r, 0, cols);
        break;
    default:
        erase_in_line(0);
        for (std::uint64_t r = cursor_row + 1; r < rows; ++r) blank_row(r, 0, cols);
        break;
    }
}

void TerminalScreen::apply_csi(std::string_view params, char final) {
    switch (final) {
    // The fallback of 1 makes a move without a number go one step, while an explicit 0 moves
    // nothing.
    case 'A': cursor_row = step_back(cursor_row, csi_params(params, 1)[0]); break;
    case 'B': cursor_row = step_forward(cursor_row, csi_params(params, 1)[0], rows); break;
    case 'C': cursor_col = step_forward(cursor_col, csi_params(params, 1)[0], cols); break;
    case 'D': cursor_col = step_back(cursor_col, csi_params(params, 1)[0]); break;
    case 'H':
    case 'f': {
        std::vector<int> values = csi_params(params, 1);
        cursor_row = position(values[0], rows);
        // With only a row given, the cursor goes to the first column.
        cursor_col = values.size() > 1 ? position(values[1], cols) : 0;
        break;
    }
    case 'J': erase_in_display(csi_params(params, 0)[0]); break;
    case 'K':
        if (cursor_row < rows) erase_in_line(csi_params(params, 0)[0]);
        break;
    case 'm':
        if (params.empty() || params == "0") {
            style.clear();
        } else {
            // The sequence is stored as written, not decoded, so render can put it out again
            // unchanged.
            style.assign("\x1b[");
            style.append(params);
            style.push_back('m');
        }
        break;
    default: break;
    }
}

std::string TerminalScreen::feed(std::string_view chunk) {
    // The kept start is read again together with the new bytes: "ESC [3" followed by "1m" acts as
    // one "ESC [31m". The clear is needed because a moved-from string has no defined content.
    std::string data = std::move(pending);
    pending.clear();
    data.append(chunk);
    std::string out;
    std::size_t i = 0;
    while (i < data.size()) {
        char byte = data[i];
        if (byte != screen_esc) {
            if (!alternate) {
                out.push_back(byte);
                ++i;
                continue;
            }
            // Where char is signed, UTF-8 bytes are negative and would pass for control bytes in
            // the test below.
            auto u = static_cast<unsigned char>(byte);
            if (byte == '\n') {
                // On the last row there is no scrolling: the cursor stays there and returns to
                // column 0.
                if (cursor_row + 1 < rows) ++cursor_row;
                cursor_col = 0;
                ++i;
            } else if (byte == '\r') {
                cursor_col = 0;
                ++i;
            } else if (u < 0x20) {
                ++i;
            } else {
                std::size_t length = std::min(glyph_length(u), data.size() - i);
                put_glyph(std::string_view(data).substr(i, length));
                i += length;
            }
            continue;
        }
        if (i + 1 == data.size()) {
            pending.assign(1, screen_esc);
            break;
        }
        // Drops the ESC and the one byte after it, in both modes.
        if (data[i + 1] != '[') {
            i += 2;
            continue;
        }
        std::size_t f = i + 2;
        while (f < data.size() && is_param_byte(data[f])) ++f;
        if (f == data.size()) {
            // Kept from its ESC on, so the next call parses the sequence from the beginning.
            pending.assign(data, i, std::string::npos);
            break;
        }
        std::string_view params = std::string_view(data).substr(i + 2, f - (i + 2));
        char final = data[f];
        std::string_view whole = std::string_view(data).substr(i, f + 1 - i);
        if (params == "?1049" && (final == 'h' || final == 'l')) {
            alternate = final == 'h';
            // Each opening starts with a blank grid, the cursor at the top left and plain style.
            // Closing leaves the cells alone, so render still shows the last picture.
            if (alternate) {
                if (cells.empty())
                    cells.resize(rows * cols);
                else
                    clear();
                cursor_row = 0;
                cursor_col = 0;
                style.clear();
            }
        } else if (params == "?25" && (final == 'h' || final == 'l')) {
            cursor_visible = final == 'h';
            // The state is recorded in both modes, but the sequence reaches the transcript only
            // outside the alternate screen.
            if (!alternate) out.append(whole);
        } else if (alternate) {
            apply_csi(params, final);
        } else {
            out.append(whole);
        }
        i = f + 1;
    }
    return out;
}

std::string TerminalScreen::render() const {
    std::string result;
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (r > 0) result.push_back('\n');
        std::string line;
        std::string_view current;
        for (std::uint64_t c = 0; c < cols; ++c) {
            const TerminalCell& cell = this->cell(r, c);
            if (cell.style != current) {
                // A style is written only where it changes along the row; going back to plain
                // needs an explicit reset.
                line.append(cell.style.empty() ? std::string_view("\x1b[0m") : std::string_view(cell.style));
                current = cell.style;
            }
            line.append(cell.text);
        }
        if (!current.empty()) line.append("\x1b[0m");
        // Trims plain trailing blanks: "ab" and 78 blank cells give "ab". A row that ends styled
        // now ends in the reset's "m", so its coloured blanks stay.
        std::size_t end = line.find_last_not_of(' ');
        line.resize(end == std::string::npos ? 0 : end + 1);
        result.append(line);
    }
    return result;
}

}  // namespace console
