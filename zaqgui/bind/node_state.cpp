/*
 * Binds one rich-text label in the role "state" and refreshes it at once, so that it need not wait
 * for a change.
 */
#include "zaqgui/bind/node_state.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "zaqgui/bind/binding.hpp"

namespace zaqgui {

NodeState::NodeState(infra::path node, infra::Owner* owner, QWidget* parent)
    : NodeControl(std::move(node), owner, "state", parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    label_ = new QLabel(this);
    label_->setTextFormat(Qt::RichText);
    // At least 210 pixels, so neighbours stay put while short texts change.
    label_->setMinimumWidth(210);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    layout->addWidget(label_);
    bindAs(label_, "state");
    if (binding()) binding()->refresh();
}

NodeState::~NodeState() = default;

}  // namespace zaqgui
