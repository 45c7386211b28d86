#include "zaqgui/bind/binding.hpp"
#include "infra/tree/setting_meta.hpp"
#include "zaqgui/bind/kinds.hpp"

#include <QComboBox>
#include <QCoreApplication>
#include <QMenu>
#include <QPointer>
#include <QStatusTipEvent>
#include <QToolTip>
#include <QWidget>

#include <fmt/format.h>
#include <functional>
#include <map>
#include <optional>

#include "infra/exec/command_line.hpp"
#include "infra/exec/session.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/bind/node_control.hpp"
#include "zaqgui/bind/reasons.hpp"
#include "zaqgui/bind/vocabulary.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/console_access.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/schema_meta.hpp"
#include "zaqgui/status_colours.hpp"
#include "zaqgui/trim.hpp"

// Unchecked reads (infra::unchecked::*_or): a binding reads its own stage's settings and the selection it follows; what
// it shows of the target is asked of ConsoleAccess.

namespace zaqgui::bind {
namespace {

constexpr std::size_t binding_refresh_targets = 8;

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
        return shared<Fanout>("privilege", [](Fanout& hub) { hub.watch(infra::path(infra::console_level_address)); });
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

Binding::Look Binding::look(std::size_t count) const {
    Look seen;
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

Binding::Binding(QWidget* widget, infra::path node, std::string_view role, BindMode mode)
    : QObject(widget), widget_(widget), node_(std::move(node)), role_(roleOf(role)), mode_(mode) {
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
    kind_ = detail::makeKind(*this, role_, widget_);
    kind_->connect();
    refresh();
}

Binding::~Binding() {
    if (privilege_) privilege_->remove(this);
    if (structure_) structure_->remove(this);
}

std::vector<infra::path> Binding::lockedNodes() const {
    return structure_ ? structure_->locked() : std::vector<infra::path>();
}

std::vector<infra::path> Binding::targets(std::size_t count) const {
    if (mode_ == nodeMode) {
        if (count == 0 || !infra::exists(node_)) return {};
        return {node_};
    }
    return infra::stage_inputs(node_, count);
}

std::string Binding::ctrlText(std::string_view name, std::string_view fallback) const {
    return infra::unchecked::text_or(node_ / "ctrl" / name, fallback);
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
        if (!node || !seen.console.sees(*node)) {
            passed = false;
            break;
        }
    }
    kind_->refresh(seen, passed);
    // A refusal stays said at the widget until the next run from it, unless the widget is
    // now disabled for a reason of its own, which is the newer word.
    if (widget_ && !refusal_.isEmpty() && !widget_->testAttribute(Qt::WA_Disabled)) widget_->setToolTip(refusal_);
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
        if (role_ == Role::observe) {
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
        kind_->forget();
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

std::vector<std::string> Binding::heldLocks() const { return disabledReasons(lockedNodes()); }

std::string Binding::whyDisabled(Acting acting) const { return whyDisabledIn(acting, look(binding_refresh_targets)); }

std::string Binding::whyDisabledIn(Acting acting, const Look& seen) const {
    if (seen.empty()) return tr("The action is no longer available").toStdString();
    const infra::NodeRef& node = seen.nodes.front();
    if (!node) return seen.firstError;
    const infra::AccessOp op = acting == Acting::write ? infra::AccessOp::write : infra::AccessOp::exec;
    if (auto needed = seen.console.levelShort(*node, op))
        return tr("This action needs %1").arg(toQString(std::string(infra::privilege_name(*needed)))).toStdString();
    if (!seen.console.sees(*node)) return tr("The action is not visible at the current privilege").toStdString();
    if (auto lease = infra::lease_of(*node)) {
        if (!lease->what.empty()) return lease->what;
        return tr("Reserved by %1").arg(toQString(lease->holder)).toStdString();
    }
    const infra::Meta& meta = seen.firstMeta;
    if (acting == Acting::write && meta.readonly) return tr("This value is read-only").toStdString();

    std::string when;
    infra::path state;
    if (auto w = meta.extra.find("action.when"); w != meta.extra.end()) when = w->second;
    if (auto s = meta.extra.find("action.state"); s != meta.extra.end() && !s->second.empty())
        state = infra::path(s->second);
    if (mode_ == stageMode) {
        // Unchecked: the binding reads its own stage's settings; what it shows of the target is asked of ConsoleAccess.
        if (auto own = infra::unchecked::read(node_ / "ctrl" / "when")) {
            when = std::string(trim_end(*own));
            state = seen.paths.size() > 1 ? seen.paths[1] : infra::path();
        }
    }
    if (!infra::split_words(when).empty()) {
        bool holds = false;
        if (!state.is_root()) {
            if (auto state_node = infra::resolve(state);
                state_node && seen.console.allow(**state_node, infra::AccessOp::read)) {
                auto text = (*state_node)->read();
                holds = listHasWord(std::string(trim_end(text ? std::move(*text) : std::string())), when);
            }
        }
        if (!holds) return tr("Unavailable in the current device state").toStdString();
    }
    if (structure_) {
        const std::vector<infra::path>& locked = structure_->locked();
        if (!locked.empty() && nameHasPrefix(seen.paths.front(), disabledReasons(locked)))
            return tr("The instrument is doing something that owns this — stop that first").toStdString();
    }
    // What else the console session would be refused (what the program keeps, for one).
    if (auto allowed = seen.console.allow(*node, op); !allowed) return allowed.error();
    return {};
}

void Binding::failed(const std::string& error) {
    primed_ = false;
    refresh();
    if (widget_) widget_->setToolTip(richTooltip(error));
}

void Binding::refused(const std::string& error) {
    refusal_ = richTooltip(error);
    failed(error);
    if (!widget_) return;
    // Marked red with its reason, as the parameter form marks a refused field; the reason
    // shows at once where the person looks, and in the window's status line.
    widget_->setProperty("zaqgui.refused", true);
    setMark(widget_, Mark::refused);
    QStatusTipEvent tip(QString::fromStdString(error));
    QCoreApplication::sendEvent(widget_, &tip);
    if (widget_->isVisible()) QToolTip::showText(widget_->mapToGlobal(QPoint(0, widget_->height())), refusal_, widget_);
}

void Binding::unmark() {
    if (refusal_.isEmpty() || !widget_) return;
    refusal_.clear();
    widget_->setProperty("zaqgui.refused", false);
    setMark(widget_, Mark::none);
    widget_->setToolTip(QString());
}

void Binding::runLine(const std::string& line) {
    unmark();
    // The verb's answer comes back later: the window goes on while the console runs it.
    zaqgui::runLineLater(line, this, [this](infra::Result<void> ran_line) {
        if (ran_line) {
            Q_EMIT ran();
            return;
        }
        refused(ran_line.error());
    });
}

void Binding::writeTarget(std::string_view text) {
    // What the widget said it did not take goes with the next thing it sends.
    unmark();
    const std::vector<infra::path> found = targets(1);
    if (found.empty()) return;
    auto node = infra::resolve(found.front());
    if (!node) return;
    const infra::path bound = infra::bind(found.front(), *node);
    // The instrument's answer comes back later: the window goes on meanwhile.
    zaqgui::writeNodeLater(bound, std::string(text), this, [this](infra::Result<void> written) {
        if (written)
            Q_EMIT ran();
        else
            failed(written.error());
    });
}

void Binding::runVerbLine(std::string_view text) {
    const std::vector<infra::path> found = targets(2);
    if (found.size() < 2) {
        writeTarget(text);
        return;
    }
    if (auto trusted = ConsoleAccess().runs(found.front()); !trusted) {
        failed(trusted.error());
        return;
    }
    runLine(infra::quote_word(found.front().str()) + ' ' + infra::quote_word(text));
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
    const std::vector<infra::path> found = targets(1);
    if (found.empty()) return;
    if (auto trusted = ConsoleAccess().runs(found.front()); !trusted) {
        failed(trusted.error());
        return;
    }
    auto line = verbLine();
    if (!line) {
        failed(line.error());
        return;
    }
    runLine(*line);
}

std::string Binding::flagValue(bool on, const infra::path& target) const {
    std::string own(trim_end(ctrlText(on ? "on" : "off", "")));
    if (!own.empty()) return own;
    // Unchecked: the binding shows the person at the window its target; writes go through the console.
    const infra::Meta meta = infra::unchecked::stat(target);
    if (auto values = schemaLabels(target, meta, SchemaKey::values)) {
        for (ValueLabel& entry : *values)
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

void Binding::writeChoice(const infra::path& target, const std::string& text) {
    zaqgui::writeNodeLater(target, text, this, [this](infra::Result<void> written) {
        if (written)
            Q_EMIT ran();
        else if (widget_)
            widget_->setToolTip(richTooltip(written.error()));
    });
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
    const std::string selection(trim_end(infra::unchecked::text_or(target, "")));
    std::vector<std::string> names = collectChoices(bound);
    // Unchecked: the binding shows the person at the window its target; writes go through the console.
    const infra::Meta meta = infra::unchecked::stat(target);
    const std::string* narrowed = infra::setting_meta(meta, infra::SettingMeta::choices);
    if (narrowed) std::erase_if(names, [&](const std::string& name) { return !choiceSelected(*narrowed, name); });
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
            const std::string now(trim_end(infra::unchecked::text_or(target, "")));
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
    if (narrowed) return;
    menu->addSeparator();
    connect(menu->addAction(tr("Show all")), &QAction::triggered, this, [this, target] { writeChoice(target, "1"); });
    connect(menu->addAction(tr("Show none")), &QAction::triggered, this, [this, target] { writeChoice(target, "0"); });
}

void fillChoiceBox(Binding* binding, QComboBox* box, const infra::path& node, std::string_view current) {
    const bool blocked = box->blockSignals(true);
    if (box->count() == 0) {
        // Unchecked: the binding shows the person at the window its target; writes go through the console.
        const infra::Meta meta = infra::unchecked::stat(node);
        if (auto values = schemaLabels(node, meta, SchemaKey::values)) {
            for (const ValueLabel& entry : *values)
                box->addItem(QString::fromStdString(entry.label), QString::number(entry.value));
        } else if (const std::string* choices = infra::setting_meta(meta, infra::SettingMeta::choices)) {
            std::string_view words = *choices;
            while (!words.empty()) {
                const std::size_t space = words.find(' ');
                const std::string_view word = words.substr(0, space);
                if (!word.empty()) box->addItem(toQString(word));
                words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
            }
        }
    }
    const QString wanted = toQString(current);
    int index = box->findData(wanted, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) index = box->findText(wanted, Qt::MatchExactly | Qt::MatchCaseSensitive);
    box->setCurrentIndex(index);
    box->blockSignals(blocked);
    if (binding) binding->setPrimed(true);
}

}  // namespace zaqgui::bind
