#include "zaqgui/widgets/state_line.hpp"

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/schema/display.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/presentation.hpp"
#include "zaqgui/trim.hpp"

// Unchecked reads (infra::unchecked::*_or): the line shows the person at the window the states it is bound to.

namespace zaqgui {
namespace {

constexpr char state_grey[] = "#9e9e9e";

const char* state_style_colour(schema::Style style) {
    switch (style) {
    case schema::Style::ok: return "#4caf50";
    case schema::Style::warn: return "#e0a030";
    case schema::Style::info: return "#64b5f6";
    case schema::Style::idle: return state_grey;
    case schema::Style::error: return "#e57373";
    default: return state_grey;
    }
}

}  // namespace

QString stateColour(const infra::path& address, const std::string& value) {
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    const infra::Meta meta = infra::unchecked::stat(address);
    if (!meta.extra.contains("schema.values")) return QString::fromLatin1(state_grey);
    const schema::RichField field = readPresentation(address);
    const auto number = infra::as_number(value);
    for (const schema::EnumEntry& entry : field.values) {
        const bool same = entry.label == value || (number && *number == static_cast<double>(entry.value));
        if (same) return QString::fromLatin1(state_style_colour(entry.style));
    }
    return QString::fromLatin1(state_grey);
}

QString stateHtml(const std::vector<infra::path>& targets) {
    QString html;
    for (const infra::path& target : targets) {
        // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
        const infra::Meta meta = infra::unchecked::stat(target);
        std::string value;
        if (meta.extra.contains("schema.bits"))
            value = schema::display_value(readPresentation(target));
        else
            value = std::string(trim_end(infra::unchecked::text_or(target, "")));
        if (value.empty()) continue;
        if (!html.isEmpty()) html += QStringLiteral("  &#183;  ");
        const QString colour = stateColour(target, value);
        const QString caption = nodeLabel(target).toHtmlEscaped();
        auto kind = meta.extra.find("schema.kind");
        if (kind != meta.extra.end() && (kind->second == "bool" || kind->second == "flag")) {
            if (infra::as_flag(value, false)) {
                const QString lit = colour.compare(QLatin1String(state_grey), Qt::CaseInsensitive) == 0
                                        ? QStringLiteral("#4caf50")
                                        : colour;
                html += QStringLiteral("<span style='color:%1;font-weight:bold'>&#9679; %2</span>").arg(lit, caption);
            } else {
                html += QStringLiteral("<span style='color:#9e9e9e'>&#9675; %1</span>").arg(caption);
            }
            continue;
        }
        std::string shown = value;
        if (!meta.unit.empty()) shown += ' ' + meta.unit;
        const QString escaped = QString::fromStdString(shown).toHtmlEscaped();
        if (targets.size() == 1)
            html += QStringLiteral("<span style='color:%1'>%2</span>").arg(colour, escaped);
        else
            html += QStringLiteral("<span style='color:%1'>%2: %3</span>").arg(colour, caption, escaped);
    }
    return html;
}

}  // namespace zaqgui
