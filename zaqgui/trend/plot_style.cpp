#include "zaqgui/trend/plot_style.hpp"

#include <QLinearGradient>
#include <QPalette>

#include <qcustomplot.h>

namespace zaqgui {

namespace plot_style_cpp {

QColor grey(int level) { return QColor(level, level, level); }

QPen thin(const QColor& colour, Qt::PenStyle style) {
    return QPen(QBrush(colour), 1, style, Qt::SquareCap, Qt::BevelJoin);
}

}  // namespace plot_style_cpp

void stylePlot(QCustomPlot* plot, const QPalette& palette) {
    using namespace plot_style_cpp;
    if (!plot) return;
    const QColor window = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    const bool dark = window.lightness() < 128;
    const QColor gridColour = grey(dark ? 90 : 190);

    plot->setBackground(QBrush(window));
    QLinearGradient fade(0, 0, 0, 350);
    fade.setColorAt(0, window);
    fade.setColorAt(1, grey(dark ? 22 : 220));
    plot->axisRect()->setBackground(QBrush(fade));

    const QPen axisPen = thin(text, Qt::SolidLine);
    for (QCPAxis* axis : {plot->xAxis, plot->yAxis, plot->yAxis2}) {
        axis->setBasePen(axisPen);
        axis->setTickPen(axisPen);
        axis->setSubTickPen(axisPen);
        axis->setTickLabelColor(text);
        axis->setLabelColor(text);
        axis->grid()->setPen(thin(gridColour, Qt::DotLine));
        axis->grid()->setSubGridPen(thin(grey(dark ? 55 : 215), Qt::DotLine));
        axis->grid()->setSubGridVisible(true);
        axis->grid()->setZeroLinePen(Qt::NoPen);
    }
    if (plot->legend && plot->legend->visible()) {
        QColor fill = grey(dark ? 45 : 250);
        fill.setAlpha(0xD2);
        plot->legend->setBrush(QBrush(fill));
        plot->legend->setTextColor(text);
        plot->legend->setBorderPen(QPen(gridColour));
    }
}

}  // namespace zaqgui
