#include "zaqgui/panels/task_panel.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <exception>
#include <string>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/panels/frames.hpp"
#include "zaqgui/panels/panel_create.hpp"
#include "zaqgui/panels/panel_helpers.hpp"
#include "zaqgui/strips.hpp"
#include "zaqgui/trim.hpp"

#pragma push_macro("slots")
#undef slots
#include "infra/qt/watcher.hpp"
#pragma pop_macro("slots")

namespace zaqgui {
namespace {

QString task_panel_tr(const char* text) { return QCoreApplication::translate("zaqgui::TaskPanel", text); }

// A child of the record, without its trailing line end; empty when it cannot be read.
std::string task_panel_text(const infra::path& task, std::string_view child) {
    // Unchecked: the task's record, shown to the person at the window; stopping it goes through the console.
    return std::string(trim_end(infra::unchecked::read_or_empty(task / child)));
}

}  // namespace

struct TaskPanel::Private {
    infra::path task;
    infra::path panel;
    QLabel* title = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* line = nullptr;
    QPushButton* button = nullptr;
};

TaskPanel::TaskPanel(infra::path task, infra::path panel, QWidget* parent)
    : QWidget(parent), d(std::make_unique<Private>()) {
    d->task = std::move(task);
    d->panel = std::move(panel);
    // Its own button closes it: a frame around it needs no second one.
    setProperty("tavgui.closesItself", true);
    // Wide enough for a script's address on one line.
    setMinimumWidth(320);

    auto* layout = new QVBoxLayout(this);
    d->title = new QLabel(this);
    d->title->setTextFormat(Qt::PlainText);
    layout->addWidget(d->title);
    d->bar = new QProgressBar(this);
    d->bar->setTextVisible(true);
    layout->addWidget(d->bar);
    d->line = new QLabel(this);
    d->line->setTextFormat(Qt::PlainText);
    d->line->setWordWrap(true);
    layout->addWidget(d->line);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    d->button = new QPushButton(task_panel_tr("Cancel"), this);
    row->addWidget(d->button);
    layout->addLayout(row);

    auto* watcher = new infra::qt::Watcher(d->task, this, infra::WatchFilter{});
    connect(watcher, &infra::qt::Watcher::changed, this, [this] { refresh(); });
    connect(d->button, &QPushButton::clicked, this, [this] { onButton(); });
    refresh();
}

TaskPanel::~TaskPanel() {
    // The watcher's reaction reads the private record: it goes first.
    qDeleteAll(findChildren<infra::qt::Watcher*>(Qt::FindDirectChildrenOnly));
}

void TaskPanel::refresh() {
    const std::string state = task_panel_text(d->task, "state");
    const std::string step = task_panel_text(d->task, "step");
    const std::string error = task_panel_text(d->task, "error");
    // Unchecked: the task's record, shown to the person at the window; stopping it goes through the console.
    const auto progress = infra::unchecked::read(d->task / "progress");
    const bool finished = isFinalState(state);
    const bool gone = !infra::exists(d->task);

    auto script = infra::unchecked::read(d->task / "script");
    d->title->setText(toQString(script ? std::string(trim_end(*script)) : d->task.str()));

    const std::optional<double> percent = progress ? asNumber(*progress) : std::nullopt;
    if (percent) {
        d->bar->setRange(0, 100);
        d->bar->setValue(*percent < 0 ? 0 : *percent > 100 ? 100 : static_cast<int>(*percent));
    } else if (finished) {
        d->bar->setRange(0, 1);
        d->bar->setValue(state == "done" ? 1 : 0);
    } else {
        d->bar->setRange(0, 0);
    }

    std::string line = step;
    if (finished && error.empty())
        line = state == "killed" ? task_panel_tr("stopped").toStdString() : state;
    else if (finished)
        line = fmt::format("{} — {}", state, error);
    d->line->setText(toQString(line));

    // A task that ended, or whose record was cleaned away, leaves only closing.
    const bool closing = finished || gone;
    d->button->setText(closing ? task_panel_tr("Close") : task_panel_tr("Cancel"));
    d->button->setEnabled(true);
}

void TaskPanel::onButton() {
    const std::string state = task_panel_text(d->task, "state");
    if (isFinalState(state) || !infra::exists(d->task)) {
        closePanel();
        return;
    }
    const infra::path interrupt = d->task / "ctrl" / "interrupt";
    if (auto node = infra::resolve(interrupt)) {
        try {
            // The very node resolved now: a record re-made meanwhile is not interrupted by mistake.
            const infra::path bound = infra::bind(interrupt, *node);
            auto written = writeNodeWaiting(bound, "1");
            d->button->setToolTip(written ? QString() : toQString(written.error()));
        } catch (const std::exception& failure) {
            // Re-made between the lookup and the bind: nothing was asked to stop.
            d->button->setToolTip(toQString(failure.what()));
        }
    }
    refresh();
}

void TaskPanel::closePanel() {
    if (isWindow()) {
        close();
        return;
    }
    QPointer<QWidget> frame = window();
    closePanelFrame(this);
    if (frame && frame->property("zaqgui.panelFrame").toBool()) return;
    // A tab page: the tab goes with its widget, and the panel's instance with the tab.
    auto& open = openWidgets();
    if (auto found = open.find(d->panel.str()); found != open.end() && found->second == this) {
        deleteLater();
        return;
    }
    close();
}

const infra::path& TaskPanel::task() const { return d->task; }
QLabel* TaskPanel::title() const { return d->title; }
QProgressBar* TaskPanel::bar() const { return d->bar; }
QLabel* TaskPanel::line() const { return d->line; }
QPushButton* TaskPanel::button() const { return d->button; }

}  // namespace zaqgui
