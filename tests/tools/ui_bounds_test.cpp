// A .ui is judged on its text before Qt's loader makes anything of it: the hostile ones are
// refused with their reason or made harmless, and an ordinary page passes unchanged in
// meaning.
#include <gtest/gtest.h>

#include <string>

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
        {"a style sheet's url",
         page("<widget class=\"QLabel\" name=\"s\"><property name=\"styleSheet\"><string>background-image: "
              "url(/etc/passwd)</string></property></widget>"),
         "the style sheet of \"s\" names a file to load (background-image: url(/etc/passwd)) — the window loads "
         "none from a .ui"},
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

TEST(UiBounds, ABrokenDocumentIsRefusedWithWhereItBroke) {
    EXPECT_EQ(refusal("<ui version=\"4.0\"><widget class=\"QWidget\">"),
              "the .ui is not well-formed XML at line 1: Premature end of document.");
}

}  // namespace
