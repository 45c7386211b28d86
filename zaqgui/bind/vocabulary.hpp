#pragma once
// The words a panel's widgets use to say what they show: the node a widget names, its
// role, and the small rules the bindings share (a spin box's text, a when-list, a choice
// selection, the blocks a device sends).

#include <QObject>
#include <QString>

#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"

class QWidget;

namespace zaqgui::bind {

enum class Role {
    none = 0,
    verb = 1,
    flag = 2,
    choice = 3,
    setpoint = 4,
    text = 5,
    state = 6,
    progress = 7,
    status = 8,
    group = 9,
    form = 10,
    tree = 11,
    write = 12,
    actions = 13,
    names = 14,
    tabs = 15,
    // A binding's own: it watches and shows nothing, for a widget that draws itself.
    // No widget names it, so it has no word in a panel's vocabulary.
    observe = 16,
};

// The role's word; empty for none and for numbers outside the roles.
const char* roleName(int role);
// The role a binding is asked for by its word ("observe" among them); none for any other.
Role roleOf(std::string_view word);
// The "node-kind" property when it is a role word, else the role of the widget's class.
std::string kindOf(const QObject* widget);
// Sets "node" and, for a role other than none, "node-kind".
void setNodeProperties(QObject* widget, const char* address, int role);
template <class W>
W* setNode(W* widget, const char* address) {
    widget->setProperty("node", QString::fromUtf8(address ? address : ""));
    return widget;
}

// What a set-point widget sends: a double spin box with its own decimals, an integer box
// its integer, any other spin box its text.
std::string spinText(QWidget* spin);
// A when-list of words separated by single blanks; an empty list admits every value and
// an empty value is never listed.
bool listHasWord(std::string_view value, std::string_view words);
// "1" and "all" choose every name, "0" and "" none; else names separated by blanks,
// tabs or commas.
bool choiceSelected(std::string_view selection, std::string_view name);
// The entries of the directory that declare "dev.sends", in listing order.
std::vector<std::string> collectChoices(const infra::path& directory);

}  // namespace zaqgui::bind
