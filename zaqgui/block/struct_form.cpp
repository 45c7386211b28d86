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
#include <exception>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/callbacks.hpp"

namespace zaqgui {

namespace {

struct StructFormChild {
    std::string name;
    infra::Meta meta;
};

bool struct_form_listed(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

QString struct_form_text(const std::string& text) { return QString::fromStdString(text); }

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
    const auto raw = own.extra.find("schema.raw");
    for (const std::string& name : infra::unchecked::list_names(node)) {
        const infra::path child = node / name;
        if (raw != own.extra.end() && raw->second == name) continue;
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
    auto low = meta.extra.find("schema.min");
    auto high = meta.extra.find("schema.max");
    if (low != meta.extra.end() && high != meta.extra.end()) {
        if (!tip.empty()) tip += '\n';
        tip +=
            StructForm::tr("%1 … %2").arg(struct_form_text(low->second), struct_form_text(high->second)).toStdString();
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
    if (options.live) writeEachEdit();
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
    auto* header = new QLabel(struct_form_text(section), container);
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

// One labelled editor: a check box for 0/1, a list for other choices, else a line; in a grid
// four to a row.
void StructForm::addField(QWidget* container, const std::string& name, const infra::Meta& meta, int& cell) {
    const QStringList choices = choicesOf(node_ / name, meta);
    Row row;
    row.name = name;
    QWidget* editor = nullptr;
    if (choices.size() == 2 && choices.contains("0") && choices.contains("1")) {
        editor = row.check = new QCheckBox(container);
    } else if (!choices.isEmpty()) {
        row.combo = new QComboBox(container);
        row.combo->addItems(choices);
        editor = row.combo;
    } else {
        editor = row.line = new QLineEdit(container);
    }
    const std::string tip_text = struct_form_tip(meta);
    // Outside text: escaped and marked rich, so markup in a hint shows as written.
    const QString tip = tip_text.empty() ? QString() : richTooltip(tip_text);
    if (!tip.isEmpty()) editor->setToolTip(tip);
    tips_.push_back(tip);
    QString label = struct_form_text(meta.caption.empty() ? name : meta.caption);
    if (!meta.unit.empty()) label += " [" + struct_form_text(meta.unit) + "]";
    auto* text = new QLabel(label, container);
    text->setTextFormat(Qt::PlainText);
    if (grid_) {
        grid_->addWidget(text, cell / 4, (cell % 4) * 2);
        grid_->addWidget(editor, cell / 4, (cell % 4) * 2 + 1);
        ++cell;
    } else {
        form_->addRow(text, editor);
    }
    rows_.push_back(std::move(row));
}

// The status line, with Reload and Apply unless the form is live.
void StructForm::addBar(QVBoxLayout* outer, const Options& options) {
    auto* bar = new QWidget(this);
    auto* bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(0, 0, 0, 0);
    status_ = new QLabel(bar);
    status_->setTextFormat(Qt::PlainText);
    bar_layout->addWidget(status_, 1);
    if (options.live) {
        bar->hide();
        return;
    }
    auto* reload_button = new QPushButton(tr("Reload"), bar);
    auto* apply_button = new QPushButton(tr("Apply"), bar);
    bar_layout->addWidget(reload_button);
    bar_layout->addWidget(apply_button);
    connect(reload_button, &QPushButton::clicked, this, [this] {
        try {
            reload();
        } catch (const std::exception& failure) {
            status_->setText(struct_form_text(failure.what()));
        }
    });
    connect(apply_button, &QPushButton::clicked, this, [this] {
        try {
            (void)apply();  // the status line shows the outcome
        } catch (const std::exception& failure) {
            status_->setText(struct_form_text(failure.what()));
        }
    });
    outer->addWidget(bar);
}

void StructForm::writeEachEdit() {
    for (const Row& row : rows_) {
        const std::string name = row.name;
        auto write = [this, name] {
            try {
                writeThrough(name);
            } catch (const std::exception& failure) {
                status_->setText(struct_form_text(failure.what()));
            }
        };
        if (row.check) connect(row.check, &QCheckBox::toggled, this, write);
        if (row.combo) connect(row.combo, &QComboBox::currentTextChanged, this, write);
        if (row.line) connect(row.line, &QLineEdit::editingFinished, this, write);
    }
}

StructForm::~StructForm() = default;

std::string StructForm::textOf(const Row& row) const {
    if (row.check) return row.check->isChecked() ? "1" : "0";
    if (row.combo) return row.combo->currentText().toStdString();
    return row.line->text().toStdString();
}

void StructForm::reload() {
    for (Row& row : rows_) {
        if ((row.combo && row.combo->hasFocus()) || (row.line && row.line->hasFocus())) continue;
        // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
        const std::string text = infra::unchecked::read(node_ / row.name).value_or(std::string());
        QWidget* editor = row.check   ? static_cast<QWidget*>(row.check)
                          : row.combo ? static_cast<QWidget*>(row.combo)
                                      : static_cast<QWidget*>(row.line);
        const QSignalBlocker quiet(editor);
        if (row.check) row.check->setChecked(!text.empty() && text != "0");
        if (row.combo) row.combo->setCurrentText(struct_form_text(text));
        if (row.line) row.line->setText(struct_form_text(text));
        row.loaded = textOf(row);
    }
    status_->clear();
}

infra::Result<void> StructForm::apply() {
    for (Row& row : rows_) {
        const std::string text = textOf(row);
        if (text == row.loaded) continue;  // not edited since the nodes were last shown
        const infra::path address = node_ / row.name;
        // Unchecked: compares with what stands there; the write goes through the console's writer.
        auto now = infra::unchecked::read(address);
        if ((now && *now == text) || (!now && text.empty())) continue;
        auto written = detail::nodeWriter().invoke(address, text);
        if (!written) {
            status_->setText(tr("%1: %2").arg(struct_form_text(row.name), struct_form_text(written.error())));
            return std::unexpected(written.error());
        }
        row.loaded = text;
    }
    status_->setText(tr("Applied."));
    return {};
}

void StructForm::writeThrough(const std::string& name) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Row& row = rows_[i];
        if (row.name != name) continue;
        QWidget* editor = row.check   ? static_cast<QWidget*>(row.check)
                          : row.combo ? static_cast<QWidget*>(row.combo)
                                      : static_cast<QWidget*>(row.line);
        const std::string text = textOf(row);
        auto written = detail::nodeWriter().invoke(node_ / name, text);
        // A refusal keeps what the user typed and says why where the user looks.
        editor->setToolTip(written ? tips_[i] : richTooltip(written.error()));
        if (written) row.loaded = text;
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
