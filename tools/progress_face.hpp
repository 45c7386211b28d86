#pragma once
// How far a long operation has got: a bar with Stop, "Waiting…" until the operation shows
// up, and the hosting frame closed once it has run and gone.

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

class QLabel;
class QPushButton;

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace zaqgui {
class NodeProgress;
}

namespace tools {

class ProgressFace : public QWidget {
    Q_OBJECT

public:
    // Its controls publish under the owner, which is not taken over.
    ProgressFace(infra::path address, infra::Owner* owner, QWidget* parent = nullptr);
    ~ProgressFace() override;

    void refresh();
    void stop();
    bool isRunning() const;

    QLabel* waitingLabel() const;
    QPushButton* stopButton() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

infra::Result<std::shared_ptr<void>> makeProgressFace(const infra::NodeRef& dir, const infra::path& at,
                                                      infra::Owner& owner, const std::vector<std::string>& options);

}  // namespace tools
