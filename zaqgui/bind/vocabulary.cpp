/*
 * Translates between widgets and the role words of a panel, and holds the small text rules that
 * bindings share. A role is a number that indexes one word table, so the lookups in both
 * directions depend on the table and the Role enum having the same order. A widget's own
 * "node-kind" property wins over its class when it is a known word. The remaining functions format
 * spin box values, match words in lists and pick the directory entries that can be chosen.
 */
#include "zaqgui/bind/vocabulary.hpp"

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>

#include <fmt/format.h>
#include <array>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"

namespace zaqgui::bind {
namespace {

// Position is the Role value: "setpoint" at index 4 is Role::setpoint. A new word needs the
// matching enum number. Index 0 is the empty word for none, so searches start at 1.
constexpr std::array<const char*, 16> vocabulary_words{
    "",       "verb",  "flag", "choice", "setpoint", "text",    "state", "progress",
    "status", "group", "form", "tree",   "write",    "actions", "names", "tabs",
};

bool vocabulary_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

}  // namespace

const char* roleName(int role) {
    // Role::observe is 16, one past the last index, so it gives the empty word here.
    if (role < 1 || role >= static_cast<int>(vocabulary_words.size())) return "";
    return vocabulary_words[static_cast<std::size_t>(role)];
}

Role roleOf(std::string_view word) {
    if (word == "observe") return Role::observe;
    for (std::size_t i = 1; i < vocabulary_words.size(); ++i)
        if (word == vocabulary_words[i]) return static_cast<Role>(i);
    return Role::none;
}

std::string kindOf(const QObject* widget) {
    if (!widget) return "form";
    const QVariant given = widget->property("node-kind");
    // A word outside the table, "observe" included, is ignored and the widget's class decides.
    if (given.isValid()) {
        const std::string word = given.toString().toStdString();
        for (std::size_t i = 1; i < vocabulary_words.size(); ++i)
            if (word == vocabulary_words[i]) return word;
    }
    if (qobject_cast<const QTabWidget*>(widget)) return "tabs";
    if (qobject_cast<const QPushButton*>(widget) || qobject_cast<const QToolButton*>(widget)) return "verb";
    if (qobject_cast<const QCheckBox*>(widget)) return "flag";
    if (qobject_cast<const QComboBox*>(widget)) return "choice";
    if (qobject_cast<const QDoubleSpinBox*>(widget) || qobject_cast<const QSpinBox*>(widget)) return "setpoint";
    if (qobject_cast<const QLineEdit*>(widget)) return "text";
    if (qobject_cast<const QProgressBar*>(widget)) return "progress";
    if (qobject_cast<const QTableWidget*>(widget)) return "status";
    if (qobject_cast<const QTreeWidget*>(widget)) return "tree";
    if (qobject_cast<const QLabel*>(widget)) return "state";
    if (qobject_cast<const QGroupBox*>(widget)) return "group";
    return "form";
}

void setNodeProperties(QObject* widget, const char* address, int role) {
    widget->setProperty("node", QString::fromUtf8(address ? address : ""));
    // Role 0 leaves an earlier "node-kind" as it was. A number without a word stores an empty
    // string, which kindOf passes over.
    if (role != 0) widget->setProperty("node-kind", QString::fromUtf8(roleName(role)));
}

std::string spinText(QWidget* spin) {
    // Formatting value() leaves out the box's prefix and suffix: 2.5 in a box with 3 decimals
    // gives "2.500".
    if (auto* box = qobject_cast<QDoubleSpinBox*>(spin)) return fmt::format("{:.{}f}", box->value(), box->decimals());
    if (auto* box = qobject_cast<QSpinBox*>(spin)) return fmt::format("{}", box->value());
    if (auto* box = qobject_cast<QAbstractSpinBox*>(spin)) return box->text().toStdString();
    return {};
}

bool listHasWord(std::string_view value, std::string_view words) {
    if (words.empty()) return true;
    if (value.empty()) return false;
    while (true) {
        const std::size_t space = words.find(' ');
        // The comparison comes before the end test so that the last word, which has no blank after
        // it, is still checked.
        if (words.substr(0, space) == value) return true;
        if (space == std::string_view::npos) return false;
        words.remove_prefix(space + 1);
    }
}

bool choiceSelected(std::string_view selection, std::string_view name) {
    if (selection.empty() || selection == "0") return false;
    // These shortcuts apply only to the whole text; in "1,amp" the "1" is an ordinary name.
    if (selection == "1" || selection == "all") return true;
    std::size_t at = 0;
    while (at < selection.size()) {
        while (at < selection.size() && vocabulary_separator(selection[at])) ++at;
        std::size_t end = at;
        while (end < selection.size() && !vocabulary_separator(selection[end])) ++end;
        // For "amp, gate" the tokens are "amp" and "gate"; the comma and blank between them are
        // skipped together. The end > at test keeps trailing separators from matching an empty
        // name.
        if (end > at && selection.substr(at, end - at) == name) return true;
        at = end;
    }
    return false;
}

std::vector<std::string> collectChoices(const infra::path& directory) {
    std::vector<std::string> names;
    if (directory.is_root()) return names;
    // Unchecked: the choices a bound directory offers, shown to the person at the window.
    for (std::string& name : infra::unchecked::list_names(directory))
        if (infra::unchecked::stat(directory / name).extra.contains("dev.sends")) names.push_back(std::move(name));
    return names;
}

}  // namespace zaqgui::bind
