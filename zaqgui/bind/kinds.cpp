/*
 * Shows the state of a binding's targets in its widget and turns the widget's signals back into
 * node writes or command lines. makeKind picks one class per binding, first by role and then by
 * widget class. On a refresh, Kind::refresh hides or greys a widget whose look did not pass, and
 * otherwise marks it available and calls show; progress and group widgets replace part of that
 * path. Value widgets go through ValueKind::show, which settles tooltip and refusal before
 * showValue sets the value. Values are set with signals blocked, because the same signals carry
 * the person's edits out. The line edit and the spin box also remember the last text shown or
 * sent, so finishing without a change writes nothing.
 */
#include "zaqgui/bind/kinds.hpp"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "infra/tasks/progress.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/block/number_editor.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/presentation.hpp"
#include "zaqgui/trim.hpp"
#include "zaqgui/widgets/node_tree.hpp"
#include "zaqgui/widgets/state_line.hpp"

// Unchecked reads (infra::unchecked::*_or): a bound widget shows the person at the window what it is bound to; a change
// goes through the console.

namespace zaqgui::bind::detail {
namespace {

// Marks a button whose caption was set here. Only an empty or marked caption is replaced by the
// node's label, so a caption from the designer stays until ctrl/label gives one.
constexpr char kinds_auto_caption[] = "tavgui.auto-caption";
// Keeps the bar's own text format on the widget while a progress without a percentage blanks it,
// so that it can be put back.
constexpr char kinds_progress_format[] = "zaqgui.progress-format";

// A segment sweeping across a progress bar while the progress has no percentage.
class BusyMarquee : public QWidget {
public:
    // The bar is the Qt parent, so the marquee is deleted with it. The object name set here is
    // what of() searches for, so the two must stay the same.
    explicit BusyMarquee(QProgressBar* bar) : QWidget(bar), bar_(bar) {
        setObjectName(QStringLiteral("zaqgui.progress-busy"));
        // The marquee covers the bar; mouse events have to pass through it to reach the bar and
        // its tooltip.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        // One repaint every 30 ms, about 33 a second. The timer runs only while the marquee is
        // busy.
        timer_.setInterval(30);
        QObject::connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
        hide();
    }

    // Returns the marquee the bar already has, or makes one, so repeated refreshes share a single
    // marquee instead of stacking new ones.
    static BusyMarquee* of(QProgressBar* bar) {
        for (QObject* child : bar->children()) {
            // The class has no Q_OBJECT, so qobject_cast cannot recognise it. The name narrows the
            // search and dynamic_cast confirms the type.
            if (child->objectName() == QLatin1String("zaqgui.progress-busy"))
                if (auto* marquee = dynamic_cast<BusyMarquee*>(child)) return marquee;
        }
        return new BusyMarquee(bar);
    }

    void setBusy(bool busy) {
        // The running timer is the busy state. Returning early when nothing changes keeps the
        // clock going, so a refresh during a busy stretch does not throw the segment back to its
        // start.
        if (busy == timer_.isActive()) return;
        if (!busy) {
            timer_.stop();
            hide();
            return;
        }
        clock_.restart();
        setGeometry(inset());
        raise();
        show();
        timer_.start();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Nothing here listens for the bar's resizing, so each paint compares the geometry with
        // the bar and follows it.
        if (geometry() != inset()) setGeometry(inset());
        const double elapsed = clock_.isValid() ? static_cast<double>(clock_.elapsed()) : 0.0;
        // The phase is the fraction of the current 1600 ms sweep, from 0 up to but not including
        // 1. After 2000 ms it is 1.25 - 1 = 0.25.
        const double phase = elapsed / 1600.0 - std::floor(elapsed / 1600.0);
        const int w = width();
        // A quarter of the width, but never under 12 pixels: a width of 52 gives 13, and 51 or
        // less gives 12.
        const int segment = w > 51 ? w / 4 : 12;
        // The segment travels from right to left, starting just outside the right edge and leaving
        // fully on the left. With a width of 200 and a segment of 50, x is 200 at phase 0, 75 at
        // 0.5 and nears -50 at the end.
        const int x = static_cast<int>(w - (w + segment) * phase);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Highlight));
        painter.drawRoundedRect(QRectF(x, 0, segment, height()), 3, 3);
    }

private:
    // Leaves a margin of 2 pixels on every side for the bar's frame, in the bar's own coordinates
    // because the marquee is its child.
    QRect inset() const { return QRect(2, 2, bar_->width() - 4, bar_->height() - 4); }

    QProgressBar* bar_;
    QTimer timer_;
    QElapsedTimer clock_;
};

// Watches and shows nothing: the widget (a node control) draws itself on `refreshed`.
class ObserveKind final : public Kind {
public:
    using Kind::Kind;

protected:
    // Keeps Kind::refresh from making the widget visible when a look passes. A look that does not
    // pass still hides it.
    bool showsWidget() const override { return false; }
};

// A button that runs a verb, writes ctrl/args, or (names) opens the menu of the blocks a
// device sends.
class ButtonKind final : public Kind {
public:
    using Kind::Kind;

    // The binding is the context object of each connection, so the connections end with it. A
    // names button needs a QPushButton, since QAbstractButton has no menu, and the menu is rebuilt
    // each time it is about to open, not on refresh.
    void connect() override {
        auto* button = qobject_cast<QAbstractButton*>(widget());
        if (!button) return;
        Binding* bound = &binding();
        if (role() == Role::names) {
            auto* push = qobject_cast<QPushButton*>(button);
            if (!push) return;
            auto* menu = new QMenu(push);
            push->setMenu(menu);
            QObject::connect(menu, &QMenu::aboutToShow, bound, [bound, menu] { bound->choicesMenu(menu); });
        } else if (role() == Role::write) {
            QObject::connect(button, &QAbstractButton::clicked, bound, [this] { clickedWrite(); });
        } else {
            QObject::connect(button, &QAbstractButton::clicked, bound, [bound] { bound->runVerb(); });
        }
    }

protected:
    // A write whose source is a link that leads nowhere yet stays, greyed, where it was put.
    bool staysWhenRefused() const override { return role() == Role::write && infra::is_link(node() / "src" / "0"); }

    void show(const Binding::Look& seen) override {
        auto* button = qobject_cast<QAbstractButton*>(widget());
        if (!button) return;
        // ctrl/label wins even over a caption from the designer. Because the button is then
        // marked, emptying ctrl/label later lets the node's own label take over on the next
        // refresh.
        const std::string label(trim_end(ctrlText("label", "")));
        if (!label.empty()) {
            button->setText(toQString(label));
            button->setProperty(kinds_auto_caption, true);
        } else if (button->text().isEmpty() || button->property(kinds_auto_caption).toBool()) {
            button->setText(nodeLabel(seen.paths.front()));
            button->setProperty(kinds_auto_caption, true);
        }
        const bool runs = role() == Role::verb;
        // A verb is asked whether it may run, the other roles whether they may write. A verb that
        // passes must also have a command line that can be built; if ctrl/args cannot be split,
        // that error becomes the reason shown and the button is disabled.
        std::string reason = whyDisabledIn(runs ? Acting::run : Acting::write, seen);
        if (reason.empty() && runs) {
            if (auto line = binding().verbLine(); !line) reason = line.error();
        }
        button->setEnabled(reason.empty());
        // Outside text: a hint, a value or a refusal is shown as written, never as markup.
        const QString tip = reason.empty() ? nodeTip(seen.paths.front()) : toQString(reason);
        button->setToolTip(tip.isEmpty() ? QString() : richTooltip(tip.toStdString()));
    }

private:
    // The text is read at the click, not at the last refresh, so a change to ctrl/args counts at
    // once. Without ctrl/args a "1" is written; without a target nothing happens.
    void clickedWrite() {
        if (binding().targets(1).empty()) return;
        binding().writeTarget(ctrlText("args", "1"));
    }
};

// A bar (or a widget holding one, with a "tavgui.progress-text" label) showing the
// progress record at the target, or the first of the records below it.
class ProgressKind final : public Kind {
public:
    using Kind::Kind;

    // A look that passes skips the base class, so show has to set both visibility and availability
    // itself.
    void refresh(const Binding::Look& seen, bool passed) override {
        if (!passed) return Kind::refresh(seen, passed);
        // The bar decides on its own whether it is shown: idle progress hides it.
        show(seen);
    }

protected:
    void show(const Binding::Look& seen) override {
        QWidget* own = widget();
        QProgressBar* bar = qobject_cast<QProgressBar*>(own);
        if (!bar && own) bar = own->findChild<QProgressBar*>();
        QLabel* label = own ? own->findChild<QLabel*>(QStringLiteral("tavgui.progress-text")) : nullptr;

        // A record at the target itself wins. Only when there is none are the children read, and
        // those without a readable record are left out.
        const infra::path& first = seen.paths.front();
        std::vector<infra::ProgressInfo> entries;
        if (auto one = infra::read_progress(first)) {
            entries.push_back(std::move(*one));
        } else {
            // Unchecked: the binding shows the person at the window its target; writes go through the console.
            for (const std::string& child : infra::unchecked::list_names(first))
                if (auto entry = infra::read_progress(first / child)) entries.push_back(std::move(*entry));
        }
        const bool available = !entries.empty();
        // Without a bar there is nothing to draw on, so the widget is hidden and the binding
        // counts as unavailable even when records exist.
        if (!bar) {
            if (own) own->hide();
            binding().setAvailable(false);
            if (label) label->clear();
            return;
        }
        // With this property set to "disabled" an idle bar stays on screen, greyed and reset to 0,
        // instead of vanishing.
        const bool idleDisabled = own->property("zaqgui.progress-idle").toString() == QLatin1String("disabled");
        own->setVisible(available || idleDisabled);
        bar->setEnabled(available);
        binding().setAvailable(available);
        BusyMarquee* marquee = BusyMarquee::of(bar);
        if (!available) {
            marquee->setBusy(false);
            // The last progress may have blanked the format, so the saved one is restored before
            // the bar goes idle. If none was saved, the format was never touched.
            QVariant saved = own->property(kinds_progress_format);
            if (saved.isValid()) bar->setFormat(saved.toString());
            if (label) label->clear();
            if (idleDisabled) {
                bar->setRange(0, 100);
                bar->setValue(0);
                bar->setToolTip(QString());
            }
            return;
        }
        const infra::ProgressInfo& top = entries.front();
        bar->setRange(0, 100);
        // A negative percentage means that none is known: the bar stands at 0 and the marquee
        // sweeps over it.
        bar->setValue(top.percent < 0 ? 0 : top.percent);
        marquee->setBusy(top.percent < 0);
        // The format has to be saved before the next line can blank it, and only once. Saving it
        // again during a busy stretch would store the blank text and lose the original.
        if (!own->property(kinds_progress_format).isValid()) own->setProperty(kinds_progress_format, bar->format());
        bar->setFormat(top.percent < 0 ? QString() : own->property(kinds_progress_format).toString());
        QStringList lines;
        for (const infra::ProgressInfo& entry : entries) lines << toQString(entry.text);
        const QString joined = lines.join(QLatin1Char('\n'));
        bar->setToolTip(richTooltip(joined.toStdString()));
        if (label) {
            // Progress text comes from outside, so it must not be read as markup.
            label->setTextFormat(Qt::PlainText);
            // The label has room for the first record only and counts the rest: three records
            // starting with "Copy" show as "Copy  (+2)". The tooltip lists them all.
            label->setText(entries.size() == 1
                               ? lines.front()
                               : QStringLiteral("%1  (+%2)").arg(lines.front()).arg(entries.size() - 1));
            label->setToolTip(richTooltip(joined.toStdString()));
        }
    }
};

// A two-column table of the target block's fields and their values.
class StatusKind final : public Kind {
public:
    using Kind::Kind;

protected:
    // Makes one row per field of the described block, with the label left and the value with its
    // unit right. A value "12" with the unit "mV" becomes "12 mV".
    void show(const Binding::Look& seen) override {
        auto* table = qobject_cast<QTableWidget*>(widget());
        if (!table) return;
        const schema::RichDoc doc = describeBlock(seen.paths.front());
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        if (table->columnCount() < 2) table->setColumnCount(2);
        const int rows = static_cast<int>(doc.fields.size());
        // The row count is touched only when it differs, and existing cells merely get new text,
        // so a refresh does not rebuild the table under the person reading it.
        if (table->rowCount() != rows) table->setRowCount(rows);
        for (int row = 0; row < rows; ++row) {
            const schema::RichField& field = doc.fields[static_cast<std::size_t>(row)];
            const infra::path at = seen.paths.front() / field.name;
            std::string shown(trim_end(infra::unchecked::text_or(at, "")));
            // Unchecked: the binding shows the person at the window its target; writes go through the console.
            const std::string unit = infra::unchecked::stat(at).unit;
            if (!unit.empty()) shown += ' ' + unit;
            const QString cells[2] = {nodeLabel(at), QString::fromStdString(shown)};
            for (int column = 0; column < 2; ++column) {
                // An existing item keeps its identity and formatting. A new one is handed to the
                // table, which owns it from then on.
                if (QTableWidgetItem* item = table->item(row, column))
                    item->setData(Qt::DisplayRole, cells[column]);
                else
                    table->setItem(row, column, new QTableWidgetItem(cells[column]));
            }
        }
    }
};

// A node tree rooted at the target.
class TreeKind final : public Kind {
public:
    using Kind::Kind;

protected:
    // The tree is reloaded on every refresh that passes. A widget of another class is left as it
    // is.
    void show(const Binding::Look& seen) override {
        if (auto* tree = qobject_cast<NodeTree*>(widget())) {
            tree->setRoot(seen.paths.front());
            tree->reload();
        }
    }
};

// A group: shown while any binding or control inside it is, enabled while the target's
// value is among ctrl/when.
class GroupKind final : public Kind {
public:
    using Kind::Kind;

    // Whether the look passed is ignored: the group's visibility and availability depend on what
    // is inside it, while its own target only decides whether it is enabled. A greyed group
    // therefore still counts as available.
    void refresh(const Binding::Look& seen, bool) override {
        const bool shown = binding().othersAvailable();
        QWidget* own = widget();
        if (own) own->setVisible(shown);
        binding().setAvailable(shown);
        if (!own) return;
        // Without a target no condition can switch the group off, so it is enabled. This also
        // undoes an earlier greying once the target is gone.
        if (seen.paths.empty()) {
            own->setEnabled(true);
            return;
        }
        const std::string value(trim_end(infra::unchecked::text_or(seen.paths.front(), "")));
        own->setEnabled(listHasWord(value, trim_end(ctrlText("when", ""))));
    }
};

// The value kinds share the tooltip and the refusal; each shows the value its own way.
class ValueKind : public Kind {
public:
    using Kind::Kind;

protected:
    // The order matters: the hint or value goes into the tooltip first, then a refusal replaces
    // it, and the value is shown last, so a widget that may not act still shows its state.
    void show(const Binding::Look& seen) override {
        QWidget* own = widget();
        if (!own) return;
        const std::string value = seen.valueText();
        // The first target's tooltip from what this refresh already read.
        QString tip = toQString(trim_end(seen.firstMeta.hint));
        // Without a hint the tooltip is the first target's text. With two targets the shown value
        // belongs to another node, so the first is read separately. Text of several lines is not
        // used as a tooltip.
        if (tip.isEmpty()) {
            std::string first = seen.paths.size() >= 2 ? std::string() : value;
            if (seen.paths.size() >= 2 && seen.nodes.front())
                if (auto text = seen.nodes.front()->read()) first = std::string(trim_end(*text));
            if (first.find('\n') == std::string::npos) tip = toQString(first);
        }
        own->setToolTip(tip.isEmpty() ? QString() : richTooltip(tip.toStdString()));
        const std::string reason = refusal(seen);
        if (!reason.empty()) own->setToolTip(richTooltip(reason));
        showValue(seen, value);
    }

    // Why the widget may not act now, after disabling it; empty when it may.
    virtual std::string refusal(const Binding::Look& seen) {
        // Only these roles can act, so widgets in other roles keep the enabled state they have.
        if (role() != Role::flag && role() != Role::choice && role() != Role::setpoint) return {};
        // With two targets the first is run as a command with the value as its argument, so the
        // question is whether it may run. A single target is written.
        std::string reason = whyDisabledIn(seen.paths.size() >= 2 ? Acting::run : Acting::write, seen);
        widget()->setEnabled(reason.empty());
        return reason;
    }

    virtual void showValue(const Binding::Look&, const std::string&) {}
};

// A label: the state line of its targets.
class LabelKind final : public ValueKind {
public:
    using ValueKind::ValueKind;

protected:
    // The line is built from all the targets rather than from the value passed in, and it is HTML,
    // hence the rich text format.
    void showValue(const Binding::Look& seen, const std::string&) override {
        auto* label = static_cast<QLabel*>(widget());
        label->setTextFormat(Qt::RichText);
        label->setText(stateHtml(seen.paths));
    }
};

// A check box or toggle button: on and off as the flag's words say.
class FlagKind final : public ValueKind {
public:
    using ValueKind::ValueKind;

    // The toggled signal is also sent when code calls setChecked, which is why showValue has to
    // block signals around it.
    void connect() override {
        QObject::connect(static_cast<QAbstractButton*>(widget()), &QAbstractButton::toggled, &binding(),
                         [this](bool on) { toggled(on); });
    }

protected:
    void showValue(const Binding::Look& seen, const std::string& value) override {
        auto* button = static_cast<QAbstractButton*>(widget());
        const infra::path& valueTarget = seen.valuePath();
        // The general reading of the text is only the starting point; the flag's own words
        // overrule it. With ctrl/on "0" and ctrl/off "1", a value of "0" shows as checked. If both
        // words are the same, on wins.
        bool checked = infra::as_flag(value, false);
        if (value == binding().flagValue(true, valueTarget))
            checked = true;
        else if (value == binding().flagValue(false, valueTarget))
            checked = false;
        const bool blocked = button->blockSignals(true);
        button->setChecked(checked);
        button->blockSignals(blocked);
    }

private:
    void toggled(bool on) {
        // The word for on or off is taken from the node that holds the value: the only target, or
        // the second when the first is a command to run.
        const std::vector<infra::path> found = binding().targets(2);
        if (found.empty()) return;
        if (found.size() == 1)
            binding().writeTarget(binding().flagValue(on, found.front()));
        else
            binding().runVerbLine(binding().flagValue(on, found[1]));
    }
};

// A line edit: the value's text, written back when editing finishes; read-only while the
// write would be refused, and never overwritten while the person types.
class LineKind final : public ValueKind {
public:
    using ValueKind::ValueKind;

    void connect() override {
        auto* edit = static_cast<QLineEdit*>(widget());
        // Starts from the text the widget already has, so leaving the field before the first
        // refresh writes nothing.
        lastText_ = edit->text().toStdString();
        QObject::connect(edit, &QLineEdit::editingFinished, &binding(), [this] { committed(); });
    }

protected:
    // Read-only rather than disabled, so that the text can still be selected and copied. Unlike
    // the base class this asks for every role, and always about writing.
    std::string refusal(const Binding::Look& seen) override {
        std::string reason = whyDisabledIn(Acting::write, seen);
        static_cast<QLineEdit*>(widget())->setReadOnly(!reason.empty());
        return reason;
    }

    void showValue(const Binding::Look&, const std::string& value) override {
        auto* edit = static_cast<QLineEdit*>(widget());
        // While the field has focus lastText_ stays as it was too, so committed still compares
        // with the text the person started from.
        if (edit->hasFocus()) return;
        const bool blocked = edit->blockSignals(true);
        edit->setText(QString::fromStdString(value));
        edit->blockSignals(blocked);
        lastText_ = value;
    }

private:
    // Editing also finishes when focus is merely lost. Unchanged text is therefore not written;
    // the refresh instead fetches what was held back while the field had focus.
    void committed() {
        const std::string text = static_cast<QLineEdit*>(widget())->text().toStdString();
        if (text == lastText_) {
            binding().refresh();
            return;
        }
        // Stored before the write, because pressing Return and then leaving the field finishes
        // editing twice; the second time the text matches and is not sent again.
        lastText_ = text;
        binding().writeTarget(text);
    }

    std::string lastText_;
};

// A combo box: the choices the node declares, the current one selected; a pick runs or
// writes the choice.
class ChoiceKind final : public ValueKind {
public:
    using ValueKind::ValueKind;

    void connect() override {
        QObject::connect(static_cast<QComboBox*>(widget()), &QComboBox::currentIndexChanged, &binding(),
                         [this](int index) { picked(index); });
    }

    // An empty box is what makes fillChoiceBox load the choices anew; with items left in, it would
    // only change the selection. Signals are blocked so that clearing does not count as a pick.
    void forget() override {
        auto* box = static_cast<QComboBox*>(widget());
        const bool blocked = box->blockSignals(true);
        box->clear();
        box->blockSignals(blocked);
    }

protected:
    void showValue(const Binding::Look& seen, const std::string& value) override {
        fillChoiceBox(&binding(), static_cast<QComboBox*>(widget()), seen.valuePath(), value);
    }

private:
    void picked(int index) {
        auto* box = static_cast<QComboBox*>(widget());
        // Until the box is primed, index changes come from filling it and not from the person. A
        // negative index means that nothing is selected.
        if (!primed() || index < 0) return;
        const std::vector<infra::path> found = binding().targets(2);
        if (found.empty()) return;
        const QVariant data = box->itemData(index, Qt::UserRole);
        // A single target gets the value stored with the item, a command gets the text on screen.
        // An item showing "Slow" with the stored value "3" sends "3" to one target and "Slow" with
        // two. Items without a stored value send their text.
        const std::string text = found.size() >= 2 || !data.isValid() ? box->itemText(index).toStdString()
                                                                      : data.toString().toStdString();
        binding().runVerbLine(text);
    }
};

// What a spin box had from its designer, before a schema narrows it; a spin box with Qt's
// default range has none of its own.
NumberSpec designed_spec(QAbstractSpinBox* box) {
    NumberSpec designed;
    if (auto* number = qobject_cast<NumberBox*>(box)) designed = number->spec();
    if (auto* real = qobject_cast<QDoubleSpinBox*>(box)) {
        // Qt's default maximum is 99.99, which the box rounds to 100 when it has one decimal or
        // none, so the test has to follow the decimals.
        const double top = real->decimals() <= 1 ? 100.0 : 99.99;
        const bool still = real->minimum() == 0.0 && real->maximum() == top;
        // A default range counts as no limit and is widened to all doubles; otherwise 99.99 would
        // cap nodes that declare no range. A range of 0 to 50 is kept.
        designed.low = still ? std::numeric_limits<double>::lowest() : real->minimum();
        designed.high = still ? std::numeric_limits<double>::max() : real->maximum();
        designed.decimals = real->decimals();
        designed.step = real->singleStep();
    } else if (auto* whole = qobject_cast<QSpinBox*>(box)) {
        // The same test for whole numbers, where Qt's default range is 0 to 99.
        const bool still = whole->minimum() == 0 && whole->maximum() == 99;
        designed.low = still ? std::numeric_limits<int>::min() : whole->minimum();
        designed.high = still ? std::numeric_limits<int>::max() : whole->maximum();
        designed.step = whole->singleStep();
    }
    return designed;
}

// A spin box: the value in the schema's range and unit once primed; a set-point sends its
// value when editing finishes.
class SpinKind final : public ValueKind {
public:
    // The designer's settings are read at construction, before the first apply overwrites them on
    // the box.
    SpinKind(Binding& binding, QAbstractSpinBox* box) : ValueKind(binding), designed_(designed_spec(box)) {}

    void connect() override {
        // Other roles only display the number, so their edits are not connected to anything.
        if (role() != Role::setpoint) return;
        QObject::connect(static_cast<QAbstractSpinBox*>(widget()), &QAbstractSpinBox::editingFinished, &binding(),
                         [this] { committed(); });
        // A number out of the node's range is not sent; the person is told why instead.
        if (auto* number = qobject_cast<NumberBox*>(widget()))
            QObject::connect(number, &NumberBox::refused, &binding(),
                             [this](const QString& why) { refused(why.toStdString()); });
    }

protected:
    void showValue(const Binding::Look& seen, const std::string& value) override {
        // With two targets firstMeta describes the command, not the number, so range and unit are
        // read from the value's node. If that node is absent, an empty description leaves the
        // designer's settings in force.
        if (seen.paths.size() >= 2) {
            const infra::NodeRef& node = seen.valueNode();
            apply(node ? infra::node_info(*node) : infra::Meta(), value);
        } else {
            apply(seen.firstMeta, value);
        }
    }

private:
    void apply(const infra::Meta& meta, const std::string& value) {
        auto* box = static_cast<QAbstractSpinBox*>(widget());
        // A focused box is left alone so that typing is not overwritten, except the first time,
        // when it still needs its range and value.
        if (primed() && box->hasFocus()) return;
        auto* real = qobject_cast<QDoubleSpinBox*>(box);
        auto* whole = qobject_cast<QSpinBox*>(box);
        const bool blocked = box->blockSignals(true);
        // The range is set only until the box is primed, and before the value, because Qt clamps a
        // value to the range in force: 500 set on a box from 0 to 99 would become 99.
        if (!primed()) {
            // The designer's range, step and decimals stand where the description gives none.
            const NumberSpec spec = numberSpecOf(meta, designed_);
            if (auto* number = qobject_cast<NumberBox*>(box))
                number->setSpec(spec);
            else if (real)
                setNumberRange(real, spec);
            else if (whole)
                setWholeRange(whole, spec);
        }
        // The box's present number is passed as the fallback for text that is not a number.
        if (real)
            real->setValue(infra::text_to_double(value, real->value()));
        else if (whole)
            whole->setValue(static_cast<int>(infra::as_integer(value, whole->value())));
        box->blockSignals(blocked);
        // Taken from the box rather than from the value, because the box may round or clamp. With
        // two decimals 1.23456 shows as 1.23, and comparing with the raw text would look like an
        // edit when the person just leaves the box.
        lastText_ = spinText(box);
        setPrimed(true);
    }

    void committed() {
        const std::vector<infra::path> found = binding().targets(2);
        if (found.empty()) return;
        const std::string text = spinText(widget());
        if (text == lastText_) {
            binding().refresh();
            return;
        }
        // Remembered before sending, so a second end of editing with the same number only
        // refreshes.
        lastText_ = text;
        binding().runVerbLine(text);
    }

    NumberSpec designed_;
    std::string lastText_;
};

}  // namespace

void Kind::refresh(const Binding::Look& seen, bool passed) {
    QWidget* own = widget();
    if (!passed) {
        // Only a binding without targets can wait. One that has a target but is refused is hidden,
        // unless its kind asks to stay.
        const bool waits = seen.empty() && own && own->property(waits_property).toBool();
        const bool keep = waits || staysWhenRefused();
        if (own) {
            own->setVisible(keep);
            if (keep) own->setEnabled(false);
            // Cleared so that a label kept on screen does not go on showing the state of a target
            // it no longer has.
            if (auto* label = qobject_cast<QLabel*>(own)) label->clear();
            if (waits) own->setToolTip(waitsFor());
        }
        waiting_ = waits;
        binding_.setAvailable(false);
        return;
    }
    // The greying has to be undone here, because kinds such as labels never set the enabled state
    // themselves. It happens before show, which may disable the widget again for its own reasons.
    if (waiting_ && own) {
        // Linked at last: what it showed while it waited goes; the kind shows the rest.
        own->setEnabled(true);
        own->setToolTip(QString());
    }
    waiting_ = false;
    if (showsWidget() && own) own->setVisible(true);
    binding_.setAvailable(true);
    show(seen);
}

// Names the place that has to be filled: the first input, src/0, for a stage, or the node itself
// when the address is the target.
QString Kind::waitsFor() const {
    if (binding_.mode() == Binding::stageMode)
        return QWidget::tr("Waits for a node to show: nothing is linked at %1 yet")
            .arg(toQString((node() / "src" / "0").str()));
    return QWidget::tr("Waits for %1, which is not there yet").arg(toQString(node().str()));
}

// The role is checked before the widget's class, so a verb on any widget gets a ButtonKind, which
// does nothing if the widget is not a button. Signals are not wired here; that is the work of
// connect.
std::unique_ptr<Kind> makeKind(Binding& binding, Role role, QWidget* widget) {
    switch (role) {
    case Role::observe: return std::make_unique<ObserveKind>(binding);
    case Role::verb:
    case Role::write:
    case Role::names: return std::make_unique<ButtonKind>(binding);
    case Role::progress: return std::make_unique<ProgressKind>(binding);
    case Role::status: return std::make_unique<StatusKind>(binding);
    case Role::tree: return std::make_unique<TreeKind>(binding);
    case Role::group: return std::make_unique<GroupKind>(binding);
    default: break;
    }
    // Every other role shows a value, the way the widget's class does.
    if (qobject_cast<QLabel*>(widget)) return std::make_unique<LabelKind>(binding);
    // A button without the flag role falls through to the plain ValueKind at the end, which gives
    // it a tooltip but neither shows nor sends a state.
    if (qobject_cast<QAbstractButton*>(widget) && role == Role::flag) return std::make_unique<FlagKind>(binding);
    if (qobject_cast<QLineEdit*>(widget)) return std::make_unique<LineKind>(binding);
    if (qobject_cast<QComboBox*>(widget)) return std::make_unique<ChoiceKind>(binding);
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget)) return std::make_unique<SpinKind>(binding, spin);
    return std::make_unique<ValueKind>(binding);
}

}  // namespace zaqgui::bind::detail
