#pragma once
// Console text with SGR sequences as Qt character formats and as HTML.

#include <string_view>
#include <vector>

#include <QColor>
#include <QString>

class QTextCharFormat;
class QTextCursor;

namespace console {

// Palette entry 0..15 of the console's colours.
QColor ansi_colour(int index);
// Applies SGR codes in order to the running format.
void apply_sgr(QTextCharFormat& format, const std::vector<int>& codes);
// Inserts UTF-8 text at the cursor, each run in the format its sequences select.
void insert_ansi(QTextCursor& cursor, std::string_view text);
// The text as HTML spans, without document tags.
QString ansi_to_html(std::string_view text);
void append_html_run(QString& html, const QTextCharFormat& format, std::string_view run);

}  // namespace console
