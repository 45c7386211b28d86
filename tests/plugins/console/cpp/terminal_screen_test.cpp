/*
 * Feeds chunks of terminal output to a console::TerminalScreen and checks what feed() returns
 * against what the screen keeps. In transcript mode feed() hands text and CSI sequences back to
 * the caller. Once ESC[?1049h has switched to the alternate screen it draws into the cell grid and
 * returns nothing, until ESC[?1049l switches back. Grid tests start from alternate_screen() and
 * read the result through render(), cell() and the cursor fields. The last test feeds random input
 * whole and in pieces and expects the same output and state from both.
 */
#include "plugins/console/cpp/text/terminal_screen.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

using console::TerminalScreen;

// Kept apart and joined with + because a hex escape takes in all the hex digits after it: "\x1bc"
// would be one character, not ESC followed by c.
std::string const screen_esc = "\x1b";

// Reads the full width, so blank cells show as spaces that render() would trim. It also works
// after the alternate screen is left, as the cells stay.
std::string row_text(const TerminalScreen& screen, std::uint64_t row) {
    std::string line;
    for (std::uint64_t c = 0; c < screen.cols; ++c) line += screen.cell(row, c).text;
    return line;
}

// A small grid already on the alternate screen.
TerminalScreen alternate_screen(std::uint64_t rows = 4, std::uint64_t cols = 6) {
    // The size is set before the switch, so the grid is made with these dimensions when the
    // alternate screen opens.
    TerminalScreen screen;
    screen.resize(rows, cols);
    EXPECT_EQ(screen.feed(screen_esc + "[?1049h"), "");
    return screen;
}

// A piece yields its leading integer, so "12x" gives 12. The fallback 9 replaces a piece that is
// empty, starts with anything but a digit or a minus and digits, or does not fit an int:
// 2147483647 is read, 2147483648 is not.
TEST(CsiParams, ReadsPiecesWithFallback) {
    struct Case {
        std::string text;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"", {9}},
        {"5", {5}},
        {"5;", {5, 9}},
        {";7", {9, 7}},
        {"12x", {12}},
        {"-3", {-3}},
        {"-", {9}},
        {"x1", {9}},
        {"+1", {9}},
        {"?1049", {9}},
        {"2147483647", {2147483647}},
        {"-2147483648", {-2147483648}},
        {"2147483648", {9}},
        {"99999999999999999999999", {9}},
        {"1;;2", {1, 9, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(console::csi_params(c.text, 9), c.expected) << "text: " << c.text;
}

TEST(TerminalScreen, StartsAsBlankGridInTranscriptMode) {
    TerminalScreen screen;
    EXPECT_EQ(screen.rows, 24u);
    EXPECT_EQ(screen.cols, 80u);
    EXPECT_TRUE(screen.cells.empty());  // made when the alternate screen opens
    EXPECT_FALSE(screen.alternate);
    EXPECT_TRUE(screen.cursor_visible);
    // Rows are joined by newlines with none after the last, so 24 blank rows give 23, even before
    // any cells exist.
    EXPECT_EQ(screen.render(), std::string(23, '\n'));
    EXPECT_EQ(screen.cell(23, 79), (console::TerminalCell{" ", ""}));
    screen.resize(3, 5);
    EXPECT_TRUE(screen.cells.empty());
    EXPECT_EQ(screen.feed(screen_esc + "[?1049hab"), "");
    EXPECT_EQ(screen.cells.size(), 3u * 5u);
    EXPECT_EQ(screen.render(), "ab\n\n");
}

// CSI sequences come back unchanged except the 1049 switch. Any other escape loses just ESC and
// the byte after it, which is why the title text "0;t" and its bell still come out.
TEST(TerminalScreen, TranscriptModePassesTextAndStylesButDropsOtherEscapes) {
    struct Case {
        std::string chunk;
        std::string out;
    };
    const Case cases[] = {
        {screen_esc + "[31mred", screen_esc + "[31mred"},
        {"a\r\nb\t\x07", "a\r\nb\t\x07"},
        {screen_esc + "c", ""},
        {screen_esc + "]0;t\x07", "0;t\x07"},
        {screen_esc + "[2J" + screen_esc + "[5;5H", screen_esc + "[2J" + screen_esc + "[5;5H"},
        {screen_esc + "[?1049h" + screen_esc + "[?1049l", ""},
        {screen_esc + "[?25l", screen_esc + "[?25l"},
        // A CSI sequence ends at its first non-parameter byte, whatever it is.
        {screen_esc + "[3~x", screen_esc + "[3~x"},
    };
    for (const Case& c : cases) {
        TerminalScreen screen;
        EXPECT_EQ(screen.feed(c.chunk), c.out);
        EXPECT_FALSE(screen.alternate);
    }
}

// Hiding the cursor in transcript mode is both recorded and passed on; on the alternate screen it
// is recorded and nothing is returned.
TEST(TerminalScreen, CursorVisibilityIsRecordedInBothModes) {
    TerminalScreen screen;
    screen.feed(screen_esc + "[?25l");
    EXPECT_FALSE(screen.cursor_visible);
    screen.feed(screen_esc + "[?1049h");
    EXPECT_EQ(screen.feed(screen_esc + "[?25h"), "");
    EXPECT_TRUE(screen.cursor_visible);
}

TEST(TerminalScreen, LinesOfDrawingLandOnTheirRows) {
    TerminalScreen screen = alternate_screen();
    EXPECT_EQ(screen.feed("ab\r\ncd"), "");
    EXPECT_EQ(screen.render(), "ab\ncd\n\n");
    EXPECT_EQ(screen.cursor_row, 1u);
    EXPECT_EQ(screen.cursor_col, 2u);
}

TEST(TerminalScreen, OneChunkMixesTranscriptSwitchAndDrawing) {
    TerminalScreen screen;
    screen.resize(2, 4);
    // The return value joins the transcript text from both sides of the switch, while "grid" fills
    // the four columns of row 0.
    EXPECT_EQ(screen.feed("before" + screen_esc + "[?1049hgrid" + screen_esc + "[?1049lafter"), "beforeafter");
    EXPECT_FALSE(screen.alternate);
    EXPECT_EQ(row_text(screen, 0), "grid");  // leaving keeps the grid
    screen.feed(screen_esc + "[?1049h");
    EXPECT_EQ(screen.render(), "\n");  // entering again clears it
}

TEST(TerminalScreen, LastColumnIsOverwrittenWithoutWrap) {
    TerminalScreen screen = alternate_screen(2, 3);
    // a, b and x fill columns 0 to 2. The cursor stays on column 2, so y replaces x there instead
    // of moving to the next row.
    screen.feed("abxy");
    EXPECT_EQ(row_text(screen, 0), "aby");
    EXPECT_EQ(screen.cursor_col, 2u);
    EXPECT_EQ(screen.cursor_row, 0u);
}

TEST(TerminalScreen, LineFeedOnLastRowOnlyReturnsToColumnZero) {
    TerminalScreen screen = alternate_screen(2, 3);
    // The first newline moves to row 1 and the second finds no row below. The one after "ab"
    // returns to column 0 without scrolling, so "ab" stays on row 1. No carriage return is needed.
    screen.feed("\n\nab\n");
    EXPECT_EQ(screen.cursor_row, 1u);
    EXPECT_EQ(screen.cursor_col, 0u);
    EXPECT_EQ(row_text(screen, 1), "ab ");
}

// Glyphs of two, three and four bytes take one cell each, the emoji included, so four glyphs leave
// the cursor on column 4.
TEST(TerminalScreen, ControlBytesAreIgnoredAndMultibyteGlyphsFillOneCell) {
    TerminalScreen screen = alternate_screen(1, 6);
    screen.feed(
        "\b\t\x07"
        "é─😀x");
    EXPECT_EQ(screen.cell(0, 0).text, "é");
    EXPECT_EQ(screen.cell(0, 1).text, "─");
    EXPECT_EQ(screen.cell(0, 2).text, "😀");
    EXPECT_EQ(screen.cell(0, 3).text, "x");
    EXPECT_EQ(screen.cursor_col, 4u);
}

TEST(TerminalScreen, GlyphCutByChunkEndIsStoredAsCut) {
    TerminalScreen screen = alternate_screen(1, 4);
    // These are the first two bytes of the three-byte "─". Unlike a cut escape sequence, a cut
    // glyph is drawn at once and not held for the next chunk.
    screen.feed("\xe2\x94");
    EXPECT_EQ(screen.cell(0, 0).text, "\xe2\x94");
    screen.feed("\x80");  // the stray continuation byte is a glyph of its own
    EXPECT_EQ(screen.cell(0, 1).text, "\x80");
}

TEST(TerminalScreen, SequencesSplitAcrossChunksActAsOne) {
    const std::vector<std::vector<std::string>> splits = {
        {screen_esc, "[2J"},
        {screen_esc + "[", "2J"},
        {screen_esc + "[2", "J"},
        {screen_esc, "[", "2", "J"},
    };
    for (const auto& chunks : splits) {
        TerminalScreen screen = alternate_screen(2, 3);
        screen.feed("abc");
        for (const std::string& chunk : chunks) EXPECT_EQ(screen.feed(chunk), "");
        EXPECT_EQ(screen.render(), "\n");
        EXPECT_TRUE(screen.pending.empty());
    }
    // In transcript mode the cut sequence is held back in pending while the text before it is
    // returned. The next chunk completes it, and it comes out whole.
    TerminalScreen transcript;
    EXPECT_EQ(transcript.feed("x" + screen_esc + "[3"), "x");
    EXPECT_EQ(transcript.pending, screen_esc + "[3");
    EXPECT_EQ(transcript.feed("1mred"), screen_esc + "[31mred");
}

// Parameters count from 1 and the cursor fields from 0, so [5;10H gives row 4, column 9, and a
// position of 0 acts as 1. A move without a count goes one step, but an explicit 0 goes none. In
// [?5A the piece "?5" is not a number, so the default of one step applies.
TEST(TerminalScreen, CursorCommandsStayInsideTheGrid) {
    struct Case {
        std::string sequence;
        std::uint64_t row;
        std::uint64_t col;
    };
    // Each case starts from row 5, column 5 on a 10 x 20 grid.
    const Case cases[] = {
        {"[5;10H", 4, 9}, {"[H", 0, 0},    {"[0;0H", 0, 0}, {"[999;999H", 9, 19}, {"[7H", 6, 0},
        {"[;3H", 0, 2},   {"[2;3f", 1, 2}, {"[A", 4, 5},    {"[0A", 5, 5},        {"[3A", 2, 5},
        {"[99A", 0, 5},   {"[B", 6, 5},    {"[99B", 9, 5},  {"[C", 5, 6},         {"[99C", 5, 19},
        {"[D", 5, 4},     {"[99D", 5, 0},  {"[2;9A", 3, 5}, {"[?5A", 4, 5},       {"[5Z", 5, 5},
    };
    for (const Case& c : cases) {
        TerminalScreen screen = alternate_screen(10, 20);
        screen.feed(screen_esc + "[6;6H");
        EXPECT_EQ(screen.feed(screen_esc + c.sequence), "");
        EXPECT_EQ(screen.cursor_row, c.row) << c.sequence;
        EXPECT_EQ(screen.cursor_col, c.col) << c.sequence;
    }
}

TEST(TerminalScreen, NegativeCountsMoveNothingAndPositionsClampToZero) {
    TerminalScreen screen = alternate_screen(10, 20);
    screen.feed(screen_esc + "[6;6H");
    // apply_csi() is called directly with the parameter text and final byte, so feed() has no part
    // in how the negative numbers are split off.
    for (char final : {'A', 'B', 'C', 'D'}) screen.apply_csi("-3", final);
    EXPECT_EQ(screen.cursor_row, 5u);
    EXPECT_EQ(screen.cursor_col, 5u);
    screen.apply_csi("-4;-4", 'H');
    EXPECT_EQ(screen.cursor_row, 0u);
    EXPECT_EQ(screen.cursor_col, 0u);
}

// Both directions include the cursor's own cell: [K leaves "e" of "efgh", and [1K leaves "gh"
// behind two blanks. The J forms do the same and also blank the rows below or above. An unknown
// mode such as 7 acts like 0.
TEST(TerminalScreen, EraseCommandsBlankTheirCells) {
    struct Case {
        std::string sequence;
        std::string rendered;
    };
    // A 3 x 4 grid full of letters, cursor at row 1, column 1.
    const Case cases[] = {
        {"[K", "abcd\ne\nijkl"}, {"[0K", "abcd\ne\nijkl"}, {"[7K", "abcd\ne\nijkl"}, {"[1K", "abcd\n  gh\nijkl"},
        {"[2K", "abcd\n\nijkl"}, {"[J", "abcd\ne\n"},      {"[1J", "\n  gh\nijkl"},  {"[2J", "\n\n"},
    };
    for (const Case& c : cases) {
        TerminalScreen screen = alternate_screen(3, 4);
        // Writing "ijkl" into the last row does not scroll, so the grid is full before the cursor
        // goes back to row 1, column 1.
        screen.feed("abcd\r\nefgh\r\nijkl" + screen_esc + "[2;2H");
        screen.feed(screen_esc + c.sequence);
        EXPECT_EQ(screen.render(), c.rendered) << c.sequence;
        EXPECT_EQ(screen.cursor_row, 1u);
        EXPECT_EQ(screen.cursor_col, 1u);
    }
}

// Each style sequence replaces the one before it, so the cell after bold and green holds green
// alone. Both ESC[0m and ESC[m store an empty style.
TEST(TerminalScreen, StylesAreStoredAsWholeSequences) {
    TerminalScreen screen = alternate_screen(2, 4);
    screen.feed(screen_esc + "[31mA" + screen_esc + "[0mB" + screen_esc + "[1m" + screen_esc + "[32mC" + screen_esc +
                "[mD");
    EXPECT_EQ(screen.cell(0, 0).style, screen_esc + "[31m");
    EXPECT_EQ(screen.cell(0, 1).style, "");
    EXPECT_EQ(screen.cell(0, 2).style, screen_esc + "[32m");  // not merged with the bold
    EXPECT_EQ(screen.cell(0, 3).style, "");
    EXPECT_EQ(screen.render(),
              screen_esc + "[31mA" + screen_esc + "[0mB" + screen_esc + "[32mC" + screen_esc + "[0mD\n");
}

TEST(TerminalScreen, RenderClosesStylesAndDropsOnlyTrailingPlainSpaces) {
    TerminalScreen screen = alternate_screen(4, 4);
    // In the last row the plain space after "c" survives because a styled space follows it, while
    // the unwritten fourth cell is trimmed.
    screen.feed("a   \r\n" + screen_esc + "[7mb  \r\nwxyz\r\n" + screen_esc + "[0mc " + screen_esc + "[1m " +
                screen_esc + "[0m");
    // Styled spaces stay; a style running over a row end is closed and opened again.
    EXPECT_EQ(screen.render(), "a\n" + screen_esc + "[7mb  " + screen_esc + "[0m\n" + screen_esc + "[7mwxyz" +
                                   screen_esc + "[0m\nc " + screen_esc + "[1m " + screen_esc + "[0m");
}

TEST(TerminalScreen, EnteringAlternateScreenResetsStyleAndCursor) {
    TerminalScreen screen = alternate_screen(2, 3);
    // The x is drawn in red at row 1, column 2, before leaving. After entering again, y lands at
    // the top left with no style and the x is gone.
    screen.feed(screen_esc + "[31m" + screen_esc + "[2;3Hx" + screen_esc + "[?1049l" + screen_esc + "[?1049hy");
    EXPECT_EQ(screen.cell(0, 0), (console::TerminalCell{"y", ""}));
    EXPECT_EQ(screen.cell(1, 2).text, " ");
}

// Cells cut off by shrinking do not come back when the grid grows again; the new ones are blank. A
// size of 0 is raised to 1, which leaves the single cell "a".
TEST(TerminalScreen, ResizeKeepsTopLeftAndClampsCursor) {
    TerminalScreen screen = alternate_screen(3, 4);
    screen.feed("abcd\r\nefgh\r\nijkl");
    screen.resize(2, 2);
    EXPECT_EQ(screen.render(), "ab\nef");
    EXPECT_EQ(screen.cursor_row, 1u);
    EXPECT_EQ(screen.cursor_col, 1u);
    screen.resize(3, 3);
    EXPECT_EQ(screen.render(), "ab\nef\n");
    screen.resize(0, 0);
    EXPECT_EQ(screen.rows, 1u);
    EXPECT_EQ(screen.cols, 1u);
    EXPECT_EQ(screen.cursor_row, 0u);
    EXPECT_EQ(screen.cursor_col, 0u);
    EXPECT_EQ(screen.render(), "a");
    EXPECT_TRUE(screen.alternate);
}

TEST(TerminalScreen, ReadsOutsideTheGridGiveTheBlankCell) {
    TerminalScreen screen = alternate_screen(2, 2);
    screen.feed("ab");
    const console::TerminalCell& outside = screen.cell(5, 0);
    EXPECT_EQ(outside, (console::TerminalCell{" ", ""}));
    EXPECT_EQ(&outside, &screen.cell(0, 9));  // one shared cell
}

// None of the three sequences moves the cursor, so the letters stay adjacent. ESC c takes just
// those two bytes, and the b after it is drawn.
TEST(TerminalScreen, UnknownSequencesAndEscapesAreIgnoredOnTheGrid) {
    TerminalScreen screen = alternate_screen(1, 6);
    screen.feed("a" + screen_esc + "[5Z" + screen_esc + "cb" + screen_esc + "[3~c");
    EXPECT_EQ(row_text(screen, 0), "abc   ");
}

}  // namespace

namespace {

// Everything the screen remembers, for comparing two screens.
std::string state_of(const TerminalScreen& screen) {
    // The grid size is left out, so compare screens of equal size. Pending is included because a
    // sequence cut off at the end of the data must be held identically too.
    std::string state = screen.render();
    state += "|" + std::to_string(screen.cursor_row) + "," + std::to_string(screen.cursor_col) + "|" + screen.style +
             "|" + (screen.alternate ? "alt" : "main") + (screen.cursor_visible ? "+cursor" : "") + "|" +
             screen.pending;
    return state;
}

TEST(TerminalScreen, ChunkBoundariesDoNotChangeTheResult) {
    // ASCII only: a multibyte glyph cut by a chunk end is stored cut on purpose.
    const std::vector<std::string> pieces = {
        screen_esc, "[",  "?1049h", "?1049l", "?25l", "?25h", "2J", "K",  "1K", "3;4H", "H",  "A",  "2B", "C", "D",
        "31m",      "0m", "m",      ";",      "?",    "7",    "x",  "yz", " ",  "\r",   "\n", "\t", "]",  "c",
    };
    // The fixed seed makes each run use the same data and cuts, so a reported round can be
    // reproduced by running the rounds up to it.
    std::mt19937 random(20261216);
    for (int round = 0; round < 400; ++round) {
        std::string data;
        int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) data += pieces[random() % pieces.size()];

        TerminalScreen whole;
        whole.resize(5, 7);
        std::string whole_out = whole.feed(data);

        TerminalScreen split;
        split.resize(5, 7);
        std::string split_out;
        for (std::size_t at = 0; at < data.size();) {
            // Chunks are one to four bytes long, short enough to cut "?1049h" at least once. The
            // last may ask for more than is left; substr() shortens it and the loop then ends.
            std::size_t length = 1 + random() % 4;
            split_out += split.feed(std::string_view(data).substr(at, length));
            at += length;
        }
        ASSERT_EQ(split_out, whole_out) << "round " << round;
        ASSERT_EQ(state_of(split), state_of(whole)) << "round " << round;
    }
}

}  // namespace
