#pragma once
// The base of the node-bound widgets that live in panels. A control is also a small stage
// at its own node (kind, src, ctrl): whatever is linked into src/0 is what it shows. It
// stays hidden while there is nothing to show and shows itself when its binding reports
// the bound node available. A subclass either observes (and rebuilds on every refresh)
// or binds one of its own widgets in a role with bindAs.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"

namespace infra {
class Owner;
}

namespace zaqgui {

namespace bind {
class Binding;
}

class NodeControl : public QWidget {
    Q_OBJECT

public:
    NodeControl(infra::path node, infra::Owner* owner, std::string kind, QWidget* parent = nullptr);
    ~NodeControl() override;

    // Replaces observing by a binding of the widget (this control or a child) in the role.
    void bindAs(QWidget* widget, std::string_view role);
    // Shows or hides the control; announces only changes.
    void setAvailable(bool available);
    // Called when the observe binding refreshed and reports its node available.
    virtual void rebuild();
    // Publishes <node>/ctrl/<name> once; a value someone already set stays as it is.
    void publishNode(std::string_view name, const std::string& value, const std::string& caption,
                     const std::string& hint);

    bool isAvailable() const noexcept { return available_; }
    std::string whyDisabled() const;
    std::vector<std::string> heldLocks() const;
    std::uint64_t bindingGeneration() const;
    const infra::path& path() const noexcept { return node_; }
    // The node src/<n> leads to; "/" when the control has fewer inputs.
    infra::path target(std::size_t n) const;
    // <node>/ctrl/<name> without trailing blanks and line ends; the fallback when unreadable or empty.
    std::string ctrlText(std::string_view name, std::string_view fallback) const;
    bind::Binding* binding() const noexcept { return widget_binding_; }
    // Runs the line as the console runs a typed one and announces ran; a refusal stays
    // readable on the widget (the send button) until the next rebuild. An empty line sends nothing.
    void sendLine(const std::string& line, QWidget* feedback);

    static QString captionOf(const infra::path& address);
    static QString labelOf(const infra::path& address);
    static infra::path grandparentOf(const infra::path& address);
    static bool nameMatches(const infra::path& address, const std::vector<std::string>& words);
    static std::vector<infra::path> unavailableFlags(const infra::path& address);
    static std::vector<std::string> reasonsUnder(const infra::path& address);

Q_SIGNALS:
    void availabilityChanged(bool available);
    void ran();

private:
    void onRefreshed();
    const bind::Binding* consulted() const;

    infra::path node_;
    infra::Owner* owner_ = nullptr;
    bool available_ = false;
    bind::Binding* widget_binding_ = nullptr;
    bind::Binding* observe_binding_ = nullptr;
};

}  // namespace zaqgui
