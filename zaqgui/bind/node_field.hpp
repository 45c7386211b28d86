#pragma once
// A set-point control: one number editor per value node (src/1 ...) and a "Set" button that
// runs the verb in src/0 with all the numbers at once. Typed numbers survive value updates.

#include <QGroupBox>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "zaqgui/bind/node_control.hpp"

class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace infra::qt {
class Watcher;
}

namespace zaqgui {

class NodeField : public NodeControl {
    Q_OBJECT

public:
    NodeField(infra::path node, infra::Owner* owner, const QString& label, QWidget* parent = nullptr);
    ~NodeField() override;

    void rebuild() override;
    // The number in the index-th box; 0 when there is none.
    double value(std::size_t index) const;
    QPushButton* button() const noexcept;
    QDoubleSpinBox* spin(std::size_t index) const;
    QLabel* caption(std::size_t index) const;
    std::size_t editorCount() const noexcept;
    // The line "Set" would send now.
    std::string commandLine() const;

private:
    void send();
    struct State;
    std::unique_ptr<State> d_;
};

// A titled group of node controls and other widgets: hidden while none of its controls is
// available (unless it holds other widgets), enabled while a node's text starts with one
// of a list of words.
class NodeGroup : public QGroupBox {
    Q_OBJECT

public:
    NodeGroup(const QString& title, std::vector<NodeControl*> controls, std::vector<QWidget*> others,
              QWidget* parent = nullptr);
    ~NodeGroup() override;

    // A later call replaces the address and the words.
    void enableWhen(const infra::path& address, std::vector<std::string> words);

private:
    void follow();
    void decide();
    struct State;
    std::unique_ptr<State> d_;
};

}  // namespace zaqgui
