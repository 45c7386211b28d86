#pragma once
// What a binding shares with the classes of its widget kinds: one refresh's view of the
// targets, and the base a kind overrides. Only binding.cpp and kinds.cpp include this.

#include <QString>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/path.hpp"
#include "zaqgui/bind/binding.hpp"
#include "zaqgui/console_access.hpp"
#include "zaqgui/trim.hpp"

namespace zaqgui::bind {

// One refresh's view of the targets: each resolved once, and what the first one says of
// itself, so the reads that follow need no further lookups.
struct Binding::Look {
    ConsoleAccess console;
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
        return text ? std::string(trim_end(*text)) : std::string();
    }
};

namespace detail {

// How one kind of widget shows its targets and how an edit on it leaves; the binding it
// belongs to owns the node, the watching and the writes.
class Kind {
public:
    explicit Kind(Binding& binding) : binding_(binding) {}
    Kind(const Kind&) = delete;
    Kind& operator=(const Kind&) = delete;
    virtual ~Kind() = default;

    // Connects the widget's edit signals; once, from the binding's constructor.
    virtual void connect() {}
    // One refresh; `passed` when every target resolved and the console sees it. A refused
    // widget goes (or stays greyed), an admitted one is shown and filled.
    virtual void refresh(const Binding::Look& seen, bool passed);
    // The targets changed identity or description: what the widget holds of them is stale.
    virtual void forget() {}

protected:
    // What an admitted refresh puts in the widget.
    virtual void show(const Binding::Look&) {}
    // A refused widget stays on screen, disabled, instead of going.
    virtual bool staysWhenRefused() const { return false; }
    // An admitted refresh shows the widget (an observer's widget draws itself).
    virtual bool showsWidget() const { return true; }

    Binding& binding() const noexcept { return binding_; }
    QWidget* widget() const noexcept { return binding_.widget_; }
    Role role() const noexcept { return binding_.role_; }
    const infra::path& node() const noexcept { return binding_.node_; }
    bool primed() const noexcept { return binding_.primed_; }
    void setPrimed(bool primed) noexcept { binding_.primed_ = primed; }
    std::string whyDisabledIn(Acting acting, const Binding::Look& seen) const {
        return binding_.whyDisabledIn(acting, seen);
    }
    std::string ctrlText(std::string_view name, std::string_view fallback) const {
        return binding_.ctrlText(name, fallback);
    }
    // The widget says why it did not take what the person typed, marked as a refused line is.
    void refused(const std::string& why) { binding_.refused(why); }

private:
    // The tooltip of a widget that waits for its link.
    QString waitsFor() const;

    Binding& binding_;
    bool waiting_ = false;
};

// The kind for the role and the widget's class; made once, at the binding's start.
std::unique_ptr<Kind> makeKind(Binding& binding, Role role, QWidget* widget);

}  // namespace detail
}  // namespace zaqgui::bind
