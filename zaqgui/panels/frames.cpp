/*
 * Puts a panel widget into the frame it was asked for and reports through the panel's "result"
 * node how it was left. placePanel chooses between modal, exclusive, window and tab, all of which
 * return without waiting for an answer, while askPanel runs a blocking question and returns the
 * answer. Frames made here own the panel by Qt parenthood and carry a marker property, by which
 * later calls tell them from the main window. Closing a modal, exclusive or separate window
 * deletes it, and with it the panel and any helper objects parented to it.
 */
#include "zaqgui/panels/frames.hpp"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "infra/qt/watcher.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/block/struct_form.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/gui_thread.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/trim.hpp"

namespace zaqgui {
namespace {

// Closing and raising test this mark first: for a panel shown in a tab, widget->window() is the
// window around the tabs, which must not be closed along with one panel.
constexpr char frames_panel_frame[] = "zaqgui.panelFrame";

// The panel's "result"; it is read-only to everyone else, so the frames write it directly.
void frames_result(const infra::path& address, std::string_view word) {
    // Unchecked: the panel keeps its own nodes (result, info, definition).
    (void)infra::unchecked::write(address / "result", word);
}

// Builds the frame shared by modal and exclusive panels but does not show it, so the caller can
// still set modality and size.
QDialog* frames_operation(QWidget* widget, const infra::path& address, QWidget* parent) {
    auto* frame = new OperationDialog(parent);
    frame->setProperty(frames_panel_frame, true);
    frame->setWindowTitle(nodeTitle(address));
    fitTitle(frame);
    // CustomizeWindowHint turns off the default title-bar hints, without which removing the close
    // button need not take effect. Flags are set before showing because changing them hides a
    // visible window.
    frame->setWindowFlags((frame->windowFlags() & ~Qt::WindowCloseButtonHint) | Qt::CustomizeWindowHint);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(8, 8, 8, 8);
    widget->setParent(frame);
    layout->addWidget(widget, 1);
    frame->setAttribute(Qt::WA_DeleteOnClose);
    // The frame has no title-bar close and takes no Escape: a panel that does not end itself
    // (a parameter page, say) gets a Close, or the person could not leave it.
    if (!closesItself(widget)) {
        // A Close button has the reject role, so it arrives as rejected rather than accepted.
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, frame);
        layout->addWidget(buttons, 0);
        QPointer<QDialog> weak = frame;
        QObject::connect(buttons, &QDialogButtonBox::rejected, frame, [weak, address] {
            // The result is written while the frame still exists, since closing deletes it; the
            // weak pointer covers a frame that went away during the write.
            frames_result(address, "closed");
            if (weak) weak->close();
        });
    }
    return frame;
}

}  // namespace

void OperationDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // QDialog would treat Escape as reject and close the frame. Accepting the event also keeps
        // it from travelling on to a parent widget.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool Raise::eventFilter(QObject*, QEvent* event) {
    // Installed on the host window: when the person activates the host, the frame is brought back
    // in front of it. The event is not consumed, so the host still handles its own activation.
    if (event->type() == QEvent::WindowActivate && frame_) {
        frame_->raise();
        frame_->activateWindow();
    }
    return false;
}

// Parented to the frame, so the exclusive entry lasts exactly as long as the frame and is popped
// by the destructor, however the frame is closed.
Floorholder::Floorholder(QWidget* frame) : QObject(frame) { pushExclusive(holder_, frame); }

Floorholder::~Floorholder() { popExclusive(holder_); }

// A widget that never set the property yields an invalid QVariant, which reads as false, so by
// default a panel gets a Close button.
bool closesItself(const QWidget* widget) { return widget && widget->property("tavgui.closesItself").toBool(); }

// Takes the node's caption, then the text of its "info", then the last resort of its own name.
QString nodeTitle(const infra::path& address) {
    // Unchecked: the panel keeps its own nodes (result, info, definition).
    const infra::Meta meta = infra::unchecked::stat(address);
    if (!meta.caption.empty()) return toQString(trim_end(meta.caption));
    if (auto info = infra::unchecked::read(address / "info")) return toQString(trim_end(*info));
    return toQString(trim_end(address.name()));
}

// Raises the minimum width until the title fits. A title 300 pixels wide needs 300 + 160 = 460, so
// a minimum of 400 becomes 460 while one of 500 stays.
void fitTitle(QWidget* frame) {
    if (!frame) return;
    QString title = frame->windowTitle();
    const QString program = QGuiApplication::applicationDisplayName();
    // Extends only the measured text, not the window's title. A title that already contains the
    // program name is not counted with it twice.
    if (!program.isEmpty() && !title.contains(program)) title += QStringLiteral(" \u2014 ") + program;
    QFont bold = QApplication::font();
    bold.setBold(true);
    // The icon, the minimise, maximise and close buttons and their margins.
    constexpr int title_bar_rest = 160;
    const int wanted = QFontMetrics(bold).horizontalAdvance(title) + title_bar_rest;
    if (frame->minimumWidth() < wanted) frame->setMinimumWidth(wanted);
}

void followNodeTitle(QWidget* window, const infra::path& address) {
    // Owned by the window, so watching ends when the window is deleted.
    auto* watcher = new infra::qt::Watcher(address, window);
    QPointer<QWidget> weak = window;
    QObject::connect(watcher, &infra::qt::Watcher::changed, window, [weak, address] {
        if (!weak) return;
        // Removing the panel's node is a way to close its window; the title must not be read from
        // the missing node afterwards, hence the return.
        if (!infra::exists(address)) {
            weak->close();
            return;
        }
        weak->setWindowTitle(nodeTitle(address));
    });
}

void closePanelFrame(QWidget* widget) {
    if (!widget) return;
    QWidget* window = widget->window();
    if (window && window->property(frames_panel_frame).toBool()) window->close();
}

QWidget* openPanelWindow(QWidget* widget, const infra::path& address, QWidget* parent) {
    if (!parent) parent = hostWindow();
    // Qt::Window makes this a top-level window even though it has a parent; the parent still owns
    // it.
    auto* frame = new QWidget(parent, Qt::Window);
    frame->setProperty(frames_panel_frame, true);
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->setWindowTitle(nodeTitle(address));
    fitTitle(frame);
    followNodeTitle(frame, address);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    widget->setParent(frame);
    // Stretch 1 gives the panel the spare height; the control form and the button row below take 0
    // and keep their natural size.
    layout->addWidget(widget, 1);
    // Exactly "1": the kind asks for its panel's control values to be editable in the window.
    // Unchecked: the panel keeps its own nodes (result, info, definition).
    if (infra::unchecked::read(address / "definition" / "window-controls").value_or(std::string()) == "1")
        layout->addWidget(new StructForm(address / "ctrl", frame), 0);
    if (!closesItself(widget)) {
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, frame);
        layout->addWidget(buttons, 0);
        QPointer<QWidget> weak = frame;
        QObject::connect(buttons, &QDialogButtonBox::rejected, frame, [weak, address] {
            frames_result(address, "closed");
            if (weak) weak->close();
        });
    }
    // Sized after all rows are in the layout and before showing, so the frame does not visibly
    // jump.
    fitToScreen(frame);
    frame->show();
    return frame;
}

QWidget* floored(QWidget* widget, const infra::path& address) {
    QWidget* host = hostWindow();
    QDialog* frame = frames_operation(widget, address, host);
    fitToScreen(frame);
    frame->show();
    frame->raise();
    frame->activateWindow();
    // The frame is both the window to raise and the filter's owner. Qt drops a destroyed filter
    // object by itself, so the host needs no cleanup.
    if (host) host->installEventFilter(new Raise(frame, frame));
    // Not stored because the frame owns it. Creating it pushes the frame as exclusive, which veils
    // the host and the other panels until the frame is destroyed.
    new Floorholder(frame);
    return frame;
}

bool placePanel(QWidget* widget, const infra::path& address, How how, QWidget* parent) {
    switch (how) {
    // Nothing is placed for a dialog: it needs an answer, which askPanel provides by blocking.
    case How::dialog: return false;
    case How::modal: {
        // Uses show() and not exec(), so the call returns while the modal frame is still open and
        // the outcome is found in "result".
        QDialog* frame = frames_operation(widget, address, nullptr);
        frame->setWindowModality(Qt::ApplicationModal);
        frame->setModal(true);
        fitToScreen(frame);
        frame->show();
        return true;
    }
    case How::exclusive: floored(widget, address); return true;
    case How::window: openPanelWindow(widget, address, parent); return true;
    case How::tab: break;
    }
    return detail::panelTab().invoke(widget, address);
}

bool bringPanelToFront(QWidget* widget) {
    if (!widget) return false;
    // A tab's page sits in the tab widget's stack: child, stack, tab widget.
    for (QWidget* child = widget; child; child = child->parentWidget()) {
        QWidget* stack = child->parentWidget();
        auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
        if (!tabs) continue;
        if (const int at = tabs->indexOf(child); at >= 0) tabs->setCurrentIndex(at);
    }
    QWidget* frame = widget->window();
    if (frame && frame->property(frames_panel_frame).toBool()) {
        // show() would leave a minimised window minimised, so that case needs showNormal().
        if (frame->isMinimized())
            frame->showNormal();
        else
            frame->show();
        frame->raise();
        frame->activateWindow();
    }
    return true;
}

// Returns true when the question was not confirmed: Ok gives false, while Cancel, Escape or a
// panel destroyed meanwhile gives true.
bool runPanelDialog(QWidget* widget, const infra::path& address) {
    QPointer<QuestionDialog> dialog = new QuestionDialog(hostWindow());
    dialog->setProperty(frames_panel_frame, true);
    QPointer<QWidget> panel = widget;
    // If the panel is deleted while the question is open, this ends exec(), which would otherwise
    // wait on an empty dialog.
    dialog->widgetGone = QObject::connect(widget, &QObject::destroyed, dialog.data(), &QDialog::reject);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setWindowTitle(nodeTitle(address));
    fitTitle(dialog);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    widget->setParent(dialog);
    layout->addWidget(widget, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog.data(), &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog.data(), &QDialog::reject);
    layout->addWidget(buttons, 0);
    const int answer = dialog->exec();
    // exec() runs a nested event loop in which the dialog or the panel may be deleted. No result
    // is written then; deleting a null pointer does nothing.
    if (!dialog || !panel) {
        delete dialog.data();
        return true;
    }
    const bool accepted = answer == QDialog::Accepted;
    frames_result(address, accepted ? "ok" : "cancel");
    // The dialog owns the panel by now, so this deletes both; the result has to be written before.
    delete dialog.data();
    return !accepted;
}

// Returns 0 for confirmed and 1 for everything else, like an exit status. It may be called from
// any thread, but the dialog itself runs in the GUI thread.
int askPanel(QWidget* widget, const infra::path& address) {
    // Without an application no question can be shown: it counts as not confirmed.
    if (!QCoreApplication::instance() || !widget) return 1;
    if (inGuiThread()) return runPanelDialog(widget, address) ? 1 : 0;
    // Starts as not confirmed, which stands if the widget is gone by the time the GUI thread gets
    // to it. The lambda captures these locals by reference, so runInGui has to finish before this
    // function returns.
    int answer = 1;
    QPointer<QWidget> weak = widget;
    runInGui([&] {
        if (weak) answer = runPanelDialog(weak, address) ? 1 : 0;
    });
    return answer;
}

}  // namespace zaqgui
