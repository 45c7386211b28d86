#pragma once
// A push button that runs the verb its stage's src/0 links to. Its text and the arguments
// appended to the verb live under its own ctrl directory; the verb binding shows, enables
// and runs it.

#include <QString>

#include "zaqgui/bind/node_control.hpp"

class QPushButton;

namespace zaqgui {

class NodeButton : public NodeControl {
    Q_OBJECT

public:
    NodeButton(infra::path node, infra::Owner* owner, const QString& label, QWidget* parent = nullptr);
    ~NodeButton() override;

    QString text() const;
    QPushButton* button() const noexcept { return button_; }

private:
    QPushButton* button_ = nullptr;
};

}  // namespace zaqgui
