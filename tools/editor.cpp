/*
 * Edits the text of one value node, with buttons to save, revert and run it. Everything turns on
 * comparing the widget's text with the text last known to be in the node: updateState derives the
 * buttons and the hint from that, and runs on each text change as well as after loading, saving
 * and reverting. Saving makes the typed text the new baseline; running is possible only while the
 * two agree, because the command runs the node and not the widget's content. The panel is
 * registered under "tools/edit" during static initialisation.
 */
#include "tools/editor.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "infra/exec/command_line.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace tools {

struct Editor::State {
    infra::path address;
    QLabel* address_label = nullptr;
    QLabel* hint_label = nullptr;
    QPlainTextEdit* text = nullptr;
    QPushButton* save = nullptr;
    QPushButton* revert = nullptr;
    QPushButton* run = nullptr;
    // The baseline for isChanged: the node's text as this editor last loaded or wrote it. A write
    // made elsewhere does not update it.
    std::string saved;
    // Decided once in the constructor, and true only for a value node.
    bool editable = false;
    // "Saved." only once this editor wrote the node; before, the text is what the node holds.
    bool wrote = false;
};

Editor::Editor(const infra::path& address, QWidget* parent) : QWidget(parent), state_(std::make_unique<State>()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    state_->address_label = new QLabel(this);
    state_->address_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Addresses are shown literally; QLabel's default would render text that looks like HTML. The
    // hint label needs the same, since it shows error messages.
    state_->address_label->setTextFormat(Qt::PlainText);
    layout->addWidget(state_->address_label);
    state_->text = new QPlainTextEdit(this);
    state_->text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    state_->text->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(state_->text, 1);
    state_->hint_label = new QLabel(this);
    state_->hint_label->setWordWrap(true);
    state_->hint_label->setTextFormat(Qt::PlainText);
    state_->hint_label->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(state_->hint_label);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    state_->save = new QPushButton(QWidget::tr("Save"), this);
    state_->revert = new QPushButton(QWidget::tr("Revert"), this);
    state_->run = new QPushButton(QWidget::tr("Run"), this);
    row->addWidget(state_->save);
    row->addWidget(state_->revert);
    row->addStretch(1);
    row->addWidget(state_->run);
    layout->addLayout(row);
    connect(state_->save, &QPushButton::clicked, this, [this] { save(); });
    connect(state_->revert, &QPushButton::clicked, this, [this] { revert(); });
    connect(state_->run, &QPushButton::clicked, this, [this] { run(); });
    // Connected after all the widgets exist, because updateState uses the three buttons and the
    // hint, and the setPlainText below can already trigger it.
    connect(state_->text, &QPlainTextEdit::textChanged, this, [this] { updateState(); });

    state_->address = address;
    // The root address stands for no node chosen, so its status is not even asked for.
    if (!address.is_root() && infra::status(address).kind == infra::NodeKind::value) {
        state_->editable = true;
        // Unchecked: the editor shows the node `tool edit` named to the person at the window.
        state_->saved = infra::unchecked::read(address).value_or(std::string());
    }
    state_->text->setPlainText(QString::fromStdString(state_->saved));
    state_->text->setReadOnly(!state_->editable);
    if (address.is_root())
        state_->address_label->setText(
            QWidget::tr("Nothing to edit — `tool edit <node>`, or Edit… in the namespace browser"));
    else if (state_->editable)
        state_->address_label->setText(QString::fromStdString(address.str()));
    else
        state_->address_label->setText(QString::fromStdString(
            fmt::format("{} — not a value node; there is nothing to type in it", address.str())));
    // Called directly so that the first button states do not depend on textChanged having fired.
    updateState();
}

// Defined here, where State is complete, since unique_ptr needs the full type to delete it.
Editor::~Editor() = default;

bool Editor::save() {
    if (!state_->editable) return false;
    // One copy serves both the write and the new baseline, so `saved` is exactly what was handed
    // over, whatever the widget holds afterwards.
    const std::string typed = text();
    // With the console's rights, as every write a person makes in a panel.
    auto written = zaqgui::writeNodeWaiting(state_->address, typed);
    // On failure the typed text and the baseline stay as they were, so the text still counts as
    // changed and can be saved again. The message lasts until the next updateState.
    if (!written) {
        state_->hint_label->setText(QWidget::tr("Not saved — %1").arg(QString::fromStdString(written.error())));
        return false;
    }
    state_->saved = typed;
    state_->wrote = true;
    // Saving leaves the widget's text alone, so no textChanged would refresh the buttons.
    updateState();
    return true;
}

// Reads the node afresh instead of restoring `saved`, so a change made elsewhere since loading
// shows up too.
void Editor::revert() {
    // Unchecked: reads back the node the editor was opened on, for the person at the window.
    state_->text->setPlainText(QString::fromStdString(infra::unchecked::read(state_->address).value_or(std::string())));
    // Taken from the widget and not from the string read, because the widget normalises line ends:
    // "a\r\nb" comes back as "a\nb" and would otherwise count as changed at once.
    state_->saved = text();
    state_->wrote = false;
    updateState();
}

void Editor::run() {
    // Repeats the Run button's condition for direct calls; with unsaved text, the command would
    // run the older content of the node.
    if (!state_->editable || isChanged()) return;
    (void)zaqgui::runLineWaiting("run " + infra::quote_word(state_->address.str()));
}

// With "a" saved and "ab" typed, Save and Revert are on and Run is off; deleting the "b" reverses
// that. A node that is not editable has all three off and no hint.
void Editor::updateState() {
    const bool changed = isChanged();
    state_->save->setEnabled(state_->editable && changed);
    state_->revert->setEnabled(state_->editable && changed);
    state_->run->setEnabled(state_->editable && !changed);
    if (!state_->editable)
        state_->hint_label->clear();
    else if (changed)
        state_->hint_label->setText(
            QWidget::tr("Changed — Save writes the node. It changes what this console does "
                        "now; a restart reads the files beside the binary again."));
    else if (state_->wrote)
        state_->hint_label->setText(QWidget::tr("Saved. `run %1` is what the Run button types.")
                                        .arg(QString::fromStdString(state_->address.str())));
    else
        state_->hint_label->setText(QWidget::tr("As the node holds it. `run %1` is what the Run button types.")
                                        .arg(QString::fromStdString(state_->address.str())));
}

// Acts like typing: the node stays untouched until save(), and the buttons follow through
// textChanged.
void Editor::setText(const std::string& text) { state_->text->setPlainText(QString::fromStdString(text)); }

std::string Editor::text() const { return state_->text->toPlainText().toStdString(); }

// Compares content, not edit history, so typing something and undoing it counts as unchanged.
bool Editor::isChanged() const { return state_->editable && text() != state_->saved; }

const infra::path& Editor::address() const { return state_->address; }

QLabel* Editor::addressLabel() const { return state_->address_label; }
QLabel* Editor::hintLabel() const { return state_->hint_label; }
QPlainTextEdit* Editor::textArea() const { return state_->text; }
QPushButton* Editor::saveButton() const { return state_->save; }
QPushButton* Editor::revertButton() const { return state_->revert; }
QPushButton* Editor::runButton() const { return state_->run; }

// Passes on only the address and the owner; the node and the options are not used.
infra::Result<std::shared_ptr<void>> makeEditFace(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                  const std::vector<std::string>&) {
    return zaqgui::guardedPanel<Editor>(at, owner);
}

namespace {

// The comma expression calls provide for its effect and yields true, which gives the constant a
// value that nothing reads.
[[maybe_unused]] const bool editface_provided = (infra::provide("tools/edit", &makeEditFace), true);

}  // namespace

}  // namespace tools
