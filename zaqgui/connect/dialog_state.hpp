#pragma once
// The connection dialog's state: the window's own controls, one record per transport tab,
// and the work it has started. Only the dialog's own sources include this.

#include <QPointer>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/connect/connection_dialog.hpp"
#include "zaqgui/widgets/connect_look.hpp"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTabWidget;
class QWidget;

namespace infra::qt {
class Watcher;
}
namespace infra::tasks {
class Run;
}

namespace zaqgui {

// One endpoint's device-filter verdict and the task that gives it.
struct FilterRecord {
    std::uint64_t nodeId = 0;
    std::string infoText;
    infra::path taskDir;
    std::shared_ptr<infra::tasks::Run> filterRun;
    infra::qt::Watcher* filterWatcher = nullptr;
    bool passes = false;
    bool finished = false;
};

struct SettingRow {
    std::string name;
    QLineEdit* editor = nullptr;
};

struct ConnectionDialog::TransportPage {
    std::string name;
    ConnectLook look;
    bool slow = false;
    bool available = true;
    bool autoSearched = false;
    bool hasControls = false;
    bool canCancel = false;
    infra::path filterVerb;
    bool hasFilter = false;
    std::string taskId;
    infra::path taskDir;
    bool scanning = false;
    std::string scanGeneration;
    std::shared_ptr<infra::Node> cancelVerb;
    infra::path draftPath;
    std::map<std::string, FilterRecord> filterState;
    QWidget* page = nullptr;
    QTableWidget* deviceTable = nullptr;
    QComboBox* portCombo = nullptr;
    QComboBox* baudCombo = nullptr;
    QPushButton* searchButton = nullptr;
    QPushButton* changeButton = nullptr;
    QCheckBox* showAllCheck = nullptr;
    QLabel* absentLabel = nullptr;
    QGroupBox* manualForm = nullptr;
    std::map<std::string, QLineEdit*> manualFields;
    QLabel* manualNote = nullptr;
    QGroupBox* settingsGroup = nullptr;
    QFormLayout* settingsForm = nullptr;
    std::vector<SettingRow> settingRows;
    QPushButton* applyButton = nullptr;
    QLabel* applyNote = nullptr;
    std::vector<std::string> endpoints;
    infra::qt::Watcher* busWatcher = nullptr;
    infra::qt::Watcher* stateWatcher = nullptr;
    infra::qt::Watcher* scanWatcher = nullptr;
};

struct ConnectionDialog::Private {
    infra::ExecContext* context = nullptr;
    QTabWidget* tabs = nullptr;
    QLabel* status = nullptr;
    QPushButton* connectButton = nullptr;
    QGroupBox* expertBox = nullptr;
    QWidget* expertBody = nullptr;
    QCheckBox* rawCheck = nullptr;
    QSpinBox* addressSpin = nullptr;
    QCheckBox* scanCheck = nullptr;
    QSpinBox* scanFromSpin = nullptr;
    QSpinBox* scanToSpin = nullptr;
    QSpinBox* timeoutSpin = nullptr;
    std::vector<TransportPage> pages;
    infra::Owner owner{"connection-dialog"};
    infra::path workDir;
    std::shared_ptr<infra::tasks::Run> connectRun;
    infra::qt::Watcher* connectWatcher = nullptr;
    bool closing = false;
    std::map<std::string, std::string> probeValues;
    std::map<std::string, std::string> probeBaseline;

    // The page at a tab index, or null.
    TransportPage* page(int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= pages.size()) return nullptr;
        return &pages[static_cast<std::size_t>(index)];
    }
};

// Runs a line of the dialog's own in the caller's context with its output set aside: a
// draft's or a remembered target's answer is no news to the person at the console; a
// failure still comes back as the result.
infra::Result<int> runAside(infra::ExecContext& context, std::string_view line);

// An endpoint's "key: value" lines: its `info` text, or, for a transport that publishes
// each key as a value of its own, those values in listing order.
std::string endpointInfo(const infra::path& endpoint);

}  // namespace zaqgui
