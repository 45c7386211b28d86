#include "zaqgui/bind/binding.hpp"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "infra/exec/command_line.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tasks/progress.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "infra/tree/value_text.hpp"
#include "zaqgui/bind/reasons.hpp"
#include "zaqgui/bind/vocabulary.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/presentation.hpp"
#include "zaqgui/widgets/node_control.hpp"
#include "zaqgui/widgets/state_line.hpp"

namespace zaqgui::bind {
namespace {

constexpr std::size_t binding_refresh_targets = 8;
constexpr char binding_auto_caption[] = "tavgui.auto-caption";
constexpr char binding_progress_format[] = "zaqgui.progress-format";

std::string binding_trim_end(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

QString binding_q(const std::string& text) { return QString::fromStdString(text); }

// A segment sweeping across a progress bar while the progress has no percentage.
class BusyMarquee : public QWidget {
public:
    explicit BusyMarquee(QProgressBar* bar) : QWidget(bar), bar_(bar) {
        setObjectName(QStringLiteral("zaqgui.progress-busy"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        timer_.setInterval(30);
        QObject::connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
        hide();
    }

    static BusyMarquee* of(QProgressBar* bar) {
        for (QObject* child : bar->children()) {
            if (child->objectName() == QLatin1String("zaqgui.progress-busy"))
                if (auto* marquee = dynamic_cast<BusyMarquee*>(child)) return marquee;
        }
        return new BusyMarquee(bar);
    }

    void setBusy(bool busy) {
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
        if (geometry() != inset()) setGeometry(inset());
        const double elapsed = clock_.isValid() ? static_cast<double>(clock_.elapsed()) : 0.0;
        const double phase = elapsed / 1600.0 - std::floor(elapsed / 1600.0);
        const int w = width();
        const int segment = w > 51 ? w / 4 : 12;
        const int x = static_cast<int>(w - (w + segment) * phase);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Highlight));
        painter.drawRoundedRect(QRectF(x, 0, segment, height()), 3, 3);
    }

private:
    QRect inset() const { return QRect(2, 2, bar_->width() - 4, bar_->height() - 4); }

    QProgressBar* bar_;
    QTimer timer_;
    QElapsedTimer clock_;
};

}  // namespace

Binding::Binding(QWidget* widget, infra::path node, std::string role, int mode)
    : QObject(widget), widget_(widget), node_(std::move(node)), role_(std::move(role)), mode_(mode) {
    auto watch = [this](const infra::path& address) {
        auto* watcher = new infra::qt::Watcher(address, this);
        connect(watcher, &infra::qt::Watcher::changed, this, &Binding::refresh);
    };
    if (mode_ == stageMode) {
        watch(node_ / "src");
        watch(node_ / "ctrl");
    } else {
        watch(node_);
    }
    watch(infra::path("/tty/0/ctrl/privilege"));
    // The designer's range, before a schema narrows it; Qt's default range means none.
    if (auto* box = qobject_cast<QDoubleSpinBox*>(widget_)) {
        const double top = box->decimals() <= 1 ? 100.0 : 99.99;
        const bool still = box->minimum() == 0.0 && box->maximum() == top;
        box->setProperty("tavgui.minimum", still ? std::numeric_limits<double>::lowest() : box->minimum());
        box->setProperty("tavgui.maximum", still ? std::numeric_limits<double>::max() : box->maximum());
        box->setProperty("tavgui.suffix", box->suffix());
    } else if (auto* box = qobject_cast<QSpinBox*>(widget_)) {
        const bool still = box->minimum() == 0 && box->maximum() == 99;
        box->setProperty("tavgui.minimum", still ? std::numeric_limits<int>::min() : box->minimum());
        box->setProperty("tavgui.maximum", still ? std::numeric_limits<int>::max() : box->maximum());
        box->setProperty("tavgui.suffix", box->suffix());
    }
    connectWidget();
    refresh();
}

Binding::~Binding() = default;

void Binding::connectWidget() {
    auto* button = qobject_cast<QAbstractButton*>(widget_);
    if (auto* push = qobject_cast<QPushButton*>(widget_); push && role_ == "names") {
        auto* menu = new QMenu(push);
        push->setMenu(menu);
        connect(menu, &QMenu::aboutToShow, this, [this, menu] { choicesMenu(menu); });
    } else if (button && role_ == "write") {
        connect(button, &QAbstractButton::clicked, this, [this] { clickedWrite(); });
    } else if (button && role_ == "verb") {
        connect(button, &QAbstractButton::clicked, this, [this] { runVerb(); });
    } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget_); spin && role_ == "setpoint") {
        connect(spin, &QAbstractSpinBox::editingFinished, this, [this] { committedSpin(); });
    } else if (button && role_ == "flag") {
        connect(button, &QAbstractButton::toggled, this, [this](bool on) { toggledFlag(on); });
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget_)) {
        lastText_ = edit->text().toStdString();
        connect(edit, &QLineEdit::editingFinished, this, [this] { committedLine(); });
    } else if (auto* box = qobject_cast<QComboBox*>(widget_)) {
        connect(box, &QComboBox::currentIndexChanged, this, [this](int index) { pickedChoice(index); });
    }
}

std::vector<infra::path> Binding::targets(std::size_t count) const {
    if (mode_ == nodeMode) {
        if (count == 0 || !infra::exists(node_)) return {};
        return {node_};
    }
    return infra::stage_inputs(node_, count);
}

std::string Binding::ctrlText(std::string_view name, std::string_view fallback) const {
    return infra::text_or(node_ / "ctrl" / name, fallback);
}

void Binding::setAvailable(bool available) {
    if (available == available_) return;
    available_ = available;
    Q_EMIT availabilityChanged(available);
}

void Binding::refresh() {
    const std::vector<infra::path> found = targets(binding_refresh_targets);
    rewatch(found);
    bool passed = !found.empty();
    if (passed) {
        const int privilege = currentPrivilege();
        for (const infra::path& target : found) {
            auto node = infra::resolve(target);
            if (!node) {
                passed = false;
                break;
            }
            const infra::Access access = (*node)->access();
            if (privilege > access.show || privilege > access.read) {
                passed = false;
                break;
            }
        }
    }
    if (role_ == "group") {
        applyGroup(found);
    } else if (!passed) {
        const bool keep = role_ == "write" && infra::is_link(node_ / "src" / "0");
        if (widget_) {
            widget_->setVisible(keep);
            if (keep) widget_->setEnabled(false);
            if (auto* label = qobject_cast<QLabel*>(widget_)) label->clear();
        }
        setAvailable(false);
    } else {
        if (role_ != "progress") {
            if (role_ != "observe" && widget_) widget_->setVisible(true);
            setAvailable(true);
        }
        apply(found);
    }
    Q_EMIT refreshed();
}

void Binding::rewatch(const std::vector<infra::path>& found) {
    std::vector<infra::path> list = found;
    if (!found.empty()) {
        const infra::Meta meta = infra::stat(found.front());
        auto state = meta.extra.find("action.state");
        if (state != meta.extra.end() && !state->second.empty()) list.emplace_back(state->second);
        if (role_ == "observe") {
            infra::path in = found.front().parent() / (std::string(found.front().name()) + ".in");
            list.push_back(in);
            for (const std::string& child : infra::list_names(in)) list.push_back(in / child);
        }
    }
    std::vector<std::uint64_t> ids;
    std::vector<infra::Meta> infos;
    ids.reserve(list.size());
    infos.reserve(list.size());
    for (const infra::path& address : list) {
        auto node = infra::resolve(address);
        ids.push_back(node ? (*node)->id() : 0);
        infra::Meta info = infra::stat(address);
        // A value write raises the content revision only; it must not un-prime a focused
        // spin box or rebuild a form.
        info.revision.reset();
        infos.push_back(std::move(info));
    }
    if (ids != nodeIds_ || infos != snapshots_) {
        primed_ = false;
        ++generation_;
        nodeIds_ = std::move(ids);
        snapshots_ = std::move(infos);
        if (auto* box = qobject_cast<QComboBox*>(widget_)) {
            const bool blocked = box->blockSignals(true);
            box->clear();
            box->blockSignals(blocked);
        }
    }

    infra::path root = found.empty() ? infra::path() : grandparent(found.front());
    if (root != structureRoot_ || (!root.is_root() && !structureWatcher_)) {
        if (structureWatcher_) {
            // A watcher may be the one whose signal runs this refresh: let it go after it.
            structureWatcher_->disconnect(this);
            structureWatcher_->deleteLater();
            structureWatcher_ = nullptr;
        }
        structureRoot_ = root;
        structureDirty_ = true;
        if (!root.is_root()) {
            infra::WatchFilter filter;
            filter.kinds = {infra::event_kind::created, infra::event_kind::deleted, infra::event_kind::metadata};
            filter.with_data = false;
            structureWatcher_ = new infra::qt::Watcher(root, this, std::move(filter));
            connect(structureWatcher_, &infra::qt::Watcher::changed, this, [this] {
                structureDirty_ = true;
                refresh();
            });
        }
    }
    if (structureDirty_) {
        lockedNodes_ = lockedNodesUnder(structureRoot_);
        structureDirty_ = false;
    }

    list.insert(list.end(), lockedNodes_.begin(), lockedNodes_.end());
    if (list == watchedPaths_) return;
    watchedPaths_ = std::move(list);
    for (infra::qt::Watcher* watcher : watchers_) {
        watcher->disconnect(this);
        watcher->deleteLater();
    }
    watchers_.clear();
    for (const infra::path& address : watchedPaths_) {
        auto* watcher = new infra::qt::Watcher(address, this);
        connect(watcher, &infra::qt::Watcher::changed, this, &Binding::refresh);
        watchers_.push_back(watcher);
    }
}

void Binding::apply(const std::vector<infra::path>& found) {
    if (role_ == "verb" || role_ == "write" || role_ == "names") applyButton(found);
    else if (role_ == "progress") applyProgress(found);
    else if (role_ == "status") applyStatus(found);
    else if (role_ == "tree" || role_ == "observe") return;
    else applyValue(found);
}

void Binding::applyButton(const std::vector<infra::path>& found) {
    auto* button = qobject_cast<QAbstractButton*>(widget_);
    if (!button) return;
    const std::string label = binding_trim_end(ctrlText("label", ""));
    if (!label.empty()) {
        button->setText(binding_q(label));
        button->setProperty(binding_auto_caption, true);
    } else if (button->text().isEmpty() || button->property(binding_auto_caption).toBool()) {
        button->setText(nodeLabel(found.front()));
        button->setProperty(binding_auto_caption, true);
    }
    std::string reason = whyDisabled(role_ == "verb" ? Acting::run : Acting::write);
    if (reason.empty() && role_ == "verb") {
        if (auto line = verbLine(); !line) reason = line.error();
    }
    button->setEnabled(reason.empty());
    // Outside text: a hint, a value or a refusal is shown as written, never as markup.
    const QString tip = reason.empty() ? nodeTip(found.front()) : binding_q(reason);
    button->setToolTip(tip.isEmpty() ? QString() : richTooltip(tip.toStdString()));
}

void Binding::applyProgress(const std::vector<infra::path>& found) {
    QProgressBar* bar = qobject_cast<QProgressBar*>(widget_);
    if (!bar && widget_) bar = widget_->findChild<QProgressBar*>();
    QLabel* label = widget_ ? widget_->findChild<QLabel*>(QStringLiteral("tavgui.progress-text")) : nullptr;

    std::vector<infra::ProgressInfo> entries;
    if (auto one = infra::read_progress(found.front())) {
        entries.push_back(std::move(*one));
    } else {
        for (const std::string& child : infra::list_names(found.front()))
            if (auto entry = infra::read_progress(found.front() / child)) entries.push_back(std::move(*entry));
    }
    const bool available = !entries.empty();
    if (!bar) {
        if (widget_) widget_->hide();
        setAvailable(false);
        if (label) label->clear();
        return;
    }
    const bool idleDisabled = widget_->property("zaqgui.progress-idle").toString() == QLatin1String("disabled");
    widget_->setVisible(available || idleDisabled);
    bar->setEnabled(available);
    setAvailable(available);
    BusyMarquee* marquee = BusyMarquee::of(bar);
    if (!available) {
        marquee->setBusy(false);
        QVariant saved = widget_->property(binding_progress_format);
        if (saved.isValid()) bar->setFormat(saved.toString());
        if (label) label->clear();
        if (idleDisabled) {
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setToolTip(QString());
        }
        return;
    }
    const infra::ProgressInfo& first = entries.front();
    bar->setRange(0, 100);
    bar->setValue(first.percent < 0 ? 0 : first.percent);
    marquee->setBusy(first.percent < 0);
    if (!widget_->property(binding_progress_format).isValid()) widget_->setProperty(binding_progress_format, bar->format());
    bar->setFormat(first.percent < 0 ? QString() : widget_->property(binding_progress_format).toString());
    QStringList lines;
    for (const infra::ProgressInfo& entry : entries) lines << binding_q(entry.text);
    const QString joined = lines.join(QLatin1Char('\n'));
    bar->setToolTip(richTooltip(joined.toStdString()));
    if (label) {
        label->setTextFormat(Qt::PlainText);
        label->setText(entries.size() == 1 ? lines.front()
                                           : QStringLiteral("%1  (+%2)").arg(lines.front()).arg(entries.size() - 1));
        label->setToolTip(richTooltip(joined.toStdString()));
    }
}

std::vector<std::string> Binding::heldLocks() const { return disabledReasons(lockedNodes_); }

std::string Binding::whyDisabled(Acting acting) const {
    const std::vector<infra::path> found = targets(binding_refresh_targets);
    if (found.empty()) return tr("The action is no longer available").toStdString();
    auto node = infra::resolve(found.front());
    if (!node) return node.error();
    const int privilege = currentPrivilege();
    const infra::Access access = (*node)->access();
    const std::uint8_t needed = acting == Acting::write ? access.write : access.exec;
    if (needed < privilege)
        return tr("This action needs %1")
            .arg(binding_q(std::string(infra::privilege_name(static_cast<infra::Privilege>(needed)))))
            .toStdString();
    if (access.read < privilege || access.show < privilege)
        return tr("The action is not visible at the current privilege").toStdString();
    if (auto lease = infra::lease_of(**node)) {
        if (!lease->what.empty()) return lease->what;
        return tr("Reserved by %1").arg(binding_q(lease->holder)).toStdString();
    }
    const infra::Meta meta = infra::stat(found.front());
    if (acting == Acting::write && meta.readonly) return tr("This value is read-only").toStdString();

    std::string when;
    infra::path state;
    if (auto w = meta.extra.find("action.when"); w != meta.extra.end()) when = w->second;
    if (auto s = meta.extra.find("action.state"); s != meta.extra.end() && !s->second.empty()) state = infra::path(s->second);
    if (mode_ == stageMode) {
        if (auto own = infra::read(node_ / "ctrl" / "when")) {
            when = binding_trim_end(*own);
            state = found.size() > 1 ? found[1] : infra::path();
        }
    }
    if (!infra::split_words(when).empty()) {
        bool holds = false;
        if (!state.is_root()) {
            if (auto state_node = infra::resolve(state); state_node && (*state_node)->access().read >= privilege) {
                const std::string value = binding_trim_end(infra::text_or(state, ""));
                holds = listHasWord(value, when);
            }
        }
        if (!holds) return tr("Unavailable in the current device state").toStdString();
    }
    if (nameHasPrefix(found.front(), heldLocks()))
        return tr("The instrument is doing something that owns this — stop that first").toStdString();
    return {};
}

void Binding::failed(const std::string& error) {
    primed_ = false;
    refresh();
    if (widget_) widget_->setToolTip(richTooltip(error));
}

void Binding::writeTarget(std::string_view text) {
    const std::vector<infra::path> found = targets(1);
    if (found.empty()) return;
    auto node = infra::resolve(found.front());
    if (!node) return;
    const infra::path bound = infra::bind(found.front(), *node);
    auto written = zaqgui::detail::nodeWriter().invoke(bound, std::string(text));
    if (written) Q_EMIT ran();
    else failed(written.error());
}

void Binding::runVerbLine(std::string_view text) {
    const std::vector<infra::path> found = targets(2);
    if (found.size() < 2) {
        writeTarget(text);
        return;
    }
    const std::string line = infra::quote_word(found.front().str()) + ' ' + infra::quote_word(text);
    auto done = zaqgui::detail::commandDispatcher().invoke(line);
    if (done) Q_EMIT ran();
    else failed(done.error());
}

infra::Result<std::string> Binding::verbLine() const {
    const std::vector<infra::path> found = targets(1);
    if (found.empty()) return std::unexpected(tr("The action is no longer available").toStdString());
    std::string line = infra::quote_word(found.front().str());
    // The arguments are words of a panel's text: each goes on as one word, so nothing in
    // them can start a second command.
    auto words = infra::split_command_line(ctrlText("args", ""));
    if (!words) return std::unexpected(fmt::format("{}: {}", (node_ / "ctrl" / "args").str(), words.error()));
    for (const std::string& word : *words) {
        line += ' ';
        line += infra::quote_word(word);
    }
    return line;
}

void Binding::runVerb() {
    if (targets(1).empty()) return;
    auto line = verbLine();
    if (!line) {
        failed(line.error());
        return;
    }
    auto done = zaqgui::detail::commandDispatcher().invoke(*line);
    if (done) Q_EMIT ran();
    else failed(done.error());
}

void Binding::clickedWrite() {
    if (targets(1).empty()) return;
    writeTarget(ctrlText("args", "1"));
}

std::string Binding::flagValue(bool on, const infra::path& target) const {
    std::string own = binding_trim_end(ctrlText(on ? "on" : "off", ""));
    if (!own.empty()) return own;
    const infra::Meta meta = infra::stat(target);
    if (auto values = meta.extra.find("schema.values"); values != meta.extra.end()) {
        for (ValueLabel& entry : widgetProperty(target, "schema.values", values->second))
            if (entry.value == (on ? 1 : 0)) return std::move(entry.label);
    }
    return on ? "1" : "0";
}

bool Binding::othersAvailable() const {
    if (!widget_) return true;
    bool any = false;
    for (Binding* other : widget_->findChildren<Binding*>()) {
        if (other == this) continue;
        any = true;
        if (other->isAvailable()) return true;
    }
    for (NodeControl* control : widget_->findChildren<NodeControl*>()) {
        any = true;
        if (control->isAvailable()) return true;
    }
    return !any;
}

void Binding::applyGroup(const std::vector<infra::path>& found) {
    const bool shown = othersAvailable();
    if (widget_) widget_->setVisible(shown);
    setAvailable(shown);
    if (!widget_) return;
    if (found.empty()) {
        widget_->setEnabled(true);
        return;
    }
    const std::string value = binding_trim_end(infra::text_or(found.front(), ""));
    widget_->setEnabled(listHasWord(value, binding_trim_end(ctrlText("when", ""))));
}

void Binding::toggledFlag(bool on) {
    const std::vector<infra::path> found = targets(2);
    if (found.empty()) return;
    if (found.size() == 1) writeTarget(flagValue(on, found.front()));
    else runVerbLine(flagValue(on, found[1]));
}

void Binding::pickedChoice(int index) {
    auto* box = qobject_cast<QComboBox*>(widget_);
    if (!box || !primed_ || index < 0) return;
    const std::vector<infra::path> found = targets(2);
    if (found.empty()) return;
    const QVariant data = box->itemData(index, Qt::UserRole);
    const std::string text =
        found.size() >= 2 || !data.isValid() ? box->itemText(index).toStdString() : data.toString().toStdString();
    runVerbLine(text);
}

void Binding::committedSpin() {
    const std::vector<infra::path> found = targets(2);
    if (found.empty()) return;
    const std::string text = spinText(widget_);
    if (text == lastText_) {
        refresh();
        return;
    }
    lastText_ = text;
    runVerbLine(text);
}

void Binding::committedLine() {
    auto* edit = qobject_cast<QLineEdit*>(widget_);
    if (!edit) return;
    const std::string text = edit->text().toStdString();
    if (text == lastText_) {
        refresh();
        return;
    }
    lastText_ = text;
    writeTarget(text);
}

void Binding::applyValue(const std::vector<infra::path>& found) {
    if (!widget_) return;
    const infra::path& valueTarget = found.size() >= 2 ? found[1] : found.front();
    const std::string value = binding_trim_end(infra::text_or(valueTarget, ""));
    const QString tip = nodeTip(found.front());
    widget_->setToolTip(tip.isEmpty() ? QString() : richTooltip(tip.toStdString()));

    std::string reason;
    auto* edit = qobject_cast<QLineEdit*>(widget_);
    if (edit) {
        reason = whyDisabled(Acting::write);
        edit->setReadOnly(!reason.empty());
    } else if (role_ == "flag" || role_ == "choice" || role_ == "setpoint") {
        reason = whyDisabled(found.size() >= 2 ? Acting::run : Acting::write);
        widget_->setEnabled(reason.empty());
    }
    if (!reason.empty()) widget_->setToolTip(richTooltip(reason));

    if (auto* label = qobject_cast<QLabel*>(widget_)) {
        label->setTextFormat(Qt::RichText);
        label->setText(stateHtml(found));
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget_); button && role_ == "flag") {
        bool checked = infra::as_flag(value, false);
        if (value == flagValue(true, valueTarget)) checked = true;
        else if (value == flagValue(false, valueTarget)) checked = false;
        const bool blocked = button->blockSignals(true);
        button->setChecked(checked);
        button->blockSignals(blocked);
    } else if (edit) {
        // Typing is never overwritten.
        if (edit->hasFocus()) return;
        const bool blocked = edit->blockSignals(true);
        edit->setText(QString::fromStdString(value));
        edit->blockSignals(blocked);
        lastText_ = value;
    } else if (auto* box = qobject_cast<QComboBox*>(widget_)) {
        fillChoiceBox(this, box, valueTarget, value);
    } else if (qobject_cast<QAbstractSpinBox*>(widget_)) {
        applySpin(valueTarget);
    }
}

void Binding::applySpin(const infra::path& target) {
    auto* box = qobject_cast<QAbstractSpinBox*>(widget_);
    if (!box) return;
    if (primed_ && box->hasFocus()) return;
    auto* real = qobject_cast<QDoubleSpinBox*>(box);
    auto* whole = qobject_cast<QSpinBox*>(box);
    const bool blocked = box->blockSignals(true);
    if (!primed_) {
        const infra::Meta meta = infra::stat(target);
        auto min = meta.extra.find("schema.min");
        auto max = meta.extra.find("schema.max");
        QString suffix = box->property("tavgui.suffix").toString();
        if (!meta.unit.empty()) suffix = QStringLiteral(" ") + QString::fromStdString(meta.unit);
        if (real) {
            double low = box->property("tavgui.minimum").toDouble();
            double high = box->property("tavgui.maximum").toDouble();
            if (min != meta.extra.end()) low = infra::text_to_double(min->second, low);
            if (max != meta.extra.end()) high = infra::text_to_double(max->second, high);
            real->setRange(low, high);
            real->setSuffix(suffix);
        } else if (whole) {
            auto clamp = [](std::int64_t n) {
                return static_cast<int>(std::clamp<std::int64_t>(n, std::numeric_limits<int>::min(),
                                                                 std::numeric_limits<int>::max()));
            };
            int low = box->property("tavgui.minimum").toInt();
            int high = box->property("tavgui.maximum").toInt();
            if (min != meta.extra.end()) low = clamp(infra::as_integer(min->second, low));
            if (max != meta.extra.end()) high = clamp(infra::as_integer(max->second, high));
            whole->setRange(low, high);
            whole->setSuffix(suffix);
        }
    }
    if (real) real->setValue(infra::number_or(target, real->value()));
    else if (whole) whole->setValue(static_cast<int>(infra::integer_or(target, whole->value())));
    box->blockSignals(blocked);
    lastText_ = spinText(box);
    primed_ = true;
}

void Binding::applyStatus(const std::vector<infra::path>& found) {
    auto* table = qobject_cast<QTableWidget*>(widget_);
    if (!table) return;
    const schema::RichDoc doc = describeBlock(found.front());
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    if (table->columnCount() < 2) table->setColumnCount(2);
    const int rows = static_cast<int>(doc.fields.size());
    if (table->rowCount() != rows) table->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        const schema::RichField& field = doc.fields[static_cast<std::size_t>(row)];
        const infra::path node = found.front() / field.name;
        std::string shown = binding_trim_end(infra::text_or(node, ""));
        const std::string unit = infra::stat(node).unit;
        if (!unit.empty()) shown += ' ' + unit;
        const QString cells[2] = {nodeLabel(node), QString::fromStdString(shown)};
        for (int column = 0; column < 2; ++column) {
            if (QTableWidgetItem* item = table->item(row, column)) item->setData(Qt::DisplayRole, cells[column]);
            else table->setItem(row, column, new QTableWidgetItem(cells[column]));
        }
    }
}

void Binding::writeChoice(const infra::path& target, const std::string& text) {
    auto written = zaqgui::detail::nodeWriter().invoke(target, text);
    if (written) Q_EMIT ran();
    else if (widget_) widget_->setToolTip(richTooltip(written.error()));
}

void Binding::choicesMenu(QMenu* menu) {
    menu->clear();
    const std::vector<infra::path> found = targets(1);
    if (found.empty()) return;
    auto node = infra::resolve(found.front());
    if (!node) return;
    const infra::path directory = grandparent(found.front());
    auto directoryNode = infra::resolve(directory);
    if (!directoryNode) return;
    const infra::path target = infra::bind(found.front(), *node);
    const infra::path bound = infra::bind(directory, *directoryNode);
    const std::string selection = binding_trim_end(infra::text_or(target, ""));
    std::vector<std::string> names = collectChoices(bound);
    const infra::Meta meta = infra::stat(target);
    auto narrowed = meta.extra.find("settings.choices");
    if (narrowed != meta.extra.end())
        std::erase_if(names, [&](const std::string& name) { return !choiceSelected(narrowed->second, name); });
    if (names.empty()) {
        menu->addAction(tr("(nothing sent yet)"))->setEnabled(false);
        return;
    }
    for (const std::string& name : names) {
        QString text = QString::fromStdString(name);
        if (!text.isEmpty()) text[0] = text[0].toUpper();
        QAction* action = menu->addAction(text);
        action->setCheckable(true);
        action->setChecked(choiceSelected(selection, name));
        connect(action, &QAction::triggered, this, [this, target, bound, name](bool checked) {
            const std::string now = binding_trim_end(infra::text_or(target, ""));
            std::string kept;
            for (const std::string& other : collectChoices(bound)) {
                const bool keep = other == name ? checked : choiceSelected(now, other);
                if (!keep) continue;
                if (!kept.empty()) kept += ' ';
                kept += other;
            }
            writeChoice(target, kept.empty() ? "0" : kept);
        });
    }
    if (narrowed != meta.extra.end()) return;
    menu->addSeparator();
    connect(menu->addAction(tr("Show all")), &QAction::triggered, this, [this, target] { writeChoice(target, "1"); });
    connect(menu->addAction(tr("Show none")), &QAction::triggered, this, [this, target] { writeChoice(target, "0"); });
}

void fillChoiceBox(Binding* binding, QComboBox* box, const infra::path& node, std::string_view current) {
    const bool blocked = box->blockSignals(true);
    if (box->count() == 0) {
        const infra::Meta meta = infra::stat(node);
        if (auto values = meta.extra.find("schema.values"); values != meta.extra.end()) {
            for (const ValueLabel& entry : widgetProperty(node, "schema.values", values->second))
                box->addItem(QString::fromStdString(entry.label), QString::number(entry.value));
        } else if (auto choices = meta.extra.find("settings.choices"); choices != meta.extra.end()) {
            std::string_view words = choices->second;
            while (!words.empty()) {
                const std::size_t space = words.find(' ');
                const std::string_view word = words.substr(0, space);
                if (!word.empty()) box->addItem(QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size())));
                words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
            }
        }
    }
    const QString wanted = QString::fromUtf8(current.data(), static_cast<qsizetype>(current.size()));
    int index = box->findData(wanted, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) index = box->findText(wanted, Qt::MatchExactly | Qt::MatchCaseSensitive);
    box->setCurrentIndex(index);
    box->blockSignals(blocked);
    if (binding) binding->setPrimed(true);
}

}  // namespace zaqgui::bind
