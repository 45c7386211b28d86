#pragma once
// A widget's mark as a person sees it: the property it is keyed by and the colour Qt paints
// the widget's text in once the application's style sheet has been matched against it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QWidget>

#include "zaqgui/status_colours.hpp"

namespace test_marks {

inline QString markOf(const QWidget& widget) { return widget.property(zaqgui::mark_property).toString(); }

inline QColor painted(const QWidget& widget) { return widget.palette().color(widget.foregroundRole()); }

// Marked as `mark`, its text painted in `colour`.
inline testing::AssertionResult marked(const QWidget& widget, const char* mark, const QColor& colour) {
    if (markOf(widget) != QLatin1StringView(mark))
        return testing::AssertionFailure() << "marked \"" << markOf(widget).toStdString() << "\", not " << mark;
    if (painted(widget) != colour)
        return testing::AssertionFailure()
               << "painted " << painted(widget).name().toStdString() << ", not " << colour.name().toStdString();
    return testing::AssertionSuccess();
}

// No mark, and the text in the application's colour for it.
inline testing::AssertionResult unmarked(const QWidget& widget) {
    if (!markOf(widget).isEmpty())
        return testing::AssertionFailure() << "still marked \"" << markOf(widget).toStdString() << "\"";
    const QColor plain = QApplication::palette(&widget).color(widget.foregroundRole());
    if (painted(widget) != plain)
        return testing::AssertionFailure()
               << "painted " << painted(widget).name().toStdString() << ", not " << plain.name().toStdString();
    return testing::AssertionSuccess();
}

}  // namespace test_marks
