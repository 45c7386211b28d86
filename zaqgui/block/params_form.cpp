#include "zaqgui/block/params_form.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "infra/tree/value_text.hpp"
#include "plugins/devices/cpp/schema/display.hpp"
#include "plugins/devices/cpp/schema/params.hpp"
#include "zaqgui/block/number_editor.hpp"
#include "zaqgui/block/value_texts.hpp"

namespace zaqgui {

namespace {

using schema::FieldType;

constexpr double params_form_real_limit = 1e12;
constexpr int params_form_decimals = 4;

// A limit as a spin box bound: clamped to int first, since truncating a double that
// no int holds is undefined.
int params_form_to_int(double value) {
    if (std::isnan(value)) return 0;
    constexpr double low = std::numeric_limits<int>::min();
    constexpr double high = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(value, low, high));
}

int params_form_clamp(std::int64_t value) {
    return static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool params_form_small_integer(const schema::RichField& field) {
    switch (field.type) {
    case FieldType::i8:
    case FieldType::u8:
    case FieldType::i16:
    case FieldType::u16:
    case FieldType::i32: return true;
    case FieldType::u32: return field.has_max && field.max <= 2147483647.0;
    default: return false;
    }
}

// A number a spin box of 4 decimals shows as it is; text that is no number is not
// the spin box's concern (it starts at 0).
bool params_form_carried(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || infra::parse_double(text.data(), end, value) != end) return true;
    if (!std::isfinite(value) || std::fabs(value) > params_form_real_limit) return false;
    const double scaled = std::round(value * 1e4) / 1e4;
    return scaled == value;
}

bool params_form_f32_fits_boxes(const schema::RichField& field) {
    if (field.count <= 1) return params_form_carried(field.value);
    for (const auto& item : parseList(field.value))
        if (!params_form_carried(item)) return false;
    return true;
}

QString params_form_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QFormLayout* params_form_layout(QWidget* page) {
    auto* layout = new QFormLayout(page);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setHorizontalSpacing(14);
    layout->setVerticalSpacing(6);
    layout->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return layout;
}

NumberSpec params_form_real_spec(const schema::RichField& field) {
    return {.low = field.has_min ? field.min : -params_form_real_limit,
            .high = field.has_max ? field.max : params_form_real_limit,
            .decimals = params_form_decimals,
            .step = field.step};
}

QDoubleSpinBox* params_form_real_box(const schema::RichField& field, std::string_view text, QWidget* parent) {
    QDoubleSpinBox* box = numberEditor(params_form_real_spec(field), parent);
    box->setValue(parseWholeReal(text, 0));
    return box;
}

QSpinBox* params_form_int_box(const schema::RichField& field, std::string_view text, QWidget* parent) {
    auto* box = new QSpinBox(parent);
    auto [low, high] = intBounds(static_cast<std::uint8_t>(field.type));
    if (field.has_min) low = params_form_to_int(field.min);
    if (field.has_max) high = params_form_to_int(field.max);
    box->setRange(low, high);
    if (field.step > 0) box->setSingleStep(std::max(1, params_form_to_int(field.step)));
    box->setValue(params_form_clamp(parseInteger(text, 0)));
    return box;
}

QLineEdit* params_form_line(const std::string& text, bool read_only, QWidget* parent) {
    auto* line = new QLineEdit(QString::fromStdString(text), parent);
    line->setReadOnly(read_only);
    return line;
}

}  // namespace

ParamsForm::ParamsForm(const schema::RichDoc& doc, QWidget* parent) : QWidget(parent), doc_(doc) {
    std::vector<std::string> sections;
    for (const auto& field : doc_.fields)
        if (std::find(sections.begin(), sections.end(), field.section) == sections.end())
            sections.push_back(field.section);
    std::vector<QFormLayout*> layouts;
    if (sections.size() > 1) {
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        tabs_ = new QTabWidget(this);
        outer->addWidget(tabs_);
        for (const auto& section : sections) {
            auto* page = new QWidget(tabs_);
            layouts.push_back(params_form_layout(page));
            // A section's '&' is a character, not a shortcut mark.
            tabs_->addTab(page, section.empty() ? tr("General") : params_form_text(section).replace('&', "&&"));
        }
    } else {
        layouts.push_back(params_form_layout(this));
    }
    entries_.reserve(doc_.fields.size());
    for (std::size_t i = 0; i < doc_.fields.size(); ++i) {
        const schema::RichField& field = doc_.fields[i];
        FieldEntry entry;
        entry.field = &field;
        const int index = static_cast<int>(i);
        int page = 0;
        if (tabs_) {
            page = static_cast<int>(std::find(sections.begin(), sections.end(), field.section) - sections.begin());
            entry.tab = page;
        }
        QWidget* editor = entry.editor = buildEditor(entry, index);
        if (field.readonly) editor->setEnabled(false);
        entry.label = new QLabel(params_form_text(field.caption.empty() ? field.name : field.caption) + ":", this);
        entry.label->setTextFormat(Qt::PlainText);
        if (!field.description.empty()) {
            const QString tip = richTooltip(field.description);
            editor->setToolTip(tip);
            entry.label->setToolTip(tip);
        }
        layouts[static_cast<std::size_t>(page)]->addRow(entry.label, editor);
        entries_.push_back(std::move(entry));
    }
    connect(this, &ParamsForm::valueChanged, this, &ParamsForm::markChanged);
}

ParamsForm::~ParamsForm() = default;

void ParamsForm::touched(int index) {
    entries_[static_cast<std::size_t>(index)].changed = true;
    Q_EMIT valueChanged(index);
}

QWidget* ParamsForm::buildEditor(FieldEntry& entry, int index) {
    const schema::RichField& field = *entry.field;
    const bool array = field.count >= 2;
    const QString suffix = field.unit.empty() ? QString() : " " + params_form_text(field.unit);
    auto watch_line = [this, index](QLineEdit* line) {
        connect(line, &QLineEdit::textEdited, this, [this, index] { touched(index); });
    };
    auto watch_box = [this, index](auto* box) {
        connect(box, qOverload<decltype(box->value())>(&std::remove_pointer_t<decltype(box)>::valueChanged), this,
                [this, index] { touched(index); });
    };
    auto line_editor = [&](const std::string& text) {
        auto* line = params_form_line(text, false, this);
        entry.shape = Shape::line;
        watch_line(line);
        return line;
    };
    auto display = [&] {
        entry.shape = Shape::none;
        return params_form_line(schema::display_value(field), true, this);
    };
    auto row_of = [&](auto make) {
        auto* row = new QWidget(this);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        const auto items = parseList(field.value);
        for (std::uint64_t k = 0; k < field.count; ++k) {
            const std::string item = k < items.size() ? items[k] : std::string();
            auto* box = make(item, row);
            layout->addWidget(box);
            entry.parts.push_back(box);
        }
        if (!field.unit.empty()) layout->addWidget(new QLabel(params_form_text(field.unit), row));
        layout->addStretch(1);
        for (QWidget* part : entry.parts) watch_box(static_cast<decltype(make(std::string(), row))>(part));
        return row;
    };

    switch (field.type) {
    case FieldType::f32:
        if (!params_form_f32_fits_boxes(field)) return line_editor(field.value);
        if (array) {
            entry.shape = Shape::real_array;
            return entry.editor = row_of(
                       [&](const std::string& item, QWidget* row) { return params_form_real_box(field, item, row); });
        } else {
            entry.shape = Shape::real_box;
            auto* box = params_form_real_box(field, field.value, this);
            box->setSuffix(suffix);
            watch_box(box);
            return entry.editor = box;
        }
    case FieldType::u8:
        if (array) return entry.editor = line_editor(schema::display_value(field));
        [[fallthrough]];
    case FieldType::i8:
    case FieldType::i16:
    case FieldType::u16:
    case FieldType::i32:
    case FieldType::u32:
        if (!params_form_small_integer(field)) return entry.editor = line_editor(field.value);
        if (array) {
            entry.shape = Shape::int_array;
            return entry.editor = row_of(
                       [&](const std::string& item, QWidget* row) { return params_form_int_box(field, item, row); });
        } else {
            entry.shape = Shape::int_box;
            auto* box = params_form_int_box(field, field.value, this);
            box->setSuffix(suffix);
            watch_box(box);
            return entry.editor = box;
        }
    case FieldType::f64:
    case FieldType::i64:
    case FieldType::u64:
    case FieldType::bits: return entry.editor = line_editor(field.value);
    case FieldType::boolean: {
        if (array) return entry.editor = display();
        auto* check = new QCheckBox(this);
        check->setChecked(field.value == "true" || field.value == "1");
        entry.shape = Shape::check;
        connect(check, &QCheckBox::toggled, this, [this, index] { touched(index); });
        return entry.editor = check;
    }
    case FieldType::enumeration: {
        if (array) return entry.editor = display();
        auto* combo = new QComboBox(this);
        for (const auto& value : field.values)
            combo->addItem(params_form_text(value.label), QVariant::fromValue<qlonglong>(value.value));
        const int at = combo->findData(QVariant::fromValue<qlonglong>(parseInteger(field.value, 0)), Qt::UserRole,
                                       Qt::MatchExactly);
        combo->setCurrentIndex(at >= 0 ? at : 0);
        entry.shape = Shape::enum_combo;
        connect(combo, &QComboBox::currentIndexChanged, this, [this, index] { touched(index); });
        return entry.editor = combo;
    }
    case FieldType::text: {
        // A text is one value however many characters its storage holds.
        if (field.values.empty()) return entry.editor = line_editor(field.value);
        auto* combo = new QComboBox(this);
        for (const auto& value : field.values) combo->addItem(params_form_text(value.label));
        const int at = combo->findText(params_form_text(field.value), Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (at >= 0) {
            combo->setCurrentIndex(at);
        } else {
            combo->setEditable(true);
            combo->setCurrentText(params_form_text(field.value));
        }
        entry.shape = Shape::text_combo;
        connect(combo, &QComboBox::currentTextChanged, this, [this, index] { touched(index); });
        return entry.editor = combo;
    }
    case FieldType::range:
    case FieldType::range_f32: {
        const bool real = field.type == FieldType::range_f32;
        entry.shape = real ? Shape::real_ranges : Shape::int_ranges;
        auto* container = new QWidget(this);
        auto* rows = new QVBoxLayout(container);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(2);
        const auto int_pairs = parseIntRanges(field.value);
        const auto real_pairs = parseRealRanges(field.value);
        for (std::uint64_t j = 0; j < field.count; ++j) {
            auto* row = new QWidget(container);
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(4);
            QWidget* low_box = nullptr;
            QWidget* high_box = nullptr;
            if (real) {
                auto make = [&] {
                    NumberSpec spec = params_form_real_spec(field);
                    spec.step = 0;  // a range's ends step as Qt does
                    return numberEditor(spec, row);
                };
                auto* low = make();
                auto* high = make();
                const double floor = low->minimum();
                const auto pair = j < real_pairs.size() ? real_pairs[j] : std::pair{floor, floor};
                low->setValue(pair.first);
                high->setMinimum(low->value());
                high->setValue(std::max(pair.first, pair.second));
                connect(low, &QDoubleSpinBox::valueChanged, this, [this, index, high](double value) {
                    high->setMinimum(value);
                    touched(index);
                });
                connect(high, &QDoubleSpinBox::valueChanged, this, [this, index] { touched(index); });
                low_box = low;
                high_box = high;
            } else {
                auto make = [&] {
                    auto* box = new QSpinBox(row);
                    box->setRange(field.has_min ? params_form_to_int(field.min) : 0,
                                  field.has_max ? params_form_to_int(field.max) : std::numeric_limits<int>::max());
                    return box;
                };
                auto* low = make();
                auto* high = make();
                const std::int64_t floor = low->minimum();
                const auto pair = j < int_pairs.size() ? int_pairs[j] : std::pair{floor, floor};
                low->setValue(params_form_clamp(pair.first));
                high->setMinimum(low->value());
                high->setValue(params_form_clamp(std::max(pair.first, pair.second)));
                connect(low, &QSpinBox::valueChanged, this, [this, index, high](int value) {
                    high->setMinimum(value);
                    touched(index);
                });
                connect(high, &QSpinBox::valueChanged, this, [this, index] { touched(index); });
                low_box = low;
                high_box = high;
            }
            layout->addWidget(low_box);
            layout->addWidget(new QLabel(QStringLiteral("–"), row));
            layout->addWidget(high_box);
            if (!field.unit.empty()) layout->addWidget(new QLabel(params_form_text(field.unit), row));
            layout->addStretch(1);
            entry.parts.push_back(low_box);
            entry.parts.push_back(high_box);
            rows->addWidget(row);
        }
        return entry.editor = container;
    }
    default: {
        if (array) return entry.editor = display();
        auto* label = new QLabel(QStringLiteral("<bytes>"), this);
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(QStringLiteral("color: #888; font-style: italic;"));
        entry.shape = Shape::none;
        return entry.editor = label;
    }
    }
}

void ParamsForm::markChanged(int index) {
    if (index < 0 || index >= fieldCount()) return;
    const FieldEntry& entry = entries_[static_cast<std::size_t>(index)];
    entry.label->setStyleSheet(QStringLiteral("color:#E0A030; font-weight:bold;"));
    if (tabs_ && entry.tab >= 0) tabs_->tabBar()->setTabTextColor(entry.tab, QColor(224, 160, 48));
}

int ParamsForm::applyText(std::string_view text) {
    int count = 0;
    for (const auto& item : schema::split_params(text)) {
        if (item.no_value) continue;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].field->name != item.name) continue;
            if (setFieldText(entries_[i], item.value)) {
                entries_[i].changed = true;
                ++count;
                Q_EMIT valueChanged(static_cast<int>(i));
            }
            break;
        }
    }
    return count;
}

bool ParamsForm::setFieldText(FieldEntry& entry, std::string_view text) {
    if (entry.field->readonly) return false;
    switch (entry.shape) {
    case Shape::real_box: {
        auto* box = static_cast<QDoubleSpinBox*>(entry.editor);
        box->setValue(parseWholeReal(text, box->value()));
        return true;
    }
    case Shape::int_box: {
        auto* box = static_cast<QSpinBox*>(entry.editor);
        box->setValue(params_form_clamp(parseInteger(text, box->value())));
        return true;
    }
    case Shape::real_array:
    case Shape::int_array: {
        const auto items = parseList(text);
        for (std::size_t k = 0; k < entry.parts.size() && k < items.size(); ++k) {
            if (entry.shape == Shape::real_array) {
                auto* box = static_cast<QDoubleSpinBox*>(entry.parts[k]);
                box->setValue(parseWholeReal(items[k], box->value()));
            } else {
                auto* box = static_cast<QSpinBox*>(entry.parts[k]);
                box->setValue(params_form_clamp(parseInteger(items[k], box->value())));
            }
        }
        return true;
    }
    case Shape::line: {
        auto* line = qobject_cast<QLineEdit*>(entry.editor);
        if (!line) return false;
        line->setText(params_form_text(text));
        entry.changed = true;
        return true;
    }
    case Shape::check: static_cast<QCheckBox*>(entry.editor)->setChecked(text == "true" || text == "1"); return true;
    case Shape::enum_combo: {
        auto* combo = static_cast<QComboBox*>(entry.editor);
        const int at = combo->findData(QVariant::fromValue<qlonglong>(parseInteger(text, 0)), Qt::UserRole,
                                       Qt::MatchExactly);
        if (at < 0) return false;
        combo->setCurrentIndex(at);
        return true;
    }
    case Shape::text_combo: {
        auto* combo = static_cast<QComboBox*>(entry.editor);
        const QString wanted = params_form_text(text);
        const int at = combo->findText(wanted, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (at >= 0) {
            combo->setCurrentIndex(at);
        } else {
            combo->setEditable(true);
            combo->setCurrentText(wanted);
        }
        return true;
    }
    case Shape::int_ranges: {
        const auto pairs = parseIntRanges(text);
        for (std::size_t k = 0; k < pairs.size() && 2 * k + 1 < entry.parts.size(); ++k) {
            static_cast<QSpinBox*>(entry.parts[2 * k])->setValue(params_form_clamp(pairs[k].first));
            static_cast<QSpinBox*>(entry.parts[2 * k + 1])
                ->setValue(params_form_clamp(std::max(pairs[k].first, pairs[k].second)));
        }
        return true;
    }
    case Shape::real_ranges: {
        const auto pairs = parseRealRanges(text);
        for (std::size_t k = 0; k < pairs.size() && 2 * k + 1 < entry.parts.size(); ++k) {
            static_cast<QDoubleSpinBox*>(entry.parts[2 * k])->setValue(pairs[k].first);
            static_cast<QDoubleSpinBox*>(entry.parts[2 * k + 1])->setValue(std::max(pairs[k].first, pairs[k].second));
        }
        return true;
    }
    case Shape::none: return false;
    }
    return false;
}

std::optional<std::string> ParamsForm::valueText(int index) const {
    if (index < 0 || index >= fieldCount()) return std::nullopt;
    const FieldEntry& entry = entries_[static_cast<std::size_t>(index)];
    if (entry.field->readonly) return std::nullopt;
    auto real = [](QWidget* box) { return shortestReal(static_cast<QDoubleSpinBox*>(box)->value()); };
    auto integer = [](QWidget* box) { return std::to_string(static_cast<QSpinBox*>(box)->value()); };
    auto joined = [&](auto each, const char* between, bool pairs) {
        std::string out = "[";
        for (std::size_t k = 0; k < entry.parts.size(); ++k) {
            if (k > 0) out += pairs && k % 2 == 1 ? between : ", ";
            out += each(entry.parts[k]);
        }
        out += ']';
        return out;
    };
    switch (entry.shape) {
    case Shape::real_box: return real(entry.editor);
    case Shape::int_box: return integer(entry.editor);
    case Shape::line: return static_cast<QLineEdit*>(entry.editor)->text().toStdString();
    case Shape::check: return static_cast<QCheckBox*>(entry.editor)->isChecked() ? "true" : "false";
    case Shape::enum_combo: {
        const QVariant datum = static_cast<QComboBox*>(entry.editor)->currentData(Qt::UserRole);
        if (!datum.isValid()) return std::nullopt;
        return std::to_string(datum.toLongLong());
    }
    case Shape::text_combo: return static_cast<QComboBox*>(entry.editor)->currentText().toStdString();
    case Shape::real_array: return joined(real, ", ", false);
    case Shape::int_array: return joined(integer, ", ", false);
    case Shape::int_ranges: return joined(integer, "-", true);
    case Shape::real_ranges: return joined(real, "..", true);
    case Shape::none: return std::nullopt;
    }
    return std::nullopt;
}

std::string ParamsForm::allText() const {
    std::string out;
    for (int i = 0; i < fieldCount(); ++i) {
        if (auto text = valueText(i)) {
            out += entries_[static_cast<std::size_t>(i)].field->name;
            out += ": ";
            out += *text;
            out += '\n';
        }
    }
    return out;
}

std::string ParamsForm::changedText() const {
    std::string out;
    for (int i = 0; i < fieldCount(); ++i) {
        if (!entries_[static_cast<std::size_t>(i)].changed) continue;
        auto text = valueText(i);
        if (!text) continue;
        if (!out.empty()) out += ", ";
        out += entries_[static_cast<std::size_t>(i)].field->name;
        out += ": ";
        out += *text;
    }
    return out;
}

bool ParamsForm::isModified() const {
    return std::any_of(entries_.begin(), entries_.end(), [](const FieldEntry& entry) { return entry.changed; });
}

}  // namespace zaqgui
