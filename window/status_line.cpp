#include "window/status_line.hpp"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "infra/qt/watcher.hpp"
#include "infra/tasks/progress.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/address_watch.hpp"
#include "window/settings.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/gui_thread.hpp"
#include "zaqgui/gui_utils.hpp"

// Unchecked reads (infra::unchecked::*_or): the progress of a transfer, shown to the person at the window.

namespace window {
namespace {

constexpr int refresh_interval_ms = 100;
// How long a device's finished transfer stays on the line: long enough to read its end.
constexpr int finished_linger_ms = 4000;

struct Segment {
    std::string text;
    bool has_reference = false;
    bool filled = false;
};

Segment format_segment(std::string_view segment, const infra::path& device) {
    Segment out;
    std::size_t at = 0;
    while (at < segment.size()) {
        const char c = segment[at];
        if (c != '{') {
            out.text += c;
            ++at;
            continue;
        }
        const std::size_t close = segment.find('}', at + 1);
        if (close == std::string_view::npos) {
            out.text.append(segment.substr(at));
            break;
        }
        const std::string name(segment.substr(at + 1, close - at - 1));
        std::string value;
        if (const std::size_t hash = name.find('#'); hash != std::string::npos) {
            // Unchecked: the device's own description, shown to the person at the window.
            const std::string text = infra::unchecked::read_or_empty(device / name.substr(0, hash));
            value = std::string(infra::line_field(text, std::string_view(name).substr(hash + 1)));
        } else {
            value = infra::unchecked::read(device / name).value_or(std::string());
        }
        out.has_reference = true;
        if (!value.empty()) {
            out.text += value;
            out.filled = true;
        }
        at = close + 1;
    }
    return out;
}

}  // namespace

// A subtree watch for the nodes that change fast (a device's progress, the tasks): a writer
// posts once and the flag stays up until the refresh that reads what it changed, so a stream
// of writes costs the writer an atomic each, not a post and a wake-up of the GUI thread.
class StatusLine::HeldWatch {
public:
    HeldWatch(StatusLine* line, infra::path address) : line_(line) { arm(std::move(address)); }
    ~HeldWatch() {
        flags_->alive = false;
        watch_.cancel_and_wait();
    }
    HeldWatch(const HeldWatch&) = delete;
    HeldWatch& operator=(const HeldWatch&) = delete;

    void retarget(infra::path address) {
        flags_->alive = false;  // a call already posted stays silent
        watch_.cancel_and_wait();
        arm(std::move(address));
    }
    // Called as a refresh starts reading: the next change posts again.
    void release() { flags_->held = false; }

private:
    struct Flags {
        std::atomic<bool> held{false};
        std::atomic<bool> alive{true};
    };
    void arm(infra::path address) {
        flags_ = std::make_shared<Flags>();
        auto callback = [line = line_, flags = flags_](const infra::Event&) {
            if (!flags->alive.load() || flags->held.exchange(true)) return;
            zaqgui::postQueued(line, [line, flags] {
                if (flags->alive.load()) line->requestRefresh();
            });
        };
        infra::WatchFilter filter;
        filter.with_data = false;  // the refresh reads the nodes again
        watch_ = infra::watch(address, std::move(callback), infra::WatchScope::address, true, std::move(filter));
    }

    StatusLine* line_;
    std::shared_ptr<Flags> flags_;
    infra::Watch watch_;
};

struct StatusLine::Private {
    infra::path source;
    infra::path progressDir;
    QLabel* identityLabel = nullptr;
    QLabel* versionLabel = nullptr;
    QLabel* progressLabel = nullptr;
    QProgressBar* progressBar = nullptr;
    QLabel* busyLabel = nullptr;
    QPushButton* stopButton = nullptr;
    infra::path progressTarget;
    std::unique_ptr<HeldWatch> progressWatch;
    std::unique_ptr<HeldWatch> tasksWatch;
    QTimer refreshTimer;
    QElapsedTimer lastRefresh;
    // The device's info, watched so the line follows what the instrument says of itself
    // (an upgrade's new version) and not only which device it is.
    infra::path infoTarget;
    infra::qt::Watcher* infoWatcher = nullptr;
    // Since when the device's transfer has been over (its state no longer "running").
    QElapsedTimer finishedFor;
    QTimer finishedTimer;

    infra::path session() const { return progressDir.parent(); }
    infra::path device() const { return resolveAddress(source); }
    // The bound devices, listed beside the link that names the current one (/dev/live).
    infra::path live() const { return source.parent() / "live"; }
};

StatusLine::StatusLine(infra::path source, std::string version, QWidget* parent, infra::path progressDir)
    : QWidget(parent), d(std::make_unique<Private>()) {
    setObjectName("status-line");
    d->source = std::move(source);
    d->progressDir = std::move(progressDir);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 3, 8, 3);
    d->identityLabel = new QLabel(this);
    d->identityLabel->setTextFormat(Qt::PlainText);
    d->identityLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long identity is cut at the window's edge (its tooltip holds it whole): the line's
    // text widened the window past its size as a transfer's progress came in beside it.
    d->identityLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(d->identityLabel, 1);

    d->progressLabel = new QLabel(this);
    d->progressLabel->setTextFormat(Qt::PlainText);
    d->progressLabel->setEnabled(false);
    d->progressLabel->hide();
    layout->addWidget(d->progressLabel, 0);

    d->progressBar = new QProgressBar(this);
    d->progressBar->setTextVisible(false);
    d->progressBar->setFixedWidth(140);
    d->progressBar->setMaximumHeight(12);
    d->progressBar->hide();
    layout->addWidget(d->progressBar, 0);

    d->busyLabel = new QLabel(tr("BUSY"), this);
    d->busyLabel->setObjectName("session-busy");
    d->busyLabel->setToolTip(tr("The console is executing a command or finishing its cleanup."));
    d->busyLabel->hide();
    layout->addWidget(d->busyLabel, 0);

    d->stopButton = new QPushButton(tr("Stop"), this);
    d->stopButton->setObjectName("session-interrupt");
    d->stopButton->setToolTip(tr("Interrupt the foreground command (Ctrl-C)."));
    d->stopButton->setFixedHeight(d->busyLabel->sizeHint().height());
    d->stopButton->setEnabled(false);
    layout->addWidget(d->stopButton, 0);

    if (!version.empty()) {
        d->versionLabel = new QLabel(zaqgui::toQString(version), this);
        d->versionLabel->setTextFormat(Qt::PlainText);
        d->versionLabel->setObjectName("build-version");
        d->versionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        d->versionLabel->setEnabled(false);
        layout->addWidget(d->versionLabel, 0);
    }

    connect(d->stopButton, &QPushButton::clicked, this, [this] {
        auto written = zaqgui::writeNodeWaiting(d->session() / "ctrl/interrupt", std::string("1"));
        if (!written) d->stopButton->setToolTip(zaqgui::toQString(written.error()));
    });

    // Structure: the line names the current device and counts the bound ones, so it follows
    // the entries of the folders that hold the link and the list.
    auto* devices = new infra::qt::Watcher(d->source.parent(), this);
    connect(devices, &infra::qt::Watcher::changed, this, [this] { showIdentity(); });
    auto* bound = new infra::qt::Watcher(d->live(), this);
    connect(bound, &infra::qt::Watcher::changed, this, [this] { showIdentity(); });

    d->refreshTimer.setSingleShot(true);
    connect(&d->refreshTimer, &QTimer::timeout, this, [this] { refresh(); });
    d->finishedTimer.setSingleShot(true);
    connect(&d->finishedTimer, &QTimer::timeout, this, [this] { refresh(); });

    showIdentity();

    if (d->progressDir.str() != "/") {
        // Drawn, not bound: busy and the progress folder together say what the line shows.
        auto* busy = new infra::qt::Watcher(d->session() / "busy", this);
        connect(busy, &infra::qt::Watcher::changed, this, [this] { refresh(); });
        // Structure: a progress of the console's own appearing or going.
        auto* own = new infra::qt::Watcher(d->progressDir, this);
        connect(own, &infra::qt::Watcher::changed, this, [this] { refresh(); });
        d->progressTarget = progressNode(d->device());
        d->progressWatch = std::make_unique<HeldWatch>(this, d->progressTarget);
        d->tasksWatch = std::make_unique<HeldWatch>(this, infra::path("/tasks/live"));
        refresh();
    }
}

// The watches go first, waiting for a callback on a writer's thread, while this is whole.
StatusLine::~StatusLine() {
    d->progressWatch.reset();
    d->tasksWatch.reset();
}

infra::path StatusLine::progressNode(const infra::path& device) {
    if (device.str().empty() || device.str() == "/") return infra::path("/dev/live/.none/progress");
    return device / "progress";
}

std::string StatusLine::formatIdentity(std::string_view identity, std::string_view separator,
                                       const infra::path& device) {
    if (device.str().empty() || device.str() == "/") return {};
    std::string line;
    bool first = true;
    std::size_t start = 0;
    while (start <= identity.size()) {
        std::size_t bar = identity.find('|', start);
        if (bar == std::string_view::npos) bar = identity.size();
        const Segment segment = format_segment(identity.substr(start, bar - start), device);
        if (!segment.text.empty() && (segment.filled || !segment.has_reference)) {
            if (!first) line.append(separator);
            line += segment.text;
            first = false;
        }
        start = bar + 1;
    }
    return line;
}

void StatusLine::requestRefresh() {
    if (d->refreshTimer.isActive()) return;
    if (d->lastRefresh.isValid() && d->lastRefresh.elapsed() < refresh_interval_ms) {
        d->refreshTimer.start(static_cast<int>(refresh_interval_ms - d->lastRefresh.elapsed()));
        return;
    }
    refresh();
}

void StatusLine::refresh() {
    d->lastRefresh.start();
    if (d->progressWatch) d->progressWatch->release();
    if (d->tasksWatch) d->tasksWatch->release();
    // Unchecked: the console's busy flag and the running tasks, shown in the status line.
    bool busy = false;
    if (d->progressDir.str() != "/") {
        auto text = infra::unchecked::read(d->session() / "busy");
        busy = text && *text == "1";
    }
    d->busyLabel->setVisible(busy);
    d->stopButton->setEnabled(busy);

    std::vector<infra::ProgressInfo> items;
    const infra::path device = d->device();
    if (device.str() != "/")
        if (auto item = infra::read_progress(device / "progress"); item && !finishedLongAgo(device / "progress"))
            items.push_back(std::move(*item));
    if (auto item = infra::read_progress(d->progressDir)) items.push_back(std::move(*item));
    const infra::path tasks("/tasks/live");
    for (const std::string& name : infra::unchecked::list_names(tasks))
        if (auto item = infra::read_progress(tasks / name)) items.push_back(std::move(*item));

    if (items.empty()) {
        d->progressBar->hide();
        d->progressLabel->hide();
        return;
    }
    const infra::ProgressInfo& first = items.front();
    if (first.percent < 0) {
        d->progressBar->setRange(0, 0);
    } else {
        d->progressBar->setRange(0, 100);
        d->progressBar->setValue(first.percent);
    }
    const std::string label = items.size() == 1 ? first.text : fmt::format("{}  (+{})", first.text, items.size() - 1);
    d->progressLabel->setText(zaqgui::toQString(label));
    std::string tip;
    for (const infra::ProgressInfo& item : items) {
        if (!tip.empty()) tip += '\n';
        tip += item.percent < 0 ? item.text : fmt::format("{}  {}%", item.text, item.percent);
    }
    d->progressLabel->setToolTip(zaqgui::toQString(tip));
    d->progressLabel->show();
    d->progressBar->show();
}

// A transfer that ended (a state other than "running") is shown for a few seconds, then
// the line lets it go: "Done" with a full bar stayed until the program ended.
bool StatusLine::finishedLongAgo(const infra::path& progress) {
    const std::string state = infra::unchecked::text_or(progress / "state", "");
    if (state.empty() || state == "running") {
        d->finishedFor.invalidate();
        d->finishedTimer.stop();
        return false;
    }
    if (!d->finishedFor.isValid()) d->finishedFor.start();
    const qint64 left = finished_linger_ms - d->finishedFor.elapsed();
    if (left <= 0) return true;
    // A timer may wake a little early: it is armed again for what is left.
    if (!d->finishedTimer.isActive()) d->finishedTimer.start(static_cast<int>(left) + 1);
    return false;
}

void StatusLine::showIdentity() {
    const infra::path device = d->device();
    if (d->progressWatch) {
        const infra::path target = progressNode(device);
        if (target.str() != d->progressTarget.str()) {
            d->progressTarget = target;
            d->progressWatch->retarget(target);
            requestRefresh();
        }
    }
    if (device.str().empty() || device.str() == "/") {
        // Unchecked: which devices are bound, counted for the person at the window.
        const std::vector<std::string> bound = infra::unchecked::list_names(d->live());
        if (bound.empty())
            d->identityLabel->setText(tr("No device connected."));
        else if (bound.size() == 1)
            d->identityLabel->setText(tr("1 device connected, none current — make it current: /dev/bin/current %1")
                                          .arg(zaqgui::toQString(bound.front())));
        else
            d->identityLabel->setText(
                tr("%1 devices connected, none current — make one current: /dev/bin/current <gid> (%2)")
                    .arg(bound.size())
                    .arg(zaqgui::toQString(fmt::format("{}", fmt::join(bound, ", ")))));
        d->identityLabel->setToolTip(d->identityLabel->text());
        return;
    }
    if (const infra::path info = device / "info"; info.str() != d->infoTarget.str()) {
        d->infoTarget = info;
        if (d->infoWatcher) d->infoWatcher->deleteLater();  // it may be the one calling
        // Drawn, not bound: the identity is made of the record's fields and the links bound.
        d->infoWatcher = new infra::qt::Watcher(info, this);
        connect(d->infoWatcher, &infra::qt::Watcher::changed, this, [this] { showIdentity(); });
    }
    const std::string separator = infra::setting_text(status_bar_separator_setting);
    std::string line = formatIdentity(infra::setting_text(status_bar_identity_setting), separator, device);
    // Unchecked: the device's own description, shown to the person at the window. A device
    // whose info gives no name (a Modbus unit bound by hand) is named as the tree names it.
    const std::string info = infra::unchecked::read_or_empty(device / "info");
    if (infra::line_field(info, "name").empty()) {
        const std::string caption = infra::unchecked::stat(device).caption;
        if (!caption.empty() && line.find(caption) == std::string::npos)
            line = line.empty() ? caption : caption + separator + line;
    }
    if (line.empty()) line = device.str();
    d->identityLabel->setText(zaqgui::toQString(line));
    d->identityLabel->setToolTip(zaqgui::toQString(line));
}

}  // namespace window
