/*
 * Walks a widget tree and ties widgets that carry a "node" property to addresses below a base
 * path. sweep works through buildSelection, which makes a stage and then publishes tabs, places a
 * ready-made control inside a container, or gives a plain widget a Binding; sweep_over makes no
 * stages and binds straight to the nodes. Both share one walk, which visits a parent before its
 * children and connects a group after them. A property on the widget marks it as bound, so a tree
 * can be swept again without binding a widget twice.
 */
#include "zaqgui/bind/sweep.hpp"

#include <QAbstractSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QVariant>

#include <functional>
#include <stdexcept>

#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/bind/binding.hpp"
#include "zaqgui/bind/node_actions.hpp"
#include "zaqgui/bind/node_control.hpp"
#include "zaqgui/bind/node_field.hpp"
#include "zaqgui/bind/node_form.hpp"
#include "zaqgui/bind/tabs.hpp"
#include "zaqgui/bind/vocabulary.hpp"
#include "zaqgui/block/struct_table.hpp"
#include "zaqgui/strips.hpp"
#include "zaqgui/trim.hpp"
#include "zaqgui/widgets/node_tree.hpp"

// Unchecked reads (infra::unchecked::*_or): a sweep reads the stages it made and the targets it fills; writes go
// through the console.

namespace zaqgui::bind {

namespace {

// Holds the bound address as text; that it is set at all is what keeps a later sweep from binding
// the widget again.
constexpr char sweep_bound[] = "tavgui.bound";

// The widget's role, its word read once.
Role sweep_role(const QObject* widget) { return roleOf(kindOf(widget)); }

std::string_view sweep_word(Role role) { return roleName(static_cast<int>(role)); }

// A container gets a control of its own placed inside it, while a setpoint that is already a spin
// box, or a tree that is already a QTreeWidget, is bound directly.
bool sweep_is_container(const QObject* widget, Role role) {
    if (role == Role::actions || role == Role::form) return true;
    if (role == Role::setpoint) return !qobject_cast<const QAbstractSpinBox*>(widget);
    if (role == Role::tree) return !qobject_cast<const QTreeWidget*>(widget);
    return false;
}

// Direct children only: a deep search on a panel could return the binding of a widget inside it.
Binding* sweep_own_binding(QObject* widget) {
    return widget->findChild<Binding*>(QString(), Qt::FindDirectChildrenOnly);
}

std::string sweep_node(const QObject* widget) {
    const QVariant node = widget->property("node");
    return node.isValid() ? node.toString().toStdString() : std::string();
}

// The stage of the role's kind: made now, or the one an earlier sweep made, so a panel
// rebuilt over the same nodes (a ribbon built again) binds again.
infra::Result<void> sweep_stage(infra::Owner& owner, const infra::path& stage, std::string_view role) {
    auto made = infra::StageControl::create(&owner, stage, std::string(role));
    if (made) return {};
    if (infra::is_dir(stage) && trim_end(infra::unchecked::text_or(stage / "kind", "")) == role) return {};
    return std::unexpected(made.error());
}

// Counts the widgets for which bind returns true. A group is connected after the descent, when the
// bindings inside it exist, and is then refreshed once to take them into account.
std::int64_t sweep_walk(QWidget* widget, const std::function<bool(QWidget*)>& bind) {
    if (!widget) return 0;
    std::int64_t count = bind(widget) ? 1 : 0;
    const Role role = sweep_role(widget);
    // The control inside a bound container looks after its own widgets, so the walk stops here.
    if (widget->property(sweep_bound).isValid() && sweep_is_container(widget, role)) return count;
    for (QWidget* child : widget->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        count += sweep_walk(child, bind);
    if (role == Role::group) {
        if (Binding* group = sweep_own_binding(widget)) {
            // The search covers all levels and finds the group's own binding too, which must not
            // trigger itself. A second sweep meets the same pairs again, and the unique connection
            // keeps one signal from calling refresh twice.
            for (Binding* other : widget->findChildren<Binding*>()) {
                if (other == group) continue;
                QObject::connect(other, &Binding::availabilityChanged, group, &Binding::refresh, Qt::UniqueConnection);
            }
            for (NodeControl* control : widget->findChildren<NodeControl*>())
                QObject::connect(control, &NodeControl::availabilityChanged, group, &Binding::refresh,
                                 Qt::UniqueConnection);
            group->refresh();
        }
    }
    return count;
}

}  // namespace

bool selfPublishing(const QObject* widget) {
    if (!widget) return false;
    // The trend is asked by its class's name: it lives in the graphs' library, loaded later.
    if (dynamic_cast<const NodeTabs*>(widget) || qobject_cast<const StructTable*>(widget) ||
        widget->inherits("zaqgui::TimeGraphView"))
        return true;
    return widget->property("zaqgui.self-publishing").toBool();
}

Binding* bindWidget(QWidget* widget, const infra::path& address) {
    if (!widget) return nullptr;
    if (Binding* existing = sweep_own_binding(widget)) return existing;
    widget->setProperty(sweep_bound, QString::fromStdString(address.str()));
    return new Binding(widget, address, kindOf(widget), Binding::nodeMode);
}

std::int64_t sweep_over(QWidget* root, const infra::path& base) {
    return sweep_walk(root, [&](QWidget* widget) {
        if (widget->property(sweep_bound).isValid()) return false;
        const std::string node = sweep_node(widget);
        if (node.empty() || selfPublishing(widget)) return false;
        return bindWidget(widget, base / node) != nullptr;
    });
}

std::int64_t sweep(QWidget* root, const infra::path& base, infra::Owner& owner) {
    return sweep_walk(root, [&](QWidget* widget) {
        // Read before buildSelection, which sets the mark and also returns an address for a widget
        // bound earlier; without it a second sweep would count the same widgets again.
        const bool before = widget->property(sweep_bound).isValid();
        const infra::path bound = buildSelection(widget, base, owner);
        return !before && !bound.is_root();
    });
}

// A property named ctrl.label holding Send becomes ctrl/label with the text Send. A node that
// exists but is empty is filled as well.
void seedControls(QWidget* widget, const infra::path& stage) {
    for (const QByteArray& name : widget->dynamicPropertyNames()) {
        if (!name.startsWith("ctrl.")) continue;
        const std::string key = name.mid(5).toStdString();
        if (key.empty()) continue;
        const std::string value = widget->property(name.constData()).toString().toStdString();
        const infra::path target = stage / "ctrl" / key;
        // What a user or an earlier run set survives a rebuild.
        if (infra::exists(target) && !infra::unchecked::text_or(target, "").empty()) continue;
        // Unchecked: the sweep publishes the stages of the form it binds; a person acts through the console.
        (void)infra::unchecked::mkvalue(target, value, nullptr);
        (void)infra::unchecked::write(target, value);
    }
}

// Gives null if the object is no widget or the stage cannot be had in the given role. The controls
// are seeded before the Binding is made, so the starting values are in place by then.
Binding* bindStage(QObject* object, const infra::path& stage, infra::Owner& owner, std::string_view role) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    if (Binding* existing = sweep_own_binding(widget)) return existing;
    if (!sweep_stage(owner, stage, role)) return nullptr;
    widget->setProperty(sweep_bound, QString::fromStdString(stage.str()));
    seedControls(widget, stage);
    return new Binding(widget, stage, std::string(role), Binding::stageMode);
}

infra::Result<void> publishTabs(QTabWidget* tabs, const infra::path& stage, infra::Owner& owner) {
    // Both nodes are made before the first is hung, so an error up to there leaves ctrl/current
    // and choices alone.
    auto made = INFRA_TRY(makeTabNodes(tabs, stage));
    INFRA_TRY(tabsTarget(*made.state));
    // A stage bound before by a widget that is gone keeps nodes that answered for it; the
    // new widget's take their place.
    auto hang = [&](const char* entry, std::shared_ptr<infra::Node> node) -> infra::Result<void> {
        const infra::path at = stage / entry;
        // Unchecked: the sweep publishes the stages of the form it binds; a person acts through the console.
        if (infra::exists(at) || infra::is_link(at)) return infra::unchecked::adopt(at, std::move(node), &owner);
        return infra::unchecked::insert(at, std::move(node), &owner);
    };
    INFRA_TRY(hang("ctrl/current", made.current));
    INFRA_TRY(hang("choices", made.choices));
    return {};
}

// Returns the stage's address, or the root path when the widget has no node, publishes itself or
// could not be bound. The tabs and container branches set the mark only after success, so a widget
// that failed is tried again by the next sweep.
infra::path buildSelection(QWidget* widget, const infra::path& base, infra::Owner& owner) {
    if (!widget) return infra::path();
    const std::string node = sweep_node(widget);
    if (node.empty()) return infra::path();
    if (widget->property(sweep_bound).isValid()) return base / node;
    if (selfPublishing(widget)) return infra::path();
    const infra::path stage = base / node;
    const Role role = sweep_role(widget);
    const std::string_view word = sweep_word(role);
    const QString stageText = QString::fromStdString(stage.str());

    if (role == Role::tabs) {
        auto* tabs = qobject_cast<QTabWidget*>(widget);
        if (!tabs || !sweep_stage(owner, stage, word)) return infra::path();
        if (!publishTabs(tabs, stage, owner)) return infra::path();
        widget->setProperty(sweep_bound, stageText);
        return stage;
    }
    if (sweep_is_container(widget, role)) {
        if (!sweep_stage(owner, stage, word)) return infra::path();
        // addWidget below needs a layout; one the widget already has is kept.
        if (!widget->layout()) {
            auto* layout = new QVBoxLayout(widget);
            layout->setContentsMargins(0, 0, 0, 0);
        }
        seedControls(widget, stage);
        // Read after seeding, so a ctrl.label property reaches the new form or field unless the
        // node already held a text.
        const QString label = QString::fromStdString(infra::unchecked::text_or(stage / "ctrl" / "label", ""));
        QWidget* inner = nullptr;
        if (role == Role::actions) {
            inner = new NodeActions(stage, widget);
        } else if (role == Role::form) {
            inner = new NodeForm(stage, &owner, label.trimmed(), widget);
        } else if (role == Role::setpoint) {
            inner = new NodeField(stage, &owner, label.trimmed(), widget);
        } else {
            // The form and the field take the stage in their constructors; the tree gets it
            // through a Binding on the tree itself, not on the outer widget.
            auto* tree = new NodeTree(widget);
            new Binding(tree, stage, "tree", Binding::stageMode);
            inner = tree;
        }
        widget->layout()->addWidget(inner);
        widget->setProperty(sweep_bound, stageText);
        return stage;
    }
    return bindStage(widget, stage, owner, word) ? stage : infra::path();
}

}  // namespace zaqgui::bind

namespace zaqgui {

// The stage has to exist before publishTabs can hang its nodes below it. A constructor cannot
// return a Result, so both steps go through must.
NodeTabs::NodeTabs(infra::path stage, infra::Owner& owner, QWidget* parent)
    : QTabWidget(parent), stage_(std::move(stage)) {
    infra::must(infra::StageControl::create(&owner, stage_, "tabs"));
    infra::must(bind::publishTabs(this, stage_, owner));
}

}  // namespace zaqgui
