// A .ui is judged on its text before Qt's loader makes anything of it: the hostile ones are
// refused with their reason or made harmless, and an ordinary page passes unchanged in
// meaning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QPainter>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QUrl>
#include <QXmlStreamReader>

#include "tools/ui_bounds.hpp"

namespace {

// Feeds .ui documents to tools::boundedUi for a 1920 by 1080 screen and checks either the refusal
// text or the document that comes back. The helpers here build the input: page() wraps a body in a
// minimal form, label_with() puts escaped text into a label, and nested() and the grid helpers
// make deep or far-reaching content. refusal() and bounded() run the check itself, while texts()
// reads strings back out of the result. For markup the tests go one step further and let a
// QTextDocument parse, lay out and paint it, recording each resource it asks for.
std::string page(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ui version=\"4.0\"><class>P</class>"
           "<widget class=\"QWidget\" name=\"P\">" +
           body + "</widget></ui>\n";
}

// Zero or fewer times gives an empty string.
std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Built from the inside out: the label is the core, l0 is the layout right around it and the
// highest number is the outermost. Each level adds a layout and an item, so 3000 levels make about
// 6000 elements, well below the element bound, and depth is what gets refused.
std::string nested_layouts(int depth) {
    std::string inner = "<widget class=\"QLabel\" name=\"leaf\"/>";
    for (int i = 0; i < depth; ++i)
        inner = "<layout class=\"QVBoxLayout\" name=\"l" + std::to_string(i) + "\"><item>" + inner + "</item></layout>";
    return page(inner);
}

// An accepted document gives an empty string, so a case that should have been refused fails the
// comparison with its expected reason.
std::string refusal(const std::string& xml) {
    auto bounded = tools::boundedUi(xml, {.screen = QSize(1920, 1080)});
    return bounded ? std::string() : bounded.error();
}

// For documents that must pass. A refusal is recorded as a failure with its reason and returns an
// empty string, so the caller's later checks still run without touching a missing value.
std::string bounded(const std::string& xml) {
    auto made = tools::boundedUi(xml, {.screen = QSize(1920, 1080)});
    EXPECT_TRUE(made.has_value()) << made.error();
    return made ? made->toStdString() : std::string();
}

// What Qt's text reader asks to load for a text read as rich text and as Markdown, laid out
// and drawn as a label does.
class Asking : public QTextDocument {
public:
    std::vector<std::string> asked;

protected:
    // Records the name and returns an empty variant, so nothing is read from disk: the paths in
    // the cases are only ever written down.
    QVariant loadResource(int, const QUrl& name) override {
        asked.push_back(name.toString().toStdString());
        return {};
    }
};

std::vector<std::string> fetched_by(const QString& text) {
    std::vector<std::string> asked;
    for (const Qt::TextFormat format : {Qt::RichText, Qt::MarkdownText}) {
        Asking document;
        if (format == Qt::RichText)
            document.setHtml(text);
        else
            document.setMarkdown(text);
        // The size is dropped; setting a width and asking for it is there to make the layout
        // happen, so that resources wanted only at that stage are recorded as well.
        document.setTextWidth(400);
        (void)document.documentLayout()->documentSize();
        // Only the act of painting matters. The pixels are never read, so the image is not filled
        // first. The painter is declared after the image and so ends before it, as QPainter
        // requires of its device.
        QImage canvas(400, 300, QImage::Format_ARGB32);
        QPainter painter(&canvas);
        document.drawContents(&painter);
        asked.insert(asked.end(), document.asked.begin(), document.asked.end());
    }
    return asked;
}

// The texts of a document's strings, byte strings and numbers, as the loader reads them.
std::vector<QString> texts(const std::string& xml) {
    // Malformed XML also ends the loop, since the reader reports atEnd() after an error; the texts
    // found up to there are returned. Other elements, such as number, are passed over, which is
    // why callers can expect exactly one entry.
    std::vector<QString> found;
    QXmlStreamReader in(QByteArray::fromStdString(xml));
    while (!in.atEnd())
        if (in.readNext() == QXmlStreamReader::StartElement &&
            (in.name() == u"string" || in.name() == u"cstring" || in.name() == u"double"))
            found.push_back(in.readElementText());
    return found;
}

// The text is escaped so that the XML reader hands it back as written: <b> stands in the file as
// &lt;b&gt; and is read as <b> again. Without that its tags would become elements of the .ui.
// `element` chooses between string and cstring.
std::string label_with(const QString& text, const char* element = "string") {
    return page(std::string("<widget class=\"QLabel\" name=\"l\"><property name=\"text\"><") + element + ">" +
                text.toHtmlEscaped().toStdString() + "</" + element + "></property></widget>");
}

// Each input is meant to break one bound and stay below the others. The 2100 line edits pass the
// 2000 widgets but come to about 4200 elements, and the 60000 empty items pass the 50000 elements
// at roughly 420 KB, under the 1 MiB that is checked for the whole file.
TEST(UiBounds, RefusesPastEveryBoundWithItsReason) {
    // The body alone is 1 MiB, so the wrapper from page() takes the file just past the bound. The
    // expected message takes its byte count from big.size() and so follows any change to the
    // wrapper.
    const std::string big = page(std::string(std::size_t{1} << 20, ' '));
    const struct {
        const char* what;
        std::string xml;
        std::string refusal;
    } cases[] = {
        {"a file over 1 MiB", big,
         "the .ui is " + std::to_string(big.size()) + " bytes — at most 1024 KiB of a layout is loaded"},
        {"60 000 line edits",
         page("<layout class=\"QVBoxLayout\" name=\"rows\">" +
              repeated("<item><widget class=\"QLineEdit\" name=\"e\"/></item>", 2100) + "</layout>"),
         "the .ui has more than 2000 widgets — split it into several panels"},
        {"3 000 nested layouts", nested_layouts(3000),
         "the .ui nests widgets and layouts more than 40 deep — flatten it"},
        {"a combo box of 60 000 items",
         page("<widget class=\"QComboBox\" name=\"c\">" + repeated("<item/>", 60000) + "</widget>"),
         "the .ui has more than 50000 elements — split it into several panels"},
        {"a pixmap from a file",
         page("<widget class=\"QLabel\" name=\"pic\"><property name=\"pixmap\"><pixmap>/dev/zero</pixmap>"
              "</property></widget>"),
         "\"pic\" names a picture file (/dev/zero) — the window loads no picture from a .ui"},
        {"an icon from a file",
         page("<widget class=\"QPushButton\" name=\"b\"><property name=\"icon\"><iconset>"
              "<normaloff>/home/me/big.png</normaloff></iconset></property></widget>"),
         "\"b\" names a picture file (/home/me/big.png) — the window loads no picture from a .ui"},
        {"a browser's source",
         page("<widget class=\"QTextBrowser\" name=\"t\"><property name=\"source\"><url><string>file:///etc/passwd"
              "</string></url></property></widget>"),
         "\"t\" names an address to load (file:///etc/passwd) — the window loads none from a .ui"},
        {"a browser's source as text",
         page("<widget class=\"QTextBrowser\" name=\"t\"><property name=\"source\"><string>/etc/passwd</string>"
              "</property></widget>"),
         "\"t\" names an address to load (/etc/passwd) — the window loads none from a .ui"},
        {"a style sheet's url",
         page("<widget class=\"QLabel\" name=\"s\"><property name=\"styleSheet\"><string>background-image: "
              "url(/etc/passwd)</string></property></widget>"),
         "the style sheet of \"s\" names a file to load (background-image: url(/etc/passwd)) — the window loads "
         "none from a .ui"},
        {"a style sheet that sets properties",
         page("<widget class=\"QLabel\" name=\"s\"><property name=\"styleSheet\"><string>QLabel { "
              "qproperty-minimumWidth: 400000 }</string></property></widget>"),
         "the style sheet of \"s\" sets properties (qproperty-…) — set them in the .ui itself"},
        {"a style sheet whose text property spells its markup by reference",
         page("<widget class=\"QLabel\" name=\"s\"><property name=\"styleSheet\"><string>* { qproperty-text: "
              "\"&lt;img s&amp;#114;c=x&gt;\" }</string></property></widget>"),
         "the style sheet of \"s\" names a file to load (* { qproperty-text: \"<img s&#114;c=x>\" }) — the window "
         "loads none from a .ui"},
        {"a widget's long name, quoted",
         page("<widget class=\"QLabel\" name=\"" + std::string(200, 'n') +
              "\"><property name=\"pixmap\"><pixmap>/dev/zero</pixmap></property></widget>"),
         "\"" + std::string(40, 'n') + "…\" names a picture file (/dev/zero) — the window loads no picture from a .ui"},
        {"a DTD with entities", "<?xml version=\"1.0\"?><!DOCTYPE ui [<!ENTITY a \"aaaa\">]><ui version=\"4.0\"/>",
         "the .ui declares a DTD — a Designer file has none"},
    };
    // EXPECT rather than ASSERT, so one wrong message does not hide the cases after it.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.xml), c.refusal) << c.what;
}

TEST(UiBounds, ClampsSizesToTheScreenAndShowsFetchingRichTextAsText) {
    // One document with a size of each sort. Widths stop at 1920 and heights at 1080, a far
    // negative x stops at -1920, and values already in range, y 0 and height 30, stay. The row
    // count is no length and has its own limit of 2000; the point size stops at 1080.
    const std::string huge = bounded(
        page("<property name=\"minimumSize\"><size><width>400000</width><height>400000</height></size></property>"
             "<property name=\"geometry\"><rect><x>-900000</x><y>0</y><width>400000</width><height>30</height>"
             "</rect></property><property name=\"minimumWidth\"><number>99999</number></property>"
             "<widget class=\"QTableWidget\" name=\"t\"><property name=\"rowCount\"><number>100000000</number>"
             "</property><property name=\"font\"><font><pointsize>30000</pointsize></font></property></widget>"));
    for (const char* kept :
         {"<width>1920</width><height>1080</height>", "<x>-1920</x><y>0</y>", "<width>1920</width><height>30</height>",
          "<number>1920</number>", "<number>2000</number>", "<pointsize>1080</pointsize>"})
        EXPECT_NE(huge.find(kept), std::string::npos) << kept << " is not in " << huge;
    // Catches an oversized width or height that was left in place somewhere besides the clamped
    // ones.
    EXPECT_EQ(huge.find("400000"), std::string::npos) << huge;

    const std::string picture = bounded(
        page("<widget class=\"QLabel\" name=\"l\"><property name=\"text\"><string>&lt;img src=\"file:///etc/passwd\" "
             "width=\"30000\" height=\"30000\"&gt;</string></property></widget>"));
    // Two layers of escaping are visible here. Once the XML is read, the string is <p>&lt;img
    // src=…, which is rich text for a paragraph that shows the characters <img instead of loading
    // a picture.
    EXPECT_NE(picture.find("<string>&lt;p&gt;&amp;lt;img src="), std::string::npos) << picture;

    // What fetches nothing stays as it was: rich text, a resource icon, a theme icon.
    for (const std::string& body :
         {std::string("<widget class=\"QLabel\" name=\"l\"><property name=\"text\"><string>&lt;b&gt;bold&lt;/b&gt;"
                      "</string></property></widget>"),
          std::string("<widget class=\"QPushButton\" name=\"b\"><property name=\"icon\"><iconset theme=\"edit-copy\">"
                      "<normaloff>:/icons/copy.png</normaloff></iconset></property></widget>")}) {
        // Searching for the whole body verbatim means that even a rewrite with the same meaning,
        // such as reordered attributes, fails this check.
        const std::string out = bounded(page(body));
        EXPECT_NE(out.find(body), std::string::npos) << out;
    }
}

TEST(UiBounds, TextAWidgetMightReadAsMarkupFetchesNothingHoweverItIsSpelt) {
    const struct {
        const char* what;
        QString text;
        // Cases that leave this out are wrapped in a string element; the byte string case sets
        // cstring, so both element names are covered.
        const char* element = "string";
    } cases[] = {
        {"a picture", R"(<img src="file:///etc/passwd" width="30000" height="30000">)"},
        {"a picture as a byte string", R"(<img src="/etc/passwd">)", "cstring"},
        {"a src spelt by reference", R"(<img s&#114;c="/etc/passwd">)"},
        {"a linked style sheet",
         R"(<html><head><link rel="stylesheet" type="text/css" href="file:///etc/hosts"></head><body>x</body></html>)"},
        {"an imported style sheet", R"(<style>@import url(file:///etc/hosts);</style>x)"},
        {"a style's background", R"h(<p style="background-image: url(file:///etc/hosts)">x</p>)h"},
        {"a table's background", R"(<table background="/etc/hosts"><tr><td>a</td></tr></table>)"},
        {"a Markdown picture", "![x](file:///etc/passwd)"},
        {"markup after a plain first line", "plain\n<img src=\"/etc/passwd\">"},
        {"a Markdown picture after a blank line", "<p>a</p>\n\n![x](/etc/passwd)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Proves the case itself first: if Qt asked for nothing with the raw text, an empty list
        // after bounding would say nothing about boundedUi.
        ASSERT_FALSE(fetched_by(c.text).empty()) << "as written it would fetch";
        const std::vector<QString> out = texts(bounded(label_with(c.text, c.element)));
        // An assertion, since out[0] is read next and would be out of range on an empty list.
        ASSERT_EQ(out.size(), 1u);
        const std::vector<std::string> asked = fetched_by(out[0]);
        // asked.front() is evaluated only when the expectation fails, which is exactly when the
        // list has an entry.
        EXPECT_TRUE(asked.empty()) << out[0].toStdString() << " asks for " << asked.front();
        // Dropping the text would also fetch nothing, so its content must still be shown. Only the
        // last line is compared, leaving aside how line breaks come out: "plain\n<img
        // src=\"/etc/passwd\">" must show the img tag as characters. For a text of one line that
        // is all of it.
        EXPECT_TRUE(QTextDocumentFragment::fromHtml(out[0]).toPlainText().contains(c.text.section(u'\n', -1)))
            << "it shows what it holds: " << out[0].toStdString();
    }
}

// In markup and style sheets both axes stop at 1920, unlike the size properties, where heights
// stop at 1080. The sign is kept, inf and 1e400 count as too large, 30000% becomes 100% and 300em
// becomes 120em. Digits that are no size stay: the colour #999999 and the words "30000 rpm" come
// back unchanged.
TEST(UiBounds, SizesInMarkupAndStyleSheetsAreClampedToTheScreen) {
    const struct {
        const char* what;
        std::string xml;
        QString kept;
    } cases[] = {
        {"a picture's size", label_with(R"(<img width="30000" height="-30000">)"),
         R"(<img width="1920" height="-1920">)"},
        {"an infinite size", label_with("<img width=inf height=1e400>"), "<img width=1920 height=1920>"},
        {"a percentage", label_with(R"(<table width="30000%"><tr><td>a</td></tr></table>)"),
         R"(<table width="100%"><tr><td>a</td></tr></table>)"},
        {"a style's lengths, colours left as they are",
         label_with(R"(<p style="margin-left:-90000px; font-size:300em; color:#999999">30000 rpm</p>)"),
         R"(<p style="margin-left:-1920px; font-size:120em; color:#999999">30000 rpm</p>)"},
        {"a style element", label_with("<style>p { font-size: 30000px }</style><p>30000</p>"),
         "<style>p { font-size: 1920px }</style><p>30000</p>"},
        {"a style sheet",
         page(
             "<property name=\"styleSheet\"><string>QLabel { min-width: 400000px; font: 30000pt }</string></property>"),
         "QLabel { min-width: 1920px; font: 1920pt }"},
        {"a text box's tab stop",
         page("<widget class=\"QTextEdit\" name=\"t\"><property name=\"tabStopDistance\"><double>inf</double>"
              "</property></widget>"),
         "1920"},
    };
    for (const auto& c : cases) {
        const std::vector<QString> out = texts(bounded(c.xml));
        // Stops at the first document that does not hold exactly one text, because the comparison
        // below reads out[0].
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(out[0], c.kept) << c.what;
    }
}

// Rich text nested n deep, closed at its end: the text a label of the .ui holds.
QString nested(const char* open, const char* close, int times) {
    // An empty `close` leaves every element open, so nested("<p>", "", 2) gives <p><p>x. The cases
    // use that to show that depth is counted without waiting for end tags.
    QString text;
    for (int i = 0; i < times; ++i) text += QString::fromLatin1(open);
    text += u'x';
    for (int i = 0; i < times; ++i) text += QString::fromLatin1(close);
    return text;
}

// The layout is always named "g", the name the expected messages quote. `items` goes in as raw
// XML.
std::string grid_of(const std::string& items, const char* layout = "QGridLayout") {
    return page(std::string("<layout class=\"") + layout + "\" name=\"g\">" + items + "</layout>");
}

// `place` is pasted in as the item's attributes, so a case can leave out the row or the spans.
std::string grid_item(const char* place) {
    return std::string("<item ") + place + "><widget class=\"QLabel\" name=\"c\"/></item>";
}

// Qt lays out nested tables in about twice the time for each one further in, and past a
// few thousand its stack ends; a grid makes every row and column up to its farthest item.
TEST(UiBounds, TextsNestedOrLongPastTheirBoundAndGridsPastTheirItemsAreRefused) {
    // Three elements make one table level, so 5 tables are 15 elements deep: over the 4 tables but
    // under the 32 elements, which shows the table bound at work alone. With 3000 tables both are
    // passed and the table message is the one given. Lists add two elements a level, hence 6000
    // for 3000. A span reaches start + span - 1: row 0 with rowspan 2 ends at row 1, column 0 with
    // colspan 100000000 at column 99999999.
    const struct {
        const char* what;
        std::string xml;
        std::string refusal;
    } cases[] = {
        {"3000 tables in one another", label_with(nested("<table><tr><td>", "</td></tr></table>", 3000)),
         "the text of \"l\" nests tables 3000 deep — at most 4 are laid out inside one another; flatten it"},
        {"300 tables in one another", label_with(nested("<table><tr><td>", "</td></tr></table>", 300)),
         "the text of \"l\" nests tables 300 deep — at most 4 are laid out inside one another; flatten it"},
        {"5 tables, never closed", label_with(nested("<TABLE><TR><TD>", "", 5)),
         "the text of \"l\" nests tables 5 deep — at most 4 are laid out inside one another; flatten it"},
        {"tables spelt with blanks in their tags", label_with(nested("< table >< tr >< td >", "", 5)),
         "the text of \"l\" nests tables 5 deep — at most 4 are laid out inside one another; flatten it"},
        {"a tool tip's tables",
         page("<widget class=\"QLabel\" name=\"l\"><property name=\"toolTip\"><string>" +
              nested("<table><tr><td>", "", 9).toHtmlEscaped().toStdString() + "</string></property></widget>"),
         "the toolTip of \"l\" nests tables 9 deep — at most 4 are laid out inside one another; flatten it"},
        {"a combo box item's tables",
         page("<widget class=\"QComboBox\" name=\"c\"><item><property name=\"text\"><string>" +
              nested("<table><tr><td>", "", 6).toHtmlEscaped().toStdString() + "</string></property></item></widget>"),
         "the text of \"c\" nests tables 6 deep — at most 4 are laid out inside one another; flatten it"},
        {"lists in one another", label_with(nested("<ul><li>", "</li></ul>", 3000)),
         "the text of \"l\" nests its markup 6000 deep — at most 32 elements are laid out inside one another; "
         "flatten it"},
        {"blocks in one another", label_with(nested("<blockquote>", "</blockquote>", 33)),
         "the text of \"l\" nests its markup 33 deep — at most 32 elements are laid out inside one another; "
         "flatten it"},
        {"a long text", label_with(QString(40000, u'a')),
         "the text of \"l\" is 40000 characters long — at most 32768 of one text are laid out; shorten it"},
        {"an item far out in a grid of one", grid_of(grid_item("row=\"100000000\" column=\"100000000\"")),
         "the layout \"g\" puts an item as far as row 100000000, column 100000000 — a layout of 1 item has rows and "
         "columns 0 to 1; number them from 0"},
        {"an item spanning far", grid_of(grid_item("row=\"0\" column=\"0\" rowspan=\"2\" colspan=\"100000000\"")),
         "the layout \"g\" puts an item as far as row 1, column 99999999 — a layout of 1 item has rows and columns 0 "
         "to 1; number them from 0"},
        {"a form's row far out",
         grid_of(grid_item("row=\"0\" column=\"0\"") + grid_item("row=\"50000000\" column=\"1\""), "QFormLayout"),
         "the layout \"g\" puts an item as far as row 50000000, column 1 — a layout of 2 items has rows and columns "
         "0 to 1; number them from 0"},
    };
    // Comparing the full message also pins down which bound was hit and the numbers it reports,
    // not just that the document was refused.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.xml), c.refusal) << c.what;
}

TEST(UiBounds, OrdinaryRichTextAndGridsPass) {
    // What Qt writes of a document with a table in a table and lists three deep.
    QTextDocument written;
    // toHtml() writes its own head, style and paragraph markup around this content, so the case
    // below covers more nesting than is spelt here.
    written.setHtml(
        QStringLiteral("<table><tr><td><table><tr><td>in</td></tr></table></td><td>b</td></tr></table>"
                       "<ul><li>a<ul><li>b<ul><li>c</li></ul></li></ul></li></ul>"));
    // The other side of the bounds: 4 tables, 32 blocks and 32768 characters are the largest
    // values still accepted. Repeated li, p, tr and td without end tags are siblings in HTML,
    // since each start closes the one before, so 100 or 500 of them must not count as depth.
    // Likewise br, img and hr hold nothing, and a < followed by a blank opens no tag.
    const struct {
        const char* what;
        std::string xml;
    } cases[] = {
        {"Qt's own rich text", label_with(written.toHtml())},
        {"four tables in one another", label_with(nested("<table><tr><td>", "</td></tr></table>", 4))},
        {"32 blocks in one another", label_with(nested("<div>", "</div>", 32))},
        {"paragraphs and items left open",
         label_with(QString("<ul>") + nested("<li>", "", 100) + "</ul>" + nested("<p>", "", 100))},
        {"a long table of open rows and cells", label_with("<table>" + nested("<tr><td>a<td>b<th>c", "", 500))},
        {"sections of a table", label_with("<table><thead><tr><td>h<tbody>" + nested("<tr><td>", "", 50))},
        {"empty elements", label_with(nested("<br><img><hr/><p/>", "", 500))},
        {"a text at its length", label_with(QString(32768, u'a'))},
        {"a less-than sign in plain text", label_with(QString("a < b, c <= d, 1<2") + nested("<", "", 100))},
        {"a grid of 2 by 2", grid_of(grid_item("row=\"0\" column=\"0\"") + grid_item("row=\"0\" column=\"1\"") +
                                     grid_item("row=\"1\" column=\"0\" colspan=\"2\""))},
        {"a form's field alone", grid_of(grid_item("row=\"0\" column=\"1\""), "QFormLayout")},
        {"a span to the end", grid_of(grid_item("row=\"0\" column=\"0\" rowspan=\"-1\""))},
    };
    for (const auto& c : cases) {
        // Called directly instead of through bounded(), so that a failure can name its case.
        auto made = tools::boundedUi(c.xml, {.screen = QSize(1920, 1080)});
        EXPECT_TRUE(made.has_value()) << made.error() << " — " << c.what;
    }
}

TEST(UiBounds, ABrokenDocumentIsRefusedWithWhereItBroke) {
    // Both elements are still open when the text ends, so the reader fails at the end of its only
    // line.
    EXPECT_EQ(refusal("<ui version=\"4.0\"><widget class=\"QWidget\">"),
              "the .ui is not well-formed XML at line 1: Premature end of document.");
    // The reader quotes the document's encoding: no more of it than of any other quote.
    EXPECT_EQ(refusal("<?xml version=\"1.0\" encoding=\"" + std::string(300, 'x') + "\"?><ui version=\"4.0\"/>"),
              "the .ui is not well-formed XML at line 1: Encoding " + std::string(111, 'x') + "…");
}

}  // namespace
