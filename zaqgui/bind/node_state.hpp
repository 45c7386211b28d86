#pragma once
// A node control that shows the state of what its stage links (one node or several) as
// one coloured rich-text line: values in their status colours, flags as lamps.

#include "zaqgui/bind/node_control.hpp"

class QLabel;

namespace zaqgui {

class NodeState : public NodeControl {
    Q_OBJECT

public:
    NodeState(infra::path node, infra::Owner* owner, QWidget* parent = nullptr);
    ~NodeState() override;

    QLabel* label() const noexcept { return label_; }

private:
    QLabel* label_ = nullptr;
};

}  // namespace zaqgui
