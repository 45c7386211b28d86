/*
 * Builds one labelled editor for each field of a RichDoc, spread over tabs when there are several
 * sections, and turns the editors back into text. buildEditor picks a widget by field type and
 * leaves a Shape in the FieldEntry; setFieldText and valueText switch on that Shape and cast the
 * stored widgets by it, so builder, setter and getter must agree. Edits reach touched, which sets
 * the changed flag and emits valueChanged, and markChanged then colours the label. entries_ runs
 * in step with doc_.fields, so one index names the same field in both.
 */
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
#include <functional>
#include <limits>

#include "infra/tree/value_text.hpp"
#include "plugins/devices/cpp/schema/display.hpp"
#include "plugins/devices/cpp/schema/params.hpp"
#include "zaqgui/block/number_editor.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/status_colours.hpp"

namespace zaqgui {

namespace {

using schema::FieldType;

// Serves as a box's end where the field gives none, and as the largest magnitude
// params_form_carried lets into a box. A larger value gets a text line instead.
constexpr double params_form_real_limit = 1e12;
// Goes with the 1e4 in params_form_carried: change one and the other has to follow, or boxes would
// round values they were said to carry.
constexpr int params_form_decimals = 4;

// Saturates instead of wrapping: 3000000000 becomes 2147483647.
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
    // The type reaches past what an int holds, so a spin box is used only when the field's own
    // maximum fits.
    case FieldType::u32: return field.has_max && field.max <= 2147483647.0;
    default: return false;
    }
}

// A number a spin box of 4 decimals shows as it is; text that is no number is not
// the spin box's concern (it starts at 0).
bool params_form_carried(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    // The parse has to use up the whole text. "12x" stops early and counts as no number.
    if (text.empty() || infra::parse_double(text.data(), end, value) != end) return true;
    if (!std::isfinite(value) || std::fabs(value) > params_form_real_limit) return false;
    // Rounds to four decimals and compares: 0.5 comes back as 0.5, but 0.00001 scales to 0.1,
    // rounds to 0 and so does not fit.
    const double scaled = std::round(value * 1e4) / 1e4;
    return scaled == value;
}

bool params_form_f32_fits_boxes(const schema::RichField& field) {
    if (field.count <= 1) return params_form_carried(field.value);
    // One element that does not fit sends the whole array to a text line.
    for (const auto& item : parseList(field.value))
        if (!params_form_carried(item)) return false;
    return true;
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
    // numberEditor has already set decimals and range, so this value is rounded and held to them;
    // a start of 0 under a minimum of 5 shows 5.
    box->setValue(parseWholeReal(text, 0));
    return box;
}

// The type's own range where the field gives none; the unit goes on as the caller puts it.
NumberSpec params_form_int_spec(const schema::RichField& field) {
    // Used only for an end the field leaves open. A step of 0 leaves Qt's own, as setWholeRange
    // skips it.
    const auto [low, high] = intBounds(static_cast<std::uint8_t>(field.type));
    return {.low = field.has_min ? field.min : low,
            .high = field.has_max ? field.max : high,
            .decimals = 0,
            .step = field.step,
            .integral = true};
}

QSpinBox* params_form_int_box(const schema::RichField& field, std::string_view text, QWidget* parent) {
    auto* box = new QSpinBox(parent);
    // The range goes on before the value: a new QSpinBox holds 0 to 99 and would cut 500 down to
    // 99.
    setWholeRange(box, params_form_int_spec(field));
    box->setValue(params_form_clamp(parseInteger(text, 0)));
    return box;
}

// For single boxes only. The specs above leave the unit empty, so that a row of boxes does not
// repeat it in each one; elementRow shows it once at the end.
QString params_form_suffix(const schema::RichField& field) {
    return field.unit.empty() ? QString() : " " + toQString(field.unit);
}

QLineEdit* params_form_line(const std::string& text, bool read_only, QWidget* parent) {
    auto* line = new QLineEdit(QString::fromStdString(text), parent);
    line->setReadOnly(read_only);
    return line;
}

}  // namespace

ParamsForm::ParamsForm(const schema::RichDoc& doc, QWidget* parent) : QWidget(parent), doc_(doc) {
    // Sections in order of first appearance. A section's position here is also its tab number and
    // its place in `layouts`.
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
            tabs_->addTab(page, section.empty() ? tr("General") : toQString(section).replace('&', "&&"));
        }
    } else {
        layouts.push_back(params_form_layout(this));
    }
    entries_.reserve(doc_.fields.size());
    for (std::size_t i = 0; i < doc_.fields.size(); ++i) {
        const schema::RichField& field = doc_.fields[i];
        FieldEntry entry;
        // Points into doc_.fields, so that vector must not grow or be replaced while the entries
        // are in use.
        entry.field = &field;
        const int index = static_cast<int>(i);
        int page = 0;
        if (tabs_) {
            page = static_cast<int>(std::find(sections.begin(), sections.end(), field.section) - sections.begin());
            entry.tab = page;
        }
        // The entry is not in entries_ yet, and touched indexes entries_. The builders therefore
        // fill an editor first and connect it afterwards, so that starting values neither call
        // touched nor mark the field changed.
        QWidget* editor = entry.editor = buildEditor(entry, index);
        if (field.readonly) editor->setEnabled(false);
        entry.label = new QLabel(toQString(field.caption.empty() ? field.name : field.caption) + ":", this);
        // Keeps a caption with "<" or "&lt;" in it from being taken for rich text.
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
    // Set before the signal, so that a handler calling isModified or changedText already sees this
    // edit.
    entries_[static_cast<std::size_t>(index)].changed = true;
    Q_EMIT valueChanged(index);
}

// Any edit of a part marks its field as touched.
void ParamsForm::watch(QWidget* part, int index) {
    auto touch = [this, index] { touched(index); };
    // textEdited is silent when code sets the text, which is why setFieldText marks a line itself.
    // The box signals below also fire on setValue. Combo boxes are not handled here; their
    // builders connect them.
    if (auto* line = qobject_cast<QLineEdit*>(part)) connect(line, &QLineEdit::textEdited, this, touch);
    if (auto* box = qobject_cast<QDoubleSpinBox*>(part)) connect(box, &QDoubleSpinBox::valueChanged, this, touch);
    if (auto* box = qobject_cast<QSpinBox*>(part)) connect(box, &QSpinBox::valueChanged, this, touch);
    if (auto* check = qobject_cast<QCheckBox*>(part)) connect(check, &QCheckBox::toggled, this, touch);
}

QWidget* ParamsForm::lineEditor(FieldEntry& entry, int index, const std::string& text) {
    auto* line = params_form_line(text, false, this);
    entry.shape = Shape::line;
    watch(line, index);
    return line;
}

QWidget* ParamsForm::displayOnly(FieldEntry& entry) {
    // With this Shape, valueText gives nothing and setFieldText refuses, so the field appears in
    // no saved or changed text.
    entry.shape = Shape::none;
    return params_form_line(schema::display_value(*entry.field), true, this);
}

// One box per element, in a row with the unit after them.
QWidget* ParamsForm::elementRow(FieldEntry& entry, int index, const PartMaker& make) {
    const schema::RichField& field = *entry.field;
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    const auto items = parseList(field.value);
    // The field's count decides the number of boxes, not the value. With a count of 3, "[1, 2]"
    // fills two boxes and the third starts from an empty text; items past the count are not shown.
    for (std::uint64_t k = 0; k < field.count; ++k) {
        QWidget* box = make(k < items.size() ? items[k] : std::string(), row);
        layout->addWidget(box);
        // Kept in element order, which valueText and setFieldText rely on.
        entry.parts.push_back(box);
        watch(box, index);
    }
    if (!field.unit.empty()) layout->addWidget(new QLabel(toQString(field.unit), row));
    layout->addStretch(1);
    return row;
}

QWidget* ParamsForm::realEditor(FieldEntry& entry, int index) {
    const schema::RichField& field = *entry.field;
    // A value the boxes would round or cut stays as text, so showing the form does not alter it.
    if (!params_form_f32_fits_boxes(field)) return lineEditor(entry, index, field.value);
    if (field.count >= 2) {
        entry.shape = Shape::real_array;
        return elementRow(entry, index, [&field](const std::string& item, QWidget* row) -> QWidget* {
            return params_form_real_box(field, item, row);
        });
    }
    entry.shape = Shape::real_box;
    auto* box = params_form_real_box(field, field.value, this);
    box->setSuffix(params_form_suffix(field));
    watch(box, index);
    return box;
}

QWidget* ParamsForm::intEditor(FieldEntry& entry, int index) {
    const schema::RichField& field = *entry.field;
    // Bytes in a row read as a dotted address, not as boxes.
    if (field.type == FieldType::u8 && field.count >= 2) return lineEditor(entry, index, schema::display_value(field));
    // Integers that may exceed an int are edited as text, since clamping them into a box would
    // change them. This holds for arrays as well, with the whole list in one line.
    if (!params_form_small_integer(field)) return lineEditor(entry, index, field.value);
    if (field.count >= 2) {
        entry.shape = Shape::int_array;
        return elementRow(entry, index, [&field](const std::string& item, QWidget* row) -> QWidget* {
            return params_form_int_box(field, item, row);
        });
    }
    entry.shape = Shape::int_box;
    auto* box = params_form_int_box(field, field.value, this);
    box->setSuffix(params_form_suffix(field));
    watch(box, index);
    return box;
}

QWidget* ParamsForm::checkEditor(FieldEntry& entry, int index) {
    const schema::RichField& field = *entry.field;
    if (field.count >= 2) return displayOnly(entry);
    auto* check = new QCheckBox(this);
    // The same two spellings count as true in setFieldText; any other text leaves the box
    // unchecked.
    check->setChecked(field.value == "true" || field.value == "1");
    entry.shape = Shape::check;
    watch(check, index);
    return check;
}

QWidget* ParamsForm::enumEditor(FieldEntry& entry, int index) {
    const schema::RichField& field = *entry.field;
    if (field.count >= 2) return displayOnly(entry);
    auto* combo = new QComboBox(this);
    // The number travels as item data, which valueText reads back; the label is only shown. The
    // lookup below wraps its number in the same type so that an exact match works.
    for (const auto& value : field.values)
        combo->addItem(toQString(value.label), QVariant::fromValue<qlonglong>(value.value));
    const int at = combo->findData(QVariant::fromValue<qlonglong>(parseInteger(field.value, 0)), Qt::UserRole,
                                   Qt::MatchExactly);
    // A value that no item carries shows the first item. The signal is connected further down, so
    // this does not mark the field changed.
    combo->setCurrentIndex(at >= 0 ? at : 0);
    entry.shape = Shape::enum_combo;
    connect(combo, &QComboBox::currentIndexChanged, this, [this, index] { touched(index); });
    return combo;
}

QWidget* ParamsForm::textEditor(FieldEntry& entry, int index) {
    const schema::RichField& field = *entry.field;
    // A text is one value however many characters its storage holds.
    if (field.values.empty()) return lineEditor(entry, index, field.value);
    auto* combo = new QComboBox(this);
    for (const auto& value : field.values) combo->addItem(toQString(value.label));
    const int at = combo->findText(toQString(field.value), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at >= 0) {
        combo->setCurrentIndex(at);
    } else {
        // A value outside the list is kept by making the combo editable; otherwise one of the
        // listed texts would take its place.
        combo->setEditable(true);
        combo->setCurrentText(toQString(field.value));
    }
    entry.shape = Shape::text_combo;
    // Covers both picking an item and typing into an editable combo.
    connect(combo, &QComboBox::currentTextChanged, this, [this, index] { touched(index); });
    return combo;
}

// The low and high boxes of one range; the high one never goes below the low one.
template <class Box, class Value>
static void params_form_pair(ParamsForm* form, Box* low, Box* high, std::pair<Value, Value> pair,
                             const std::function<void()>& touch) {
    low->setValue(pair.first);
    // Takes the low box's value rather than pair.first, because the box may have held it to its
    // range.
    high->setMinimum(low->value());
    // A reversed pair collapses onto its first number: 9 and 4 give 9 to 9.
    high->setValue(std::max(pair.first, pair.second));
    QObject::connect(low, &Box::valueChanged, form, [high, touch](Value value) {
        // Raising the minimum pushes the high box along: with 10 to 20, a low of 25 makes the high
        // 25 too. The high box then reports its own change, so touch can run twice for one edit.
        high->setMinimum(value);
        touch();
    });
    QObject::connect(high, &Box::valueChanged, form, [touch] { touch(); });
}

QWidget* ParamsForm::rangeRow(FieldEntry& entry, int index, std::uint64_t element, QWidget* container) {
    const schema::RichField& field = *entry.field;
    auto* row = new QWidget(container);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    const std::function<void()> touch = [this, index] { touched(index); };
    QWidget* low_box = nullptr;
    QWidget* high_box = nullptr;
    if (entry.shape == Shape::real_ranges) {
        NumberSpec spec = params_form_real_spec(field);
        spec.step = 0;  // a range's ends step as Qt does
        auto* low = numberEditor(spec, row);
        auto* high = numberEditor(spec, row);
        const auto pairs = parseRealRanges(field.value);
        // An element the value does not list starts with both ends at the box's minimum.
        const double floor = low->minimum();
        params_form_pair<QDoubleSpinBox, double>(
            this, low, high, element < pairs.size() ? pairs[element] : std::pair{floor, floor}, touch);
        low_box = low;
        high_box = high;
    } else {
        auto make = [&] {
            auto* box = new QSpinBox(row);
            NumberSpec spec = params_form_int_spec(field);
            // Replaces the bounds params_form_int_spec took from the field's type: an open low end
            // is 0 and an open high end is the largest int.
            spec.low = field.has_min ? field.min : 0;
            spec.high = field.has_max ? field.max : std::numeric_limits<int>::max();
            spec.step = 0;  // a range's ends step as Qt does
            setWholeRange(box, spec);
            return box;
        };
        auto* low = make();
        auto* high = make();
        const auto pairs = parseIntRanges(field.value);
        const std::int64_t floor = low->minimum();
        const auto pair = element < pairs.size() ? pairs[element] : std::pair{floor, floor};
        // Clamped before the pair becomes int, as the parsed numbers are 64-bit and a plain
        // conversion could change them.
        params_form_pair<QSpinBox, int>(this, low, high,
                                        {params_form_clamp(pair.first), params_form_clamp(pair.second)}, touch);
        low_box = low;
        high_box = high;
    }
    layout->addWidget(low_box);
    layout->addWidget(new QLabel(QStringLiteral("–"), row));
    layout->addWidget(high_box);
    if (!field.unit.empty()) layout->addWidget(new QLabel(toQString(field.unit), row));
    layout->addStretch(1);
    // Low and then high, for each element in turn: element k owns parts 2k and 2k+1, and both the
    // setter and the getter count on that.
    entry.parts.push_back(low_box);
    entry.parts.push_back(high_box);
    return row;
}

QWidget* ParamsForm::rangeEditor(FieldEntry& entry, int index) {
    // Set before the rows are built, because rangeRow chooses the kind of box by it.
    entry.shape = entry.field->type == FieldType::range_f32 ? Shape::real_ranges : Shape::int_ranges;
    auto* container = new QWidget(this);
    auto* rows = new QVBoxLayout(container);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    for (std::uint64_t element = 0; element < entry.field->count; ++element)
        rows->addWidget(rangeRow(entry, index, element, container));
    return container;
}

QWidget* ParamsForm::bytesShown(FieldEntry& entry) {
    if (entry.field->count >= 2) return displayOnly(entry);
    auto* label = new QLabel(QStringLiteral("<bytes>"), this);
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont italic = label->font();
    italic.setItalic(true);
    label->setFont(italic);
    entry.shape = Shape::none;
    return label;
}

QWidget* ParamsForm::buildEditor(FieldEntry& entry, int index) {
    switch (entry.field->type) {
    case FieldType::f32: return realEditor(entry, index);
    case FieldType::u8:
    case FieldType::i8:
    case FieldType::i16:
    case FieldType::u16:
    case FieldType::i32:
    case FieldType::u32: return intEditor(entry, index);
    case FieldType::f64:
    case FieldType::i64:
    case FieldType::u64:
    // These go in and out as text, so no spin box limits their range or rounds their digits.
    case FieldType::bits: return lineEditor(entry, index, entry.field->value);
    case FieldType::boolean: return checkEditor(entry, index);
    case FieldType::enumeration: return enumEditor(entry, index);
    case FieldType::text: return textEditor(entry, index);
    case FieldType::range:
    case FieldType::range_f32: return rangeEditor(entry, index);
    default: return bytesShown(entry);
    }
}

void ParamsForm::markChanged(int index) {
    if (index < 0 || index >= fieldCount()) return;
    const FieldEntry& entry = entries_[static_cast<std::size_t>(index)];
    setMark(entry.label, Mark::changed);
    // tabs_ is null when there is only one section. Colouring the tab shows a change on a page
    // that is not in front.
    if (tabs_ && entry.tab >= 0)
        tabs_->tabBar()->setTabTextColor(entry.tab, QColor(statusQColour(StatusRole::warning)));
}

int ParamsForm::applyText(std::string_view text) {
    int count = 0;
    for (const auto& item : schema::split_params(text)) {
        // A name without a value leaves its field as it is.
        if (item.no_value) continue;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].field->name != item.name) continue;
            if (setFieldText(entries_[i], item.value)) {
                // Set here as well as in touched, because a box given the value it already holds
                // emits nothing. A loaded field therefore counts as changed even when its value is
                // the same.
                entries_[i].changed = true;
                ++count;
                // An editor whose own signal fired has already reported through touched, so
                // listeners may hear of one field more than once.
                Q_EMIT valueChanged(static_cast<int>(i));
            }
            // Names are matched to the first field that bears them, and the search ends there even
            // if that field refused the text. A name repeated in the text is applied again, so the
            // later value stands.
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
        // The present value is passed as the fallback for text that gives no number, and the box
        // holds the result to its range and decimals.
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
        // Stops at the shorter of the two: with three boxes, "[7, 8]" sets the first two and
        // leaves the third alone.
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
        line->setText(toQString(text));
        // setText does not emit textEdited, so touched is not reached from here.
        entry.changed = true;
        return true;
    }
    case Shape::check: static_cast<QCheckBox*>(entry.editor)->setChecked(text == "true" || text == "1"); return true;
    case Shape::enum_combo: {
        auto* combo = static_cast<QComboBox*>(entry.editor);
        const int at = combo->findData(QVariant::fromValue<qlonglong>(parseInteger(text, 0)), Qt::UserRole,
                                       Qt::MatchExactly);
        // Unlike enumEditor, an unknown number is refused and the choice stays as it was.
        if (at < 0) return false;
        combo->setCurrentIndex(at);
        return true;
    }
    case Shape::text_combo: {
        auto* combo = static_cast<QComboBox*>(entry.editor);
        const QString wanted = toQString(text);
        const int at = combo->findText(wanted, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (at >= 0) {
            combo->setCurrentIndex(at);
        } else {
            // A text outside the list can only be shown once the combo is editable, so this comes
            // before setCurrentText.
            combo->setEditable(true);
            combo->setCurrentText(wanted);
        }
        return true;
    }
    case Shape::int_ranges: {
        const auto pairs = parseIntRanges(text);
        // The bound makes sure both boxes of a pair exist; pairs beyond the rows are ignored, and
        // rows beyond the pairs keep their values.
        for (std::size_t k = 0; k < pairs.size() && 2 * k + 1 < entry.parts.size(); ++k) {
            // The low end goes first because it moves the high box's minimum. Going from 10-20 to
            // 1-5, a high end set first would stop at 10.
            static_cast<QSpinBox*>(entry.parts[2 * k])->setValue(params_form_clamp(pairs[k].first));
            static_cast<QSpinBox*>(entry.parts[2 * k + 1])
                ->setValue(params_form_clamp(std::max(pairs[k].first, pairs[k].second)));
        }
        return true;
    }
    case Shape::real_ranges: {
        const auto pairs = parseRealRanges(text);
        for (std::size_t k = 0; k < pairs.size() && 2 * k + 1 < entry.parts.size(); ++k) {
            // Low before high here too, for the same moving minimum.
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
    // Read-only fields give no text, which keeps them out of allText and changedText alike.
    if (entry.field->readonly) return std::nullopt;
    auto real = [](QWidget* box) { return shortestReal(static_cast<QDoubleSpinBox*>(box)->value()); };
    auto integer = [](QWidget* box) { return std::to_string(static_cast<QSpinBox*>(box)->value()); };
    // For pairs, `between` goes before each odd part and ", " before the other later ones: parts
    // 1, 5, 7, 9 with "-" give "[1-5, 7-9]". Arrays pass false and get ", " throughout.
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
        // A combo with no items has no current data, and so no number to give.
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
        // Takes changed and unchanged fields alike, one to a line; those without a text leave no
        // line.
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
        // Skipped before the separator is added, so a field without text leaves no stray ", "
        // behind.
        if (!text) continue;
        if (!out.empty()) out += ", ";
        out += entries_[static_cast<std::size_t>(i)].field->name;
        out += ": ";
        out += *text;
    }
    return out;
}

bool ParamsForm::isModified() const {
    // The flag records that a field was touched, not that it differs: an edit taken back by hand
    // still counts.
    return std::any_of(entries_.begin(), entries_.end(), [](const FieldEntry& entry) { return entry.changed; });
}

}  // namespace zaqgui
