#pragma once
// The node side of one open panel: its address under /panels/live, the owner it publishes
// under, and its widget, held weakly. While it lives it is found by its address; when it
// goes it deletes the widget on the GUI thread.

#include <QPointer>
#include <QWidget>

#include <map>
#include <mutex>
#include <string>

#include "infra/tree/path.hpp"

namespace infra {
class Owner;
}

namespace zaqgui {

class NodePanel {
public:
    // Registers the panel and describes it: caption, info, an empty result and its stage.
    NodePanel(infra::path at, infra::Owner* owner);
    virtual ~NodePanel();
    NodePanel(const NodePanel&) = delete;
    NodePanel& operator=(const NodePanel&) = delete;

    // A widget also publishes the panel's "shot"; null only forgets the widget.
    void setWidget(QWidget* widget);
    // Forgets the widget without deleting it.
    void releaseWidget();
    QWidget* widget() const { return widget_.data(); }
    // The address in the panel's "about", "/" when empty.
    infra::path about() const;
    // The kind's registration directory, "/" when unknown.
    infra::path kind() const;
    const infra::path& address() const noexcept { return at_; }
    infra::Owner* owner() const noexcept { return owner_; }

private:
    infra::path at_;
    infra::Owner* owner_;
    QPointer<QWidget> widget_;
};

// One handle type per panel widget class.
template <class T>
class NodePanelOf : public NodePanel {
public:
    using NodePanel::NodePanel;
};

struct LivePanels {
    std::mutex mutex;
    std::map<std::string, NodePanel*> panels;
};
// Process-wide, never freed; every use holds its mutex.
LivePanels* livePanels();
// The live panel registered under the address text, or null.
NodePanel* findPanel(const infra::path& address);
// The registration directory of the first /panels kind with this short name; "/" when none.
infra::path panelKindOf(const std::string& name);

}  // namespace zaqgui
