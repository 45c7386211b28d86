#pragma once
// The progress of what the stage's src/0 links to (a running task's record) as an optional
// caption, a short greyed text and a thin bar in one row; the progress binding keeps the
// text and the bar up to date.

#include <QString>

#include "zaqgui/bind/node_control.hpp"

class QLabel;
class QProgressBar;

namespace zaqgui {

class NodeProgress : public NodeControl {
    Q_OBJECT

public:
    NodeProgress(infra::path node, infra::Owner* owner, const QString& caption, QWidget* parent = nullptr);
    ~NodeProgress() override;

    bool isShown() const { return !isHidden(); }
    QString text() const;
    QLabel* textLabel() const noexcept { return text_; }
    QProgressBar* bar() const noexcept { return bar_; }

private:
    QLabel* text_ = nullptr;
    QProgressBar* bar_ = nullptr;
};

}  // namespace zaqgui
