#pragma once
// The one typed number editor of the forms and faces: a range, a unit, decimals and a
// step, read once from a node's description (or given), a spin box made to it, and the
// refusal of a text the range does not take.

#include <QDoubleSpinBox>
#include <QString>

#include <string>
#include <string_view>

#include "infra/tree/node.hpp"
#include "infra/tree/setting.hpp"

class QSpinBox;
class QWidget;

namespace zaqgui {

struct NumberSpec {
    double low = 0;
    double high = 0;
    int decimals = 2;
    double step = 0;     // Qt's own step while not positive
    std::string unit{};  // shown after the number, a blank between
    bool integral = false;
    bool shortest = false;  // "1.5", not "1.500000": the decimals are what it may take
};

// A spin box that says why it did not take a number typed outside its range, where a
// plain one would drop the keys or put the old value back without a word.
class NumberBox : public QDoubleSpinBox {
    Q_OBJECT

public:
    NumberBox(const NumberSpec& spec, QWidget* parent);

    const NumberSpec& spec() const { return spec_; }
    // Made to another NumberSpec, as when a bound node's description comes.
    void setSpec(const NumberSpec& spec);

    QValidator::State validate(QString& text, int& pos) const override;
    QString textFromValue(double value) const override;
    // Why the text now in the box is not taken ("99999 is out of range — …"), or empty.
    QString refusalOfTyped() const;
    // The same for a text the box might hold.
    QString refusalOf(QString typed) const;

Q_SIGNALS:
    // The person ended an edit with a number the box does not take; it shows its old value.
    void refused(const QString& why);
    // The person ended an edit with a number the box takes.
    void taken();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void tellRefusal();

    NumberSpec spec_;
    bool typing_ = false;  // keys typed since the last edit ended
};

// The node's schema.min, schema.max, schema.step and unit over the fallback's; a
// schema.kind of an integer type (u…, i…) makes it integral with no decimals.
NumberSpec numberSpecOf(const infra::Meta& meta, NumberSpec fallback);
// A whole-number setting's declared range, and its unit where its kind has one ("ms").
NumberSpec numberSpecOf(const infra::Setting& setting);
// True where the node's description gives both ends of its range.
bool hasNumberRange(const infra::Meta& meta);
// A spin box with the NumberSpec's decimals, range, step and unit.
NumberBox* numberEditor(const NumberSpec& spec, QWidget* parent);
// A spin box set to the NumberSpec: its decimals, range and step, and the unit as its
// suffix where the NumberSpec names one.
void setNumberRange(QDoubleSpinBox* box, const NumberSpec& spec);
// A whole-number spin box set to the NumberSpec: its range held to what an int holds, a
// positive step of at least 1, and the unit as its suffix where the NumberSpec names one.
void setWholeRange(QSpinBox* box, const NumberSpec& spec);
// Why the text is no number the NumberSpec takes, naming `what`; empty when it takes it.
std::string numberRefusal(const NumberSpec& spec, std::string_view text, std::string_view what);

}  // namespace zaqgui
