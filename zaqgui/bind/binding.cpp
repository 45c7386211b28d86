#include "zaqgui/bind/binding.hpp"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <fmt/format.h>

#include "infra/exec/command_line.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tasks/progress.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/bind/reasons.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/node_text.hpp"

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
    connectWidget();
    refresh();
}

Binding::~Binding() = default;

void Binding::connectWidget() {
    auto* button = qobject_cast<QAbstractButton*>(widget_);
    if (!button) return;
    if (role_ == "write") connect(button, &QAbstractButton::clicked, this, [this] { clickedWrite(); });
    else if (role_ == "verb") connect(button, &QAbstractButton::clicked, this, [this] { runVerb(); });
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
    if (!passed) {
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
        infos.push_back(infra::stat(address));
    }
    if (ids != nodeIds_ || infos != snapshots_) {
        primed_ = false;
        ++generation_;
        nodeIds_ = std::move(ids);
        snapshots_ = std::move(infos);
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
    if (role_ == "verb" || role_ == "write") applyButton(found);
    else if (role_ == "progress") applyProgress(found);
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
    const std::string reason = whyDisabled(role_ == "write" ? Acting::write : Acting::run);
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
                std::string_view words = when;
                while (!words.empty() && !holds) {
                    std::size_t space = words.find(' ');
                    std::string_view word = words.substr(0, space);
                    holds = !word.empty() && word == value;
                    words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
                }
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

void Binding::writeValue(std::string_view text) {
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
        writeValue(text);
        return;
    }
    const std::string line = infra::quote_word(found.front().str()) + ' ' + infra::quote_word(text);
    auto done = zaqgui::detail::commandDispatcher().invoke(line);
    if (done) Q_EMIT ran();
    else failed(done.error());
}

void Binding::runVerb() {
    const std::vector<infra::path> found = targets(1);
    if (found.empty()) return;
    std::string line = infra::quote_word(found.front().str());
    const std::string args = binding_trim_end(ctrlText("args", ""));
    if (!args.empty()) {
        line += ' ';
        line += args;
    }
    if (dispatchCommand(line)) Q_EMIT ran();
}

void Binding::clickedWrite() {
    if (targets(1).empty()) return;
    writeValue(ctrlText("args", "1"));
}

}  // namespace zaqgui::bind
