/*
 * Turns value texts into lists, ranges and numbers, and texts into what labels and tool tips can
 * show. parseList and both range readers share one splitter, which takes the part in brackets,
 * cuts it at commas and trims blanks; the range readers pass each end on to parseInteger or
 * parseWholeReal with 0 as the fallback. No state is kept between calls.
 */
#include "zaqgui/block/value_texts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "infra/tree/setting_meta.hpp"
#include "infra/tree/value_text.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/schema_meta.hpp"

namespace zaqgui {

namespace {

// Strips spaces and tabs only. The result is a view into the caller's text, as in the two helpers
// below, so that text must outlive it.
std::string_view value_texts_trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The part between the first "[" and the last "]" when the "[" stands before it.
std::string_view value_texts_inside_brackets(std::string_view text) {
    // Whatever stands outside the brackets is dropped: "x[1,2]y" leaves "1,2".
    const auto open = text.find('[');
    const auto close = text.rfind(']');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
        return text.substr(open + 1, close - open - 1);
    return text;
}

// Empty pieces are kept, so positions hold: "1,,2" gives three pieces, and an empty text gives one
// empty piece, not an empty list.
std::vector<std::string_view> value_texts_pieces(std::string_view text) {
    std::vector<std::string_view> out;
    text = value_texts_inside_brackets(text);
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        out.push_back(
            value_texts_trim_blanks(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

// Once schemaLabels gives a result it decides alone, even when it holds no labels; the setting's
// words are read only without one.
QStringList choicesOf(const infra::path& node, const infra::Meta& meta) {
    QStringList out;
    if (auto values = schemaLabels(node, meta, SchemaKey::values)) {
        for (const auto& entry : *values) out << QString::fromStdString(entry.label);
        return out;
    }
    if (const std::string* words = infra::setting_meta(meta, infra::SettingMeta::choices)) {
        for (const QString& word : QString::fromStdString(*words).split(u' ', Qt::SkipEmptyParts)) out << word;
    }
    return out;
}

std::vector<std::string> parseList(std::string_view text) {
    std::vector<std::string> out;
    for (auto piece : value_texts_pieces(text)) out.emplace_back(piece);
    return out;
}

// For "-5-10" the search starts at index 1 and finds the dash at 2, giving -5 and 10; "-5--1"
// gives -5 and -1. A piece without a separating dash, such as "7", is skipped.
std::vector<std::pair<std::int64_t, std::int64_t>> parseIntRanges(std::string_view text) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (auto piece : value_texts_pieces(text)) {
        // A leading minus is the low end's sign, so a negative low end reads back.
        const auto dash = piece.find('-', piece.starts_with('-') ? 1 : 0);
        if (dash == std::string_view::npos) continue;
        out.emplace_back(parseInteger(piece.substr(0, dash), 0), parseInteger(piece.substr(dash + 1), 0));
    }
    return out;
}

// Two dots separate the ends, so signs and exponents may hold a minus: "-0.5..2" gives -0.5 and 2.
std::vector<std::pair<double, double>> parseRealRanges(std::string_view text) {
    std::vector<std::pair<double, double>> out;
    for (auto piece : value_texts_pieces(text)) {
        const auto dots = piece.find("..");
        if (dots == std::string_view::npos) continue;
        out.emplace_back(parseWholeReal(piece.substr(0, dots), 0), parseWholeReal(piece.substr(dots + 2), 0));
    }
    return out;
}

// Reads the digits as an unsigned magnitude and applies the sign afterwards, so that the full
// signed range can be checked without overflow. Text after the digits is ignored: "15 V" gives 15.
std::int64_t parseInteger(std::string_view text, std::int64_t fallback) {
    int base = 10;
    // The prefix needs a character after it; "0x" alone is read as decimal and gives 0.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (stop == text.data()) return fallback;  // no digit, or a sign where none belongs
    if (error == std::errc::result_out_of_range) return fallback;
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    if (negative) {
        // The negative side reaches one further than the positive. Magnitude 9223372036854775808
        // is valid only with a minus and is returned as the minimum directly, because it has no
        // positive int64 to negate.
        if (magnitude > largest + 1) return fallback;
        return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > largest) return fallback;
    return static_cast<std::int64_t>(magnitude);
}

// Unlike parseInteger it accepts no rest: "1.5 V" gives the fallback.
double parseWholeReal(std::string_view text, double fallback) {
    if (text.empty()) return fallback;
    double value = 0;
    const char* end = infra::parse_double(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return fallback;
    return value;
}

// The bounds are int, so types 7 and 9 end at the largest int.
std::pair<int, int> intBounds(std::uint8_t type) {
    constexpr int low = std::numeric_limits<int>::min();
    constexpr int high = std::numeric_limits<int>::max();
    switch (type) {
    case 2: return {-128, 127};
    case 3: return {0, 255};
    case 4: return {-32768, 32767};
    case 5: return {0, 65535};
    case 6: return {low, high};
    case 7: return {0, high};
    case 8: return {low, high};
    case 9: return {0, high};
    default: return {0, 0};
    }
}

QString shownText(std::string_view text) {
    // No character takes more than four bytes: what lies past those of the kept ones is
    // never decoded.
    const std::size_t most_bytes = static_cast<std::size_t>(longest_shown_text) * 4;
    // The byte limit may split a character. That does not show: 16384 bytes decode to more than
    // the 4096 units kept, so the split end is cut off below.
    QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(std::min(text.size(), most_bytes)));
    if (shown.size() <= longest_shown_text && text.size() <= most_bytes) return shown;
    qsizetype kept = std::min(shown.size(), longest_shown_text);
    // QString counts UTF-16 units, and a character outside the basic plane takes two. If the cut
    // falls between them, the first half goes as well, leaving 4095 units before the "…".
    if (kept > 0 && shown.at(kept - 1).isHighSurrogate()) --kept;
    shown.truncate(kept);
    return shown + QStringLiteral("…");
}

// The order matters: cutting after escaping could split an entity such as "&lt;", and inserting
// "<br>" before it would show the tag as text. The qt tags make Qt treat the result as rich text.
QString richTooltip(std::string_view text) {
    QString escaped = shownText(text).toHtmlEscaped();
    escaped.replace(u'\n', QStringLiteral("<br>"));
    return QStringLiteral("<qt>") + escaped + QStringLiteral("</qt>");
}

// An exact match; any other text, the empty one included, counts as not final.
bool isFinalState(std::string_view state) { return state == "done" || state == "failed" || state == "killed"; }

std::string shortestReal(double value) { return fmt::format("{}", value); }

}  // namespace zaqgui
