#pragma once
// The face every instrument can be shown in: a ribbon of buttons for the device's verbs,
// parameter blocks and console settings above its status table. It knows no instrument:
// what it shows comes from the device's directory, and the ribbon is built again whenever
// the verbs or their descriptions change.

#include <QWidget>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

class QPushButton;
class QSplitter;
class QTabWidget;

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace zaqgui {
class StructTable;
}

namespace ui {

class DeviceView : public QWidget {
    Q_OBJECT

public:
    // Inside a panel the buttons and the table are stages below `panel`, under the owner;
    // a panel other than "/" without an owner throws std::invalid_argument.
    DeviceView(infra::path device, infra::path panel, infra::Owner* owner, QWidget* parent = nullptr);
    // Stand-alone: the buttons run the device's verbs and the table shows its status block
    // (or its first block).
    explicit DeviceView(infra::path device, QWidget* parent = nullptr);
    ~DeviceView() override;

    // Builds the ribbon again when the verbs, blocks or their descriptions changed.
    void addVerbButtons();

    QWidget* ribbon() const;
    zaqgui::StructTable* table() const;
    QSplitter* splitter() const;
    QTabWidget* tabs() const;
    // "bin/<name>" and "cmds/<name>" of the last build.
    const std::vector<std::string>& verbs() const;

private:
    void linkTable();
    // addVerbButtons' steps: the new ribbon in the old one's place, and each verb's button
    // linked as a stage under the panel.
    void placeRibbon(QWidget* ribbon);
    void bindVerbStages(const std::vector<std::pair<QPushButton*, std::string>>& toBind);

    struct State;
    std::unique_ptr<State> state_;
};

infra::Result<std::shared_ptr<void>> makeDeviceFrame(const infra::NodeRef& dir, const infra::path& at,
                                                     infra::Owner& owner, const std::vector<std::string>& options);

}  // namespace ui
