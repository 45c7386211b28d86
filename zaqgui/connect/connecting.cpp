// Connect: the selection as one command line, the probe edits written first, and the line
// run as a task whose end closes the dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <fmt/format.h>

#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"
#include "zaqgui/connect/connection_dialog.hpp"
#include "zaqgui/connect/dialog_state.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/widgets/connect_look.hpp"

namespace zaqgui {
namespace {

// Runs the command line handed over as arg[1]. The error level 0 keeps Lua from putting a script
// position before the message, since the dialog shows that text to the user.
constexpr std::string_view connecting_script =
    "local rc, why, result = cmd(arg[1], true)\n"
    "if rc ~= 0 then error((result and result.error) or why or 'Connection failed', 0) end\n"
    "return 0";

// A failed read becomes an empty word, which onConnectDone treats as a run that has not ended.
std::string connecting_word(const infra::path& at) {
    // Unchecked: the dialog's own drafts and scans; connecting is a console line.
    std::string text = infra::unchecked::read(at).value_or("");
    return std::string(infra::trim(text));
}

}  // namespace

// A null baud leaves the third word out; otherwise the line is verb, endpoint and rate, for
// instance one ending in 115200. Each part is quoted separately so that it stays one word.
std::string transportOpenLine(const infra::path& openVerb, const std::string& endpoint, const std::string* baud) {
    std::string line = infra::quote_word(openVerb.str()) + " " + infra::quote_word(endpoint);
    if (baud) line += " " + infra::quote_word(*baud);
    return line;
}

std::string connOpenLine(const std::string& connection) { return "/conn/bin/open " + infra::quote_word(connection); }

// Building the line has side effects: it can write the port draft and run the remember verb. An
// endpoint selected in the list wins over typed fields, which count only when none is selected.
infra::Result<std::string> ConnectionDialog::openCommand() {
    Private& d = *d_;
    if (d.pages.empty()) return infra::fail("this build has no transports");
    const int index = d.tabs->currentIndex();
    TransportPage* page = d.page(index);
    if (!page) return infra::fail("nothing is selected");
    const std::string t = page->name;
    const infra::path open = transportVerb(t, "open");
    if (!infra::exists(open)) return infra::fail("{} has no `open` — nothing can connect to it", t);
    const std::string endpoint = selectedEndpoint(index);
    if (page->look.portForm) {
        const std::string baud = page->baudCombo ? page->baudCombo->currentText().toStdString() : std::string();
        const std::string port = page->portCombo
                                     ? std::string(infra::trim(page->portCombo->currentText().toStdString()))
                                     : std::string();
        if (!endpoint.empty()) return transportOpenLine(open, endpoint, &baud);
        if (port.empty()) return infra::fail("enter a serial port");
        // The draft must already exist, because the typed port is written into it below.
        if (!infra::exists(page->draftPath)) return infra::fail("{} is not a port this build enumerated", port);
        // Unchecked: the dialog's own drafts and scans; connecting is a console line.
        INFRA_TRY(infra::unchecked::write(page->draftPath / "path", port));
        if (infra::exists(page->draftPath / "baud")) INFRA_TRY(infra::unchecked::write(page->draftPath / "baud", baud));
        // Read after path and baud are written, so the connection string comes from the draft with
        // the current fields in it. A failed write returns before this point.
        const std::string conn = INFRA_TRY(infra::unchecked::read(page->draftPath / "conn"));
        return connOpenLine(std::string(infra::trim(conn)));
    }
    if (!endpoint.empty()) return transportOpenLine(open, endpoint, nullptr);
    if (!page->manualForm) return infra::fail("pick a device, or look again");
    const std::string conn = INFRA_TRY(infra::unchecked::read(page->draftPath / "conn"));
    const infra::path remember = transportVerb(t, "remember");
    // Remembering is a convenience: a failure is logged and connecting goes on. The connection
    // string was read beforehand, so it does not depend on what the verb does to the draft.
    if (d.context && infra::exists(remember)) {
        const std::string line = infra::quote_word(remember.str()) + " " + infra::quote_word(page->draftPath.str());
        auto ran = runAside(*d.context, line);
        std::string why;
        if (!ran)
            why = ran.error();
        else if (*ran != 0)
            why = "remember failed";
        if (!why.empty()) infra::log("connect", "the typed target was not remembered: " + why, infra::LogLevel::info);
    }
    return connOpenLine(std::string(infra::trim(conn)));
}

// Returns false only when this call started a run; true means none was started, with the reason in
// the status label unless the dialog is closing or already connecting.
bool ConnectionDialog::connectSelected() {
    Private& d = *d_;
    if (d.closing || d.connectRun) return true;
    auto command = openCommand();
    if (!command) {
        d.status->setText(toQString(command.error()));
        return true;
    }
    if (!d.context) {
        d.status->setText(tr("There is no session to connect from."));
        return true;
    }
    // Equal bounds pass: 8 to 8 is accepted, 9 to 8 is refused. With the box unticked the range is
    // not looked at.
    if (d.scanCheck && d.scanFromSpin && d.scanToSpin && d.scanCheck->isChecked() &&
        d.scanFromSpin->value() > d.scanToSpin->value()) {
        d.status->setText(tr("The first probe address must not exceed the last."));
        return true;
    }
    struct Edit {
        std::string key;
        infra::path setting;
        std::string before;
    };
    std::vector<Edit> edits;
    // Unchecked: the person's probe settings, written with the program's rights: no checked write here.
    for (const auto& [key, value] : d.probeValues) {
        auto baseline = d.probeBaseline.find(key);
        if (baseline != d.probeBaseline.end() && baseline->second == value) continue;
        const infra::path setting = probeSetting(key);
        if (!infra::exists(setting)) {
            d.status->setText(tr("The edited probe setting was removed; reopen the dialog."));
            return true;
        }
        auto read = infra::unchecked::read(setting);
        if (!read) {
            d.status->setText(toQString(read.error()));
            return true;
        }
        // A setting reads as its text and a line feed; the controls show it without one.
        if (baseline == d.probeBaseline.end() || infra::trim(*read) != baseline->second) {
            d.status->setText(tr("Probe settings changed elsewhere; reopen the dialog before applying this edit."));
            return true;
        }
        edits.push_back({key, setting, *read});
    }
    for (std::size_t i = 0; i < edits.size(); ++i) {
        auto wrote = infra::unchecked::write(edits[i].setting, d.probeValues[edits[i].key]);
        if (wrote) continue;
        std::string message = wrote.error();
        // Undoes the earlier writes, newest first. If the edit at index 2 fails, 1 and then 0 are
        // restored; if index 0 fails, the loop body never runs. Failed restores are added to the
        // message.
        for (std::size_t back = i; back-- > 0;) {
            if (auto restored = infra::unchecked::write(edits[back].setting, edits[back].before); !restored)
                message += fmt::format("; restore {}: {}", edits[back].setting.str(), restored.error());
        }
        d.status->setText(toQString(message));
        return true;
    }
    // Moved forward only after all writes succeeded, so another attempt after a failed connect
    // skips these values instead of taking them for foreign changes.
    for (const Edit& edit : edits) d.probeBaseline[edit.key] = d.probeValues[edit.key];

    const infra::path dir = d.workDir / "connect";
    if (!infra::exists(dir)) {
        if (auto made = infra::unchecked::mkdir(dir, nullptr); !made) {
            d.status->setText(toQString(made.error()));
            return true;
        }
    }
    const std::string echo = d.context->session.empty() ? std::string() : std::string(d.context->session) + "/out";
    auto run = infra::tasks::spawn_run(
        connecting_script, "/connection-dialog/connect",
        {.args = {"/connection-dialog/connect", *command}, .into = dir, .echo = echo, .parent = d.context});
    if (!run) {
        d.status->setText(toQString(run.error()));
        return true;
    }
    // While this is set, further calls return early; onConnectDone resets it when the run ends.
    d.connectRun = *run;
    d.connectButton->setEnabled(false);
    d.status->setText(tr("Connecting…"));
    d.connectWatcher = new infra::qt::Watcher(dir / "state", this);
    connect(d.connectWatcher, &infra::qt::Watcher::changed, this, [this, dir] { onConnectDone(dir); });
    // The run may end before the watcher exists, and then no change would be reported. This queued
    // call looks at the state once by itself.
    QTimer::singleShot(0, this, [this, dir] { onConnectDone(dir); });
    return false;
}

// Reached from both the watcher and the timer, possibly several times. The first call that sees an
// end resets connectRun, and later ones return at the guard.
void ConnectionDialog::onConnectDone(const infra::path& dir) {
    Private& d = *d_;
    if (d.closing || !d.connectRun) return;
    const std::string state = connecting_word(dir / "state");
    bool succeeded = false;
    // Only done with status 0 is success; done with another status, failed and killed all end in
    // the error text. Any other state, an empty one included, leaves the run pending.
    if (state == "done")
        succeeded = connecting_word(dir / "status") == "0";
    else if (state != "failed" && state != "killed")
        return;
    d.connectRun.reset();
    d.connectButton->setEnabled(true);
    // Deletion is deferred because this method may be running inside the watcher's own signal.
    if (d.connectWatcher) d.connectWatcher->deleteLater();
    d.connectWatcher = nullptr;
    if (succeeded) {
        // Leads to done() with the Accepted result, which runConnectionDialog turns into status 0.
        accept();
        return;
    }
    // Unchecked: the dialog's own drafts and scans; connecting is a console line.
    auto why = infra::unchecked::read(dir / "error");
    d.status->setText(tr("Could not connect: %1").arg(why ? toQString(infra::trim(*why)) : tr("see the console")));
}

// Accepting and rejecting both pass through here, so outstanding work is cancelled before the base
// class hides the dialog and emits finished, the signal that ends the loop in runConnectionDialog.
void ConnectionDialog::done(int result) {
    cancelWork();
    QDialog::done(result);
}

}  // namespace zaqgui
