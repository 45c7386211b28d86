#pragma once
// Readers of the value texts forms show and edit: lists, integer and real ranges,
// decimal or hexadecimal integers, a node's allowed words, integer bounds of a field
// type and tooltips made from descriptions. None of them fails: unreadable pieces
// become the fallback or are skipped.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"

namespace zaqgui {

// The labels of "schema.values", else the blank-separated words of "settings.choices".
QStringList choicesOf(const infra::path& node, const infra::Meta& meta);

std::vector<std::string> parseList(std::string_view text);
std::vector<std::pair<std::int64_t, std::int64_t>> parseIntRanges(std::string_view text);
std::vector<std::pair<double, double>> parseRealRanges(std::string_view text);
// Decimal, or hexadecimal after "0x"; the number ends at the first non-digit.
std::int64_t parseInteger(std::string_view text, std::int64_t fallback);
// The whole text as a double in general format, else the fallback.
double parseWholeReal(std::string_view text, double fallback);
// Smallest and largest value a spin box of the field type offers; 0, 0 for non-integers.
std::pair<int, int> intBounds(std::uint8_t type);
// A text from a node or a message as a widget lays it out: at most this many characters,
// then "…". Qt lays a label's or a tool tip's text out whole at every change and resize.
inline constexpr qsizetype longest_shown_text = 4096;
QString shownText(std::string_view text);
// The text shown as itself in a rich tool tip, cut as shownText cuts it.
QString richTooltip(std::string_view text);
bool isFinalState(std::string_view state);

// The shortest decimal text that reads back to the same double.
std::string shortestReal(double value);

}  // namespace zaqgui
