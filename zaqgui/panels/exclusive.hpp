#pragma once
// Exclusive mode: while a widget holds the floor, the main window and every open panel
// outside it wear a grey veil and ignore input. Exclusive windows stack; the scope object
// pushes one for its lifetime. GUI thread only.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

namespace zaqgui {

// Makes the widget (null: none) the exclusive one and veils everything else.
void applyExclusive(QWidget* widget);
// Removes every veil and the input filter.
void liftExclusive();

// One entry of the stack of exclusive windows.
struct ExclusiveHolder {
    QWidget* widget = nullptr;
};
void pushExclusive(ExclusiveHolder& holder, QWidget* widget);
void popExclusive(ExclusiveHolder& holder);

class Exclusive {
public:
    // Null veils every window, the exclusive one included.
    explicit Exclusive(QWidget* widget);
    ~Exclusive();
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

    // True while the stack holds a live entry (or a null one).
    static bool active();

private:
    ExclusiveHolder holder_;
};

// The grey cover on a veiled window; follows its size.
class Veil : public QWidget {
public:
    explicit Veil(QWidget* parent);
    ~Veil() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> parent_;
};

// Swallows input meant for the veiled windows.
class Swallow : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// The widgets under a veil now, live ones only.
std::vector<QWidget*> veiledWindows();

}  // namespace zaqgui
