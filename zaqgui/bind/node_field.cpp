/*
 * Turns a row of number editors into one command line, and groups such controls in a box. In a
 * NodeField the first input is the verb and the following inputs are its arguments in order;
 * rebuild makes, fills and enables the editors, and send joins verb and numbers and passes them to
 * NodeControl::sendLine. A NodeGroup decides two things separately: follow shows the box according
 * to its controls' availability, while decide enables it according to the text at a watched
 * address.
 */
#include "zaqgui/bind/node_field.hpp"

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "infra/exec/command_line.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/bind/binding.hpp"
#include "zaqgui/block/number_editor.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/strips.hpp"
#include "zaqgui/trim.hpp"

// Unchecked reads (infra::unchecked::*_or): a field reads the condition that locks its group; a change goes through the
// console.

namespace zaqgui {

namespace {

// Counts the verb too, which leaves room for 31 values.
constexpr std::size_t node_field_inputs = 32;

struct NodeFieldEditor {
    QLabel* caption = nullptr;
    QDoubleSpinBox* spin = nullptr;
    // Set once the editor has taken a number from its node. Later refreshes then leave it alone,
    // so they do not overwrite what the person has typed.
    bool filled = false;
    infra::path address;
};

}  // namespace

struct NodeField::State {
    QHBoxLayout* layout = nullptr;
    std::vector<NodeFieldEditor> editors;
    QPushButton* button = nullptr;
    QString label;
    // The targets the present editors were made for, joined with '|'.
    std::string key;
    // Which binding the editors were made under; it is only compared, never followed.
    const void* bindingMark = nullptr;
    bool built = false;
};

NodeField::NodeField(infra::path node, infra::Owner* owner, const QString& label, QWidget* parent)
    : NodeControl(std::move(node), owner, "setpoint", parent), d_(std::make_unique<State>()) {
    d_->layout = new QHBoxLayout(this);
    d_->layout->setContentsMargins(0, 0, 0, 0);
    d_->layout->setSpacing(4);
    d_->label = label;
    d_->button = new QPushButton(tr("Set"), this);
    d_->button->setToolTip(tr("send these values to the instrument"));
    publishNode("label", label.toStdString(), "Label",
                "what the field is called — empty takes each value's own caption, a dash hides them");
    connect(d_->button, &QPushButton::clicked, this, &NodeField::send);
    // Needs the layout, the fallback label and the button, so it comes after all of them.
    rebuild();
}

NodeField::~NodeField() = default;

QPushButton* NodeField::button() const noexcept { return d_->button; }
std::size_t NodeField::editorCount() const noexcept { return d_->editors.size(); }
QDoubleSpinBox* NodeField::spin(std::size_t index) const {
    return index < d_->editors.size() ? d_->editors[index].spin : nullptr;
}
QLabel* NodeField::caption(std::size_t index) const {
    return index < d_->editors.size() ? d_->editors[index].caption : nullptr;
}
double NodeField::value(std::size_t index) const {
    return index < d_->editors.size() ? d_->editors[index].spin->value() : 0.0;
}

void NodeField::rebuild() {
    State& d = *d_;
    const std::vector<infra::path> targets = infra::stage_inputs(path(), node_field_inputs);
    // A verb without a value leaves nothing to edit, so the field hides. Editors made earlier are
    // kept and stand again if the same targets come back.
    if (targets.size() < 2) {
        setAvailable(false);
        return;
    }
    std::string key = targets.front().str();
    for (std::size_t i = 1; i < targets.size(); ++i) key += "|" + targets[i].str();
    const void* mark = binding();
    // For a verb /a with values /b and /c the key is "/a|/b|/c". While key and binding stay the
    // same the editors stand, and with them the numbers typed so far; a change in either makes the
    // whole row anew.
    if (!d.built || key != d.key || mark != d.bindingMark) {
        d.built = true;
        d.key = std::move(key);
        d.bindingMark = mark;
        for (NodeFieldEditor& editor : d.editors) {
            delete editor.caption;
            delete editor.spin;
        }
        d.editors.clear();
        // Taken out here and added again after the new editors, so that the button stays last in
        // the row.
        d.layout->removeWidget(d.button);
        const QString label = QString::fromStdString(ctrlText("label", d.label.toStdString()));
        const std::size_t values = targets.size() - 1;
        for (std::size_t i = 1; i < targets.size(); ++i) {
            // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
            const infra::Meta meta = infra::unchecked::stat(targets[i]);
            NodeFieldEditor editor;
            editor.address = targets[i];
            // The field's label names the editor only when there is a single value; with several,
            // each shows its own node's caption.
            editor.caption = new QLabel(values == 1 && !label.isEmpty() ? label : nodeCaption(targets[i]), this);
            editor.caption->setTextFormat(Qt::PlainText);
            editor.caption->setVisible(!(values == 1 && label == QStringLiteral("-")));
            NumberSpec spec = numberSpecOf(meta, {.low = 0, .high = 1e6});
            // The field's own ctrl/max and ctrl/decimals win over the description.
            if (auto own = infra::as_number(ctrlText("max", ""))) spec.high = *own;
            // Takes the one digit after the first dot of the format, so ".2f" gives 2; without
            // such a digit it stays 3. A number in ctrl/decimals replaces that, and the clamp
            // below turns a 9 into 6.
            int decimals = 3;
            if (auto dot = meta.format.find('.'); dot != std::string::npos && dot + 1 < meta.format.size() &&
                                                  meta.format[dot + 1] >= '0' && meta.format[dot + 1] <= '9')
                decimals = meta.format[dot + 1] - '0';
            const std::string own = ctrlText("decimals", "");
            if (!own.empty() && infra::as_number(own)) decimals = static_cast<int>(infra::as_integer(own, decimals));
            spec.decimals = std::clamp(decimals, 0, 6);
            editor.spin = numberEditor(spec, this);
            if (!meta.hint.empty()) editor.spin->setToolTip(richTooltip(meta.hint));
            d.layout->addWidget(editor.caption);
            d.layout->addWidget(editor.spin);
            d.editors.push_back(editor);
        }
        d.layout->addWidget(d.button);
    }
    // Also when the rows stand: a field hidden while its binding was unavailable comes back.
    setAvailable(true);
    // A node that cannot be read or holds no number leaves its editor unfilled, and the next
    // rebuild tries it again.
    for (NodeFieldEditor& editor : d.editors) {
        if (editor.filled) continue;
        auto text = infra::unchecked::read(editor.address);
        if (!text) continue;
        if (auto number = infra::as_number(trim_end(*text))) {
            editor.spin->setValue(*number);
            editor.filled = true;
        }
    }
    // An empty reason means the verb may run. Otherwise the editors lock together with the button,
    // whose tooltip gives the reason.
    const std::string reason = whyDisabled();
    d.button->setToolTip(reason.empty() ? tr("send these values to the instrument") : richTooltip(reason));
    for (NodeFieldEditor& editor : d.editors) editor.spin->setEnabled(reason.empty());
    d.button->setEnabled(reason.empty());
}

// With verb /rig/set and editors at 1.5 and 0.25 the line is "/rig/set 1.5 0.25". The numbers
// follow the order of the inputs, and fmt writes a decimal point whatever the locale. Without a
// verb the line is empty, which sendLine ignores.
std::string NodeField::commandLine() const {
    const infra::path verb = target(0);
    if (verb.is_root()) return {};
    std::string line = infra::quote_word(verb.str());
    for (const NodeFieldEditor& editor : d_->editors) line += fmt::format(" {}", editor.spin->value());
    return line;
}

void NodeField::send() {
    // The reason is asked for again at the click, since it may have changed after the last
    // refresh; rebuild then brings the button and its tooltip up to date.
    if (!whyDisabled().empty()) {
        rebuild();
        return;
    }
    sendLine(commandLine(), d_->button);
}

struct NodeGroup::State {
    std::vector<NodeControl*> controls;
    // True when the box also holds plain widgets. They report no availability, so they keep the
    // box shown whatever the controls do.
    bool others = false;
    infra::path address;
    std::function<bool(std::string_view)> test;
    infra::qt::Watcher* watcher = nullptr;
};

NodeGroup::NodeGroup(const QString& title, std::vector<NodeControl*> controls, std::vector<QWidget*> others,
                     QWidget* parent)
    : QGroupBox(title, parent), d_(std::make_unique<State>()) {
    // Null entries are dropped before the loops below and follow dereference the controls.
    std::erase(controls, nullptr);
    std::erase(others, nullptr);
    d_->controls = std::move(controls);
    d_->others = !others.empty();
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 2, 6, 2);
    layout->setSpacing(4);
    for (NodeControl* control : d_->controls) {
        layout->addWidget(control);
        connect(control, &NodeControl::availabilityChanged, this, &NodeGroup::follow);
    }
    for (QWidget* widget : others) layout->addWidget(widget);
    follow();
}

NodeGroup::~NodeGroup() = default;

void NodeGroup::follow() {
    bool shown = d_->others;
    for (NodeControl* control : d_->controls) shown = shown || control->isAvailable();
    setVisible(shown);
}

// The words are prefixes: "run" also accepts "running". With no words at all, nothing matches and
// the group is locked as long as the address exists. A second call replaces the condition and
// moves the existing watcher, so one change does not lead to two decisions.
void NodeGroup::enableWhen(const infra::path& address, std::vector<std::string> words) {
    d_->address = address;
    d_->test = [words = std::move(words)](std::string_view text) {
        return std::any_of(words.begin(), words.end(), [&](const std::string& word) { return text.starts_with(word); });
    };
    if (d_->watcher) {
        d_->watcher->retarget(address);
    } else {
        d_->watcher = new infra::qt::Watcher(address, this);
        connect(d_->watcher, &infra::qt::Watcher::changed, this, &NodeGroup::decide);
    }
    decide();
}

void NodeGroup::decide() {
    // Until enableWhen has been called there is no condition, and the enabled state is left as it
    // is.
    if (!d_->test) return;
    if (!infra::exists(d_->address)) {
        // A condition that is not there yet does not lock the group.
        setEnabled(true);
        return;
    }
    // Text that cannot be read is tested as empty, so it locks the group unless one of the words
    // is itself empty.
    setEnabled(d_->test(std::string(trim_end(infra::unchecked::text_or(d_->address, "")))));
}

}  // namespace zaqgui
