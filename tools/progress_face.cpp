/*
 * Shows how a task at one address is getting on, and packs that widget as a panel. The factory
 * provided at the end builds the panel, which creates the bar's control, links a source into it
 * where there is one, and then hosts the widget. From there a watcher on the address drives
 * everything through refresh, which moves from waiting to running to gone and asks for the frame
 * to be closed at the last. Stop works the other way, writing to a node under the same address and
 * leaving the display to the next refresh.
 */
#include "tools/progress_face.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "infra/plugins/deferred.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/bind/binding.hpp"
#include "zaqgui/bind/node_progress.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/frames.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace tools {

// The widgets pointed to are children of the face, so Qt deletes them with it and the state must
// not.
struct ProgressFace::State {
    infra::path address;
    zaqgui::NodeProgress* progress = nullptr;
    QPushButton* stop = nullptr;
    QLabel* waiting = nullptr;
    // Set at the first refresh that finds the bar available and not cleared again: it tells "not
    // yet started" from "finished", which look the same to isRunning.
    bool seen_running = false;
};

ProgressFace::ProgressFace(infra::path address, infra::Owner* owner, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>()) {
    state_->address = std::move(address);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    state_->waiting = new QLabel(tr("Waiting…"), this);
    layout->addWidget(state_->waiting);
    state_->progress = new zaqgui::NodeProgress(state_->address / "bar", owner, QString(), this);
    layout->addWidget(state_->progress);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    state_->stop = new QPushButton(tr("Stop"), this);
    state_->stop->hide();
    row->addWidget(state_->stop);
    layout->addLayout(row);
    connect(state_->stop, &QPushButton::clicked, this, &ProgressFace::stop);
    // Structure: the task's nodes coming and going show Stop (its ctrl/interrupt) and close
    // the face at its end; the bar itself is bound.
    auto* watcher = new infra::qt::Watcher(state_->address, this, infra::WatchFilter{});
    connect(watcher, &infra::qt::Watcher::changed, this, &ProgressFace::refresh);
    // The watcher reports changes, so a task already under way needs this first look; it comes
    // last because refresh uses all three widgets.
    refresh();
}

// Defined here, where State is complete, as the unique_ptr's deleter requires.
ProgressFace::~ProgressFace() = default;

bool ProgressFace::isRunning() const { return state_->progress && state_->progress->isAvailable(); }

QLabel* ProgressFace::waitingLabel() const { return state_->waiting; }
QPushButton* ProgressFace::stopButton() const { return state_->stop; }

void ProgressFace::refresh() {
    // Brought up to date before isRunning asks the same bar whether it is available.
    if (auto* binding = state_->progress->binding()) binding->refresh();
    if (!isRunning()) {
        state_->waiting->setVisible(!state_->seen_running);
        state_->stop->hide();
        if (state_->seen_running) zaqgui::closePanelFrame(this);
        return;
    }
    state_->waiting->hide();
    // Asked again at each refresh while running, so Stop follows an interrupt node that comes late
    // or goes early.
    state_->stop->setVisible(infra::exists(state_->address / "ctrl" / "interrupt"));
    state_->seen_running = true;
}

void ProgressFace::stop() {
    const infra::path interrupt = state_->address / "ctrl" / "interrupt";
    auto found = infra::resolve(interrupt);
    if (!found) return;
    // The write goes to the node just found, not to whatever stands there by then.
    const infra::path held = infra::bind(interrupt, *found);
    auto written = zaqgui::writeNodeWaiting(held, "1");
    // A failed write shows as the button's tool tip; the face stays open either way, since closing
    // is left to refresh.
    if (!written) state_->stop->setToolTip(QString::fromStdString(written.error()));
}

namespace {

class ProgressUI : public zaqgui::NodePanel {
public:
    ProgressUI(const infra::path& at, infra::Owner& owner) : zaqgui::NodePanel(at, &owner) {
        (void)infra::StageControl::create(&owner, at / "bar", "progress");
        infra::Meta meta;
        meta.caption = "Progress";
        meta.section = "panels";
        // Unchecked: the face publishes and wires its own nodes; what it shows is the console's.
        (void)infra::unchecked::set_meta(at, std::move(meta));
        const infra::path about = this->about();
        // Without a node to be about, or without its progress, the bar is left with no source
        // linked here.
        if (!about.is_root() && infra::exists(about / "progress"))
            (void)infra::unchecked::symlink(about / "progress", at / "bar" / "src" / "0", &owner);
        setWidget(new ProgressFace(at, &owner));
    }
};

}  // namespace

infra::Result<std::shared_ptr<void>> makeProgressFace(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                      const std::vector<std::string>&) {
    return zaqgui::guardedPanel([&] { return std::make_shared<ProgressUI>(at, owner); });
}

namespace {

// The name must match the one tools.cpp gives deferred_kind for tool/progress.
[[maybe_unused]] const bool progressface_provided = (infra::provide("tools/progress", &makeProgressFace), true);

}  // namespace

}  // namespace tools
