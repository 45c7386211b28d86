/*
 * Turns text with SGR sequences into formatted output by two routes that share one walk.
 * ansi_runs() splits the text, sequences change a running QTextCharFormat through apply_sgr(), and
 * the other pieces go to a callback with the format reached so far. insert_ansi() hands them to a
 * text cursor, ansi_to_html() to append_html_run(). The format starts plain at each call, so a
 * colour left open at the end of one text does not reach the next.
 */
#include "plugins/console/cpp/qt/ansi_format.hpp"

#include <array>

#include <QBrush>
#include <QStringList>
#include <QTextCharFormat>
#include <QTextCursor>

#include "plugins/console/cpp/text/ansi_text.hpp"

namespace console {

namespace {

// The order is that of the SGR codes: entries 0 to 7 serve 30 to 37, entries 8 to 15 the bright
// codes 90 to 97.
const std::array<QColor, 16>& palette() {
    static const std::array<QColor, 16> colours = {
        QColor("#000000"), QColor("#cd3131"), QColor("#0dbc79"), QColor("#b58900"),
        QColor("#2472c8"), QColor("#bc3fbc"), QColor("#11a8cd"), QColor("#767676"),
        QColor("#666666"), QColor("#f14c4c"), QColor("#23d18b"), QColor("#c9a227"),
        QColor("#3b8eea"), QColor("#d670d6"), QColor("#29b8db"), QColor("#3b3b3b"),
    };
    return colours;
}

// A component outside 0..255 gives an invalid colour instead of being clamped.
QColor rgb_or_invalid(int red, int green, int blue) {
    auto in_range = [](int v) { return v >= 0 && v <= 255; };
    if (!in_range(red) || !in_range(green) || !in_range(blue)) return QColor();
    return QColor(red, green, blue);
}

// Walks the text's runs, changing the running format at SGR sequences.
template <typename OnRun>
void walk(std::string_view text, OnRun&& on_run) {
    QTextCharFormat format;
    for (const AnsiRun& run : ansi_runs(text)) {
        if (run.kind == AnsiRun::Kind::sgr)
            apply_sgr(format, sgr_codes(run.bytes));
        else
            on_run(format, run.bytes);
    }
}

}  // namespace

// The index goes straight into the array; apply_sgr() stays in range by subtracting the base of
// the code range it matched.
QColor ansi_colour(int index) { return palette()[static_cast<std::size_t>(index)]; }

// Attributes add up until reset: 1;31 is bold and red. Codes without a branch here are passed
// over.
void apply_sgr(QTextCharFormat& format, const std::vector<int>& codes) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
        int code = codes[i];
        if (code == 0) {
            // Also discards what earlier codes of the same list set, so 1;0;31 leaves red alone.
            format = QTextCharFormat();
        } else if (code == 1) {
            // append_html_run() tells bold from dim by this number, so the weights here and its
            // limits belong together.
            format.setFontWeight(700);
        } else if (code == 2) {
            format.setFontWeight(300);
        } else if (code == 3) {
            format.setFontItalic(true);
        } else if (code == 4) {
            format.setUnderlineStyle(QTextCharFormat::SingleUnderline);
        } else if (code >= 30 && code <= 37) {
            format.setForeground(QBrush(ansi_colour(code - 30)));
        } else if (code == 38) {
            // Only the direct colour form 38;2;r;g;b is understood.
            if (i + 4 < codes.size() && codes[i + 1] == 2) {
                format.setForeground(QBrush(rgb_or_invalid(codes[i + 2], codes[i + 3], codes[i + 4])));
                // Steps over the 2 and the three components, which would otherwise be read as
                // codes: in 38;2;1;4;0 the 1 would set bold.
                i += 4;
            }
        } else if (code == 39) {
            format.clearForeground();
        } else if (code >= 40 && code <= 47) {
            format.setBackground(QBrush(ansi_colour(code - 40)));
        } else if (code == 49) {
            format.clearBackground();
        } else if (code >= 90 && code <= 97) {
            // 90 - 82 = 8, the first bright entry, and 97 gives 15; the backgrounds below reach
            // the same entries with 100 - 92.
            format.setForeground(QBrush(ansi_colour(code - 82)));
        } else if (code >= 100 && code <= 107) {
            format.setBackground(QBrush(ansi_colour(code - 92)));
        }
    }
}

void insert_ansi(QTextCursor& cursor, std::string_view text) {
    walk(text, [&](const QTextCharFormat& format, std::string_view run) {
        cursor.insertText(QString::fromUtf8(run.data(), static_cast<qsizetype>(run.size())), format);
    });
}

QString ansi_to_html(std::string_view text) {
    QString html;
    walk(text, [&](const QTextCharFormat& format, std::string_view run) { append_html_run(html, format, run); });
    return html;
}

// Writes colour, weight, italics and underline as inline styles; a background set in the format is
// not carried into the HTML.
void append_html_run(QString& html, const QTextCharFormat& format, std::string_view run) {
    if (run.empty()) return;
    QString t = QString::fromUtf8(run.data(), static_cast<qsizetype>(run.size())).toHtmlEscaped();
    // Has to follow the escaping, which would turn the ampersand of the entity into visible text.
    // HTML would collapse plain spaces and spoil column alignment.
    t.replace(QLatin1Char(' '), QStringLiteral("&nbsp;"));
    QStringList declarations;
    bool has_weight = format.hasProperty(QTextFormat::FontWeight);
    // A missing property reads as 0, which would pass for dim, hence the has_weight tests.
    int weight = format.intProperty(QTextFormat::FontWeight);
    // A colour set by the text wins; dim text without one falls back to the grey of entry 7.
    if (format.hasProperty(QTextFormat::ForegroundBrush))
        declarations << QStringLiteral("color:%1").arg(format.foreground().color().name());
    else if (has_weight && weight <= 399)
        declarations << QStringLiteral("color:%1").arg(ansi_colour(7).name());
    if (has_weight && weight > 400) declarations << QStringLiteral("font-weight:bold");
    if (format.fontItalic()) declarations << QStringLiteral("font-style:italic");
    if (format.fontUnderline()) declarations << QStringLiteral("text-decoration:underline");
    if (declarations.isEmpty())
        html += t;
    else
        html += QStringLiteral("<span style=\"%1\">%2</span>").arg(declarations.join(QLatin1Char(';')), t);
}

}  // namespace console
