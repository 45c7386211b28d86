#pragma once
// The one look of the library's plots, taken from a palette.

class QCustomPlot;
class QPalette;

namespace zaqgui {

// Background, axis-rect gradient, axis, grid and legend pens and text colours; a dark look
// when the palette's window colour has a lightness below 128.
void stylePlot(QCustomPlot* plot, const QPalette& palette);

}  // namespace zaqgui
