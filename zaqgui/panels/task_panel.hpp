#pragma once
// The panel of one task record (a node under /tasks/live, or the directory a background run
// reports into): what runs, how far it has got, the step it is on or how it ended, and one
// button that asks the task to stop while it runs and closes the panel once it has ended
// or its record is gone.

#include <QWidget>

#include <memory>

#include "infra/tree/path.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace zaqgui {

class TaskPanel : public QWidget {
public:
    TaskPanel(infra::path task, infra::path panel, QWidget* parent = nullptr);
    ~TaskPanel() override;
    TaskPanel(const TaskPanel&) = delete;
    TaskPanel& operator=(const TaskPanel&) = delete;

    // Re-reads the record and updates the title, the bar, the line and the button.
    void refresh();
    // "Cancel" writes 1 to the task's ctrl/interrupt through the node writer; "Close"
    // closes the panel.
    void onButton();

    const infra::path& task() const;
    QLabel* title() const;
    QProgressBar* bar() const;
    QLabel* line() const;
    QPushButton* button() const;

private:
    void closePanel();

    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace zaqgui
