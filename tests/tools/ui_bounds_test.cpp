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

std::string page(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ui version=\"4.0\"><class>P</class>"
           "<widget class=\"QWidget\" name=\"P\">" +
           body + "</widget></ui>\n";
}

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

std::string nested_layouts(int depth) {
    std::string inner = "<widget class=\"QLabel\" name=\"leaf\"/>";
    for (int i = 0; i < depth; ++i)
        inner = "<layout class=\"QVBoxLayout\" name=\"l" + std::to_string(i) + "\"><item>" + inner + "</item></layout>";
    return page(inner);
}

std::string refusal(const std::string& xml) {
    auto bounded = tools::boundedUi(xml, {.screen = QSize(1920, 1080)});
    return bounded ? std::string() : bounded.error();
}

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
        document.setTextWidth(400);
        (void)document.documentLayout()->documentSize();
        QImage canvas(400, 300, QImage::Format_ARGB32);
        QPainter painter(&canvas);
        document.drawContents(&painter);
        asked.insert(asked.end(), document.asked.begin(), document.asked.end());
    }
    return asked;
}

// The texts of a document's strings, byte strings and numbers, as the loader reads them.
std::vector<QString> texts(const std::string& xml) {
    std::vector<QString> found;
    QXmlStreamReader in(QByteArray::fromStdString(xml));
    while (!in.atEnd())
        if (in.readNext() == QXmlStreamReader::StartElement &&
            (in.name() == u"string" || in.name() == u"cstring" || in.name() == u"double"))
            found.push_back(in.readElementText());
    return found;
}

std::string label_with(const QString& text, const char* element = "string") {
    return page(std::string("<widget class=\"QLabel\" name=\"l\"><property name=\"text\"><") + element + ">" +
                text.toHtmlEscaped().toStdString() + "</" + element + "></property></widget>");
}

TEST(UiBounds, RefusesPastEveryBoundWithItsReason) {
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
    for (const auto& c : cases) EXPECT_EQ(refusal(c.xml), c.refusal) << c.what;
}

TEST(UiBounds, ClampsSizesToTheScreenAndShowsFetchingRichTextAsText) {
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
    EXPECT_EQ(huge.find("400000"), std::string::npos) << huge;

    const std::string picture = bounded(
        page("<widget class=\"QLabel\" name=\"l\"><property name=\"text\"><string>&lt;img src=\"file:///etc/passwd\" "
             "width=\"30000\" height=\"30000\"&gt;</string></property></widget>"));
    EXPECT_NE(picture.find("<string>&lt;p&gt;&amp;lt;img src="), std::string::npos) << picture;

    // What fetches nothing stays as it was: rich text, a resource icon, a theme icon.
    for (const std::string& body :
         {std::string("<widget class=\"QLabel\" name=\"l\"><property name=\"text\"><string>&lt;b&gt;bold&lt;/b&gt;"
                      "</string></property></widget>"),
          std::string("<widget class=\"QPushButton\" name=\"b\"><property name=\"icon\"><iconset theme=\"edit-copy\">"
                      "<normaloff>:/icons/copy.png</normaloff></iconset></property></widget>")}) {
        const std::string out = bounded(page(body));
        EXPECT_NE(out.find(body), std::string::npos) << out;
    }
}

TEST(UiBounds, TextAWidgetMightReadAsMarkupFetchesNothingHoweverItIsSpelt) {
    const struct {
        const char* what;
        QString text;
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
        ASSERT_FALSE(fetched_by(c.text).empty()) << "as written it would fetch";
        const std::vector<QString> out = texts(bounded(label_with(c.text, c.element)));
        ASSERT_EQ(out.size(), 1u);
        const std::vector<std::string> asked = fetched_by(out[0]);
        EXPECT_TRUE(asked.empty()) << out[0].toStdString() << " asks for " << asked.front();
        EXPECT_TRUE(QTextDocumentFragment::fromHtml(out[0]).toPlainText().contains(c.text.section(u'\n', -1)))
            << "it shows what it holds: " << out[0].toStdString();
    }
}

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
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(out[0], c.kept) << c.what;
    }
}

TEST(UiBounds, ABrokenDocumentIsRefusedWithWhereItBroke) {
    EXPECT_EQ(refusal("<ui version=\"4.0\"><widget class=\"QWidget\">"),
              "the .ui is not well-formed XML at line 1: Premature end of document.");
    // The reader quotes the document's encoding: no more of it than of any other quote.
    EXPECT_EQ(refusal("<?xml version=\"1.0\" encoding=\"" + std::string(300, 'x') + "\"?><ui version=\"4.0\"/>"),
              "the .ui is not well-formed XML at line 1: Encoding " + std::string(111, 'x') + "…");
}

}  // namespace
