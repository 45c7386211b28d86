#include "zaqgui/trend/plot_style.hpp"

#include <QLinearGradient>
#include <QPalette>

#include <qcustomplot.h>

namespace zaqgui {

namespace {

QColor plot_style_grey(int level) { return QColor(level, level, level); }

QPen plot_style_thin(const QColor& colour, Qt::PenStyle style) {
    return QPen(QBrush(colour), 1, style, Qt::SquareCap, Qt::BevelJoin);
}

}  // namespace

void stylePlot(QCustomPlot* plot, const QPalette& palette) {
    if (!plot) return;
    const QColor window = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    const bool dark = window.lightness() < 128;
    const QColor gridColour = plot_style_grey(dark ? 90 : 190);

    plot->setBackground(QBrush(window));
    QLinearGradient fade(0, 0, 0, 350);
    fade.setColorAt(0, window);
    fade.setColorAt(1, plot_style_grey(dark ? 22 : 220));
    plot->axisRect()->setBackground(QBrush(fade));

    const QPen axisPen = plot_style_thin(text, Qt::SolidLine);
    for (QCPAxis* axis : {plot->xAxis, plot->yAxis, plot->yAxis2}) {
        axis->setBasePen(axisPen);
        axis->setTickPen(axisPen);
        axis->setSubTickPen(axisPen);
        axis->setTickLabelColor(text);
        axis->setLabelColor(text);
        axis->grid()->setPen(plot_style_thin(gridColour, Qt::DotLine));
        axis->grid()->setSubGridPen(plot_style_thin(plot_style_grey(dark ? 55 : 215), Qt::DotLine));
        axis->grid()->setSubGridVisible(true);
        axis->grid()->setZeroLinePen(Qt::NoPen);
    }
    if (plot->legend && plot->legend->visible()) {
        QColor fill = plot_style_grey(dark ? 45 : 250);
        fill.setAlpha(0xD2);
        plot->legend->setBrush(QBrush(fill));
        plot->legend->setTextColor(text);
        plot->legend->setBorderPen(QPen(gridColour));
    }
}

}  // namespace zaqgui
