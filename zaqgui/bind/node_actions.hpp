#pragma once
// A row of push buttons, one for each action of the directory the stage's src/0 links to:
// a verb runs, any other value is written. "action.order" orders the buttons and
// "action.icon" gives them icons. The row rebuilds when the link, the directory or an
// action changes, and hides while there is no directory.

#include <QWidget>

#include "infra/tree/path.hpp"

class QPushButton;

namespace infra::qt {
class Watcher;
}

namespace zaqgui {

class NodeActions : public QWidget {
    Q_OBJECT

public:
    explicit NodeActions(infra::path node, QWidget* parent = nullptr);
    ~NodeActions() override;

    void rebuild();

    const infra::path& target() const noexcept { return target_; }
    bool watchesTarget() const noexcept { return target_watcher_ != nullptr; }
    // The buttons in row order (not those waiting for deletion).
    QList<QPushButton*> buttons() const;

private:
    infra::path node_;
    infra::path target_;
    infra::qt::Watcher* target_watcher_ = nullptr;
};

// "action.order" as a position key: a whole decimal int with an optional '-', else 0.
int actionOrder(std::string_view text);

}  // namespace zaqgui
