#pragma once
// Where a built panel is shown: a tab of the host, a window of its own, a modal frame,
// a floored (exclusive) frame, or a question dialog that is waited for. GUI thread.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include "infra/tree/path.hpp"
#include "zaqgui/panels/exclusive.hpp"
#include "zaqgui/panels/panel_create.hpp"

class QWidget;

namespace zaqgui {

// False only when a tab was asked for and nothing hosts tabs (a dialog is never placed).
bool placePanel(QWidget* widget, const infra::path& address, How how, QWidget* parent);
QWidget* openPanelWindow(QWidget* widget, const infra::path& address, QWidget* parent);
QWidget* floored(QWidget* widget, const infra::path& address);
// True when the question was not accepted; writes "ok" or "cancel" into the panel's result.
bool runPanelDialog(QWidget* widget, const infra::path& address);
// 0 accepted, 1 otherwise; any thread.
int askPanel(QWidget* widget, const infra::path& address);

// Shows an open panel in front: its tab (and any tab it sits in) becomes the current one, and a
// frame of its own is shown, raised and activated; the main window is left where it is. False
// for no widget.
bool bringPanelToFront(QWidget* widget);

// The node's caption, else its "info", else its last name.
QString nodeTitle(const infra::path& address);
// Makes the frame at least as wide as its title with the program's name after it, as a
// window manager writes it, and the title bar's buttons beside.
void fitTitle(QWidget* frame);
// Keeps the window's title with the node's and closes the window when the node goes.
void followNodeTitle(QWidget* window, const infra::path& address);
// Closes the panel's top-level window when that is a panel frame.
void closePanelFrame(QWidget* widget);
// The widget closes its own frame ("tavgui.closesItself").
bool closesItself(const QWidget* widget);

// The frame of modal and exclusive panels: no close button, Escape does nothing.
class OperationDialog : public QDialog {
public:
    explicit OperationDialog(QWidget* parent) : QDialog(parent) {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class QuestionDialog : public QDialog {
public:
    explicit QuestionDialog(QWidget* parent) : QDialog(parent) {}
    // The panel is a child: QWidget's teardown deletes it after this dialog has stopped
    // being a QDialog, so its end must not call reject on it by then.
    ~QuestionDialog() override { QObject::disconnect(widgetGone); }
    QMetaObject::Connection widgetGone;
};

// Raises the floored frame whenever the host window is activated.
class Raise : public QObject {
public:
    Raise(QWidget* frame, QObject* parent) : QObject(parent), frame_(frame) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> frame_;
};

// Holds the floor for its frame: pushed when made, popped when the frame goes.
class Floorholder : public QObject {
public:
    explicit Floorholder(QWidget* frame);
    ~Floorholder() override;

private:
    ExclusiveHolder holder_;
};

}  // namespace zaqgui
