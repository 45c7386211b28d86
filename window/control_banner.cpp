/*
 * Shows who holds the console and lets the person take it back. setNotice decides what the row
 * shows and stores the notice's action; a click runs that action at most once, then the row waits
 * for the next notice.
 */
#include "window/control_banner.hpp"

#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <exception>

#include "infra/exec/log.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/status_colours.hpp"

namespace window {
namespace {

// Used both for a notice that says it is waiting and right after a click, so the two look the
// same.
QString waiting_text() { return QWidget::tr("Waiting for the remote operation to finish\u2026"); }

}  // namespace

ControlBanner::ControlBanner(QWidget* parent) : QWidget(parent) {
    // The style sheet below selects by this name, so the two must change together.
    setObjectName("remote-control-banner");
    // Without this a QWidget subclass does not paint the background its style sheet sets.
    setAttribute(Qt::WA_StyledBackground);
    // A warning, in the amber of the status colours: faint enough for the text to read on it.
    const QColor amber(zaqgui::statusQColour(zaqgui::StatusRole::warning));
    const QColor edge = amber.darker(130);
    setStyleSheet(QStringLiteral("#remote-control-banner { background: rgba(%1, %2, %3, 56); "
                                 "border-top: 1px solid rgba(%4, %5, %6, 120); }")
                      .arg(amber.red())
                      .arg(amber.green())
                      .arg(amber.blue())
                      .arg(edge.red())
                      .arg(edge.green())
                      .arg(edge.blue()));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(8);
    label = new QLabel(this);
    label->setObjectName("remote-control-holder");
    // Names and details are shown literally, even if they look like markup.
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label, 1);
    button = new QPushButton(tr("Take back control"), this);
    button->setObjectName("remote-take-back");
    layout->addWidget(button, 0);
    connect(button, &QPushButton::clicked, this, [this] { takeBack(); });
    hide();
}

ControlBanner::~ControlBanner() = default;

void ControlBanner::setNotice(const std::optional<zaqgui::ControlNotice>& notice) {
    if (!notice) {
        takeBackAction = nullptr;
        hide();
        return;
    }
    takeBackAction = notice->takeBack;
    if (notice->waiting) {
        label->setText(waiting_text());
        button->setEnabled(false);
    } else {
        QString text = tr("Remote control: %1").arg(zaqgui::toQString(notice->holder));
        // The detail is filled into a string of its own, so a "%1" inside the holder's name is not
        // replaced by it.
        if (!notice->detail.empty()) text += tr(" \u2014 %1").arg(zaqgui::toQString(notice->detail));
        label->setText(text);
        // A notice without an action still shows the button, greyed out.
        button->setEnabled(static_cast<bool>(takeBackAction));
    }
    show();
}

void ControlBanner::takeBack() {
    if (!takeBackAction) return;
    // Moved to a local first: the action may call setNotice, which would otherwise replace the
    // function while it runs. The member is cleared explicitly because a moved-from std::function
    // has an unspecified value.
    std::function<void()> action = std::move(takeBackAction);
    takeBackAction = nullptr;
    // Done before the action runs, so that a notice arriving during it is not overwritten by the
    // waiting text.
    button->setEnabled(false);
    label->setText(waiting_text());
    // A Qt slot: nothing may escape into the event loop.
    try {
        action();
    } catch (const std::exception& e) {
        infra::log("window", std::string("taking control back failed: ") + e.what(), infra::LogLevel::error);
    } catch (...) {
        infra::log("window", "taking control back failed", infra::LogLevel::error);
    }
}

}  // namespace window
