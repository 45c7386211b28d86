#include "window/main_window.hpp"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "infra/qt/watcher.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/owner.hpp"
#include "window/control_banner.hpp"
#include "window/panel_tabs.hpp"
#include "window/settings.hpp"
#include "window/status_line.hpp"
#include "window/toolbar.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/panels/exclusive.hpp"
#include "zaqgui/panels/screenshot.hpp"

namespace window {
namespace {

const char* const geometry_key = "mainWindow/geometry";
constexpr int least_console_lines = 8;
constexpr QSize default_size(980, 720);

// The height of that many lines of the console's own text, frame and margins included.
int lines_high(const QWidget& console, int lines) {
    int frame = 0;
    if (const auto* text = qobject_cast<const QPlainTextEdit*>(&console))
        frame = 2 * text->frameWidth() + static_cast<int>(2 * text->document()->documentMargin());
    return lines * console.fontMetrics().lineSpacing() + frame;
}

// Gives the console a third of the splitter the first time the splitter has its size: a
// window that opened on a one-line console hid its own welcome and every answer.
class ConsoleThird : public QObject {
public:
    ConsoleThird(QSplitter* splitter, int least) : QObject(splitter), splitter_(splitter), least_(least) {
        splitter->installEventFilter(this);
        share();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A splitter made while the window shows has its size before it is visible.
        if (watched == splitter_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) share();
        return false;
    }

private:
    void share() {
        if (done_ || !splitter_->isVisible() || splitter_->count() < 2) return;
        const int whole = splitter_->orientation() == Qt::Vertical ? splitter_->height() : splitter_->width();
        if (whole <= 0) return;
        const int console = std::min(whole, std::max(least_, whole / 3));
        splitter_->setSizes({whole - console, console});
        done_ = true;
        splitter_->removeEventFilter(this);
    }

    QSplitter* splitter_;
    int least_;
    bool done_ = false;
};

// While a panel is open below the toolbar the console keeps its least height and the panel
// the rest: beside a third of a 1280 x 800 window the drive's face scrolled its trends out of
// view. A click in the console takes its share back; a split the person drags stays theirs.
class ConsoleRoom : public QObject {
public:
    ConsoleRoom(QSplitter* splitter, QTabWidget* tabs, QWidget* console, int least)
        : QObject(splitter), splitter_(splitter), tabs_(tabs), console_(console), least_(least) {
        splitter->installEventFilter(this);
        console->installEventFilter(this);
        if (auto* area = qobject_cast<QAbstractScrollArea*>(console)) area->viewport()->installEventFilter(this);
        connect(tabs, &QTabWidget::currentChanged, this, [this] {
            kept_ = false;
            follow();
        });
        connect(splitter, &QSplitter::splitterMoved, this, [this] {
            given_ = 0;
            kept_ = true;
        });
    }
    ~ConsoleRoom() override {
        if (console_) {
            console_->removeEventFilter(this);
            if (auto* area = qobject_cast<QAbstractScrollArea*>(console_.data()))
                area->viewport()->removeEventFilter(this);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == splitter_) {
            if (event->type() == QEvent::Resize || event->type() == QEvent::Show) follow();
        } else if (event->type() == QEvent::MouseButtonPress) {
            takeBack();
            kept_ = true;
        }
        return false;
    }

private:
    void follow() {
        if (tabs_->count() > 0 && !kept_)
            give();
        else if (tabs_->count() == 0)
            takeBack();
    }
    void give() {
        if (given_ > 0 || !splitter_->isVisible() || !console_ || console_->isHidden()) return;
        const QList<int> sizes = splitter_->sizes();
        if (sizes.size() < 2 || sizes[1] <= least_) return;
        given_ = sizes[1];
        splitter_->setSizes({sizes[0] + sizes[1] - least_, least_});
    }
    void takeBack() {
        if (given_ <= 0) return;
        const QList<int> sizes = splitter_->sizes();
        const int back = given_;
        given_ = 0;
        if (sizes.size() < 2) return;
        const int whole = sizes[0] + sizes[1];
        splitter_->setSizes({whole - std::min(back, whole), std::min(back, whole)});
    }

    QSplitter* splitter_;
    QTabWidget* tabs_;
    QPointer<QWidget> console_;
    int least_;
    // The console's height before it made room; 0 while it has made none.
    int given_ = 0;
    // The person took the room back or dragged the split: nothing more is taken until the
    // panel in front changes.
    bool kept_ = false;
};

// Keeps the window inside its screen's available area when it first shows and whenever it
// grows: at a scale factor of 2 the default 980 x 720 is 1960 x 1440 device pixels, and a
// geometry restored from a larger screen is as far off, with the console and the status line
// beyond the edge.
class ScreenFit : public QObject {
public:
    explicit ScreenFit(QWidget* window) : QObject(window), window_(window) { window->installEventFilter(this); }

    static void fit(QWidget& window) {
        const QScreen* screen = window.screen();
        if (!screen) return;
        const QRect room = screen->availableGeometry();
        const QRect frame = window.frameGeometry();
        const QSize decoration = frame.size() - window.size();
        const QSize size = window.size().boundedTo(room.size() - decoration);
        if (size != window.size()) window.resize(size);
        const QSize outer = size + decoration;
        const QPoint at(std::clamp(frame.left(), room.left(), std::max(room.left(), room.right() + 1 - outer.width())),
                        std::clamp(frame.top(), room.top(), std::max(room.top(), room.bottom() + 1 - outer.height())));
        // A window nobody placed is left to the window manager unless it would lie outside.
        if (at != frame.topLeft()) window.move(at);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_) return false;
        if (event->type() == QEvent::Show) {
            shown_ = true;
            framed_ = window_->frameGeometry() != window_->geometry();
            fit(*window_);
        } else if (shown_ && !framed_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
                   window_->frameGeometry() != window_->geometry()) {
            // A window manager frames the window after it shows: its title bar pushed the status
            // line off a screen the window had just been fitted to.
            framed_ = true;
            if (!window_->isMaximized() && !window_->isFullScreen()) fit(*window_);
        } else if (shown_ && event->type() == QEvent::Resize && !window_->isMaximized() && !window_->isFullScreen()) {
            // A layout that asks for more than the screen has (a tall face and the console's
            // lines) is held at the screen's edge; the panel scrolls instead.
            if (const QScreen* screen = window_->screen()) {
                const QSize room = screen->availableGeometry().size();
                const QSize outer = window_->frameGeometry().size();
                if (outer.width() > room.width() || outer.height() > room.height()) fit(*window_);
            }
        }
        return false;
    }

private:
    QWidget* window_;
    bool shown_ = false;
    bool framed_ = false;
};

// The console is the window's keyboard. A click on a button, a choice or a tab leaves the keys
// where they were, and a dialog or a chooser that closes over the window hands them back to
// the console: a button that kept them was pressed again by every space of the next line.
class KeyboardHome : public QObject {
public:
    KeyboardHome(QWidget* window, QWidget* console) : QObject(window), window_(window), console_(console) {
        if (QCoreApplication* application = QCoreApplication::instance()) application->installEventFilter(this);
    }

    // A widget of the window that a click would give the keys to and that takes no typing. A
    // scroll area holding a face counts: a click on a button that takes no keys gives them to
    // the nearest widget around it that does.
    static bool clickTakesKeys(const QWidget& widget) {
        if (!(widget.focusPolicy() & Qt::ClickFocus)) return false;
        if (const auto* choice = qobject_cast<const QComboBox*>(&widget)) return !choice->isEditable();
        return qobject_cast<const QAbstractButton*>(&widget) || qobject_cast<const QTabBar*>(&widget) ||
               qobject_cast<const QScrollArea*>(&widget);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        switch (event->type()) {
        // Faces and toolbars are built before they are in the window: each is looked at as it shows.
        case QEvent::Show:
        case QEvent::FocusIn:
            if (widget->window() == window_ && clickTakesKeys(*widget)) widget->setFocusPolicy(Qt::TabFocus);
            break;
        case QEvent::Hide:
            if (closesOverWindow(*widget)) {
                // A menu or a list that closes leaves the keys where they were, if anywhere.
                const Lost lost = widget->windowType() == Qt::Popup ? Lost::only : Lost::orNot;
                QTimer::singleShot(0, this, [this, lost] { giveBack(lost); });
            }
            break;
        default: break;
        }
        return false;
    }

private:
    bool closesOverWindow(const QWidget& widget) const {
        if (!widget.isWindow() || &widget == window_) return false;
        switch (widget.windowType()) {
        case Qt::ToolTip:
        case Qt::SplashScreen:
        case Qt::Desktop: return false;
        default: break;
        }
        const QWidget* parent = widget.parentWidget();
        return !parent || parent->window() == window_;
    }

    // Whether keys go back only when nothing has them.
    enum class Lost { only, orNot };

    // Another window the person is in keeps its keys; without a window manager nothing
    // activates this one again once the dialog over it is gone.
    void giveBack(Lost lost) {
        if (!console_ || !window_->isVisible() || window_->isMinimized() || !console_->isVisible()) return;
        if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return;
        if (lost == Lost::only && QApplication::focusWidget()) return;
        // A menu that closed can still be the active window for a moment.
        const QWidget* active = QApplication::activeWindow();
        if (active && active != window_ && active->isVisible()) return;
        if (active != window_) window_->activateWindow();
        console_->setFocus(Qt::OtherFocusReason);
    }

    QWidget* window_;
    QPointer<QWidget> console_;
};

}  // namespace

struct MainWindow::Private {
    std::string title;
    std::string version;
    QWidget* console = nullptr;
    PanelTabs* tabs = nullptr;
    QVBoxLayout* layout = nullptr;
    Toolbar* toolbar = nullptr;
    QSplitter* splitter = nullptr;
    StatusLine* statusLine = nullptr;
    ControlBanner* banner = nullptr;
    infra::Owner screenshots{"window screenshots"};
};

MainWindow::MainWindow(QWidget* console, std::string name, std::string version, QWidget* parent)
    : QWidget(parent), d(std::make_unique<Private>()) {
    setObjectName("main-window");
    d->title = std::move(name);
    d->version = std::move(version);
    d->console = console;
    setWindowTitle(zaqgui::toQString(d->title));

    // Unchecked: the window publishes its own nodes under /plugins/window.
    if (infra::unchecked::mkdirp(infra::path("/plugins/window"), nullptr, true))
        (void)infra::unchecked::insert(infra::path("/plugins/window/shot"), zaqgui::makeScreenshot(this),
                                       &d->screenshots);

    d->tabs = new PanelTabs(infra::path(infra::setting_text(tabs_source_setting)), this);
    veilToken = zaqgui::setMainWindow(d->tabs);
    connect(d->tabs, &QTabWidget::tabCloseRequested, d->tabs, [tabs = d->tabs](int index) { tabs->closeTab(index); });

    d->layout = new QVBoxLayout(this);
    d->layout->setContentsMargins(0, 0, 0, 0);
    d->layout->setSpacing(2);

    d->banner = new ControlBanner(this);
    QPointer<ControlBanner> banner = d->banner;
    noticeToken = zaqgui::holdControlNoticeHandler([banner](const std::optional<zaqgui::ControlNotice>& notice) {
        if (banner) banner->setNotice(notice);
    });

    if (d->console) new KeyboardHome(this, d->console);
    rebuild();

    resize(default_size);
    new ScreenFit(this);
    if (infra::setting_flag(remember_geometry_setting)) {
        restoreGeometry(QSettings().value(geometry_key).toByteArray());
        if (QCoreApplication* application = QCoreApplication::instance()) {
            QPointer<MainWindow> self = this;
            connect(application, &QCoreApplication::aboutToQuit, this, [self] {
                if (self) QSettings().setValue(geometry_key, self->saveGeometry());
            });
        }
    }

    // Structure: the window's settings decide its bars and their layout; a change rebuilds them.
    auto* settings = new infra::qt::Watcher(infra::path(settingPath("window")), this, infra::WatchFilter{});
    connect(settings, &infra::qt::Watcher::changed, this, [this] { rebuild(); });

    QPointer<MainWindow> self = this;
    exclusiveToken = zaqgui::holdExclusiveHandler([self](bool on) {
        if (!self) return;
        if (self->d->toolbar) self->d->toolbar->setEnabled(!on);
        self->d->tabs->setExclusive(on);
    });
}

MainWindow::~MainWindow() {
    noticeToken.reset();
    zaqgui::clearMainWindow(veilToken);
    exclusiveToken.reset();
    d.reset();
}

void MainWindow::rebuild() {
    if (d->console) d->console->setParent(this);
    d->tabs->setParent(this);
    delete d->toolbar;
    delete d->splitter;
    delete d->statusLine;
    d->toolbar = nullptr;
    d->splitter = nullptr;
    d->statusLine = nullptr;

    d->toolbar = new Toolbar(this);
    d->toolbar->setEnabled(!zaqgui::Exclusive::active());
    d->layout->addWidget(d->toolbar, 0);

    const bool right = infra::setting_line(layout_setting) == "console-right";
    d->splitter = new QSplitter(right ? Qt::Horizontal : Qt::Vertical, this);
    d->splitter->setObjectName("console-split");
    d->splitter->addWidget(d->tabs);
    if (d->console) d->splitter->addWidget(d->console);
    d->splitter->setStretchFactor(0, 1);
    if (d->console) d->splitter->setStretchFactor(1, 0);
    d->splitter->setChildrenCollapsible(infra::setting_flag(console_collapsible_setting));
    d->tabs->show();
    const QString split_key = right ? "mainWindow/split-right" : "mainWindow/split-bottom";
    const bool remember = infra::setting_flag(remember_geometry_setting);
    if (d->console) {
        const int least = right
                              ? settingInt(console_min_setting)
                              : std::max(settingInt(console_min_setting), lines_high(*d->console, least_console_lines));
        if (right)
            d->console->setMinimumWidth(least);
        else
            d->console->setMinimumHeight(least);
        d->splitter->setSizes({right ? width() : height(), least});
        d->console->setVisible(!infra::setting_flag(console_hidden_setting));
        // At the right the console keeps its narrow start: the panels want the width. A split
        // the person made is theirs. The room is made after the third is given: the filter
        // installed last runs first.
        if (!right && (!remember || QSettings().value(split_key).toByteArray().isEmpty())) {
            new ConsoleRoom(d->splitter, d->tabs, d->console, least);
            new ConsoleThird(d->splitter, least);
        }
    }
    if (remember) zaqgui::rememberSplitter(d->splitter, split_key);
    d->layout->addWidget(d->splitter, 1);

    d->tabs->setTabsClosable(infra::setting_flag(tabs_closable_setting));

    if (infra::setting_flag(status_bar_enabled_setting)) {
        const std::string progress = infra::setting_text(status_bar_progress_setting);
        d->statusLine = new StatusLine(infra::path(infra::setting_text(status_bar_source_setting)),
                                       infra::setting_flag(status_bar_version_setting) ? d->version : std::string(),
                                       this, progress.empty() ? infra::path("/") : infra::path(progress));
        d->layout->addWidget(d->statusLine, 0);
    }
    d->layout->removeWidget(d->banner);
    d->layout->addWidget(d->banner, 0);
}

void MainWindow::setConsoleHidden(bool hidden) {
    // Unchecked: the window keeps its own layout setting for whoever sits at it.
    (void)infra::unchecked::write(infra::setting_address(console_hidden_setting), hidden ? "1" : "0");
    if (d->console) d->console->setVisible(!hidden);
}

Qt::Orientation MainWindow::consoleOrientation() const {
    return d->splitter ? d->splitter->orientation() : Qt::Vertical;
}

bool MainWindow::consoleHidden() const {
    if (d->console) return d->console->isHidden();
    return infra::setting_flag(console_hidden_setting);
}

PanelTabs* MainWindow::tabs() const { return d->tabs; }
StatusLine* MainWindow::statusLine() const { return d->statusLine; }
Toolbar* MainWindow::toolbar() const { return d->toolbar; }

}  // namespace window
