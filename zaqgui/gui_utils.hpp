#pragma once
// Small helpers many widgets and dialogs share: UTF-8 into Qt text, whether a node holds a
// number, the colour of a status value, and splitters that remember their layout.

#include <QSize>
#include <QString>

#include <chrono>
#include <string>
#include <string_view>

#include "infra/tree/path.hpp"

class QSplitter;
class QWidget;

namespace zaqgui {

// How often a bound widget repaints what its watchers marked: about 25 Hz, however fast
// the nodes change.
inline constexpr std::chrono::milliseconds display_tick{40};

// A view with a null data pointer gives a null QString, an empty one an empty QString.
QString toQString(std::string_view text);
// The node's value, trimmed, is a finite number; an unreadable node is not.
bool nodeFlag(const infra::path& node);
// "#rrggbb" for the status level that the field's schema gives the displayed text.
std::string valueStyle(const infra::path& field, std::string_view text);
// Restores the splitter's layout stored under the key and stores it again on every move.
// GUI thread.
void rememberSplitter(QSplitter* splitter, const QString& key);
// A horizontal splitter of two widgets, the second taking the extra room. GUI thread.
QSplitter* splitPair(QWidget* parent, QWidget* first, QWidget* second, const QString& key, int width);
// The size within the available area of the widget's screen (the primary one before it has
// one), less room for a window's frame and title.
QSize withinScreen(QSize size, const QWidget* widget);
// Sizes a window to its layout's hint within its screen: Qt's own first size stops at two
// thirds of the screen, too small for a page whose buttons sit at the bottom.
void fitToScreen(QWidget* window);

}  // namespace zaqgui
