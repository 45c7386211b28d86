/*
 * Turns the motor drive's readings into coloured table rows. Free functions parse the bit labels
 * and choose words, colours and the out-of-regulation verdict, while StatusRows appends the rows
 * to a list its caller owns. Each field it places is also recorded in a ShownFields, which gathers
 * names unsorted and puts them in order at the first question. The out-of-regulation flag reaches
 * StatusRows by reference, so it must be up to date before a set-point pair is added.
 */
#include "ui/status_rows.hpp"

#include <QWidget>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "ui/bldc_status_view_fields.hpp"

namespace ui {

namespace {

// The blanks isspace knows in the C locale, compared directly: isspace itself is undefined for a
// negative char, which UTF-8 text can contain.
bool bits_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// As atoi reads it, without its overflow: blanks, a sign, the leading digits, 0 without any;
// a number past either end of the range stops at that end.
std::int64_t bits_number(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && bits_blank(text[at])) ++at;
    bool negative = false;
    // Takes one sign at most: "+-5" stops at the minus and reads as 0.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // The magnitude of the lowest number is one more than the highest's.
    const std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
                               (negative ? 1 : 0);
    std::uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        // Tested before multiplying, so nothing wraps. With a positive limit ending in 807, the
        // value 922337203685477580 still takes a 7 and lands on the limit, while an 8 sets it to
        // the limit. Once there, further digits leave it there.
        value = value > (most - digit) / 10 ? most : value * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(value);
    // The lowest number has no positive counterpart in 64 signed bits, so it is returned by name
    // instead of being negated.
    return value == most ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
}

}  // namespace

ShownFields::ShownFields(std::initializer_list<std::string_view> names) {
    // Room for a whole refresh at once, so that adding the names seldom reallocates.
    text_.reserve(1024);
    places_.reserve(96);
    for (std::string_view name : names) emplace(name);
}

void ShownFields::emplace(std::string_view name) {
    // Keeps an offset, not a view: text_ may move as it grows. The offset must be taken before the
    // name is appended. Repeated names are accepted here and dropped in settle.
    places_.push_back({std::hash<std::string_view>{}(name), static_cast<std::uint32_t>(text_.size()),
                       static_cast<std::uint32_t>(name.size())});
    text_.append(name);
    settled_ = false;
}

// Called by every reader, and it reorders places_ although const. Two threads must therefore not
// read the same object while it is unsettled.
void ShownFields::settle() const {
    if (settled_) return;
    // By hash, then by name, so that equal names sit together whatever order they came in.
    std::sort(places_.begin(), places_.end(),
              [this](const Place& a, const Place& b) { return a.hash != b.hash ? a.hash < b.hash : at(a) < at(b); });
    // std::unique drops only neighbours, so it relies on the sort above. The text of a dropped
    // name stays in text_, where nothing points to it.
    places_.erase(std::unique(places_.begin(), places_.end(),
                              [this](const Place& a, const Place& b) { return a.hash == b.hash && at(a) == at(b); }),
                  places_.end());
    settled_ = true;
}

bool ShownFields::contains(std::string_view name) const {
    settle();
    const std::size_t hash = std::hash<std::string_view>{}(name);
    // Binary search for the first entry with this hash; the loop then walks its neighbours, since
    // different names can share one.
    auto at_hash = std::partition_point(places_.begin(), places_.end(), [&](const Place& p) { return p.hash < hash; });
    for (; at_hash != places_.end() && at_hash->hash == hash; ++at_hash)
        if (at(*at_hash) == name) return true;
    return false;
}

std::size_t ShownFields::size() const {
    // Settled first, so that a name placed twice counts once.
    settle();
    return places_.size();
}

bool operator==(const ShownFields& a, const ShownFields& b) {
    a.settle();
    b.settle();
    return std::equal(a.places_.begin(), a.places_.end(), b.places_.begin(), b.places_.end(),
                      [&](const ShownFields::Place& x, const ShownFields::Place& y) {
                          // Offsets are left out: they depend on the order in which names were
                          // added. Settling has put both lists in the same order, so equal sets
                          // match entry by entry.
                          return x.hash == y.hash && a.at(x) == b.at(y);
                      });
}

// Splits at blanks, so a label cannot contain one. Only the first "=" divides a token: "4=a=b"
// gives bit 4 the label "a=b". A key without leading digits counts as bit 0.
std::map<std::int64_t, std::string> parseBitLabels(std::string_view text) {
    std::map<std::int64_t, std::string> labels;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && bits_blank(text[at])) ++at;
        const std::size_t start = at;
        while (at < text.size() && !bits_blank(text[at])) ++at;
        const std::string_view token = text.substr(start, at - start);
        const std::size_t equals = token.find('=');
        // An empty token comes up when the text ends in blanks.
        if (token.empty() || equals == std::string_view::npos) continue;
        labels[bits_number(token.substr(0, equals))] = std::string(token.substr(equals + 1));
    }
    return labels;
}

// Under "velocity", each mode other than "pressure" counts as speed, an empty one included.
QString activeRegulation(std::string_view regulatorType, std::string_view velocityMode) {
    if (regulatorType == "velocity")
        return velocityMode == "pressure" ? QStringLiteral("pressure") : QStringLiteral("speed");
    // The length is passed along because a string_view need not end in a null.
    return QString::fromUtf8(regulatorType.data(), static_cast<qsizetype>(regulatorType.size()));
}

QColor stateColor(std::string_view stateWord) {
    if (stateWord == "running") return colors::ok();
    if (stateWord == "braking") return colors::warning();
    if (stateWord == "starting" || stateWord == "calib" || stateWord == "align" || stateWord == "direct")
        return colors::info();
    // An invalid QColor, which stands for no colour of its own.
    return {};
}

QColor modulationColor(double modulation) {
    // Without this, infinity would pass the first threshold and show as a fault.
    if (!std::isfinite(modulation)) return {};
    // The higher threshold goes first: 99 is a fault, 95 a warning, 89 has no colour.
    if (modulation >= 99) return colors::fault();
    if (modulation >= 90) return colors::warning();
    return {};
}

// Expects the words activeRegulation gives; an unknown or empty one gets the warning colour.
QColor regulationColor(const QString& activeWord) {
    if (activeWord == QLatin1String("speed")) return colors::info();
    if (activeWord == QLatin1String("torque")) return colors::purple;
    if (activeWord == QLatin1String("pressure")) return colors::teal;
    if (activeWord == QLatin1String("throttle")) return colors::orange;
    return colors::warning();
}

// Speed and pressure rely on a bit of the drive's error word, torque and throttle on comparing
// values with some slack. For a target torque of 10 the limit is 0.95 * 10 - 0.1 = 9.4, so a set
// current of 9.3 is out and 9.5 is not. A throttle target of 50 is missed below 49.5, and only
// while steadyThrottle is set.
bool outOfRegulation(const RegulationReading& reading) {
    if (!reading.running) return false;
    const QString& active = reading.active;
    if (active == QLatin1String("speed") && (reading.errorWord & 0x80) != 0) return true;
    if (active == QLatin1String("pressure") && (reading.errorWord & 0x100) != 0) return true;
    // The drive holds the current at a limit below the set-point.
    if (active == QLatin1String("torque") && std::isfinite(reading.setCurrent) &&
        reading.setCurrent < 0.95 * reading.targetTorque - 0.1)
        return true;
    // The applied throttle stays below the commanded one.
    if (active == QLatin1String("throttle") && reading.steadyThrottle &&
        reading.appliedThrottle < reading.targetThrottle - 0.5)
        return true;
    return false;
}

void StatusRows::addSection(const QString& title, std::initializer_list<std::string_view> names) {
    StatusView::Row heading;
    heading.heading = title;
    rows_.push_back(std::move(heading));
    StatusFields& fields = view_.fields();
    for (std::string_view name : names) {
        // A missing field gets neither a row nor a place in shown_; the heading stays even if no
        // field follows it.
        if (!fields.exists(name)) continue;
        shown_.emplace(name);
        // Must come before the push: the current size is the index the new row is about to get. In
        // an empty list the heading takes 0 and the first field 1.
        fields.markLine(name, static_cast<int>(rows_.size()));
        rows_.push_back(view_.plainRow(name));
    }
}

void StatusRows::addSetpointPair(std::string_view setpoint, std::string_view actual, double actualValue,
                                 const QString& actualLabel, bool active, int precision) {
    // Both names are recorded without asking whether the fields exist, unlike in addSection.
    shown_.emplace(setpoint);
    shown_.emplace(actual);

    // An inactive regulator's set-point means nothing now: it shows as zero.
    const double target = active ? view_.number(setpoint) : 0.0;
    StatusView::Cell targetCell;
    targetCell.text = view_.formatNumber(setpoint, target, precision);
    if (!active) targetCell.color = colors::grey;
    targetCell.bold = active;
    StatusView::Row targetRow = view_.makeRow(setpoint, std::move(targetCell));
    targetRow.dimmed = !active;
    rows_.push_back(std::move(targetRow));

    StatusView::Cell actualCell;
    actualCell.text = view_.formatNumber(actual, actualValue, precision);
    // The flag speaks of the active regulator alone, so an inactive pair never shows it.
    const bool lost = active && outOfRegulation_;
    if (!active) {
        actualCell.color = colors::grey;
    } else if (lost) {
        actualCell.color = colors::fault();
        actualCell.text += QWidget::tr("  — out of regulation");
    }
    actualCell.bold = lost;
    StatusView::Row actualRow = view_.makeRow(actual, std::move(actualCell));
    // An empty label keeps the one makeRow chose.
    if (!actualLabel.isEmpty()) actualRow.label = actualLabel;
    actualRow.dimmed = !active;
    rows_.push_back(std::move(actualRow));
}

}  // namespace ui
