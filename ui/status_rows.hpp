#pragma once
// The rules behind the motor controller's status lines: bit labels, the words and colours
// of the drive's state and regulation, when the active regulator has lost its set-point,
// and the two row builders the table composition calls for sections and set-point pairs.

#include <QColor>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ui/bldc_status_view.hpp"
#include "zaqgui/status_colours.hpp"

namespace ui {

namespace colors {
// The status roles, in the shade the theme chose.
inline QColor ok() { return QColor(zaqgui::statusQColour(zaqgui::StatusRole::ok)); }
inline QColor warning() { return QColor(zaqgui::statusQColour(zaqgui::StatusRole::warning)); }
inline QColor info() { return QColor(zaqgui::statusQColour(zaqgui::StatusRole::info)); }
inline QColor fault() { return QColor(zaqgui::statusQColour(zaqgui::StatusRole::fault)); }
inline const QColor purple{186, 104, 200};
inline const QColor teal{77, 182, 172};
inline const QColor orange{255, 183, 77};
inline const QColor grey{128, 128, 128};
}  // namespace colors

// A "schema.bits" text ("0=overcurrent 3=hall …") as bit number → label; a later token for
// the same bit wins, a token without "=" is skipped.
std::map<std::int64_t, std::string> parseBitLabels(std::string_view text);

// "speed" or "pressure" for velocity regulation (by its mode), otherwise the type itself.
QString activeRegulation(std::string_view regulatorType, std::string_view velocityMode);
QColor stateColor(std::string_view stateWord);
QColor modulationColor(double modulation);
QColor regulationColor(const QString& activeWord);

// What decides whether the active regulator misses its set-point.
struct RegulationReading {
    bool running = false;
    QString active;
    std::int64_t errorWord = 0;
    double setCurrent = 0;
    double targetTorque = 0;
    bool steadyThrottle = false;
    double appliedThrottle = 0;
    double targetThrottle = 0;
};
bool outOfRegulation(const RegulationReading& reading);

// The field names a composition has placed. A refresh adds some sixty short names and then
// asks once for each child it lists: the names go into one text, their hashes are sorted at
// the first ask, and an ask compares text only where a hash matches.
class ShownFields {
public:
    ShownFields() = default;
    ShownFields(std::initializer_list<std::string_view> names);

    void emplace(std::string_view name);
    bool contains(std::string_view name) const;
    std::size_t size() const;

    friend bool operator==(const ShownFields& a, const ShownFields& b);

private:
    struct Place {
        std::size_t hash;
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::string_view at(const Place& place) const noexcept {
        return std::string_view(text_.data() + place.offset, place.length);
    }
    void settle() const;

    std::string text_;
    mutable std::vector<Place> places_;
    mutable bool settled_ = true;
};

// Appends lines to one composition's row list, recording what it placed.
class StatusRows {
public:
    StatusRows(const StatusView& view, std::vector<StatusView::Row>& rows, ShownFields& shown,
               const bool& outOfRegulation)
        : view_(view), rows_(rows), shown_(shown), outOfRegulation_(outOfRegulation) {}

    // A heading, then one line per listed field that exists, its text as the node gives it.
    void addSection(const QString& title, std::initializer_list<std::string_view> names);
    // The set-point line and the actual line of one regulator; only the active one is read
    // and only its actual value can turn red.
    void addSetpointPair(std::string_view setpoint, std::string_view actual, double actualValue,
                         const QString& actualLabel, bool active, int precision);

private:
    const StatusView& view_;
    std::vector<StatusView::Row>& rows_;
    ShownFields& shown_;
    const bool& outOfRegulation_;
};

}  // namespace ui
