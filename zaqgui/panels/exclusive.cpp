/*
 * Keeps a stack of exclusive widgets and puts its top entry into effect by veiling the other
 * windows and filtering their input. A push lifts the veils in force, adds its entry and applies
 * it; a pop lifts, removes its entry and applies whatever is then on top. Applying appends to one
 * shared state, so a lift has to come before each new apply. Widgets are held through QPointer, so
 * a deleted one reads as null instead of dangling.
 */
#include "zaqgui/panels/exclusive.hpp"

#include <QCoreApplication>
#include <QEvent>

#include "zaqgui/callbacks.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace zaqgui {
namespace {

struct ExclusiveState {
    // Null both for an entry that veils everything and after the widget was deleted; either way
    // Swallow then blocks input to each veiled window.
    QPointer<QWidget> exclusive;
    // The veils are children of the windows they cover and die with them, so these pointers may go
    // null before the lift.
    std::vector<QPointer<Veil>> veils;
    std::vector<QPointer<QWidget>> veiled;
    Swallow* filter = nullptr;
};

ExclusiveState& exclusive_state() {
    static ExclusiveState state;
    return state;
}

// A stack entry remembers whether it was pushed with a widget, so a null entry stays
// while a deleted widget's entry is pruned.
struct ExclusiveEntry {
    QPointer<QWidget> widget;
    bool veilsEverything = false;
    // An entry pushed with null has veilsEverything set and is never dead; one pushed with a
    // widget is dead once that widget is deleted.
    bool dead() const { return !veilsEverything && !widget; }
};

std::vector<ExclusiveEntry>& exclusive_stack() {
    static std::vector<ExclusiveEntry> stack;
    return stack;
}

void exclusive_prune() {
    std::erase_if(exclusive_stack(), [](const ExclusiveEntry& e) { return e.dead(); });
}

// Inside the ancestor's own window: a window of its own (a panel frame whose Qt parent is
// the main window) is not covered by the ancestor's veil, so it does not count as inside.
bool exclusive_inside(QWidget* widget, QWidget* ancestor) {
    for (QWidget* at = widget; at; at = at->parentWidget()) {
        if (at == ancestor) return true;
        if (at->isWindow()) return false;
    }
    return false;
}

void exclusive_veil(QWidget* window) {
    ExclusiveState& state = exclusive_state();
    state.veiled.emplace_back(window);
    // Owned by the window through the Qt parent; the state keeps a weak pointer for the lift.
    auto* veil = new Veil(window);
    veil->setObjectName(QStringLiteral("exclusive-veil"));
    veil->setAutoFillBackground(false);
    // A plain QWidget subclass paints a style sheet background only with this attribute.
    veil->setAttribute(Qt::WA_StyledBackground);
    veil->setStyleSheet(QStringLiteral("background-color: rgba(128,128,128,48);"));
    veil->setGeometry(0, 0, window->width(), window->height());
    window->installEventFilter(veil);
    veil->raise();
    veil->show();
    state.veils.emplace_back(veil);
}

}  // namespace

Veil::Veil(QWidget* parent) : QWidget(parent), parent_(parent) {}

Veil::~Veil() {
    // During the parent's own destruction the pointer is already null and there is nothing to
    // remove.
    if (parent_) parent_->removeEventFilter(this);
}

bool Veil::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent_.data() && event->type() == QEvent::Resize)
        setGeometry(0, 0, parent_->width(), parent_->height());
    return false;
}

bool Swallow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TabletPress:
    case QEvent::TabletRelease: break;
    default: return false;
    }
    // An application filter also sees events sent to objects that are not widgets, such as
    // QWindow; those pass here and are judged when they reach a widget.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget) return false;
    ExclusiveState& state = exclusive_state();
    if (QWidget* exclusive = state.exclusive.data()) {
        if (exclusive_inside(widget, exclusive)) return false;
        // Siblings of the exclusive widget in its window stay usable, because applyExclusive puts
        // no veil on that window.
        if (widget->window() == exclusive->window()) return false;
    }
    for (const QPointer<QWidget>& veiled : state.veiled)
        if (veiled && exclusive_inside(widget, veiled.data())) return true;
    return false;
}

void applyExclusive(QWidget* widget) {
    ExclusiveState& state = exclusive_state();
    state.exclusive = widget;
    QWidget* main = mainWindow();
    if (main && (!widget || main->window() != widget->window())) exclusive_veil(main);
    for (QWidget* panel : topWindows()) {
        if (widget && panel->window() == widget->window()) continue;
        // A panel docked in the main window shares that window's veil; a second one would darken
        // it twice.
        if (main && exclusive_inside(panel, main)) continue;
        exclusive_veil(panel);
    }
    applyExclusiveHandler(true);
    if (!state.filter) {
        state.filter = new Swallow;
        if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(state.filter);
    }
}

void liftExclusive() {
    ExclusiveState& state = exclusive_state();
    for (const QPointer<Veil>& veil : state.veils) {
        if (!veil) continue;
        // Hidden at once, since deleteLater acts only when control returns to the event loop.
        veil->hide();
        veil->deleteLater();
    }
    state.veils.clear();
    state.veiled.clear();
    state.exclusive = nullptr;
    applyExclusiveHandler(false);
    if (state.filter) {
        if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(state.filter);
        state.filter->deleteLater();
        state.filter = nullptr;
    }
}

std::vector<QWidget*> veiledWindows() {
    std::vector<QWidget*> live;
    for (const QPointer<QWidget>& veiled : exclusive_state().veiled)
        if (veiled) live.push_back(veiled.data());
    return live;
}

void pushExclusive(ExclusiveHolder& holder, QWidget* widget) {
    holder.widget = widget;
    exclusive_prune();
    std::vector<ExclusiveEntry>& stack = exclusive_stack();
    // Without this lift the earlier entry's veils would stay, possibly over the widget now being
    // pushed.
    if (!stack.empty()) liftExclusive();
    stack.push_back({widget, widget == nullptr});
    applyExclusive(widget);
}

void popExclusive(ExclusiveHolder& holder) {
    liftExclusive();
    std::vector<ExclusiveEntry>& stack = exclusive_stack();
    for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry) {
        // A null holder matches only an entry pushed with null. If the holder's widget was
        // deleted, its entry reads null and does not match; the prune below removes it.
        if (entry->widget.data() == holder.widget && (holder.widget || entry->veilsEverything)) {
            // Converts the reverse iterator to the forward one for the same element: with three
            // entries, rbegin() stands for index 2 and std::next(rbegin()).base() points at index
            // 2.
            stack.erase(std::next(entry).base());
            break;
        }
    }
    exclusive_prune();
    // The entry below takes over again, so closing an inner exclusive window returns the floor to
    // the outer one.
    if (!stack.empty()) applyExclusive(stack.back().widget.data());
}

Exclusive::Exclusive(QWidget* widget) { pushExclusive(holder_, widget); }

Exclusive::~Exclusive() {
    try {
        popExclusive(holder_);
    } catch (...) {
        // A scope ends quietly; the stack stays as it was.
    }
}

bool Exclusive::active() {
    exclusive_prune();
    return !exclusive_stack().empty();
}

}  // namespace zaqgui
