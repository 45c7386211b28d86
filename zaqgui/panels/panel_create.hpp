#pragma once
// Opening panels: a kind of the /panels catalog made for an address, published under
// /panels/live/<id> and shown as a tab, a window, a modal or exclusive frame, or asked as
// a question. Callable from any thread; the widget work is done on the GUI thread.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

class QWidget;

namespace infra {
class OwnerState;
}

namespace zaqgui {

enum class How : std::int32_t { tab = 0, window = 1, dialog = 2, modal = 3, exclusive = 4 };
// "tab", "window", "dialog", "modal", "exclusive"; a value outside them is "tab".
const char* howWord(How how);

struct Wiring {
    std::vector<infra::path> sources;  // linked into the panel's src, in order
    std::shared_ptr<void> extra;       // handed on untouched
    infra::path into;                  // where the answer goes; "/" for nowhere
    std::string under;                 // the id of the open panel this one opens under
};

struct BuiltPanel {
    QWidget* widget = nullptr;  // parentless until placed
    infra::path address;        // bound to the instance node
    std::string id;
};

// An empty id lets the catalog choose. The answer is the new panel's address.
infra::Result<infra::path> createPanel(const std::string& kind, const std::string& id, const infra::path& about,
                                       How how, const Wiring& wiring);
// Shows the panel as a question and waits: 0 accepted, non-zero cancelled or closed.
infra::Result<int> askPanelOf(const std::string& kind, const std::string& id, const infra::path& about,
                              const Wiring& wiring);
infra::Result<BuiltPanel> build_one(const std::string& kind, const std::string& id, const infra::path& about);
// Undoes a panel that cannot be shown: deletes the widget and withdraws the instance.
void give_up(const std::string& id, QWidget* widget);

// Links the sources into the panel's src and records where its answer goes; a message on failure.
std::string applyWiring(const infra::path& panel, const infra::path& device, const Wiring& wiring);
// publishPanelNode's message is empty on success.
void publishPanelNode(std::string& error, const infra::path& panel, const infra::path& at, const Wiring& wiring);

// The open panel widgets by address text; GUI thread only.
std::map<std::string, QWidget*>& openWidgets();
// openWidgets' widgets in key order.
std::vector<QWidget*> topWindows();

// Ties a panel instance's life to its widget: a child of the widget, it withdraws the
// instance when the widget goes.
class Entry : public QObject {
public:
    Entry(QWidget* widget, std::string id, std::string address, std::weak_ptr<infra::OwnerState> owner);
    ~Entry() override;

private:
    std::string id_;
    std::string address_;
    QWidget* widget_;
    std::weak_ptr<infra::OwnerState> owner_;
};

}  // namespace zaqgui
