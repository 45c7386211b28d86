/*
 * Checks how SGR escape sequences become Qt formats, HTML and painted list rows. The format tests
 * run text through insert_ansi into a document, or bare codes through apply_sgr, and look at the
 * properties that result. The HTML test compares whole strings from ansi_to_html. The row tests
 * draw a list through the AnsiRows delegate and compare pictures, so they depend on no particular
 * font or style.
 */
#include "plugins/console/cpp/qt/ansi_format.hpp"

#include <string>
#include <vector>

#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QStyleOptionViewItem>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "plugins/console/cpp/qt/ansi_rows.hpp"

namespace {

// A std::string, so that + can join it to a literal; two literals cannot be added.
std::string const esc = "\x1b";

struct Fragment {
    QString text;
    QTextCharFormat format;
};

// Puts the text into a throwaway document and reads back its runs. Qt keeps neighbouring
// characters of one format in one fragment, so the number of fragments shows where the format
// changes. Text and format are copied out because the document goes when the function returns.
std::vector<Fragment> inserted(const std::string& text) {
    QTextDocument document;
    QTextCursor cursor(&document);
    console::insert_ansi(cursor, text);
    std::vector<Fragment> fragments;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            fragments.push_back({it.fragment().text(), it.fragment().charFormat()});
    return fragments;
}

// Applies all the codes in one call to an empty format, so a property that is present afterwards
// was set by these codes, and their order counts.
QTextCharFormat format_of(const std::vector<int>& codes) {
    QTextCharFormat format;
    console::apply_sgr(format, codes);
    return format;
}

QString html(const std::string& text) { return console::ansi_to_html(text); }

TEST(AnsiFormat, PaletteHoldsTheConsoleColours) {
    const char* const names[] = {"#000000", "#cd3131", "#0dbc79", "#b58900", "#2472c8", "#bc3fbc",
                                 "#11a8cd", "#767676", "#666666", "#f14c4c", "#23d18b", "#c9a227",
                                 "#3b8eea", "#d670d6", "#29b8db", "#3b3b3b"};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(console::ansi_colour(i).name(), names[i]) << i;
}

TEST(AnsiFormat, InsertRunsInTheirFormats) {
    std::vector<Fragment> fragments = inserted(esc + "[31mred" + esc + "[0m plain");
    ASSERT_EQ(fragments.size(), 2u);
    EXPECT_EQ(fragments[0].text, "red");
    EXPECT_EQ(fragments[0].format.foreground().color().name(), "#cd3131");
    EXPECT_EQ(fragments[1].text, " plain");
    // After code 0 the properties must be absent, not set to some default, so the text takes the
    // colour and weight of whatever shows it.
    EXPECT_FALSE(fragments[1].format.hasProperty(QTextFormat::ForegroundBrush));
    EXPECT_FALSE(fragments[1].format.hasProperty(QTextFormat::FontWeight));

    // A sequence that is no colour code is dropped up to and including its first letter: ESC[2J
    // goes, and ESC[3~c goes with its c, which leaves "de". The last one ends before any letter
    // comes, so it stays as text.
    std::vector<Fragment> dropped = inserted("a" + esc + "[2Jb" + esc + "[3~cde" + esc + "[31");
    QString all;
    for (const Fragment& f : dropped) all += f.text;
    EXPECT_EQ(all, QString::fromUtf8("abde\x1b[31"));

    // Two-byte and three-byte characters must come through whole and in a single run.
    std::vector<Fragment> utf8 = inserted(esc + "[1mna\xc3\xafve ─");
    ASSERT_EQ(utf8.size(), 1u);
    EXPECT_EQ(utf8[0].text, QString::fromUtf8("na\xc3\xafve ─"));
}

TEST(AnsiFormat, SgrCodesChangeTheFormat) {
    QTextCharFormat bold_blue = format_of({1, 34});
    EXPECT_EQ(bold_blue.intProperty(QTextFormat::FontWeight), 700);
    // A foreground code from 30 to 37 picks palette entry code minus 30, so 34 gives entry 4.
    EXPECT_EQ(bold_blue.foreground().color(), console::ansi_colour(4));

    // Bold and faint share the one weight property, so whichever comes later wins: 300 for faint,
    // 700 for bold.
    EXPECT_EQ(format_of({1, 2}).intProperty(QTextFormat::FontWeight), 300);
    EXPECT_EQ(format_of({2, 1}).intProperty(QTextFormat::FontWeight), 700);
    EXPECT_EQ(format_of({1, 22}).intProperty(QTextFormat::FontWeight), 700);  // only 0 undoes bold
    EXPECT_TRUE(format_of({3}).fontItalic());
    EXPECT_EQ(format_of({4}).underlineStyle(), QTextCharFormat::SingleUnderline);

    EXPECT_EQ(format_of({38, 2, 10, 20, 30}).foreground().color(), QColor(10, 20, 30));
    // 300 is beyond a colour channel's 255, so QColor is invalid, yet the five codes are still
    // taken as a colour and the brush is set.
    EXPECT_FALSE(format_of({38, 2, 300, 0, 0}).foreground().color().isValid());
    EXPECT_TRUE(format_of({38, 2, 300, 0, 0}).hasProperty(QTextFormat::ForegroundBrush));
    // The 256-colour form is not read as a colour: 38 and 5 do nothing, and the 1 left over turns
    // bold on.
    QTextCharFormat not_256 = format_of({38, 5, 1});
    EXPECT_EQ(not_256.intProperty(QTextFormat::FontWeight), 700);
    EXPECT_FALSE(not_256.hasProperty(QTextFormat::ForegroundBrush));
    EXPECT_FALSE(format_of({38, 2, 1, 2}).hasProperty(QTextFormat::ForegroundBrush));  // too short: codes of their own

    // The bright codes pick the upper half of the palette: 91 is entry 91 - 90 + 8 = 9, and the
    // background 104 is entry 104 - 100 + 8 = 12.
    EXPECT_EQ(format_of({91}).foreground().color().name(), "#f14c4c");
    EXPECT_EQ(format_of({104}).background().color(), console::ansi_colour(12));
    EXPECT_EQ(format_of({42}).background().color(), console::ansi_colour(2));
    EXPECT_EQ(format_of({97}).foreground().color(), console::ansi_colour(15));
    // 39 and 49 remove the brush instead of setting a default colour.
    EXPECT_FALSE(format_of({31, 39}).hasProperty(QTextFormat::ForegroundBrush));
    EXPECT_FALSE(format_of({41, 49}).hasProperty(QTextFormat::BackgroundBrush));
    EXPECT_TRUE(format_of({1, 3, 31, 0}).properties().isEmpty());
    // Codes without a meaning here, among them 98 and 108 just past the bright ranges and a
    // negative one, must leave no property behind.
    EXPECT_TRUE(format_of({22, 23, 24, 27, 48, 98, 108, -1}).properties().isEmpty());
}

TEST(AnsiFormat, HtmlRuns) {
    struct Case {
        std::string text;
        QString html;
    };
    // Spaces become &nbsp; so that HTML does not collapse them. Faint text has no weight in HTML
    // and turns grey, unless the run has a colour of its own, which then wins. A run without text
    // gives no span at all.
    const Case cases[] = {
        {"", ""},
        {"a < b", "a&nbsp;&lt;&nbsp;b"},
        {"\"&\"", "&quot;&amp;&quot;"},
        {esc + "[1mx", "<span style=\"font-weight:bold\">x</span>"},
        {esc + "[2mx", "<span style=\"color:#767676\">x</span>"},
        {esc + "[2;31mx", "<span style=\"color:#cd3131\">x</span>"},
        {esc + "[1;3;4;92mx y",
         "<span style=\"color:#23d18b;font-weight:bold;font-style:italic;text-decoration:underline\">x&nbsp;y</span>"},
        {esc + "[41mx", "x"},  // no background in HTML
        {esc + "[31mr" + esc + "[0mp", "<span style=\"color:#cd3131\">r</span>p"},
        {esc + "[31m" + esc + "[0m", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(html(c.text), c.html) << c.text;
}

// The first row of a list drawn through the delegate, selected or not.
QImage painted(const QString& text, bool selected) {
    QListWidget list;
    list.resize(240, 80);
    // The view does not take ownership of a delegate, so the list is made its parent and deletes
    // it.
    list.setItemDelegate(new console::AnsiRows(&list));
    list.addItem(text);
    // The second row gives the selection somewhere to go when the first must be unselected.
    list.addItem("other");
    list.setCurrentRow(selected ? 0 : 1);
    QRect row = list.visualItemRect(list.item(0));
    // Only the first row's rectangle is grabbed, so the other row cannot influence a comparison.
    // The list need not be shown for this.
    return list.viewport()->grab(row).toImage();
}

TEST(AnsiRows, RowsShowMarkupCharacters) {
    // Were "<" taken as markup, the row would paint like a row holding only the "a".
    EXPECT_NE(painted("a<b", true), painted("a", true));
    EXPECT_NE(painted("a<b", false), painted("a", false));
    EXPECT_NE(painted("a  b", false), painted("a b", false));  // spaces are kept, not collapsed
}

// A selected row with colours must match the plain text pixel for pixel. The last check shows that
// selecting does change the picture, so the first match does not come from a highlight that was
// never painted.
TEST(AnsiRows, SelectedRowDropsItsColoursAndUnselectedKeepsThem) {
    QString red = QString::fromUtf8("\x1b[31mXXXX\x1b[0m");
    EXPECT_EQ(painted(red, true), painted("XXXX", true));
    EXPECT_NE(painted(red, false), painted("XXXX", false));
    EXPECT_NE(painted("XXXX", true), painted("XXXX", false));
}

TEST(AnsiRows, SizeHintMeasuresTheTextWithoutSequences) {
    QListWidget list;
    list.addItem(QString::fromUtf8("\x1b[1;31mwide text here\x1b[0m"));
    list.addItem("wide text here");
    // Declared after its parent list, so it is destroyed first and the list does not try to delete
    // it.
    console::AnsiRows rows(&list);
    QStyleOptionViewItem option;
    option.initFrom(&list);
    option.font = list.font();
    QSize styled = rows.sizeHint(option, list.model()->index(0, 0));
    QSize plain = rows.sizeHint(option, list.model()->index(1, 0));
    EXPECT_GT(plain.width(), 8);
    EXPECT_GE(styled.width(), plain.width());  // bold may be wider, never the escape bytes
    // Had the sequences been measured, their printable part would add 9 characters to the 14 of
    // the text, about 1.6 times the width, which is over this limit of one and a half.
    EXPECT_LT(styled.width(), plain.width() * 3 / 2);
    EXPECT_GT(plain.height(), 0);
}

}  // namespace
