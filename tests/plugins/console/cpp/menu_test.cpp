/*
 * Checks the strings a terminal menu is made of, from measuring and cutting styled text up to
 * whole numbered, cursor and plain lists. The small functions are compared with literal text, and
 * the tests of whole menus then build their expected lines from those same functions. Column width
 * ties it all together: a framed line measures its inner width plus four, for two leading spaces
 * and two sides, and the inner width stays between 38 and 74. No terminal is needed, since its
 * height is passed in as a number and the result is a list of lines.
 */
#include "plugins/console/cpp/repl/menu.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace menu = console::menu;
using menu::MenuState;

// Whole strings are compared, so these sequences and the hint text must match what the menu code
// emits byte for byte.
std::string const dim = "\x1b[2m";
std::string const bold = "\x1b[1m";
std::string const reset = "\x1b[0m";
std::string const green = "\x1b[92m";
std::string const red = "\x1b[91m";
std::string const cyan = "\x1b[96m";
std::string const ground = "\x1b[100m";
std::string const hint = "↑↓ move · ↵ select · esc cancel";

// What frame_row draws around an already padded body.
std::string row(const std::string& padded) { return "  " + dim + "│" + reset + padded + dim + "│" + reset; }
std::string empty_row(std::size_t inner) { return row(std::string(inner, ' ')); }
// Padding is counted in columns and not in bytes, so styles and multibyte characters do not
// shorten it. The body must not be wider than inner, because the unsigned subtraction would wrap
// around to a huge count.
std::string pad(const std::string& body, std::size_t inner) {
    return body + std::string(inner - menu::width(body), ' ');
}

// Each code point counts as one column, even a wide one: the emoji and the Chinese character
// together measure 2.
TEST(MenuWidth, CountsCodePointsOutsideCompleteSequences) {
    struct Case {
        std::string text;
        std::size_t width;
        std::string bare;
    };
    // A sequence without its end counts as text, so an escape byte, '[', '1' and '2' measure 4.
    // After the digits a '%' or a space also ends the sequence and takes no column. Stray
    // continuation bytes have no width, yet bare keeps them. Their literal is split because the
    // 'a' would otherwise be read as another hex digit.
    const Case cases[] = {
        {"", 0, ""},
        {"\x1b", 1, "\x1b"},
        {"\x1b[12", 4, "\x1b[12"},
        {"\x1bx", 2, "\x1bx"},
        {"na\xc3\xafve", 5, "na\xc3\xafve"},
        {dim + "x" + reset, 1, "x"},
        {"\x1b[1%", 0, ""},
        {"\x1b[1 a", 1, "a"},
        {"\x1b[?25l─┤", 2, "─┤"},
        {"😀漢", 2, "😀漢"},
        {"\x80\x80"
         "a",
         1,
         "\x80\x80"
         "a"},
        // An unfinished sequence is text, and what follows its escape byte is looked at again.
        {"\x1b\x1b[31mz", 2, "\x1bz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(menu::width(c.text), c.width) << c.text;
        EXPECT_EQ(menu::bare(c.text), c.bare) << c.text;
    }
}

// The limit includes the ellipsis: seven letters cut to 6 columns keep five letters and the "…".
// The reset is added only when something was cut, because the cut may have removed the one that
// ended an open style.
TEST(MenuFit, CutsToColumnsWithEllipsisAndReset) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string fitted;
    };
    const Case cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcde…" + reset},
        {"abc", 1, "…" + reset},
        {bold + "abcdefgh" + reset, 4, bold + "abc…" + reset},
        // Sequences before the cut are kept, also right after the last kept code point.
        {"ab" + red + "cd" + reset + "ef", 3, "ab" + red + "…" + reset},
        {"ab" + red + "cd" + reset + "ef", 5, "ab" + red + "cd" + reset + "…" + reset},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9…" + reset},
        {"─────", 4, "───…" + reset},
        {dim + "x" + reset, 1, dim + "x" + reset},
    };
    for (const Case& c : cases) {
        std::string fitted = menu::fit(c.text, c.max);
        EXPECT_EQ(fitted, c.fitted) << c.text << " to " << c.max;
        EXPECT_LE(menu::width(fitted), c.max);
    }
}

TEST(MenuRule, RepeatsTheHorizontalGlyph) {
    EXPECT_EQ(menu::rule(0), "");
    EXPECT_EQ(menu::rule(3), "───");
}

TEST(MenuFrame, WidthStaysWithinBounds) {
    struct Case {
        std::size_t title;
        std::vector<std::size_t> rows;
        std::size_t inner;
    };
    // A title needs four columns more than its text and a row two more. So a title of 34 just
    // fills the minimum of 38, and one of 35 gives 39. The widest row decides, 60 giving 62, and
    // 73 + 2 = 75 is held at 74.
    const Case cases[] = {
        {0, {}, 38},   {34, {}, 38},  {35, {}, 39},          {70, {}, 74},  {71, {}, 74},
        {200, {}, 74}, {5, {50}, 52}, {5, {10, 60, 20}, 62}, {5, {73}, 74},
    };
    for (const Case& c : cases) {
        std::vector<std::string> rows;
        // The styles around the text show that only visible columns are counted.
        for (std::size_t n : c.rows) rows.push_back(dim + std::string(n, 'r') + reset);
        EXPECT_EQ(menu::frame_width(bold + std::string(c.title, 't') + reset, rows), c.inner) << c.title;
    }
}

TEST(MenuFrame, TopBorderCarriesTheTitleAndFillsTheWidth) {
    // Between the corners stand the glyph and space (2), the title (4), a space (1) and the rule
    // (31), which makes 38.
    EXPECT_EQ(menu::frame_top("Pick", 38),
              "  " + dim + "╭─ " + reset + bold + "Pick" + reset + dim + " " + menu::rule(31) + "╮" + reset);

    // The longest title that fits uncut: 2 + 70 + 1 leaves one column of the 74 for the rule.
    std::string title70(70, 't');
    EXPECT_EQ(menu::frame_top(title70, 74), "  " + dim + "╭─ " + reset + bold + title70 + reset + dim + " ─╮" + reset);

    std::string title71(71, 't');
    ASSERT_EQ(menu::frame_width(title71, {}), 74u);
    // One column more and the title is cut to 69 letters and the ellipsis. Of the two resets the
    // first comes from the cut, the second closes the bold.
    EXPECT_EQ(menu::frame_top(title71, 74),
              "  " + dim + "╭─ " + reset + bold + std::string(69, 't') + "…" + reset + reset + dim + " ─╮" + reset);
    for (std::size_t inner : {38u, 50u, 74u}) {
        for (std::size_t title : {0u, 10u, 70u, 71u, 300u})
            EXPECT_EQ(menu::width(menu::frame_top(std::string(title, 'x'), inner)), inner + 4) << title;
    }
}

TEST(MenuFrame, RowsDividerAndBottom) {
    EXPECT_EQ(menu::frame_row("hi", 38), row(pad("hi", 38)));
    EXPECT_EQ(menu::frame_row("", 38), empty_row(38));
    // The style covers the padding as well and is closed before the right side is drawn, so the
    // background fills the row but does not touch the border.
    EXPECT_EQ(menu::frame_row("x", 38, ground),
              "  " + dim + "│" + reset + ground + pad("x", 38) + reset + dim + "│" + reset);
    // A cut body keeps one space before the side.
    EXPECT_EQ(menu::frame_row(std::string(100, 'b'), 40), row(std::string(38, 'b') + "…" + reset + " "));
    // A body may take up to inner - 1 columns, so 39 letters fit in 40 without a cut.
    EXPECT_EQ(menu::frame_row(std::string(39, 'b'), 40), row(std::string(39, 'b') + " "));
    EXPECT_EQ(menu::frame_divider(3), "  " + dim + "├───┤" + reset);
    EXPECT_EQ(menu::frame_bottom(3), "  " + dim + "╰───╯" + reset);
}

TEST(MenuNumbered, DrawsFramedNumberedRowsAndMarksSelected) {
    // The selected index counts from zero, so 1 marks the item numbered 2. The marker takes the
    // place of two of the four leading spaces, which keeps the numbers aligned.
    std::vector<std::string> lines = menu::numbered_menu("Pick", {"alpha", red + "beta" + reset}, 1);
    const std::vector<std::string> expected = {
        "",
        menu::frame_top("Pick", 38),
        empty_row(38),
        row(pad("    " + green + "1" + reset + "  alpha", 38)),
        row(pad("  " + cyan + "❯ " + reset + green + "2" + reset + "  " + red + "beta" + reset, 38)),
        empty_row(38),
        menu::frame_bottom(38),
        "",
    };
    EXPECT_EQ(lines, expected);
}

TEST(MenuNumbered, EmptyAndTwoDigitLists) {
    // Without items both spacer rows remain, so six lines are the fixed part of every numbered
    // menu without headings.
    const std::vector<std::string> empty = {
        "", menu::frame_top("T", 38), empty_row(38), empty_row(38), menu::frame_bottom(38), ""};
    EXPECT_EQ(menu::numbered_menu("T", {}, 0), empty);

    std::vector<std::string> items(12, "x");
    std::vector<std::string> lines = menu::numbered_menu("T", items, 99);  // out of range: nothing marked
    ASSERT_EQ(lines.size(), 12u + 6u);
    // Items start at index 3, after the empty line, the top border and the spacer row. Numbers are
    // right-aligned to the widest one, hence the space before 1 when the list goes up to 12.
    EXPECT_EQ(lines[3], row(pad("    " + green + " 1" + reset + "  x", 38)));
    EXPECT_EQ(lines[14], row(pad("    " + green + "12" + reset + "  x", 38)));
}

TEST(MenuNumbered, LongItemsWidenTheFrameUpToTheMaximum) {
    std::string item(50, 'i');
    std::vector<std::string> lines = menu::numbered_menu("T", {item}, 0);
    // "  ❯ 1  " and the item measure 57 columns, so the frame is 59 wide.
    EXPECT_EQ(lines[1], menu::frame_top("T", 59));
    // 78 is the maximum inner width of 74 plus the four columns outside it.
    for (const std::string& line : menu::numbered_menu("T", {std::string(300, 'i')}, 0))
        EXPECT_LE(menu::width(line), 78u);
}

std::vector<std::string> items_of(std::size_t n) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back("item " + std::to_string(i));
    return items;
}

// An item row without the cursor, for menus whose short labels leave the frame at its minimum of
// 38.
std::string item_row(std::size_t i) { return menu::frame_row("    item " + std::to_string(i), 38); }

TEST(MenuCursor, SmallListWithoutTerminalHeight) {
    // A height of 0 sets no limit, so every item is drawn and no arrow rows appear.
    std::vector<std::string> lines = menu::cursor_menu("Pick", {"a", "b"}, 1, MenuState::choosing, 0);
    const std::vector<std::string> expected = {
        "",
        menu::frame_top("Pick", 38),
        empty_row(38),
        menu::frame_row("    a", 38),
        menu::frame_row("  " + cyan + "❯ " + reset + bold + "b" + reset, 38),
        empty_row(38),
        menu::frame_divider(38),
        "  " + dim + "│" + reset + ground + pad("    " + hint, 38) + reset + dim + "│" + reset,
        menu::frame_bottom(38),
        "",
    };
    EXPECT_EQ(lines, expected);
}

TEST(MenuCursor, FinishedMenusKeepTheirHeightWithoutHint) {
    std::vector<std::string> chosen = menu::cursor_menu("Pick", {"a", red + "b" + reset}, 1, MenuState::chosen, 0);
    std::vector<std::string> cancelled = menu::cursor_menu("Pick", {"a", red + "b" + reset}, 1, MenuState::cancelled,
                                                           0);
    // A state value outside the three tested ones is drawn like choosing, as the last check of
    // this test shows.
    std::vector<std::string> choosing = menu::cursor_menu("Pick", {"a", red + "b" + reset}, 1,
                                                          static_cast<MenuState>(7), 0);
    ASSERT_EQ(chosen.size(), 10u);
    ASSERT_EQ(cancelled.size(), 10u);
    // Index 4 is the second item, the one under the cursor. A chosen item keeps its own red, while
    // a cancelled one loses its styles and is drawn dim.
    EXPECT_EQ(chosen[4], menu::frame_row("  " + green + "✓ " + reset + red + "b" + reset, 38));
    EXPECT_EQ(cancelled[4], menu::frame_row("  " + red + "✗ " + reset + dim + "b" + reset, 38));
    // The divider and the hint turn into empty rows and are not dropped, so the finished menu has
    // the same ten lines as the one being chosen from.
    for (const auto* lines : {&chosen, &cancelled}) {
        EXPECT_EQ((*lines)[6], empty_row(38));
        EXPECT_EQ((*lines)[7], empty_row(38));
    }
    EXPECT_EQ(choosing, menu::cursor_menu("Pick", {"a", red + "b" + reset}, 1, MenuState::choosing, 0));
}

TEST(MenuCursor, TallTerminalScrollsWithArrowRows) {
    std::vector<std::string> items = items_of(30);
    // Of 24 rows 7 go to the frame and its spacing and 3 more are given up when the list scrolls,
    // which leaves 14 items. With the cursor on 20 the window shows items 7 to 20, so 7 are hidden
    // above and 30 - 21 = 9 below.
    std::vector<std::string> lines = menu::cursor_menu("Pick", items, 20, MenuState::choosing, 24);
    // empty, top, empty row, up row, 14 items, down row, empty row, divider, hint, bottom, empty
    ASSERT_EQ(lines.size(), 3u + 1u + 14u + 1u + 5u);
    EXPECT_EQ(lines[3], menu::frame_row("    " + dim + "↑ 7 more" + reset, 38));
    EXPECT_EQ(lines[4], item_row(7));
    EXPECT_EQ(lines[16], item_row(19));
    EXPECT_EQ(lines[17], menu::frame_row("  " + cyan + "❯ " + reset + bold + "item 20" + reset, 38));
    EXPECT_EQ(lines[18], menu::frame_row("    " + dim + "↓ 9 more" + reset, 38));

    // At either end the arrow row that has nothing to announce stays as an empty row, so the menu
    // does not change height while scrolling. From the top, items 0 to 13 are shown and 16 remain.
    std::vector<std::string> top = menu::cursor_menu("Pick", items, 0, MenuState::choosing, 24);
    ASSERT_EQ(top.size(), lines.size());
    EXPECT_EQ(top[3], empty_row(38));
    EXPECT_EQ(top[18], menu::frame_row("    " + dim + "↓ 16 more" + reset, 38));

    std::vector<std::string> bottom = menu::cursor_menu("Pick", items, 29, MenuState::choosing, 24);
    EXPECT_EQ(bottom[18], empty_row(38));
}

TEST(MenuCursor, VisibleRowsFollowTerminalHeight) {
    struct Case {
        std::size_t items;
        int rows;
        std::size_t lines;  // total lines drawn
    };
    // Small terminals: empty line and top, then divider, hint and bottom. Roomy ones add an
    // empty row at each end of the list and a closing empty line.
    const Case cases[] = {
        {6, 12, 2 + 6 + 3},                                        // 12 - 5 = 7 > 6 shows all, no arrow rows
        {7, 12, 2 + 1 + 4 + 1 + 3},                                // 12 - 5 - 3 = 4 items between arrow rows
        {50, 8, 2 + 50 + 3},                                       // at or below the threshold every item shows
        {50, 0, 3 + 50 + 5},         {50, 11, 2 + 1 + 3 + 1 + 3},  // 11 - 5 - 3
        {50, 9, 2 + 1 + 1 + 1 + 3},                                // at least one item
        {10, 17, 3 + 1 + 7 + 1 + 5},                               // roomy: 17 - 7 = 10 is not above 10, so 7 items
        {10, 18, 3 + 10 + 5},                                      // roomy: 18 - 7 = 11 is above 10, so all
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = menu::cursor_menu("T", items_of(c.items), 0, MenuState::choosing, c.rows);
        EXPECT_EQ(lines.size(), c.lines) << c.items << " items, " << c.rows << " rows";
    }
    // Index 11 is the lower arrow row: three lines above the list, the empty upper arrow row, then
    // seven items. 10 - 7 leaves 3 to announce.
    std::vector<std::string> roomy = menu::cursor_menu("T", items_of(10), 0, MenuState::choosing, 17);
    EXPECT_EQ(roomy[4 + 7], menu::frame_row("    " + dim + "↓ 3 more" + reset, 38));
}

TEST(MenuCursor, LongItemsWidenTheFrame) {
    std::vector<std::string> lines = menu::cursor_menu("T", {std::string(60, 'w')}, 0, MenuState::chosen, 0);
    // The four columns before the label and the two a row needs make 60 + 4 + 2 = 66, and the
    // whole line measures 70.
    EXPECT_EQ(lines[1], menu::frame_top("T", 66));
    for (const std::string& line : lines) EXPECT_LE(menu::width(line), 70u);
}

// A sectioned menu: each heading on a line of its own above its items; only the items are
// numbered and only an item takes the cursor, whichever way the list is drawn.
TEST(MenuHeadings, HeadingsStandAboveTheirItemsAndTakeNoNumberOrCursor) {
    // A heading carries the index of the item it stands above, so Sensor comes just before Offset,
    // item 2.
    const std::vector<infra::ChoiceHeading> headings{{0, "Motor"}, {2, "Sensor"}};
    const std::vector<std::string> items{"Pole pairs", "P gain", "Offset"};
    // Keeps only the lines that hold one of the known texts, in drawing order and without styles.
    // Frame and hint lines fall away, so the positions below do not depend on the layout around
    // the list.
    auto order = [](const std::vector<std::string>& lines) {
        std::vector<std::string> seen;
        for (const std::string& line : lines) {
            const std::string bare = menu::bare(line);
            for (const char* text : {"Motor", "Pole pairs", "P gain", "Sensor", "Offset"})
                if (bare.find(text) != std::string::npos) seen.push_back(bare);
        }
        return seen;
    };
    const std::vector<std::string> numbered = order(menu::numbered_menu("Params", items, 2, headings));
    ASSERT_EQ(numbered.size(), 5u);
    EXPECT_NE(numbered[0].find("Motor"), std::string::npos);
    EXPECT_NE(numbered[1].find("1  Pole pairs"), std::string::npos);
    EXPECT_NE(numbered[2].find("2  P gain"), std::string::npos);
    EXPECT_NE(numbered[3].find("Sensor"), std::string::npos);
    EXPECT_NE(numbered[4].find("❯ 3  Offset"), std::string::npos);
    // Entries 0 and 3 are the headings. The digits run on past them, with Offset getting 3 and not
    // 4 or 5.
    for (int heading : {0, 3}) {
        EXPECT_EQ(numbered[heading].find_first_of("0123456789"), std::string::npos) << numbered[heading];
        EXPECT_EQ(numbered[heading].find("❯"), std::string::npos) << numbered[heading];
    }

    const std::vector<std::string> walked = order(
        menu::cursor_menu("Params", items, 2, MenuState::choosing, 0, headings));
    ASSERT_EQ(walked.size(), 5u);
    EXPECT_NE(walked[0].find("Motor"), std::string::npos);
    EXPECT_NE(walked[3].find("Sensor"), std::string::npos);
    EXPECT_NE(walked[4].find("❯ Offset"), std::string::npos);
    for (int other : {0, 1, 2, 3}) EXPECT_EQ(walked[other].find("❯"), std::string::npos) << walked[other];
}

// On a short terminal the window scrolls over headings and items and keeps the cursor's item
// in view.
TEST(MenuHeadings, AScrolledMenuKeepsTheCursorsItemInView) {
    std::vector<std::string> items;
    std::vector<infra::ChoiceHeading> headings;
    for (int i = 0; i < 30; ++i) {
        // A heading every five items adds 6 lines to the 30 items, far more than the 16 rows
        // offered below.
        if (i % 5 == 0) headings.push_back({static_cast<std::size_t>(i), "Section " + std::to_string(i / 5)});
        items.push_back("field " + std::to_string(i));
    }
    // The first item, the last one of a section just before the next heading, and the last of the
    // list.
    for (std::size_t cursor : {0u, 14u, 29u}) {
        const auto lines = menu::cursor_menu("Params", items, cursor, MenuState::choosing, 16, headings);
        EXPECT_LE(lines.size(), 16u) << cursor;
        // The trailing space makes the number match as a whole, and the padding after the label
        // supplies it.
        const std::string wanted = "❯ field " + std::to_string(cursor) + " ";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return menu::bare(l).find(wanted) != std::string::npos;
        })) << cursor;
    }
}

TEST(MenuPlain, NumberedListWithoutStyles) {
    // Plain output drops the styles of both title and items, and an empty title still gives its
    // line break.
    EXPECT_EQ(menu::plain_menu("Pick", {"a", "b"}), "Pick\n  1) a\n  2) b\n");
    EXPECT_EQ(menu::plain_menu(bold + "Pick" + reset, {red + "a" + reset}), "Pick\n  1) a\n");
    EXPECT_EQ(menu::plain_menu("", {}), "\n");
}

}  // namespace

namespace {

// Random labels mixing styles, multibyte text and lone escapes. (A label ending in an
// unfinished sequence is left out: the padding after it would complete the sequence.)
std::string random_label(std::mt19937& random) {
    // The long piece makes labels that must be cut, since three of them already need 90 columns. A
    // count of zero gives an empty label.
    const std::vector<std::string> pieces = {
        "a",    "word ",   "na\xc3\xafve",      "─", "😀", bold, reset, red + "x" + reset,
        "\x1b", "\x1b[1%", std::string(30, 'w')};
    std::string label;
    int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) label += pieces[random() % pieces.size()];
    return label;
}

TEST(MenuFrame, EveryFramedLineOfAMenuHasTheSameWidth) {
    // The fixed seed gives the same menus on every run, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937 random(1216);
    for (int round = 0; round < 300; ++round) {
        std::string title = random_label(random);
        std::vector<std::string> items(random() % 14);
        for (std::string& item : items) item = random_label(random);
        int rows = static_cast<int>(random() % 30);
        auto state = static_cast<MenuState>(random() % 3);
        // The cursor may reach 15 while there are at most 13 items, so empty lists and indexes out
        // of range are covered too. Heights from 0 to 29 include unlimited, short and roomy
        // layouts.
        for (const auto& lines : {menu::numbered_menu(title, items, random() % 16),
                                  menu::cursor_menu(title, items, random() % 16, state, rows)}) {
            std::size_t framed = menu::width(lines[1]);
            EXPECT_GE(framed, 38u + 4u);
            EXPECT_LE(framed, 78u);
            for (const std::string& line : lines) {
                if (!line.empty()) {
                    EXPECT_EQ(menu::width(line), framed) << "round " << round << ": " << line;
                }
            }
        }
    }
}

}  // namespace
