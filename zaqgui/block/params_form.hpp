#pragma once
// The editor of the "Edit parameters" dialog: the fields of one described block as typed
// editors, in tabs by section, with the fields the user touched marked. It edits its own
// copy of the document and never writes nodes; the dialog reads the edits back as text.

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/devices/cpp/schema/rich_doc.hpp"

class QLabel;
class QTabWidget;

namespace zaqgui {

class ParamsForm : public QWidget {
    Q_OBJECT

public:
    // How a field is edited; decides how its text is read back.
    enum class Shape {
        none,         // no editor that gives a value (bytes, read-only displays)
        real_box,     // f32 in a QDoubleSpinBox
        int_box,      // an integer in a QSpinBox
        line,         // the value text in a QLineEdit
        check,        // bool
        enum_combo,   // enum labels carrying their values
        text_combo,   // a text field offering its listed texts
        real_array,   // one QDoubleSpinBox per element
        int_array,    // one QSpinBox per element
        int_ranges,   // low and high QSpinBox per element
        real_ranges,  // low and high QDoubleSpinBox per element
    };

    struct FieldEntry {
        const schema::RichField* field = nullptr;
        QWidget* editor = nullptr;
        bool changed = false;
        QLabel* label = nullptr;
        int tab = -1;
        Shape shape = Shape::none;
        std::vector<QWidget*> parts;  // element editors in order (low, high, low … for ranges)
    };

    explicit ParamsForm(const schema::RichDoc& doc, QWidget* parent = nullptr);
    ~ParamsForm() override;

    // Sets the fields the parameter text names; the number of fields set.
    int applyText(std::string_view text);

    std::optional<std::string> valueText(int index) const;
    std::string allText() const;
    std::string changedText() const;
    bool isModified() const;
    int fieldCount() const { return static_cast<int>(entries_.size()); }
    const FieldEntry& entry(int index) const { return entries_.at(static_cast<std::size_t>(index)); }
    QTabWidget* tabs() const { return tabs_; }

Q_SIGNALS:
    void valueChanged(int field_index);

private:
    using PartMaker = std::function<QWidget*(const std::string& item, QWidget* row)>;

    // One editor per field shape; each sets the entry's shape and parts.
    QWidget* buildEditor(FieldEntry& entry, int index);
    QWidget* lineEditor(FieldEntry& entry, int index, const std::string& text);
    QWidget* displayOnly(FieldEntry& entry);
    QWidget* elementRow(FieldEntry& entry, int index, const PartMaker& make);
    QWidget* realEditor(FieldEntry& entry, int index);
    QWidget* intEditor(FieldEntry& entry, int index);
    QWidget* checkEditor(FieldEntry& entry, int index);
    QWidget* enumEditor(FieldEntry& entry, int index);
    QWidget* textEditor(FieldEntry& entry, int index);
    QWidget* rangeEditor(FieldEntry& entry, int index);
    QWidget* rangeRow(FieldEntry& entry, int index, std::uint64_t element, QWidget* container);
    QWidget* bytesShown(FieldEntry& entry);
    void watch(QWidget* part, int index);
    bool setFieldText(FieldEntry& entry, std::string_view text);
    void markChanged(int index);
    void touched(int index);

    schema::RichDoc doc_;
    std::vector<FieldEntry> entries_;
    QTabWidget* tabs_ = nullptr;
};

}  // namespace zaqgui
