/*
 * Runs the modal parameter dialog and moves parameter values between its form and files.
 * runParamsDialog shows a ParamsForm inside a GuardedDialog and, once accepted, collects the
 * fields marked changed; editParamsDialog joins them into one text. Save and Load act on the form
 * while the dialog is open, one through paramsFileText and the other through the form's applyText,
 * and both get their file name from chooseFile. Dialogs run nested event loops in which widgets
 * can be deleted, so QPointers are tested again afterwards.
 */
#include "zaqgui/block/param_editor.hpp"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <filesystem>

#include "infra/host/fs.hpp"
#include "zaqgui/block/params_form.hpp"
#include "zaqgui/gui_utils.hpp"

namespace zaqgui {
namespace {

const char* const param_editor_filter = "YAML (*.yaml *.yml);;All files (*)";

// One chooser for the whole process, made on first use; setFileChooser swaps it and chooseFile
// reads it.
FileChooser& param_editor_chooser() {
    static FileChooser chooser;
    return chooser;
}

bool param_editor_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Whether the reader would cut the value short or run it into the next line.
bool param_editor_unsaveable(std::string_view value) {
    // Commas count only at depth 0: "[1, 2]" passes and "1, 2" is refused. "[1" ends at depth 1
    // and is refused, while a stray "]" at depth 0 is ignored.
    std::size_t depth = 0;
    for (char c : value) {
        if (c == '\n' || c == '\r') return true;
        if (c == '[') ++depth;
        if (c == ']' && depth > 0) --depth;
        if (c == ',' && depth == 0) return true;
    }
    return depth > 0;
}

// Whether the reader would give back something else: it trims the value and takes off
// one pair of enclosing quotes; an empty value would read as none.
bool param_editor_needs_quotes(std::string_view value) {
    // Must come first: front() and back() on an empty view are undefined.
    if (value.empty()) return true;
    if (param_editor_blank(value.front()) || param_editor_blank(value.back())) return true;
    // A value that carries its own quotes gets a second pair, so that the reader's removal of one
    // pair leaves the value's own in place.
    return value.front() == '"' || value.back() == '"';
}

}  // namespace

// Escape and the window's close button also end up here in QDialog, so the one guard covers them
// along with Cancel.
void GuardedDialog::reject() {
    if (guard_ && !guard_()) return;
    QDialog::reject();
}

FileChooser setFileChooser(FileChooser chooser) { return std::exchange(param_editor_chooser(), std::move(chooser)); }

QString chooseFile(QWidget* parent, const FileQuestion& question) {
    if (const FileChooser& chooser = param_editor_chooser()) return chooser(parent, question);
    if (question.ask == FileAsk::save)
        return QFileDialog::getSaveFileName(parent, question.caption, question.suggested, question.filter);
    return QFileDialog::getOpenFileName(parent, question.caption, question.suggested, question.filter);
}

infra::Result<std::string> paramsFileText(std::string_view title, const ParamPairs& values) {
    std::string text = fmt::format("# {}\n", title);
    std::string refused;
    // Goes on after a bad value, so that the one error names all the fields that cannot be kept.
    for (const auto& [name, value] : values) {
        if (param_editor_unsaveable(value)) {
            if (!refused.empty()) refused += ", ";
            refused += name;
            continue;
        }
        if (param_editor_needs_quotes(value))
            text += fmt::format("{}: \"{}\"\n", name, value);
        else
            text += fmt::format("{}: {}\n", name, value);
    }
    if (!refused.empty())
        return infra::fail(
            "{}: a comma outside brackets, a line break or an unclosed \"[\" cannot be kept in a "
            "parameter file; change the value, nothing was written",
            refused);
    return text;
}

std::string paramsTitle(const schema::RichDoc& doc) { return doc.caption.empty() ? doc.name : doc.caption; }

void saveParamsFile(QWidget* dialog, ParamsForm* form, const std::string& title) {
    QPointer<QWidget> guardDialog(dialog);
    QPointer<ParamsForm> guardForm(form);
    const QString file = chooseFile(
        dialog, {FileAsk::save, QObject::tr("Save parameters"), toQString(title) + ".yaml", param_editor_filter});
    // The dialog or the form may have gone while the chooser was open; an empty name means the
    // person cancelled.
    if (!guardDialog || !guardForm || file.isEmpty()) return;
    ParamPairs values;
    // Unchanged fields are saved too. Fields without a text, such as read-only ones, are left out.
    for (int i = 0; i < guardForm->fieldCount(); ++i)
        if (auto text = guardForm->valueText(i)) values.emplace_back(guardForm->entry(i).field->name, *text);
    auto text = paramsFileText(title, values);
    if (!text) {
        QMessageBox::warning(guardDialog, QObject::tr("Save failed"), toQString(text.error()));
        return;
    }
    // Atomic: a failed save leaves the old file as it was.
    if (auto wrote = infra::write_host_file_atomic(std::filesystem::path(file.toStdString()), *text); !wrote)
        QMessageBox::warning(guardDialog, QObject::tr("Save failed"), QObject::tr("Could not write %1").arg(file));
}

void loadParamsFile(QWidget* dialog, ParamsForm* form) {
    QPointer<QWidget> guardDialog(dialog);
    QPointer<ParamsForm> guardForm(form);
    const QString file = chooseFile(dialog, {FileAsk::open, QObject::tr("Load parameters"), {}, param_editor_filter});
    if (!guardDialog || !guardForm || file.isEmpty()) return;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        QMessageBox::warning(guardDialog, QObject::tr("Load failed"), QObject::tr("Could not read %1").arg(file));
        return;
    }
    const QByteArray bytes = in.readAll();
    // The view borrows the memory of `bytes`, which therefore has to outlive this call.
    const int count = guardForm->applyText(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // applyText emits signals before it returns, so the dialog is tested again.
    if (count == 0 && guardDialog)
        QMessageBox::warning(guardDialog, QObject::tr("Load"), QObject::tr("No matching parameters in %1").arg(file));
}

std::optional<ParamPairs> runParamsDialog(QWidget* parent, const schema::RichDoc& doc) {
    // On the heap and watched, because a parent deleted during exec() deletes this child as well;
    // a dialog on the stack would then be destroyed twice.
    QPointer<GuardedDialog> dialog(new GuardedDialog(parent));
    const std::string title = paramsTitle(doc);
    dialog->setWindowTitle(toQString(title));
    QPointer<ParamsForm> form(new ParamsForm(doc, dialog));
    auto* scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Apply | QDialogButtonBox::Cancel, dialog);
    QPushButton* apply = buttons->button(QDialogButtonBox::Apply);
    apply->setDefault(true);
    // A button with the Apply role does not make the button box emit accepted, so its click is
    // connected directly.
    QObject::connect(apply, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // True lets the dialog close. The question is put only when a field is marked changed, and
    // anything but Discard keeps the dialog open.
    dialog->setCloseGuard([dialog, form] {
        if (!dialog || !form || !form->isModified()) return true;
        QMessageBox ask(QMessageBox::Question, QObject::tr("Discard changes?"),
                        QObject::tr("The parameters have unsaved changes. Discard them?"),
                        QMessageBox::Discard | QMessageBox::Cancel, dialog);
        // Return on the question keeps the edits rather than dropping them.
        ask.setDefaultButton(QMessageBox::Cancel);
        return ask.exec() == QMessageBox::Discard;
    });
    QPushButton* save = buttons->addButton(QObject::tr("Save…"), QDialogButtonBox::ActionRole);
    QObject::connect(save, &QPushButton::clicked, dialog, [dialog, form, title](bool) {
        if (dialog && form) saveParamsFile(dialog, form, title);
    });
    QPushButton* load = buttons->addButton(QObject::tr("Load…"), QDialogButtonBox::ActionRole);
    QObject::connect(load, &QPushButton::clicked, dialog, [dialog, form](bool) {
        if (dialog && form) loadParamsFile(dialog, form);
    });
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(scroll);
    layout->addWidget(buttons);
    dialog->resize(520, 600);
    const int result = dialog->exec();

    std::optional<ParamPairs> changed;
    if (dialog && form && result == QDialog::Accepted) {
        // Made even when no field changed: Apply then gives an empty list, which callers can tell
        // from the nullopt of a cancelled dialog.
        changed.emplace();
        for (int i = 0; i < form->fieldCount(); ++i) {
            if (!form->entry(i).changed) continue;
            if (auto text = form->valueText(i)) changed->emplace_back(form->entry(i).field->name, *text);
        }
    }
    if (dialog) {
        dialog->setCloseGuard({});
        // The form goes with the dialog, so its values have to be read before this.
        delete dialog.data();
    }
    return changed;
}

std::optional<std::string> editParamsDialog(QWidget* parent, const schema::RichDoc& doc) {
    auto pairs = runParamsDialog(parent, doc);
    if (!pairs) return std::nullopt;
    std::string text;
    for (const auto& [name, value] : *pairs) {
        // Two fields give "a: 1, b: [2, 3]". An accepted dialog without changes gives an empty
        // text, not nullopt.
        if (!text.empty()) text += ", ";
        text += name + ": " + value;
    }
    return text;
}

}  // namespace zaqgui
