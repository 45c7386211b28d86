/*
 * Gives a panel widget its stage and lets a Binding decide when it is on screen. A control begins
 * with an observing binding, whose refreshes end in rebuild or in hiding. bindAs swaps that for a
 * binding of one widget in a role, whose availability signal then drives setAvailable directly.
 * Questions about locks and reasons go to the binding that consulted picks, so callers need not
 * know which way the control works.
 */
#include "zaqgui/bind/node_control.hpp"

#include <exception>

#include <QPointer>

#include "infra/stream/stage_control.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/bind/binding.hpp"
#include "zaqgui/bind/reasons.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/trim.hpp"

namespace zaqgui {

NodeControl::NodeControl(infra::path node, infra::Owner* owner, std::string kind, QWidget* parent)
    : QWidget(parent), node_(std::move(node)), owner_(owner) {
    // A control made again for a node that survived keeps the stage it finds.
    (void)infra::StageControl::create(owner_, node_, kind);
    observe_binding_ = new bind::Binding(this, node_, "observe", bind::Binding::stageMode);
    connect(observe_binding_, &bind::Binding::refreshed, this, &NodeControl::onRefreshed);
    // available_ already starts out false, so setAvailable(false) would return early; the widget
    // has to be hidden by hand to match it.
    hide();
}

NodeControl::~NodeControl() = default;

// Availability alone does not show an observing control: a subclass's rebuild has to call
// setAvailable(true) itself once it has something to show.
void NodeControl::onRefreshed() {
    try {
        if (observe_binding_ && observe_binding_->isAvailable())
            rebuild();
        else
            setAvailable(false);
    } catch (const std::exception& failure) {
        setToolTip(richTooltip(failure.what()));
    }
}

void NodeControl::bindAs(QWidget* widget, std::string_view role) {
    // The observing binding goes first, which also ends its calls to onRefreshed. The pointer must
    // be cleared, since consulted prefers it over the widget's binding.
    delete observe_binding_;
    observe_binding_ = nullptr;
    widget_binding_ = new bind::Binding(widget, node_, std::string(role), bind::Binding::stageMode);
    connect(widget_binding_, &bind::Binding::availabilityChanged, this, &NodeControl::setAvailable);
    connect(widget_binding_, &bind::Binding::ran, this, &NodeControl::ran);
    // A state the binding reached before the connects above sent no signal to this control, so it
    // is taken over here.
    setAvailable(widget_binding_->isAvailable());
}

void NodeControl::setAvailable(bool available) {
    if (available == available_) return;
    // Stored before the signal goes out, because listeners such as NodeGroup::follow ask
    // isAvailable from inside it.
    available_ = available;
    setVisible(available);
    Q_EMIT availabilityChanged(available);
}

void NodeControl::rebuild() {
    if (widget_binding_) widget_binding_->refresh();
}

void NodeControl::publishNode(std::string_view name, const std::string& value, const std::string& caption,
                              const std::string& hint) {
    const infra::path address = node_ / "ctrl" / name;
    // A node that is already there keeps its caption and hint as well as its value.
    if (infra::exists(address)) return;
    infra::Meta meta;
    meta.caption = caption;
    meta.hint = hint;
    meta.section = "panels";
    (void)infra::publish(address, value, owner_, std::move(meta));
}

// The feedback widget is held through a QPointer because it may be destroyed before the outcome
// arrives; a refusal then has nowhere to be shown and is dropped. ran is emitted only on success.
void NodeControl::sendLine(const std::string& line, QWidget* feedback) {
    if (line.empty()) return;
    // The line's outcome comes back once the console ran it; the window goes on meanwhile.
    runLineLater(line, this, [this, at = QPointer<QWidget>(feedback)](infra::Result<void> done) {
        if (done)
            Q_EMIT ran();
        else if (at)
            at->setToolTip(richTooltip(done.error()));
    });
}

const bind::Binding* NodeControl::consulted() const { return observe_binding_ ? observe_binding_ : widget_binding_; }

std::string NodeControl::whyDisabled() const {
    const bind::Binding* binding = consulted();
    if (!binding) return "The action is no longer available";
    return binding->whyDisabled(bind::Acting::run);
}

std::vector<std::string> NodeControl::heldLocks() const {
    const bind::Binding* binding = consulted();
    return binding ? binding->heldLocks() : std::vector<std::string>{};
}

// Without a binding the answer is 0.
std::uint64_t NodeControl::bindingGeneration() const {
    const bind::Binding* binding = consulted();
    return binding ? binding->generation() : 0;
}

// Asks for just enough inputs to reach the n-th: target(2) requests three, and if only two come
// back the answer is "/".
infra::path NodeControl::target(std::size_t n) const {
    const auto inputs = infra::stage_inputs(node_, n + 1);
    return inputs.size() > n ? inputs[n] : infra::path("/");
}

std::string NodeControl::ctrlText(std::string_view name, std::string_view fallback) const {
    // Unchecked: the control reads its own settings under ctrl.
    auto text = infra::unchecked::read(node_ / "ctrl" / name);
    if (!text || text->empty()) return std::string(fallback);
    return std::string(trim_end(*text));
}

QString NodeControl::captionOf(const infra::path& address) { return nodeCaption(address); }
QString NodeControl::labelOf(const infra::path& address) { return nodeLabel(address); }
infra::path NodeControl::grandparentOf(const infra::path& address) { return grandparent(address); }
bool NodeControl::nameMatches(const infra::path& address, const std::vector<std::string>& words) {
    return nameHasPrefix(address, words);
}
std::vector<infra::path> NodeControl::unavailableFlags(const infra::path& address) {
    return bind::unavailableFlags(address);
}
std::vector<std::string> NodeControl::reasonsUnder(const infra::path& address) { return bind::reasonsUnder(address); }

}  // namespace zaqgui
