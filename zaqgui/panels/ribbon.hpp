#pragma once
// The control area at the top of a panel: groups of tool widgets either in one scrolling
// row or as one tab per group, as /settings/panels/ribbon says.

#include <QString>

#include <vector>

class QScrollArea;
class QWidget;

namespace zaqgui {

// One group of a ribbon; null widgets are skipped.
struct RibbonPage {
    QString title;
    std::vector<QWidget*> widgets;
};

// How a strip meets a width its tools do not fit: one row that scrolls sideways, or rows
// that wrap so that every tool stays in view.
enum class RibbonRows { scroll, wrap };

// Wraps the widget in a frameless sideways-scrolling area as tall as its content.
QScrollArea* scrollStrip(QWidget* widget);
// One row of the tools in a scrolling strip, the trailing widgets fixed at its right end.
QWidget* ribbonStrip(const std::vector<QWidget*>& tools, const std::vector<QWidget*>& trailing,
                     RibbonRows rows = RibbonRows::scroll);
// The leading widgets on every page, the pages, the trailing widgets at the right end;
// a new parentless widget for the caller to place.
QWidget* buildRibbon(const std::vector<QWidget*>& leading, const std::vector<RibbonPage>& pages,
                     const std::vector<QWidget*>& trailing, RibbonRows rows = RibbonRows::scroll);

}  // namespace zaqgui
