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
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include <fmt/format.h>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "infra/exec/command_line.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tasks/progress.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/bind/reasons.hpp"
#include "zaqgui/bind/vocabulary.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/presentation.hpp"
#include "zaqgui/widgets/node_control.hpp"
#include "zaqgui/widgets/node_tree.hpp"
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

namespace detail {

// Watchers delivering now; a hub let go meanwhile leaves its watchers to the event loop.
int fanout_delivering = 0;

// One watcher whose changes refresh every binding that shares it: a thousand bindings of
// one block cost one watch registration on each node instead of a thousand.
class Fanout {
public:
    explicit Fanout(std::string key) : key_(std::move(key)), home_(new QObject) {}
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;
    virtual ~Fanout() {
        auto& hubs = registry();
        if (auto found = hubs.find(key_); found != hubs.end() && found->second.expired()) hubs.erase(found);
        if (fanout_delivering > 0)
            home_->deleteLater();
        else
            delete home_;
    }

    // The privilege of the console session, watched once for every binding.
    static std::shared_ptr<Fanout> privilege() {
        return shared<Fanout>("privilege", [](Fanout& hub) { hub.watch(infra::path("/tty/0/ctrl/privilege")); });
    }

    void add(Binding* binding) { subscribers_.push_back(binding); }
    void remove(Binding* binding) { std::erase(subscribers_, binding); }

protected:
    template <class T>
    static std::shared_ptr<T> shared(const std::string& key, const std::function<void(T&)>& arm) {
        auto& hubs = registry();
        if (auto found = hubs.find(key); found != hubs.end())
            if (auto live = found->second.lock()) return std::static_pointer_cast<T>(live);
        auto made = std::make_shared<T>(key);
        hubs[key] = made;
        made->self_ = made;
        arm(*made);
        return made;
    }

    // A watcher on the address that refreshes every subscriber; kept by this hub.
    infra::qt::Watcher* watch(const infra::path& address, std::function<void()> before = {},
                              std::optional<infra::WatchFilter> filter = {}) {
        auto* watcher = filter ? new infra::qt::Watcher(address, home_, std::move(*filter))
                               : new infra::qt::Watcher(address, home_);
        QObject::connect(watcher, &infra::qt::Watcher::changed, home_, [self = self_, before = std::move(before)] {
            ++fanout_delivering;
            if (auto hub = self.lock()) {
                if (before) before();
                hub->deliver();
            }
            --fanout_delivering;
        });
        return watcher;
    }
    static void retire(infra::qt::Watcher* watcher) {
        watcher->disconnect();
        watcher->deleteLater();
    }

    std::weak_ptr<Fanout> self_;

private:
    // Never freed: a binding that outlives static destruction still finds it.
    static std::map<std::string, std::weak_ptr<Fanout>>& registry() {
        static auto* hubs = new std::map<std::string, std::weak_ptr<Fanout>>;
        return *hubs;
    }
    void deliver() {
        // A refresh may let bindings go or move them to another hub.
        std::vector<QPointer<Binding>> now(subscribers_.begin(), subscribers_.end());
        for (const QPointer<Binding>& binding : now)
            if (binding) binding->refresh();
    }

    std::string key_;
    QObject* home_;
    std::vector<Binding*> subscribers_;
};

// What the bindings under one structure root share: the watcher for nodes coming, going
// and changing their metadata below it, the listing of the nodes that carry locks, and a
// watcher on each of those.
class Structure : public Fanout {
public:
    using Fanout::Fanout;

    static std::shared_ptr<Structure> of(const infra::path& root) {
        return shared<Structure>("structure " + root.str(), [root](Structure& hub) {
            hub.root_ = root;
            infra::WatchFilter filter;
            filter.kinds = {infra::event_kind::created, infra::event_kind::deleted, infra::event_kind::metadata};
            filter.with_data = false;
            std::weak_ptr<Fanout> weak = hub.self_;
            hub.watch(
                root,
                [weak] {
                    if (auto live = weak.lock()) static_cast<Structure&>(*live).dirty_ = true;
                },
                std::move(filter));
        });
    }

    // Listed again after a change below the root, once for all its bindings.
    const std::vector<infra::path>& locked() {
        if (!dirty_) return locked_;
        dirty_ = false;
        std::vector<infra::path> fresh = lockedNodesUnder(root_);
        if (fresh == locked_) return locked_;
        locked_ = std::move(fresh);
        for (infra::qt::Watcher* watcher : watchers_) retire(watcher);
        watchers_.clear();
        for (const infra::path& address : locked_) watchers_.push_back(watch(address));
        return locked_;
    }

private:
    infra::path root_;
    bool dirty_ = true;
    std::vector<infra::path> locked_;
    std::vector<infra::qt::Watcher*> watchers_;
};

}  // namespace detail

// One refresh's view of the targets: each resolved once, and what the first one says of
// itself, so the reads that follow need no further lookups.
struct Binding::Look {
    int privilege = 20;
    std::vector<infra::path> paths;
    std::vector<infra::NodeRef> nodes;  // empty where the target did not resolve
    std::string firstError;             // why the first target did not resolve
    infra::Meta firstMeta;

    bool empty() const noexcept { return paths.empty(); }
    const infra::path& valuePath() const { return paths.size() >= 2 ? paths[1] : paths.front(); }
    const infra::NodeRef& valueNode() const { return nodes.size() >= 2 ? nodes[1] : nodes.front(); }
    // The value target's text without trailing blanks and line ends; empty when unreadable.
    std::string valueText() const {
        const infra::NodeRef& node = valueNode();
        if (!node) return {};
        auto text = node->read();
        return text ? binding_trim_end(std::move(*text)) : std::string();
    }
};

Binding::Look Binding::look(std::size_t count) const {
    Look seen;
    seen.privilege = currentPrivilege();
    if (mode_ == nodeMode) {
        if (count == 0) return seen;
        auto node = infra::resolve(node_);
        if (!node) return seen;  // a missing node is no target
        seen.paths.push_back(node_);
        seen.nodes.push_back(std::move(*node));
    } else {
        seen.paths = infra::stage_inputs(node_, count);
        for (const infra::path& address : seen.paths) {
            auto node = infra::resolve(address);
            if (!node && seen.nodes.empty()) seen.firstError = node.error();
            seen.nodes.push_back(node ? std::move(*node) : infra::NodeRef());
        }
    }
    if (!seen.nodes.empty() && seen.nodes.front()) seen.firstMeta = infra::node_info(*seen.nodes.front());
    return seen;
}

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
    privilege_ = detail::Fanout::privilege();
    privilege_->add(this);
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

Binding::~Binding() {
    if (privilege_) privilege_->remove(this);
    if (structure_) structure_->remove(this);
}

std::vector<infra::path> Binding::lockedNodes() const {
    return structure_ ? structure_->locked() : std::vector<infra::path>();
}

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
    const Look seen = look(binding_refresh_targets);
    rewatch(seen);
    bool passed = !seen.empty();
    for (const infra::NodeRef& node : seen.nodes) {
        if (!node) {
            passed = false;
            break;
        }
        const infra::Access access = node->access();
        if (seen.privilege > access.show || seen.privilege > access.read) {
            passed = false;
            break;
        }
    }
    if (role_ == "group") {
        applyGroup(seen.paths);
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
        apply(seen);
    }
    Q_EMIT refreshed();
}

void Binding::rewatch(const Look& seen) {
    // The targets first, from this refresh's lookups; then what the action's state and an
    // observed verb's arguments add.
    std::vector<infra::path> list = seen.paths;
    std::vector<std::uint64_t> ids;
    std::vector<infra::Meta> infos;
    ids.reserve(list.size());
    infos.reserve(list.size());
    auto note = [&](const infra::Node* node, infra::Meta info) {
        ids.push_back(node ? node->id() : 0);
        // A value write raises the content revision only; it must not un-prime a focused
        // spin box or rebuild a form.
        info.revision.reset();
        infos.push_back(std::move(info));
    };
    for (std::size_t i = 0; i < seen.nodes.size(); ++i)
        note(seen.nodes[i].get(), i == 0          ? seen.firstMeta
                                  : seen.nodes[i] ? infra::node_info(*seen.nodes[i])
                                                  : infra::Meta());
    auto add = [&](infra::path address) {
        auto node = infra::resolve(address);
        note(node ? node->get() : nullptr, node ? infra::node_info(**node) : infra::Meta());
        list.push_back(std::move(address));
    };
    if (!seen.empty()) {
        auto state = seen.firstMeta.extra.find("action.state");
        if (state != seen.firstMeta.extra.end() && !state->second.empty()) add(infra::path(state->second));
        if (role_ == "observe") {
            const infra::path& first = seen.paths.front();
            infra::path in = first.parent() / (std::string(first.name()) + ".in");
            // Unchecked: the binding shows the person at the window its target; writes go through the console.
            const std::vector<std::string> children = infra::unchecked::list_names(in);
            add(in);
            for (const std::string& child : children) add(in / child);
        }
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

    // The locks under the structure root are listed and watched once for every binding
    // that shares the root.
    infra::path root = seen.empty() ? infra::path() : grandparent(seen.paths.front());
    if (root != structureRoot_ || (!root.is_root() && !structure_)) {
        if (structure_) structure_->remove(this);
        structure_.reset();
        structureRoot_ = root;
        if (!root.is_root()) {
            structure_ = detail::Structure::of(root);
            structure_->add(this);
        }
    }
    if (structure_) (void)structure_->locked();

    // In direct mode the constructor's watcher already follows the node itself.
    if (mode_ == nodeMode) std::erase(list, node_);
    if (list == watchedPaths_) return;
    watchedPaths_ = std::move(list);
    for (infra::qt::Watcher* watcher : watchers_) {
        // A watcher may be the one whose signal runs this refresh: let it go after it.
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

void Binding::apply(const Look& seen) {
    if (role_ == "verb" || role_ == "write" || role_ == "names")
        applyButton(seen);
    else if (role_ == "progress")
        applyProgress(seen.paths);
    else if (role_ == "status")
        applyStatus(seen.paths);
    else if (role_ == "tree") {
        if (auto* tree = qobject_cast<NodeTree*>(widget_)) {
            tree->setRoot(seen.paths.front());
            tree->reload();
        }
    } else if (role_ == "observe")
        return;
    else
        applyValue(seen);
}

void Binding::applyButton(const Look& seen) {
    auto* button = qobject_cast<QAbstractButton*>(widget_);
    if (!button) return;
    const std::string label = binding_trim_end(ctrlText("label", ""));
    if (!label.empty()) {
        button->setText(binding_q(label));
        button->setProperty(binding_auto_caption, true);
    } else if (button->text().isEmpty() || button->property(binding_auto_caption).toBool()) {
        button->setText(nodeLabel(seen.paths.front()));
        button->setProperty(binding_auto_caption, true);
    }
    std::string reason = whyDisabledIn(role_ == "verb" ? Acting::run : Acting::write, seen);
    if (reason.empty() && role_ == "verb") {
        if (auto line = verbLine(); !line) reason = line.error();
    }
    button->setEnabled(reason.empty());
    // Outside text: a hint, a value or a refusal is shown as written, never as markup.
    const QString tip = reason.empty() ? nodeTip(seen.paths.front()) : binding_q(reason);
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
        // Unchecked: the binding shows the person at the window its target; writes go through the console.
        for (const std::string& child : infra::unchecked::list_names(found.front()))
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
    if (!widget_->property(binding_progress_format).isValid())
        widget_->setProperty(binding_progress_format, bar->format());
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

std::vector<std::string> Binding::heldLocks() const { return disabledReasons(lockedNodes()); }

std::string Binding::whyDisabled(Acting acting) const { return whyDisabledIn(acting, look(binding_refresh_targets)); }

std::string Binding::whyDisabledIn(Acting acting, const Look& seen) const {
    if (seen.empty()) return tr("The action is no longer available").toStdString();
    const infra::NodeRef& node = seen.nodes.front();
    if (!node) return seen.firstError;
    const int privilege = seen.privilege;
    const infra::Access access = node->access();
    const std::uint8_t needed = acting == Acting::write ? access.write : access.exec;
    if (needed < privilege)
        return tr("This action needs %1")
            .arg(binding_q(std::string(infra::privilege_name(static_cast<infra::Privilege>(needed)))))
            .toStdString();
    if (access.read < privilege || access.show < privilege)
        return tr("The action is not visible at the current privilege").toStdString();
    if (auto lease = infra::lease_of(*node)) {
        if (!lease->what.empty()) return lease->what;
        return tr("Reserved by %1").arg(binding_q(lease->holder)).toStdString();
    }
    const infra::Meta& meta = seen.firstMeta;
    if (acting == Acting::write && meta.readonly) return tr("This value is read-only").toStdString();

    std::string when;
    infra::path state;
    if (auto w = meta.extra.find("action.when"); w != meta.extra.end()) when = w->second;
    if (auto s = meta.extra.find("action.state"); s != meta.extra.end() && !s->second.empty())
        state = infra::path(s->second);
    if (mode_ == stageMode) {
        if (auto own = infra::unchecked::read(node_ / "ctrl" / "when")) {
            when = binding_trim_end(*own);
            state = seen.paths.size() > 1 ? seen.paths[1] : infra::path();
        }
    }
    if (!infra::split_words(when).empty()) {
        bool holds = false;
        if (!state.is_root()) {
            if (auto state_node = infra::resolve(state); state_node && (*state_node)->access().read >= privilege) {
                auto text = (*state_node)->read();
                holds = listHasWord(binding_trim_end(text ? std::move(*text) : std::string()), when);
            }
        }
        if (!holds) return tr("Unavailable in the current device state").toStdString();
    }
    if (structure_) {
        const std::vector<infra::path>& locked = structure_->locked();
        if (!locked.empty() && nameHasPrefix(seen.paths.front(), disabledReasons(locked)))
            return tr("The instrument is doing something that owns this — stop that first").toStdString();
    }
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
    if (written)
        Q_EMIT ran();
    else
        failed(written.error());
}

void Binding::runVerbLine(std::string_view text) {
    const std::vector<infra::path> found = targets(2);
    if (found.size() < 2) {
        writeTarget(text);
        return;
    }
    const std::string line = infra::quote_word(found.front().str()) + ' ' + infra::quote_word(text);
    auto done = zaqgui::detail::commandDispatcher().invoke(line);
    if (done)
        Q_EMIT ran();
    else
        failed(done.error());
}

infra::Result<std::string> Binding::verbLine() const {
    const std::vector<infra::path> found = targets(1);
    if (found.empty()) return std::unexpected(tr("The action is no longer available").toStdString());
    std::string line = infra::quote_word(found.front().str());
    // The arguments are words of a panel's text: each goes on as one word, so nothing in
    // them can start a second command.
    auto words = infra::split_command_line(ctrlText("args", ""));
    if (!words) return infra::fail("{}: {}", (node_ / "ctrl" / "args").str(), words.error());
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
    if (done)
        Q_EMIT ran();
    else
        failed(done.error());
}

void Binding::clickedWrite() {
    if (targets(1).empty()) return;
    writeTarget(ctrlText("args", "1"));
}

std::string Binding::flagValue(bool on, const infra::path& target) const {
    std::string own = binding_trim_end(ctrlText(on ? "on" : "off", ""));
    if (!own.empty()) return own;
    // Unchecked: the binding shows the person at the window its target; writes go through the console.
    const infra::Meta meta = infra::unchecked::stat(target);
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
    if (found.size() == 1)
        writeTarget(flagValue(on, found.front()));
    else
        runVerbLine(flagValue(on, found[1]));
}

void Binding::pickedChoice(int index) {
    auto* box = qobject_cast<QComboBox*>(widget_);
    if (!box || !primed_ || index < 0) return;
    const std::vector<infra::path> found = targets(2);
    if (found.empty()) return;
    const QVariant data = box->itemData(index, Qt::UserRole);
    const std::string text = found.size() >= 2 || !data.isValid() ? box->itemText(index).toStdString()
                                                                  : data.toString().toStdString();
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

void Binding::applyValue(const Look& seen) {
    if (!widget_) return;
    const std::string value = seen.valueText();
    // The first target's tooltip from what this refresh already read.
    QString tip = binding_q(binding_trim_end(seen.firstMeta.hint));
    if (tip.isEmpty()) {
        std::string own = seen.paths.size() >= 2 ? std::string() : value;
        if (seen.paths.size() >= 2 && seen.nodes.front())
            if (auto text = seen.nodes.front()->read()) own = binding_trim_end(std::move(*text));
        if (own.find('\n') == std::string::npos) tip = binding_q(own);
    }
    widget_->setToolTip(tip.isEmpty() ? QString() : richTooltip(tip.toStdString()));

    std::string reason;
    auto* edit = qobject_cast<QLineEdit*>(widget_);
    if (edit) {
        reason = whyDisabledIn(Acting::write, seen);
        edit->setReadOnly(!reason.empty());
    } else if (role_ == "flag" || role_ == "choice" || role_ == "setpoint") {
        reason = whyDisabledIn(seen.paths.size() >= 2 ? Acting::run : Acting::write, seen);
        widget_->setEnabled(reason.empty());
    }
    if (!reason.empty()) widget_->setToolTip(richTooltip(reason));

    if (auto* label = qobject_cast<QLabel*>(widget_)) {
        label->setTextFormat(Qt::RichText);
        label->setText(stateHtml(seen.paths));
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget_); button && role_ == "flag") {
        const infra::path& valueTarget = seen.valuePath();
        bool checked = infra::as_flag(value, false);
        if (value == flagValue(true, valueTarget))
            checked = true;
        else if (value == flagValue(false, valueTarget))
            checked = false;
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
        fillChoiceBox(this, box, seen.valuePath(), value);
    } else if (qobject_cast<QAbstractSpinBox*>(widget_)) {
        if (seen.paths.size() >= 2) {
            const infra::NodeRef& node = seen.valueNode();
            applySpin(node ? infra::node_info(*node) : infra::Meta(), value);
        } else {
            applySpin(seen.firstMeta, value);
        }
    }
}

void Binding::applySpin(const infra::Meta& meta, const std::string& value) {
    auto* box = qobject_cast<QAbstractSpinBox*>(widget_);
    if (!box) return;
    if (primed_ && box->hasFocus()) return;
    auto* real = qobject_cast<QDoubleSpinBox*>(box);
    auto* whole = qobject_cast<QSpinBox*>(box);
    const bool blocked = box->blockSignals(true);
    if (!primed_) {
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
                return static_cast<int>(
                    std::clamp<std::int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
            };
            int low = box->property("tavgui.minimum").toInt();
            int high = box->property("tavgui.maximum").toInt();
            if (min != meta.extra.end()) low = clamp(infra::as_integer(min->second, low));
            if (max != meta.extra.end()) high = clamp(infra::as_integer(max->second, high));
            whole->setRange(low, high);
            whole->setSuffix(suffix);
        }
    }
    if (real)
        real->setValue(infra::text_to_double(value, real->value()));
    else if (whole)
        whole->setValue(static_cast<int>(infra::as_integer(value, whole->value())));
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
        // Unchecked: the binding shows the person at the window its target; writes go through the console.
        const std::string unit = infra::unchecked::stat(node).unit;
        if (!unit.empty()) shown += ' ' + unit;
        const QString cells[2] = {nodeLabel(node), QString::fromStdString(shown)};
        for (int column = 0; column < 2; ++column) {
            if (QTableWidgetItem* item = table->item(row, column))
                item->setData(Qt::DisplayRole, cells[column]);
            else
                table->setItem(row, column, new QTableWidgetItem(cells[column]));
        }
    }
}

void Binding::writeChoice(const infra::path& target, const std::string& text) {
    auto written = zaqgui::detail::nodeWriter().invoke(target, text);
    if (written)
        Q_EMIT ran();
    else if (widget_)
        widget_->setToolTip(richTooltip(written.error()));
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
    // Unchecked: the binding shows the person at the window its target; writes go through the console.
    const infra::Meta meta = infra::unchecked::stat(target);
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
        // Unchecked: the binding shows the person at the window its target; writes go through the console.
        const infra::Meta meta = infra::unchecked::stat(node);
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
