// Looking for devices: a transport's own scan or the network discovery task, the device
// filter's verdicts, and stopping all of the dialog's work when it closes.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/instance_names.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/connect/connection_dialog.hpp"
#include "zaqgui/connect/dialog_state.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/trim.hpp"

// Unchecked reads (infra::unchecked::*_or): the transports' published scan generation, read to start the next scan;
// connecting is a console line.

namespace zaqgui {
namespace {

// The fallback for the net transport when it has no discover verb of its own; startDiscovery runs
// it as a background task.
constexpr const char* search_discover_net = "/protocols/bin/discover-net";

// Unchecked: the dialog's own scan records; the scan itself runs in the person's session.
std::string search_line(const infra::path& at) { return infra::unchecked::read(at).value_or(""); }

// For comparing with state names: trailing whitespace is dropped, and a node that cannot be read
// gives an empty word, which matches none of them.
std::string search_word(const infra::path& at) { return std::string(trim_end(search_line(at))); }

}  // namespace

// Starts a scan by one of two routes, the transport's discover verb invoked in the session or a
// separate task, then joins them to mark the page as scanning. A failed start returns before that
// mark is set, so the button stays ready for another try.
void ConnectionDialog::startDiscovery(int index) {
    Private& d = *d_;
    TransportPage* page = d.page(index);
    if (!page || page->scanning || d.closing) return;
    const std::string t = page->name;
    const infra::path discover = transportVerb(t, "discover");
    bool task = false;
    if (!infra::exists(discover)) {
        // A net page with its own discover verb never gets here, so the task is used only in its
        // absence. Other transports without the verb get the message.
        if (t == "net" && infra::exists(infra::path(search_discover_net))) {
            task = true;
        } else {
            d.status->setText(tr("Nothing can look for %1 devices in this build.").arg(toQString(t)));
            return;
        }
    }
    // One above the published number, with an unreadable one counted as 0: a published 7 asks for
    // 8, and the first scan asks for 1. The same number goes with a later cancel to name the scan
    // meant.
    const std::string generation = std::to_string(infra::unchecked::integer_or(transportPath(t) / "generation", 0) + 1);
    auto discoverNode = infra::resolve(discover);
    auto cancelNode = infra::resolve(transportVerb(t, "cancel"));

    if (task) {
        if (!d.context) {
            d.status->setText(tr("There is no session to connect from."));
            return;
        }
        page->taskDir = d.workDir / ("discovery-" + infra::next_instance_name());
        // Unchecked: the dialog's own scan records; the scan itself runs in the person's session.
        if (auto made = infra::unchecked::mkdir(page->taskDir, nullptr); !made) {
            d.status->setText(toQString(made.error()));
            return;
        }
        auto started = infra::tasks::start(fmt::format("return cmd(\"{}\")\n", search_discover_net),
                                           search_discover_net,
                                           {.into = infra::path(page->taskDir.str()), .parent = d.context});
        if (!started) {
            d.status->setText(toQString(started.error()));
            return;
        }
        // A non-empty taskId is what tells the other methods that this scan is a task and not a
        // transport's own. taskDir outlives it, because scanFinished reads the final state from
        // there after clearing the id.
        page->taskId = *started;
        page->scanWatcher = new infra::qt::Watcher(page->taskDir / "state", this);
        connect(page->scanWatcher, &infra::qt::Watcher::changed, this, [this, index] { refreshScanState(index); });
    } else {
        std::string error;
        // The order matters: the verb must resolve and a session must exist before access can be
        // checked, and only a granted check leads to the invoke. The first failure is the one
        // logged and shown.
        if (!discoverNode) {
            error = discoverNode.error();
        } else if (!d.context) {
            error = "there is no session to search from";
        } else if (auto allowed = infra::checked::allow(*d.context, **discoverNode, infra::AccessOp::exec); !allowed) {
            error = allowed.error();
        } else {
            auto ran = (*discoverNode)->invoke(*d.context, {discover.str(), generation});
            // Two kinds of failure: the call gives an error, or it runs and returns a code other
            // than 0.
            if (!ran)
                error = ran.error();
            else if (*ran != 0)
                error = "transport scan refused";
        }
        if (!error.empty()) {
            infra::log("connection-dialog", error, infra::LogLevel::warning);
            d.status->setText(toQString(error));
            return;
        }
        // Looked up again because invoke runs code outside this method, and a pointer into the
        // pages vector would dangle if the vector were changed meanwhile.
        page = d.page(index);
        page->scanGeneration = generation;
        // Holding the node lets cancelScan and cancelWork invoke it without resolving the path
        // again. A failed lookup does not stop the scan.
        if (cancelNode) page->cancelVerb = cancelNode->node;
    }
    page = d.page(index);
    page->scanning = true;
    page->searchButton->setEnabled(false);
    if (d.tabs->currentIndex() == index) d.status->setText(tr("Searching for %1 devices…").arg(toQString(t)));
    if (page->canCancel || task) {
        page->searchButton->setText(tr("Cancel"));
        // A task can be cancelled at once. A transport's button stays disabled until
        // refreshScanState reads "scanning" from it.
        page->searchButton->setEnabled(task);
        // Without this disconnect one click would run both startDiscovery and cancelScan.
        disconnect(page->searchButton, nullptr, this, nullptr);
        connect(page->searchButton, &QPushButton::clicked, this, [this, index] { cancelScan(index); });
    } else {
        page->searchButton->setToolTip(tr("This one cannot be stopped once it has started."));
    }
    // Reads the state once now, so a scan that has already ended is finished without waiting for a
    // change signal.
    refreshScanState(index);
}

void ConnectionDialog::cancelScan(int index) {
    TransportPage* page = d_->page(index);
    if (!page || d_->closing) return;
    // The scan's end is what the watchers report; Cancel only asks for it.
    if (!page->taskId.empty()) {
        (void)infra::tasks::cancel(page->taskId);
    } else if (page->cancelVerb && d_->context) {
        // Access is checked again for the cancel verb. A refusal or a failed call is dropped, and
        // the page goes on as scanning until its state says otherwise.
        if (infra::checked::allow(*d_->context, *page->cancelVerb, infra::AccessOp::exec))
            (void)page->cancelVerb->invoke(*d_->context, {"cancel", page->scanGeneration});
    }
}

// Works from the state as it reads now, not from what the signal meant, so extra calls do no harm.
// When no scan is running it just refreshes the page.
void ConnectionDialog::refreshScanState(int index) {
    TransportPage* page = d_->page(index);
    if (!page || d_->closing) return;
    if (page->scanning) {
        if (!page->taskId.empty()) {
            // Any word but "running" ends the scan here, including the empty one from a state that
            // cannot be read.
            if (search_word(page->taskDir / "state") != "running") return scanFinished(index);
        } else {
            // Unchecked: the transports' published nodes, read to build the dialog; connecting is a console line.
            auto state = infra::unchecked::read(transportPath(page->name) / "state");
            if (!state) return scanFinished(index);
            const bool scanning = infra::trim(*state) == "scanning";
            if (page->canCancel && scanning)
                page->searchButton->setEnabled(true);
            else if (!scanning)
                return scanFinished(index);
        }
    }
    refreshPage(index);
}

void ConnectionDialog::scanFinished(int index) {
    Private& d = *d_;
    TransportPage* page = d.page(index);
    if (!page) return;
    // Noted before taskId is cleared below, since the end of this method still has to choose
    // between the task's directory and the transport's nodes.
    const bool task = !page->taskId.empty();
    page->scanning = false;
    page->scanGeneration.clear();
    // This can be running inside the watcher's own changed signal, so deletion waits for the event
    // loop instead of destroying the sender in mid-call.
    if (page->scanWatcher) page->scanWatcher->deleteLater();
    page->scanWatcher = nullptr;
    page->taskId.clear();
    disconnect(page->searchButton, nullptr, this, nullptr);
    connect(page->searchButton, &QPushButton::clicked, this, [this, index] { startDiscovery(index); });
    page->searchButton->setText(page->look.lookText.isEmpty() ? tr("Refresh") : page->look.lookText);
    page->searchButton->setEnabled(page->available);
    refreshPage(index);
    showScanResult(index);
    page = d.page(index);
    const std::string state = search_word(task ? page->taskDir / "state" : transportPath(page->name) / "state");
    // Comes after showScanResult so that the reason replaces the device count in the status line.
    // If no reason can be read, the state word itself is shown.
    if (state == "failed" || state == "cancelled" || state == "killed") {
        // Unchecked: the transports' published nodes, read to build the dialog; connecting is a console line.
        auto why = infra::unchecked::read(task ? page->taskDir / "error" : transportPath(page->name) / "said");
        d.status->setText(toQString(why ? std::string(infra::trim(*why)) : state));
    }
}

void ConnectionDialog::showScanResult(int index) {
    TransportPage* page = d_->page(index);
    // The status line is shared by all tabs, so a count for a tab not in front is not written.
    if (!page || d_->tabs->currentIndex() != index) return;
    // A port form counts its combo entries, or 0 without a combo; other pages count their
    // endpoints. scanFinished refreshes the page first so that the count is current.
    const int count = page->look.portForm ? (page->portCombo ? page->portCombo->count() : 0)
                                          : static_cast<int>(page->endpoints.size());
    if (count > 0)
        d_->status->setText(tr("%n %1 device(s) found.", nullptr, count).arg(toQString(page->name)));
    else
        d_->status->setText(tr("No %1 devices found.").arg(toQString(page->name)));
}

void ConnectionDialog::refreshPage(int index) {
    TransportPage* page = d_->page(index);
    if (!page) return;
    if (page->look.portForm)
        fillDeviceList(index);
    else
        showDevice(index);
}

// Answers from the stored verdict when there is one; otherwise starts the filter as a task and
// answers false for now. onFilterDone later refreshes the page, and the verdict is there for the
// next question.
bool ConnectionDialog::filterDevices(int index, const std::string& endpoint) {
    Private& d = *d_;
    TransportPage* page = d.page(index);
    // With no filter, with "show all" ticked, or with no session to run the filter in, every
    // endpoint passes.
    if (!page || !page->hasFilter || (page->showAllCheck && page->showAllCheck->isChecked()) || !d.context) return true;
    const infra::path address = transportPath(page->name) / "bus" / endpoint;
    auto held = infra::resolve(address);
    if (!held) return false;
    const std::uint64_t identity = (*held)->id();
    held->reset();
    const std::string info = endpointInfo(address);
    FilterRecord& record = page->filterState[endpoint];
    // A verdict holds for one node id and one info text. A device that returns under the same name
    // with a new id is filtered again, while a repeated question about an unfinished run gets
    // false and starts no second task.
    if (record.nodeId == identity && record.infoText == info) return record.finished && record.passes;

    // The old run and its watcher must be dealt with before the record is overwritten, as their
    // pointers are lost with it.
    if (record.filterRun) record.filterRun->cancel();
    delete record.filterWatcher;
    record = FilterRecord{};
    record.nodeId = identity;
    record.infoText = info;
    record.taskDir = d.workDir / ("filter-" + infra::next_instance_name());
    // Unchecked: the dialog's own scan records; the scan itself runs in the person's session.
    if (auto made = infra::unchecked::mkdir(record.taskDir, nullptr); !made) {
        d.status->setText(toQString(made.error()));
        return false;
    }
    // The first of args is the script's name, so arg[1] is the filter verb and arg[2] the
    // endpoint's address.
    auto run = infra::tasks::spawn_run("return exec({arg[1], arg[2]})", "/connection-dialog/filter",
                                       {.args = {"/connection-dialog/filter", page->filterVerb.str(), address.str()},
                                        .into = record.taskDir,
                                        .parent = d.context});
    if (!run) {
        d.status->setText(toQString(run.error()));
        return false;
    }
    record.filterRun = *run;
    record.filterWatcher = new infra::qt::Watcher(record.taskDir / "state", this);
    // The directory is unique to this run, so the callbacks carry it to show which run they belong
    // to.
    const std::string taskDir = record.taskDir.str();
    connect(record.filterWatcher, &infra::qt::Watcher::changed, this,
            [this, index, endpoint, taskDir] { onFilterDone(index, endpoint, taskDir); });
    // Covers a run that ended before the watcher was connected. Posting it, rather than calling
    // it, keeps onFilterDone from refreshing the page before this method has returned.
    QTimer::singleShot(0, this, [this, index, endpoint, taskDir] { onFilterDone(index, endpoint, taskDir); });
    return false;
}

void ConnectionDialog::onFilterDone(int index, const std::string& endpoint, const std::string& taskDir) {
    Private& d = *d_;
    TransportPage* page = d.page(index);
    if (d.closing || !page) return;
    auto found = page->filterState.find(endpoint);
    // Drops a late call from a replaced run: the endpoint is the same, but the record now names
    // another directory.
    if (found == page->filterState.end() || found->second.taskDir.str() != taskDir) return;
    FilterRecord& record = found->second;
    // The timer and the watcher can both report the same end; only the first is handled.
    if (record.finished) return;
    const infra::path dir(taskDir);
    const std::string state = search_word(dir / "state");
    if (state == "done") {
        record.finished = true;
        // Finishing is not passing: "done" with status 0 passes, and "done" with any other status,
        // or none readable, does not.
        record.passes = search_word(dir / "status") == "0";
    } else if (state == "failed" || state == "killed") {
        record.finished = true;
        record.passes = false;
    } else {
        return;
    }
    if (state == "failed") {
        // Unchecked: the dialog's own scan records; the scan itself runs in the person's session.
        auto why = infra::unchecked::read(dir / "error");
        d.status->setText(why ? toQString(infra::trim(*why)) : tr("Device filter failed"));
    }
    if (record.filterWatcher) record.filterWatcher->deleteLater();
    record.filterWatcher = nullptr;
    record.filterRun.reset();
    // Must follow the marking above, so that filterDevices finds a finished record and answers at
    // once.
    refreshPage(index);
}

void ConnectionDialog::cancelWork() {
    Private& d = *d_;
    // Set before anything is cancelled, so a callback that the cancelling sets off returns without
    // touching the pages.
    d.closing = true;
    if (d.connectRun) d.connectRun->cancel();
    delete d.connectWatcher;
    d.connectWatcher = nullptr;
    for (TransportPage& page : d.pages) {
        for (auto& [name, record] : page.filterState) {
            if (record.filterRun) record.filterRun->cancel();
            delete record.filterWatcher;
            record.filterWatcher = nullptr;
        }
        // A generation is held only while a transport's own scan is under way, so idle pages send
        // no cancel.
        if (page.canCancel && page.cancelVerb && !page.scanGeneration.empty() && d.context) {
            if (infra::checked::allow(*d.context, *page.cancelVerb, infra::AccessOp::exec))
                (void)page.cancelVerb->invoke(*d.context, {"cancel", page.scanGeneration});
        }
        page.cancelVerb.reset();
        page.scanGeneration.clear();
        if (!page.taskId.empty()) (void)infra::tasks::cancel(page.taskId);
        // Cleared only after the cancel above has used it; a second call then finds no scan to
        // cancel.
        page.taskId.clear();
        delete page.scanWatcher;
        page.scanWatcher = nullptr;
        page.scanning = false;
    }
}

}  // namespace zaqgui
