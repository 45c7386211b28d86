#pragma once
// Turning a marked widget tree into a live panel: the walk visits every widget that names a
// node, decides its role, and binds it straight to an existing node (sweep_over) or first
// makes a stage for it under an owner (sweep). Forms, set-point fields, trees and action
// rows are built into their placeholders; a tab widget is published as nodes.

#include <QTabWidget>

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

class QObject;
class QWidget;

namespace infra {
class Owner;
}

namespace zaqgui {

namespace bind {

class Binding;

// Binds every unbound widget below the root whose "node" names base/<node>; makes no nodes.
std::int64_t sweep_over(QWidget* root, const infra::path& base);
// Makes a stage per marked widget under the owner and binds the widget to it.
std::int64_t sweep(QWidget* root, const infra::path& base, infra::Owner& owner);
// Widgets that publish their own nodes and are never bound by a sweep.
bool selfPublishing(const QObject* widget);
// The widget's binding in direct mode at the address; an existing one is kept.
Binding* bindWidget(QWidget* widget, const infra::path& address);
// The address the widget is bound to, or "/" when it was not bound.
infra::path buildSelection(QWidget* widget, const infra::path& base, infra::Owner& owner);
// A binding of the widget to a stage of the role's kind; null when the stage cannot be had.
Binding* bindStage(QObject* widget, const infra::path& stage, infra::Owner& owner, std::string_view role);
// Copies each "ctrl.<key>" property into <stage>/ctrl/<key> unless that holds text already.
void seedControls(QWidget* widget, const infra::path& stage);
// <stage>/ctrl/current and <stage>/choices of the tab widget, under the owner.
infra::Result<void> publishTabs(QTabWidget* tabs, const infra::path& stage, infra::Owner& owner);

}  // namespace bind

// A tab widget that publishes its own selection at its stage.
class NodeTabs : public QTabWidget {
public:
    // Throws std::runtime_error with the reason when the stage cannot be made or published.
    NodeTabs(infra::path stage, infra::Owner& owner, QWidget* parent = nullptr);
    const infra::path& stage() const noexcept { return stage_; }

private:
    infra::path stage_;
};

}  // namespace zaqgui
