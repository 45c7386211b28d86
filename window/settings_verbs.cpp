/*
 * Two console verbs that let a person edit tree nodes in a dialog. One walks /settings into a form
 * document, shows it and writes the returned name/value pairs back to the tree. The other opens
 * the editor for a single block and either writes its fields one by one or hands them all to one
 * verb call. Both need a running Qt application, open their dialog through runInGui and write
 * afterwards through the checked calls with the caller's context, so reading is unchecked but
 * changing is not.
 */
#include <QCoreApplication>

#include <fmt/format.h>

#include <sstream>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/setting_meta.hpp"
#include "infra/tree/value_text.hpp"
#include "plugins/devices/cpp/schema/params.hpp"
#include "window/ui_verbs.hpp"
#include "zaqgui/block/block_edit.hpp"
#include "zaqgui/block/param_editor.hpp"
#include "zaqgui/gui_thread.hpp"

namespace window {
namespace {

constexpr const char* no_event_loop = "there is no window to open — nothing is running a Qt event loop";

void append_note(std::string& description, std::string_view note) {
    if (!description.empty()) description += " \u00b7 ";
    description += note;
}

}  // namespace

// Depth-first walk that appends one field per visible value node. The prefix grows with each level
// and becomes the field's name, which settings_verb later joins to /settings to find the node
// again. The tab is chosen once, at the first directory level, and passed down unchanged.
void collectSettings(const infra::path& directory, const std::string& tab, const std::string& prefix,
                     schema::RichDoc& doc) {
    // Unchecked: the settings, described for the dialog; what it writes goes through the checked surface.
    for (const std::string& name : infra::unchecked::list_names(directory)) {
        const infra::path child = directory / name;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        // One resolution for the kind, the description and the text.
        auto found = infra::resolve(child);
        // A listed name that does not resolve is skipped, so one bad entry does not stop the rest
        // of the form.
        if (!found) continue;
        infra::Node& node = *found->node;
        const infra::NodeKind kind = infra::reported_kind(node);
        if (kind == infra::NodeKind::directory) {
            // A group's page is called by its caption, where it has one.
            const std::string caption = infra::node_info(node).caption;
            // For window/console/min, the tab comes from window (its caption, or else its name);
            // console does not replace it and only lengthens the relative path.
            collectSettings(child, tab.empty() ? (caption.empty() ? name : caption) : tab, relative, doc);
            continue;
        }
        if (kind != infra::NodeKind::value) continue;
        const infra::Meta meta = infra::node_info(node);
        if (const std::string* hidden = infra::setting_meta(meta, infra::SettingMeta::hidden);
            hidden && infra::as_flag(*hidden, false))
            continue;
        // Drops only the first component, which the tab already shows: window/console/min gives
        // console/min, and a value directly under /settings keeps its whole name.
        const std::string short_name = relative.find('/') == std::string::npos
                                           ? relative
                                           : relative.substr(relative.find('/') + 1);
        schema::RichField field;
        field.name = relative;
        field.caption = meta.caption.empty() ? short_name : meta.caption;
        // The value is edited as text: its unit goes with the caption.
        if (!meta.unit.empty()) field.caption += " [" + meta.unit + "]";
        field.section = tab;
        field.description = meta.hint;
        field.type = schema::FieldType::text;
        field.count = 1;
        // A failed read shows as empty text instead of dropping the field.
        field.value = node.read().value_or(std::string());
        if (const std::string* choices = infra::setting_meta(meta, infra::SettingMeta::choices)) {
            std::istringstream words(*choices);
            for (std::string word; words >> word;)
                field.values.push_back(schema::EnumEntry{0, word, schema::Style::none});
            // Exactly the two choices 0 and 1, in either order, become a boolean field with no
            // list. Choices such as "0 1 2" stay a list.
            if (field.values.size() == 2 && ((field.values[0].label == "0" && field.values[1].label == "1") ||
                                             (field.values[0].label == "1" && field.values[1].label == "0"))) {
                field.type = schema::FieldType::boolean;
                field.values.clear();
            }
        }
        // The default is noted only while the current text differs from it, compared as plain
        // text, so 1 and 1.0 count as different.
        if (const std::string* declared = infra::setting_meta(meta, infra::SettingMeta::default_value);
            declared && *declared != field.value)
            append_note(field.description, "default: " + *declared);
        // The key is added whenever the caption hides it, which includes a caption that only
        // gained a unit.
        if (field.caption != short_name) append_note(field.description, short_name);
        doc.fields.push_back(std::move(field));
    }
}

schema::RichDoc settingsDoc() {
    schema::RichDoc doc;
    doc.caption = "Settings";
    doc.role = schema::Role::params;
    collectSettings(infra::path("/settings"), "", "", doc);
    return doc;
}

infra::Result<int> settings_verb(infra::ExecContext& context, const std::vector<std::string>&) {
    if (!QCoreApplication::instance()) return infra::fail(no_event_loop);
    const schema::RichDoc doc = settingsDoc();
    if (doc.fields.empty()) {
        context.out->warn(fmt::format("{} is empty — this build shipped no settings", "/settings"));
        return 1;
    }
    std::optional<std::string> touched;
    // Nothing is written and the verb still returns 0 when the dialog could not be run or gave
    // back no text.
    if (!zaqgui::runInGui([&] { touched = zaqgui::editParamsDialog(nullptr, doc); }) || !touched) return 0;
    std::size_t written = 0;
    for (const schema::ParamEntry& item : schema::split_params(*touched)) {
        if (item.no_value || item.name.empty()) continue;
        std::string value(item.value);
        // Booleans are stored as 1 and 0, the form the choices are declared in, so the words are
        // turned back before writing.
        if (value == "true")
            value = "1";
        else if (value == "false")
            value = "0";
        const std::string address = fmt::format("{}/{}", "/settings", item.name);
        // The first refused write ends the verb with that address in the error; settings written
        // before it stay written.
        if (auto done = infra::checked::write_creating(context, infra::path(address), value); !done)
            return infra::fail("{}: {}", address, done.error());
        ++written;
    }
    if (written > 0) context.out->line(fmt::format("Settings: {} change(s) saved.", written));
    infra::log("settings", fmt::format("{} change(s) saved", written), infra::LogLevel::debug);
    return 0;
}

infra::Result<int> edit_ui_verb(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2) {
        context.out->error("usage: edit-ui <block>");
        return 1;
    }
    if (!QCoreApplication::instance()) return infra::fail(no_event_loop);
    const infra::path block(words[1]);
    if (!infra::is_dir(block)) return infra::fail("{}: not a block", block.str());
    // Starts as a failure, so if runInGui never runs the lambda the verb reports that instead of
    // reading an unset result.
    infra::Result<std::optional<zaqgui::BlockEdit>> outcome = infra::fail("the dialog did not open");
    zaqgui::runInGui([&] { outcome = zaqgui::editBlockDialog(nullptr, block); });
    if (!outcome) return std::unexpected(outcome.error());
    // A successful outcome holding no edit ends quietly with 0, unlike an edit with no fields,
    // which says nothing changed.
    if (!*outcome) return 0;
    const zaqgui::BlockEdit& edit = **outcome;
    if (edit.fields.empty()) {
        context.out->line("nothing changed");
        return 0;
    }
    // Without verb arguments each field is its own write, and a failure partway leaves the earlier
    // ones in place.
    if (edit.verbArgs.empty()) {
        for (const auto& [name, value] : edit.fields) {
            const infra::path address = block / name;
            if (auto done = infra::checked::write_creating(context, address, value); !done)
                return infra::fail("{}: {}", address.str(), done.error());
        }
    } else {
        // Names and values follow the verb's own arguments as alternating words: fields a=1 and
        // b=2 append a 1 b 2.
        std::vector<std::string> call = edit.verbArgs;
        for (const auto& [name, value] : edit.fields) {
            call.push_back(name);
            call.push_back(value);
        }
        // Checked like a typed command: the session's access and any holds on the block.
        const int status = INFRA_TRY(infra::checked::invoke(context, edit.verb, call));
        if (status != 0) return status;
    }
    context.out->ok(fmt::format("{}: {} field(s) sent", words[1], edit.fields.size()));
    return 0;
}

}  // namespace window
