#pragma once
// A one-line entry form for a verb: one editor per argument the verb declares in its
// sibling "<verb>.in" directory, and a button that sends the verb with the entered values.
// The form is a stage of kind "form": src/0 links to the verb, src/1 ... feed arguments
// live, and ctrl/label, ctrl/labels, ctrl/fixed and ctrl/defaults shape it.

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zaqgui/bind/node_control.hpp"

class QComboBox;
class QDoubleSpinBox;
class QHBoxLayout;
class QLabel;
class QPushButton;

namespace infra::qt {
class Watcher;
}

namespace zaqgui {

class NodeForm : public NodeControl {
    Q_OBJECT

public:
    NodeForm(infra::path node, infra::Owner* owner, const QString& label, QWidget* parent = nullptr);
    ~NodeForm() override;

    void rebuild() override;
    // The line the button would send now: the verb and every value, each one command word;
    // empty when the form cannot send.
    std::string commandLine() const;
    // The entries of ctrl/<name> with their texts (empty when unreadable).
    std::map<std::string, std::string> ctrlMap(std::string_view name) const;
    // The send button; its tooltip says the last problem, else why the form may not act.
    QPushButton* button() const noexcept;

    struct Row {
        std::string name;
        int order = 0;
        QLabel* label = nullptr;
        QComboBox* choice = nullptr;
        QDoubleSpinBox* number = nullptr;
        std::string lastSynced;
    };
    const std::vector<Row>& rows() const noexcept;

private:
    // The steps of rebuild: follow the inputs, make the rows again when the arguments or the
    // presets changed, then show the inputs' values and whether the form may send.
    void watchInputs();
    void buildRows(const infra::path& arguments);
    Row makeRow(const infra::path& arguments, const std::string& name);
    void showRows();
    void syncRow(Row& row, const std::string& text);
    void send();
    struct State;
    std::unique_ptr<State> d_;
};

}  // namespace zaqgui
