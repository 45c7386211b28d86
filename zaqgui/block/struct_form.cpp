#include "zaqgui/block/struct_form.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value_text.hpp"
#include "zaqgui/block/number_editor.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/schema_meta.hpp"
#include "zaqgui/status_colours.hpp"

namespace zaqgui {

namespace {

struct StructFormChild {
    std::string name;
    infra::Meta meta;
};

bool struct_form_listed(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The fields a form shows, and their sections in the order shown.
struct StructFormFields {
    std::vector<StructFormChild> kept;
    std::vector<std::string> order;
};

StructFormFields struct_form_fields(const infra::path& node, const StructForm::Options& options) {
    StructFormFields fields;
    std::vector<std::string> found;
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    // Only values are edited as text: a block's verbs, streams and raw record are not fields.
    const infra::Meta own = infra::unchecked::stat(node);
    const std::string* raw = schemaText(own, SchemaKey::raw);
    for (const std::string& name : infra::unchecked::list_names(node)) {
        const infra::path child = node / name;
        if (raw && *raw == name) continue;
        if (!infra::is_value(child) || infra::is_executable(child)) continue;
        infra::Meta meta = infra::unchecked::stat(child);
        if (meta.readonly) continue;
        if (!options.sections.empty() && !struct_form_listed(options.sections, meta.section)) continue;
        if (struct_form_listed(options.hidden, name)) continue;
        if (!struct_form_listed(found, meta.section)) found.push_back(meta.section);
        fields.kept.push_back({name, std::move(meta)});
    }
    if (options.sections.empty()) {
        fields.order = found;
    } else {
        for (const auto& section : options.sections)
            if (struct_form_listed(found, section) && !struct_form_listed(fields.order, section))
                fields.order.push_back(section);
    }
    return fields;
}

// A section's fields: those the options name first, in their order, then the rest as listed.
std::vector<const StructFormChild*> struct_form_placed(const std::vector<StructFormChild>& kept,
                                                       const std::string& section,
                                                       const std::vector<std::string>& first) {
    std::vector<const StructFormChild*> placed;
    for (const auto& name : first)
        for (const auto& child : kept)
            if (child.meta.section == section && child.name == name) placed.push_back(&child);
    for (const auto& child : kept)
        if (child.meta.section == section && std::find(placed.begin(), placed.end(), &child) == placed.end())
            placed.push_back(&child);
    return placed;
}

// The hint, and the range where the field has one.
std::string struct_form_tip(const infra::Meta& meta) {
    std::string tip = meta.hint;
    const std::string* low = schemaText(meta, SchemaKey::min);
    const std::string* high = schemaText(meta, SchemaKey::max);
    if (low && high) {
        if (!tip.empty()) tip += '\n';
        tip += StructForm::tr("%1 … %2").arg(toQString(*low), toQString(*high)).toStdString();
    }
    return tip;
}

StructForm::Options struct_form_options(std::vector<std::string> sections, int layout) {
    StructForm::Options options;
    options.sections = std::move(sections);
    options.layout = layout;
    return options;
}

}  // namespace

StructForm::StructForm(infra::path node, QWidget* parent) : StructForm(std::move(node), Options{}, parent) {}

StructForm::StructForm(infra::path node, std::vector<std::string> sections, int layout, QWidget* parent)
    : StructForm(std::move(node), struct_form_options(std::move(sections), layout), parent) {}

StructForm::StructForm(infra::path node, std::vector<std::string> sections, QWidget* parent)
    : StructForm(std::move(node), struct_form_options(std::move(sections), 0), parent) {}

StructForm::StructForm(infra::path node, const Options& options, QWidget* parent)
    : QWidget(parent), node_(std::move(node)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QWidget* container = makeContainer(options);
    outer->addWidget(container);
    const StructFormFields fields = struct_form_fields(node_, options);
    int cell = 0;
    for (const std::string& section : fields.order) {
        if (fields.order.size() > 1 && !section.empty()) addHeader(container, section, cell);
        for (const StructFormChild* child : struct_form_placed(fields.kept, section, options.order))
            addField(container, child->name, child->meta, cell);
    }
    addBar(outer, options);
    reload();
    // Connected after the first reload, so showing what the nodes hold writes nothing back.
    watchEdits();
}

QWidget* StructForm::makeContainer(const Options& options) {
    auto* container = new QWidget(this);
    if (options.layout == static_cast<int>(Layout::grid)) {
        grid_ = new QGridLayout(container);
        grid_->setHorizontalSpacing(10);
        grid_->setVerticalSpacing(4);
        for (int column : {1, 3, 5, 7}) grid_->setColumnStretch(column, 1);
    } else {
        form_ = new QFormLayout(container);
    }
    return container;
}

// A bold section header; in a grid it takes a whole row of its own.
void StructForm::addHeader(QWidget* container, const std::string& section, int& cell) {
    auto* header = new QLabel(toQString(section), container);
    header->setTextFormat(Qt::PlainText);
    QFont bold = header->font();
    bold.setWeight(QFont::Bold);
    header->setFont(bold);
    if (grid_) {
        cell = (cell + 3) / 4 * 4;
        grid_->addWidget(header, cell / 4, 0, 1, 8);
        cell += 4;
    } else {
        form_->addRow(header);
    }
}

// One labelled editor (makeRow's); in a grid four to a row.
void StructForm::addField(QWidget* container, const std::string& name, const infra::Meta& meta, int& cell) {
    Row row = makeRow(name, meta, container);
    QWidget* editor = editorOf(row);
    if (grid_) {
        grid_->addWidget(row.label, cell / 4, (cell % 4) * 2);
        grid_->addWidget(editor, cell / 4, (cell % 4) * 2 + 1);
        ++cell;
    } else {
        form_->addRow(row.label, editor);
    }
    rows_.push_back(std::move(row));
}

// A check box for 0/1, a list for other choices, a spin box for a number with a range (its
// unit in the box), else a line; its label, and its tooltip.
StructForm::Row StructForm::makeRow(const std::string& name, const infra::Meta& meta, QWidget* container) {
    const QStringList choices = choicesOf(node_ / name, meta);
    Row row;
    row.name = name;
    row.caption = toQString(meta.caption.empty() ? name : meta.caption);
    QWidget* editor = nullptr;
    if (choices.size() == 2 && choices.contains("0") && choices.contains("1")) {
        editor = row.check = new QCheckBox(container);
    } else if (!choices.isEmpty()) {
        row.combo = new QComboBox(container);
        row.combo->addItems(choices);
        editor = row.combo;
    } else if (hasNumberRange(meta)) {
        editor = row.number = numberEditor(numberSpecOf(meta, {.decimals = 6, .shortest = true}), container);
    } else {
        editor = row.line = new QLineEdit(container);
    }
    const std::string tip_text = struct_form_tip(meta);
    // Outside text: escaped and marked rich, so markup in a hint shows as written.
    const QString tip = tip_text.empty() ? QString() : richTooltip(tip_text);
    if (!tip.isEmpty()) editor->setToolTip(tip);
    tips_.push_back(tip);
    QString label = row.caption;
    if (!row.number && !meta.unit.empty()) label += " [" + toQString(meta.unit) + "]";
    row.label = new QLabel(label, container);
    row.label->setTextFormat(Qt::PlainText);
    if (!tip.isEmpty()) row.label->setToolTip(tip);
    return row;
}

// The status line, with Reload and Apply unless the form is live.
void StructForm::addBar(QVBoxLayout* outer, const Options& options) {
    auto* bar = bar_ = new QWidget(this);
    auto* bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(0, 0, 0, 0);
    status_ = new QLabel(bar);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    bar_layout->addWidget(status_, 1);
    live_ = options.live;
    if (options.live) {
        // Shown only while it says why an edit was not taken.
        bar->hide();
        outer->addWidget(bar);
        return;
    }
    auto* reload_button = new QPushButton(tr("Reload"), bar);
    auto* apply_button = applyButton_ = new QPushButton(tr("Apply"), bar);
    bar_layout->addWidget(reload_button);
    bar_layout->addWidget(apply_button);
    connect(reload_button, &QPushButton::clicked, this, [this] {
        try {
            reload();
        } catch (const std::exception& failure) {
            status_->setText(toQString(failure.what()));
        }
    });
    connect(apply_button, &QPushButton::clicked, this, [this] {
        try {
            apply();  // the status line shows the outcome
        } catch (const std::exception& failure) {
            status_->setText(toQString(failure.what()));
        }
    });
    outer->addWidget(bar);
}

StructForm::~StructForm() = default;

// Every edit marks its field; a live form's edit is written at once.
void StructForm::watchEdits() {
    for (std::size_t index = 0; index < rows_.size(); ++index) watchRow(index);
}

void StructForm::watchRow(std::size_t index) {
    const Row& row = rows_[index];
    auto edited = [this, index] {
        try {
            clearRefusal(index);
            if (live_) writeThrough(rows_[index].name);
        } catch (const std::exception& failure) {
            showStatus(toQString(failure.what()));
        }
    };
    if (row.check) connect(row.check, &QCheckBox::toggled, this, edited);
    if (row.combo) connect(row.combo, &QComboBox::currentTextChanged, this, edited);
    if (row.number) {
        connect(row.number, &NumberBox::refused, this, [this, index](const QString& why) { refuseTyped(index, why); });
        // The number typed in is taken: a refusal of the one before it no longer holds.
        connect(row.number, &NumberBox::taken, this, [this, index] {
            if (rows_[index].typedRefused) clearRefusal(index);
        });
        if (live_)
            connect(row.number, &QDoubleSpinBox::editingFinished, this, [this, index] {
                if (textOf(rows_[index]) != rows_[index].loaded) writeThrough(rows_[index].name);
            });
        connect(row.number, &QDoubleSpinBox::valueChanged, this, [this, index] { clearRefusal(index); });
    }
    if (row.line) {
        connect(row.line, &QLineEdit::textEdited, this, [this, index] { clearRefusal(index); });
        if (live_) connect(row.line, &QLineEdit::editingFinished, this, edited);
    }
}

QWidget* StructForm::editorOf(const Row& row) const {
    if (row.check) return row.check;
    if (row.combo) return row.combo;
    if (row.number) return row.number;
    return row.line;
}

std::string StructForm::textOf(const Row& row) const {
    if (row.check) return row.check->isChecked() ? "1" : "0";
    if (row.combo) return row.combo->currentText().toStdString();
    if (row.number) {
        const double value = row.number->value();
        return row.number->decimals() == 0 ? std::to_string(static_cast<long long>(std::llround(value)))
                                           : shortestReal(value);
    }
    return row.line->text().toStdString();
}

bool StructForm::isChanged(std::size_t index) const {
    return index < rows_.size() && textOf(rows_[index]) != rows_[index].loaded;
}

void StructForm::markRow(std::size_t index) {
    Row& row = rows_[index];
    QWidget* editor = editorOf(row);
    // A refusal in red with its reason on the field, a change not yet applied in amber.
    if (!row.refusal.isEmpty()) {
        setMark(row.label, Mark::fault);
        editor->setToolTip(richTooltip(row.refusal.toStdString()));
    } else {
        setMark(row.label, isChanged(index) ? Mark::changed : Mark::none);
        editor->setToolTip(tips_[index]);
    }
    editor->setProperty("zaqgui.refused", !row.refusal.isEmpty());
}

namespace {

// The reason without the field's name or address in front: the form names the field itself.
std::string struct_form_reason(std::string why, const infra::path& address, const std::string& name,
                               const QString& caption) {
    for (const std::string& prefix : {address.str(), name, caption.toStdString()})
        if (!prefix.empty() && why.starts_with(prefix + ": ")) why.erase(0, prefix.size() + 2);
    return why;
}

}  // namespace

void StructForm::refuse(std::size_t index, const std::string& why) {
    Row& row = rows_[index];
    const std::string reason = struct_form_reason(why, node_ / row.name, row.name, row.caption);
    row.refusal = tr("%1: %2").arg(row.caption, toQString(reason));
    markRow(index);
    showStatus(row.refusal);
}

void StructForm::refuseTyped(std::size_t index, const QString& why) {
    refuse(index, why.toStdString());
    rows_[index].typedRefused = true;
}

void StructForm::clearRefusal(std::size_t index) {
    rows_[index].refusal.clear();
    rows_[index].typedRefused = false;
    markRow(index);
}

void StructForm::showStatus(const QString& text) {
    status_->setText(text);
    if (live_) bar_->setVisible(!text.isEmpty());
}

void StructForm::reload() {
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        Row& row = rows_[index];
        if ((row.combo && row.combo->hasFocus()) || (row.line && row.line->hasFocus()) ||
            (row.number && row.number->hasFocus()))
            continue;
        showRow(index);
        clearRefusal(index);
    }
    showStatus(QString());
}

struct StructForm::Applying {
    std::vector<std::size_t> rows;
    std::size_t next = 0;
    std::size_t sent = 0;
    Applied done;
};

QString StructForm::appliedStatus(std::size_t taken) {
    return taken > 0 ? tr("Applied.") : tr("Nothing to apply: no field was changed.");
}

void StructForm::apply(Applied done) {
    if (applying_) {
        if (done) done(infra::fail("an Apply is still waiting for the instrument — wait for its answer"));
        return;
    }
    // A number still being typed is judged now: the button may have left the focus where it was.
    for (std::size_t index = 0; index < rows_.size(); ++index)
        if (rows_[index].number)
            if (const QString why = rows_[index].number->refusalOfTyped(); !why.isEmpty()) refuseTyped(index, why);
    for (const Row& row : rows_) {
        if (!row.typedRefused) continue;
        // The box shows what it held, not what was typed: sending the rest would pass for taking it.
        showStatus(tr("Nothing applied — %1").arg(row.refusal));
        if (done) done(std::unexpected(row.refusal.toStdString()));
        return;
    }
    auto applying = std::make_shared<Applying>();
    for (std::size_t index = 0; index < rows_.size(); ++index)
        if (isChanged(index)) applying->rows.push_back(index);
    applying->done = std::move(done);
    applying_ = std::move(applying);
    if (applyButton_) applyButton_->setEnabled(false);
    if (!applying_->rows.empty()) showStatus(tr("Applying…"));
    applyNext();
}

void StructForm::applyNext() {
    const std::shared_ptr<Applying> applying = applying_;
    auto finish = [this, applying](infra::Result<void> outcome) {
        applying_.reset();
        if (applyButton_) applyButton_->setEnabled(true);
        if (outcome) showStatus(appliedStatus(applying->sent));
        if (applying->done) applying->done(std::move(outcome));
    };
    while (applying->next < applying->rows.size()) {
        const std::size_t index = applying->rows[applying->next++];
        Row& row = rows_[index];
        const std::string text = textOf(row);
        const infra::path address = node_ / row.name;
        // Unchecked: compares with what stands there; the write goes through the console's writer.
        auto now = infra::unchecked::read(address);
        if ((now && *now == text) || (!now && text.empty())) {
            row.loaded = text;
            clearRefusal(index);
            continue;
        }
        writeNodeLater(address, text, this, [this, index, text, finish, applying](infra::Result<void> written) {
            Row& answered = rows_[index];
            if (!written) {
                // The field goes back to what the instrument holds, the reason on it.
                showRow(index);
                refuse(index, written.error());
                finish(std::unexpected(answered.refusal.toStdString()));
                return;
            }
            answered.loaded = text;
            ++applying->sent;
            clearRefusal(index);
            applyNext();
        });
        return;
    }
    finish({});
}

void StructForm::showRow(std::size_t index) {
    Row& row = rows_[index];
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    const std::string text = infra::unchecked::read(node_ / row.name).value_or(std::string());
    const QSignalBlocker quiet(editorOf(row));
    if (row.check) row.check->setChecked(!text.empty() && text != "0");
    if (row.combo) row.combo->setCurrentText(toQString(text));
    if (row.number) row.number->setValue(infra::text_to_double(text, row.number->minimum()));
    if (row.line) row.line->setText(toQString(text));
    row.loaded = textOf(row);
}

void StructForm::writeThrough(const std::string& name) {
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        if (rows_[index].name != name) continue;
        const std::string text = textOf(rows_[index]);
        writeNodeLater(node_ / name, text, this, [this, index, text](infra::Result<void> written) {
            if (written) {
                rows_[index].loaded = text;
                clearRefusal(index);
                showStatus(QString());
                return;
            }
            // The field shows what the instrument holds, and says why the edit was not taken.
            showRow(index);
            refuse(index, written.error());
        });
        return;
    }
}

std::vector<std::string> StructForm::fieldNames() const {
    std::vector<std::string> out;
    for (const Row& row : rows_) out.push_back(row.name);
    return out;
}

QString StructForm::statusText() const { return status_->text(); }

}  // namespace zaqgui
