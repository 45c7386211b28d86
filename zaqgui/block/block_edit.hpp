#pragma once
// Editing a device's parameter block from the GUI: the block described and shown in the
// parameter dialog, the changed fields turned into one Lua line (one checked batch through
// the block's edit verb, or one write per field), and that line run by the console in its
// own session. GUI thread only.

#include <QList>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

class QPushButton;
class QWidget;

namespace zaqgui {

struct BlockEdit {
    infra::path block;
    infra::path verb;                   // "/" when the block has no edit verb
    std::vector<std::string> verbArgs;  // the verb's address, the raw identity and revision
    std::vector<std::pair<std::string, std::string>> fields;
};

// The text as one double-quoted Lua string: backslash escapes for \ " tab, line feed and
// carriage return, \u{…} for separators, controls and stray combining marks, \xHH for a
// byte that is not UTF-8. No text can end the string early.
std::string luaQuote(std::string_view text);

// The Lua line that commits the edit: one exec of the edit verb, or one write per field.
std::string blockEditLine(const BlockEdit& edit);

// Describes the block (with a consistent raw snapshot when it has an edit verb), runs the
// dialog and gives back the edit; nothing when the user cancelled.
infra::Result<std::optional<BlockEdit>> editBlockDialog(QWidget* parent, const infra::path& block);

// The edit handed to the console; the number of fields sent (0: nothing to send), nothing
// when it was cancelled or failed (the failure is shown to the user).
std::optional<std::uint32_t> editParameters(QWidget* parent, const infra::path& block);

// One "<label>…" button per parameter block of the device, each opening its editor.
QList<QPushButton*> paramsEditButtons(const infra::path& device, QWidget* parent);

}  // namespace zaqgui
