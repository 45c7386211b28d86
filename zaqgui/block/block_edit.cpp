/*
 * Turns a person's changes to a parameter block into one line of Lua and has the console run it.
 * paramsEditButtons makes the buttons, and a click runs editParameters, which gets a BlockEdit
 * from editBlockDialog, renders it with blockEditLine and sends it. A block with an edit verb is
 * sent as one batch carrying the id and revision of the raw node the form was described from;
 * other blocks get one write per field. Names, addresses and values pass through luaQuote on their
 * way into the line.
 */
#include "zaqgui/block/block_edit.hpp"

#include <QChar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>

#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/block/param_editor.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/presentation.hpp"
#include "zaqgui/schema_meta.hpp"
#include "zaqgui/trim.hpp"

namespace zaqgui {
namespace {

// One code point of valid UTF-8 at the front of the text, with its length; 0 when the
// first byte starts none (a stray byte, an overlong form, a surrogate, past U+10FFFF).
std::pair<char32_t, std::size_t> block_edit_decode(std::string_view text) {
    // The text must not be empty, since its first byte is read without a check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    if (first < 0x80) return {first, 1};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t least = 0;
    if ((first & 0xE0) == 0xC0) {
        // The lead byte gives the length and its payload bits; least is the smallest code that
        // needs this length. For C3 A9 the payload is 3, and 3 << 6 | 0x29 gives U+00E9.
        length = 2, code = first & 0x1F, least = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, code = first & 0x0F, least = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, code = first & 0x07, least = 0x10000;
    } else {
        return {0, 0};
    }
    if (text.size() < length) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {0, 0};
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Bytes C0 80 would decode to 0, below the least of 0x80, and are refused as overlong.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
    return {code, length};
}

bool block_edit_hidden(char32_t code) {
    // The plain blank belongs to Separator_Space too, so it must be let through first; a no-break
    // space is still escaped.
    if (code == ' ') return false;
    switch (QChar::category(code)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned: return true;
    default: return false;
    }
}

bool block_edit_combining(char32_t code) {
    const QChar::Category category = QChar::category(code);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing;
}

// The part between the first "[" and the last "]", split at commas, each trimmed.
std::vector<std::string> block_edit_split_list(std::string_view text) {
    const auto open = text.find('[');
    // Without a proper pair of brackets the whole text is split. "[1, 2, 3]" and "1, 2, 3" both
    // give three items, and an empty text gives one empty item.
    const auto close = text.rfind(']');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
        text = text.substr(open + 1, close - open - 1);
    std::vector<std::string> items;
    for (;;) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        items.emplace_back(item);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

// Identity and revision of the raw node, kept once a description is known to belong to them.
struct BlockEditSnapshot {
    std::uint64_t id = 0;
    std::uint64_t revision = 0;
};

void block_edit_warn(const QPointer<QWidget>& parent, bool hadParent, const std::string& text) {
    // A parent that existed at the start and has since been deleted means the window is gone, so
    // the message is dropped. A caller that never had a parent still gets a box of its own.
    if (hadParent && !parent) return;
    QMessageBox::warning(parent, QObject::tr("Edit parameters"), toQString(text));
}

}  // namespace

std::string luaQuote(std::string_view text) {
    std::string out = "\"";
    // True when the last thing written was a literal character. A combining mark may follow it
    // unescaped; after the opening quote or an escape it would visually attach to the quote or the
    // escape's last character.
    bool plainBefore = false;
    while (!text.empty()) {
        const auto [code, length] = block_edit_decode(text);
        if (length == 0) {
            // Exactly one byte is consumed, so decoding resumes at the next one. The two fixed hex
            // digits keep a following digit from being read as part of the escape.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            plainBefore = false;
            continue;
        }
        bool plain = false;
        switch (code) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (block_edit_hidden(code) || (block_edit_combining(code) && !plainBefore)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
            } else {
                out.append(text.substr(0, length));
                // A combining mark written literally counts as plain as well, so several marks on
                // one base letter stay together.
                plain = true;
            }
        }
        plainBefore = plain;
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

std::string blockEditLine(const BlockEdit& edit) {
    std::string line;
    if (!edit.verbArgs.empty()) {
        line = "local code, why = exec({";
        for (std::size_t i = 0; i < edit.verbArgs.size(); ++i) {
            if (i > 0) line += ", ";
            line += luaQuote(edit.verbArgs[i]);
        }
        // Fields follow the verb's arguments as alternating names and values in the same list, for
        // example "gain", "5" after the address, id and revision.
        for (const auto& [name, value] : edit.fields) line += ", " + luaQuote(name) + ", " + luaQuote(value);
        // Level 0 keeps Lua from putting a source position before the message the user will read.
        line += "}); if code ~= 0 then error(why or 'block edit refused', 0) end";
        return line;
    }
    for (const auto& [name, value] : edit.fields)
        line += "assert(write(" + luaQuote((edit.block / name).str()) + ", " + luaQuote(value) + ")); ";
    return line;
}

infra::Result<std::optional<BlockEdit>> editBlockDialog(QWidget* parent, const infra::path& block) {
    // Unchecked: the block's description, to build the dialog; what it sends goes through a checked verb.
    const infra::Meta meta = infra::unchecked::stat(block);
    const std::string* editVerb = schemaText(meta, SchemaKey::edit);
    schema::RichDoc doc;
    std::optional<BlockEditSnapshot> kept;
    if (!editVerb) {
        doc = describeBlock(block);
    } else {
        const std::string* raw = schemaText(meta, SchemaKey::raw);
        if (!raw || raw->empty())
            return infra::fail("the block declares schema.edit without schema.raw; correct its descriptor");
        const infra::path rawPath = block / *raw;
        // The description is read separately from the snapshot, so it counts only if the raw node
        // has the same id and revision before and after. The id reveals a replaced node, the
        // revision a changed one. After three unsuccessful rounds the editor gives up.
        for (int attempt = 0; attempt < 3 && !kept; ++attempt) {
            auto node = INFRA_TRY(infra::resolve(rawPath));
            auto snapshot = INFRA_TRY(node->read_snapshot());
            node.reset();
            doc = describeBlock(block);
            auto again = infra::resolve(rawPath);
            if (!again) continue;
            const std::optional<std::uint64_t> revision = (*again)->revision();
            if ((*again)->id() == snapshot.id && revision && *revision == snapshot.revision)
                kept = BlockEditSnapshot{snapshot.id, snapshot.revision};
        }
        if (!kept) return infra::fail("the block is changing; reopen the editor after it settles");
    }

    auto changed = runParamsDialog(parent, doc);
    // Cancelling is a success without an edit, so callers can tell it from a failure and show no
    // warning.
    if (!changed) return std::optional<BlockEdit>();

    BlockEdit edit;
    edit.block = block;
    edit.verb = infra::path("/");
    if (kept) {
        edit.verb = block / *editVerb;
        // The numbers come from the snapshot behind the form, not from the moment of sending, so
        // they name the state the person was looking at.
        edit.verbArgs = {edit.verb.str(), std::to_string(kept->id), std::to_string(kept->revision)};
    }
    // The pairs come from the form's own fields, so a value holding a comma stays one value.
    for (auto& [name, value] : *changed) {
        // One empty name or value rejects the whole edit; nothing has been sent at this point.
        if (name.empty() || value.empty())
            return infra::fail("the edited values are malformed; correct the field text");
        // Only fields with two or more elements are rewritten, from a comma list to
        // blank-separated text: "[10, 20]" becomes "10 20". A single value keeps its commas.
        if (const schema::RichField* field = findField(doc, name); field && field->count >= 2) {
            std::string joined;
            for (const std::string& element : block_edit_split_list(value)) {
                if (!joined.empty()) joined += ' ';
                joined += element;
            }
            if (field->type == schema::FieldType::u8) std::replace(joined.begin(), joined.end(), '.', ' ');
            value = std::move(joined);
        }
        edit.fields.emplace_back(std::move(name), std::move(value));
    }
    return std::optional<BlockEdit>(std::move(edit));
}

std::optional<std::uint32_t> editParameters(QWidget* parent, const infra::path& block) {
    const bool hadParent = parent != nullptr;
    // The parent can be deleted while the dialog or the console line is running, so later messages
    // go through this guard and not the raw pointer.
    QPointer<QWidget> guard(parent);
    auto edit = editBlockDialog(parent, block);
    if (!edit) {
        block_edit_warn(guard, hadParent, edit.error());
        return std::nullopt;
    }
    if (!*edit) return std::nullopt;
    // Accepting the dialog without changes gives 0, which callers can tell from the empty result
    // of a cancel or failure.
    if ((*edit)->fields.empty()) return 0U;
    const std::string line = blockEditLine(**edit);
    // Success is reported only after the console has answered; a refusal raised inside the Lua
    // line ends up in the warning.
    if (auto sent = runLineWaiting(line); !sent) {
        block_edit_warn(guard, hadParent, sent.error());
        return std::nullopt;
    }
    return static_cast<std::uint32_t>((*edit)->fields.size());
}

QList<QPushButton*> paramsEditButtons(const infra::path& device, QWidget* parent) {
    QList<QPushButton*> buttons;
    if (device.str() == "/") return buttons;
    // Unchecked: the device's blocks, looked at to offer a button for each.
    for (const std::string& name : infra::unchecked::list_names(device)) {
        const infra::path at = device / name;
        if (!infra::is_dir(at)) continue;
        const infra::Meta meta = infra::unchecked::stat(at);
        const std::string* role = schemaText(meta, SchemaKey::role);
        // Directories without a role, or with one other than "params", get no button.
        if (!role || *role != "params") continue;
        std::string label(trim_end(meta.caption));
        // A caption that is empty after trimming falls back to the entry's name, so the button is
        // never unlabelled.
        if (label.empty()) label = name;
        auto* button = new QPushButton(QString("%1…").arg(toQString(label)), parent);
        button->setToolTip(QObject::tr("edit %1 and send the changed fields").arg(toQString(label)));
        QPointer<QWidget> owner(parent);
        // The address is captured by value and the block is described anew on each click, so the
        // button holds no old field values. With the button as context, the connection ends when
        // the button is deleted.
        QObject::connect(button, &QPushButton::clicked, button, [owner, at](bool) { (void)editParameters(owner, at); });
        buttons.append(button);
    }
    return buttons;
}

}  // namespace zaqgui
