/*
 * Keeps a row of buttons in step with the directory that the stage's first input leads to.
 * Watchers on the node's src, on that directory and on the single actions all lead to rebuild,
 * which follows the link, clears the row and makes it again from the directory's present names.
 * Each new button gets its own Binding, so running or writing is left to that class. A rebuild can
 * be started by a watcher that it is about to retire, so old objects are disconnected first and
 * deleted later.
 */
#include "zaqgui/bind/node_actions.hpp"

#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>

#include <algorithm>
#include <charconv>
#include <exception>

#include "infra/qt/watcher.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "zaqgui/bind/binding.hpp"
#include "zaqgui/block/value_texts.hpp"

namespace zaqgui {

namespace {

// Narrows a watch to what can alter the row: an action coming, going or being described anew. A
// plain change of an action's value is not among these kinds, so it does not cost a rebuild.
infra::WatchFilter node_actions_filter() {
    infra::WatchFilter filter;
    filter.kinds = {infra::event_kind::created, infra::event_kind::deleted, infra::event_kind::metadata};
    filter.with_data = false;
    return filter;
}

}  // namespace

// The whole text must be a number: "12" gives 12 and "-5" gives -5, but "12a" gives 0 because
// parsing stops at the 'a'. A number too large for int also gives 0.
int actionOrder(std::string_view text) {
    if (text.empty() || text.front() == '+') return 0;
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

NodeActions::NodeActions(infra::path node, QWidget* parent) : QWidget(parent), node_(std::move(node)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* watcher = new infra::qt::Watcher(node_ / "src", this);
    connect(watcher, &infra::qt::Watcher::changed, this, &NodeActions::rebuild);
    rebuild();
}

NodeActions::~NodeActions() = default;

void NodeActions::rebuild() {
    try {
        const auto inputs = infra::stage_inputs(node_, 1);
        const infra::path now = inputs.empty() ? infra::path("/") : inputs.front();
        // The directory's watcher is replaced only when the link leads elsewhere. "/" stands for
        // no link and gets no watcher; the one on src notices when a link arrives.
        if (now.str() != target_.str()) {
            if (target_watcher_) {
                // A rebuild may run inside this watcher's own signal.
                target_watcher_->disconnect(this);
                target_watcher_->deleteLater();
                target_watcher_ = nullptr;
            }
            target_ = now;
            if (target_.str() != "/") {
                target_watcher_ = new infra::qt::Watcher(target_, this, node_actions_filter());
                connect(target_watcher_, &infra::qt::Watcher::changed, this, &NodeActions::rebuild);
            }
        }
        auto* row = static_cast<QHBoxLayout*>(layout());
        // takeAt hands over the layout item but not its widget, so both are disposed of here. The
        // old buttons leave the layout at once, though they remain children of this widget until
        // the event loop deletes them.
        while (QLayoutItem* item = row->takeAt(0)) {
            if (QWidget* old = item->widget()) {
                // The rebuild may run inside a signal of this very button's watcher.
                old->hide();
                for (auto* watcher : old->findChildren<infra::qt::Watcher*>()) watcher->disconnect(this);
                old->deleteLater();
            }
            delete item;
        }
        if (target_.str() == "/") {
            hide();
            return;
        }
        std::vector<std::pair<int, std::string>> keyed;
        // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
        const auto names = infra::unchecked::list_names(target_);
        for (const std::string& name : names) {
            const infra::Meta meta = infra::unchecked::stat(target_ / name);
            auto order = meta.extra.find("action.order");
            keyed.emplace_back(order == meta.extra.end() ? 0 : actionOrder(order->second), name);
        }
        // Pairs sort by key and then by name, so equal keys fall back to the alphabet: (0, "b"),
        // (0, "a"), (-1, "z") become z, a, b.
        std::sort(keyed.begin(), keyed.end());
        for (const auto& [key, name] : keyed) {
            const infra::path child = target_ / name;
            if (infra::is_dir(child)) continue;
            auto* button = new QPushButton(this);
            button->setObjectName(QString::fromStdString(name));
            // Owned by the button and so gone with it, but connected to the row, which is why
            // clearing the row disconnects it first.
            auto* watcher = new infra::qt::Watcher(child, button, node_actions_filter());
            connect(watcher, &infra::qt::Watcher::changed, this, &NodeActions::rebuild);
            const infra::Meta meta = infra::unchecked::stat(child);
            if (auto icon = meta.extra.find("action.icon"); icon != meta.extra.end())
                button->setIcon(QIcon(QString::fromStdString(icon->second)));
            new bind::Binding(button, child, infra::is_executable(child) ? "verb" : "write", bind::Binding::nodeMode);
            row->addWidget(button);
        }
        row->addStretch(0);
        setVisible(!names.empty());
    } catch (const std::exception& failure) {
        setToolTip(richTooltip(failure.what()));
    }
}

QList<QPushButton*> NodeActions::buttons() const {
    QList<QPushButton*> out;
    auto* row = layout();
    // The trailing stretch has no widget, so the cast yields null and skips it.
    for (int i = 0; i < row->count(); ++i)
        if (auto* button = qobject_cast<QPushButton*>(row->itemAt(i)->widget())) out << button;
    return out;
}

}  // namespace zaqgui
