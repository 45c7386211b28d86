#pragma once
// The console's alternate screen: a grid of character cells and the interpreter of the
// escape sequences that draw on it. Output outside the alternate screen passes through
// to the scrolling transcript.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace console {

struct TerminalCell {
    std::string text = " ";  // one UTF-8 glyph as written
    std::string style;       // the whole SGR sequence in force when it was written; empty is plain

    friend bool operator==(const TerminalCell&, const TerminalCell&) = default;
};

// Parameters of a CSI sequence, split at ';'; unreadable pieces give `fallback`.
std::vector<int> csi_params(std::string_view text, int fallback);

class TerminalScreen {
public:
    std::uint64_t rows = 24;
    std::uint64_t cols = 80;
    // Made blank as the alternate screen first opens, and kept from then on: a console that
    // never opens it (most) holds no grid.
    std::vector<TerminalCell> cells;
    std::uint64_t cursor_row = 0;
    std::uint64_t cursor_col = 0;
    std::string style;
    bool alternate = false;
    bool cursor_visible = true;
    std::string pending;  // an escape sequence cut by the end of the last chunk

    void resize(std::uint64_t new_rows, std::uint64_t new_cols);
    const TerminalCell& cell(std::uint64_t row, std::uint64_t col) const;
    void clear();
    void put_glyph(std::string_view glyph);
    void erase_in_line(int mode);
    void erase_in_display(int mode);
    void apply_csi(std::string_view params, char final);
    // Interprets a chunk of output; returns what belongs in the transcript.
    std::string feed(std::string_view chunk);
    std::string render() const;

private:
    void blank_row(std::uint64_t row, std::uint64_t from, std::uint64_t to);
};

}  // namespace console
