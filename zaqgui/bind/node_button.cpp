/*
 * Puts one push button into a NodeControl, publishes its settings and hands the button to bindAs,
 * whose binding runs the verb from then on.
 */
#include "zaqgui/bind/node_button.hpp"

#include <QHBoxLayout>
#include <QPushButton>

#include "zaqgui/bind/binding.hpp"

namespace zaqgui {

NodeButton::NodeButton(infra::path node, infra::Owner* owner, const QString& label, QWidget* parent)
    : NodeControl(std::move(node), owner, "verb", parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    button_ = new QPushButton(this);
    layout->addWidget(button_);
    publishNode("label", label.toStdString(), "Label", "what the button says — empty takes the verb's own caption");
    publishNode("args", "", "Arguments", "appended to the verb when it is run");
    button_->setText(label);
    bindAs(button_, "verb");
    // Comes after bindAs because binding() returns null until a widget has been bound.
    if (binding()) binding()->refresh();
}

NodeButton::~NodeButton() = default;

QString NodeButton::text() const { return button_->text(); }

}  // namespace zaqgui
