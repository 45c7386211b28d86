/*
 * Turns the current values of tree nodes into one piece of rich text. stateHtml reads each
 * target's value as text and hands it to stateColour, which looks it up among the node's schema
 * entries and answers with a status colour. Flags become filled or hollow lamps, other values
 * coloured text with their unit. No state is kept between calls.
 */
#include "zaqgui/widgets/state_line.hpp"

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/schema/display.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/presentation.hpp"
#include "zaqgui/schema_meta.hpp"
#include "zaqgui/status_colours.hpp"
#include "zaqgui/trim.hpp"

// Unchecked reads (infra::unchecked::*_or): the line shows the person at the window the states it is bound to.

namespace zaqgui {
namespace {

// Styles without a case of their own fall to idle, the colour stateColour also gives an unmatched
// value.
StatusRole state_style_role(schema::Style style) {
    switch (style) {
    case schema::Style::ok: return StatusRole::ok;
    case schema::Style::warn: return StatusRole::warning;
    case schema::Style::info: return StatusRole::info;
    case schema::Style::error: return StatusRole::fault;
    default: return StatusRole::idle;
    }
}

}  // namespace

QString stateColour(const infra::path& address, const std::string& value) {
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    const infra::Meta meta = infra::unchecked::stat(address);
    if (!hasSchema(meta, SchemaKey::values)) return statusQColour(StatusRole::idle);
    const schema::RichField field = readPresentation(address);
    const auto number = infra::as_number(value);
    for (const schema::EnumEntry& entry : field.values) {
        // Either the label or the number may match: an entry labelled "on" with value 1 is found
        // by "on" and by text that reads as 1. The first matching entry decides.
        const bool same = entry.label == value || (number && *number == static_cast<double>(entry.value));
        if (same) return statusQColour(state_style_role(entry.style));
    }
    return statusQColour(StatusRole::idle);
}

QString stateHtml(const std::vector<infra::path>& targets) {
    QString html;
    for (const infra::path& target : targets) {
        // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
        const infra::Meta meta = infra::unchecked::stat(target);
        std::string value;
        if (hasSchema(meta, SchemaKey::bits))
            value = schema::display_value(readPresentation(target));
        else
            value = std::string(trim_end(infra::unchecked::text_or(target, "")));
        // A target without a value leaves neither a span nor a stray separator.
        if (value.empty()) continue;
        if (!html.isEmpty()) html += QStringLiteral("  &#183;  ");
        const QString colour = stateColour(target, value);
        const QString caption = nodeLabel(target).toHtmlEscaped();
        const std::string* kind = schemaText(meta, SchemaKey::kind);
        if (kind && (*kind == "bool" || *kind == "flag")) {
            if (infra::as_flag(value, false)) {
                // A set flag whose colour comes out as idle takes the ok colour, so a lit lamp
                // does not look like an unlit one.
                const QString lit = colour.compare(statusQColour(StatusRole::idle), Qt::CaseInsensitive) == 0
                                        ? statusQColour(StatusRole::ok)
                                        : colour;
                html += QStringLiteral("<span style='color:%1;font-weight:bold'>&#9679; %2</span>").arg(lit, caption);
            } else {
                html += QStringLiteral("<span style='color:%1'>&#9675; %2</span>")
                            .arg(statusQColour(StatusRole::idle), caption);
            }
            continue;
        }
        std::string shown = value;
        if (!meta.unit.empty()) shown += ' ' + meta.unit;
        const QString escaped = shownText(shown).toHtmlEscaped();
        // Counts the targets asked for, not those with a value: of two targets with one empty, the
        // other still shows its caption.
        if (targets.size() == 1)
            html += QStringLiteral("<span style='color:%1'>%2</span>").arg(colour, escaped);
        else
            html += QStringLiteral("<span style='color:%1'>%2: %3</span>").arg(colour, caption, escaped);
    }
    return html;
}

}  // namespace zaqgui
