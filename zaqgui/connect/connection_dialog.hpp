#pragma once
// The "Connect to device" window: one tab per transport that offers itself, the devices
// each has found, the fields of a target typed by hand, the selected device's own
// settings, the probe settings and the Connect that opens a link. Everything it does is a
// node read or write, a verb or a task in the caller's context. GUI thread only.

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {
class ExecContext;
}

class QBoxLayout;
class QVBoxLayout;

namespace zaqgui {

class ConnectionDialog : public QDialog {
public:
    struct Private;
    struct TransportPage;

    // Throws std::runtime_error when its scratch directory cannot be made.
    ConnectionDialog(infra::ExecContext* context, QWidget* parent);
    ~ConnectionDialog() override;

    // Cancels what the dialog started, then finishes as QDialog does.
    void done(int result) override;

    bool selectTransport(const std::string& name);
    std::vector<std::string> transportNames() const;
    std::string selectedEndpoint(int index) const;
    bool connectsRaw() const;

    // Transport pages and their lists.
    void fillAllLists();
    void fillDeviceList(int index);
    void showDevice(int index);
    void settingRow(int index);
    void applySetting(int index);
    void writeSetting(int index, const std::string& field, const QString& text);
    void showDraftConnection(int index);
    // A row picked in the list fills the typed target's fields it has values for.
    void fillTargetFromRow(int index);

    // Searching and filtering.
    void searchOnce(int index);
    void startDiscovery(int index);
    void refreshScanState(int index);
    void scanFinished(int index);
    void showScanResult(int index);
    void refreshPage(int index);
    bool filterDevices(int index, const std::string& endpoint);
    void cancelWork();

    // Connecting.
    bool connectSelected();
    infra::Result<std::string> openCommand();

    static infra::path transportPath(const std::string& name);
    static infra::path transportVerb(const std::string& name, const std::string& verb);

    Private& state() { return *d_; }

private:
    void buildTransportPage(int index);
    // buildTransportPage's steps.
    bool makeDraft(TransportPage& page, QVBoxLayout* pageLayout);
    void buildManualForm(int index, QVBoxLayout* pageLayout);
    QBoxLayout* buildDeviceList(TransportPage& page, QVBoxLayout* pageLayout);
    void buildSearchRow(TransportPage& page, QBoxLayout* listLayout);
    void connectTransportPage(int index);
    void buildProbeSection(QBoxLayout* layout);
    void probeSummary();
    bool canDiscover(const TransportPage& page) const;
    void cancelScan(int index);
    void onFilterDone(int index, const std::string& endpoint, const std::string& taskDir);
    void onConnectDone(const infra::path& dir);

    std::unique_ptr<Private> d_;
};

// The text of `/transports/<t>/bin/open` with the endpoint (and the baud on a serial
// port), or of `/conn/bin/open` with a connection string, each word quoted for a line.
std::string transportOpenLine(const infra::path& openVerb, const std::string& endpoint, const std::string* baud);
std::string connOpenLine(const std::string& connection);

// Shows the dialog for the caller and waits until it closes, from any thread: 0 when a
// connection was made, 1 otherwise.
int runConnectionDialog(infra::ExecContext& context, QWidget* parent);

}  // namespace zaqgui
