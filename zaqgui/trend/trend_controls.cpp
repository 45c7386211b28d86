/*
 * Runs over one constant table and hands each row to declareTrendControl under the same base, its
 * caption, hint, unit and choices packed in an infra::Meta. No control has code of its own here,
 * so a control is added or changed in its row.
 */
#include "zaqgui/trend/trend_controls.hpp"

#include <string>

#include "infra/tree/node.hpp"
#include "infra/tree/setting_meta.hpp"
#include "zaqgui/strips.hpp"

namespace zaqgui {

namespace {

// The choices text may be empty but not null: the loop reads its first character without a test.
struct TrendControlsEntry {
    const char* name;
    const char* fallback;
    const char* caption;
    const char* hint;
    const char* unit;
    const char* choices;
};

// In the order a form lists them. A flag's choices are 0 and 1, which a form shows as a
// check box.
const TrendControlsEntry trend_controls[] = {
    {"points", "600", "Readings kept", "per line; the oldest go first", "", ""},
    {"lanes", "0", "Lanes",
     "1 draws every source as an on/off step in its own lane — for status bits rather than an analog trend", "", "0 1"},
    {"right", "", "Second axis",
     "field names, space separated, that belong on the right-hand y-axis — a percentage beside a temperature", "", ""},
    {"mode", "scroll", "Mode", "scroll: a fixed window ending at the newest reading; scale: everything kept, growing",
     "", "scroll scale"},
    {"follow", "1", "Live", "1 shows the newest readings; dragging X writes 0", "", "0 1"},
    {"auto-y", "1", "Auto Y", "1 fits Y to the readings on screen", "", "0 1"},
    {"span", "600", "Window", "Scroll's window width", "s", ""},
};

}  // namespace

void declareTrendControls(const infra::path& base) {
    for (const auto& control : trend_controls) {
        infra::Meta meta;
        meta.caption = control.caption;
        meta.hint = control.hint;
        meta.unit = control.unit;
        // One text holds all the choices with a space between them, so "scroll scale" is two; an
        // empty text adds no such entry.
        if (*control.choices) infra::set_setting_meta(meta, infra::SettingMeta::choices, control.choices);
        declareTrendControl(base, control.name, control.fallback, std::move(meta));
    }
}

}  // namespace zaqgui
