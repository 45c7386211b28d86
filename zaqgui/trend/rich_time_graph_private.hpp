#pragma once
// What the files of the rich time graph share: its private state, the fit Auto Y keeps per line,
// the guard round every reaction and the marker of the graph's own axis moves.

#include "zaqgui/gui_utils.hpp"

#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegion>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include "zaqgui/trend/rich_time_graph.hpp"

namespace zaqgui::detail {

constexpr int most_points = 1000000;
constexpr double default_span = 600.0;

// What Auto Y found in a line's readings on the last tick, so that the next tick, whose window
// moved on by a few readings, looks only at the readings that left it and those that came.
struct LineFit {
    bool valid = false;
    const QCPGraphDataContainer* data = nullptr;
    double from = 0;  // the window's start
    double seen = 0;  // the newest key looked at; minus infinity without any
    double lo = 0;    // the lowest and highest finite value; infinities without any
    double hi = 0;
    // The largest key trimmed away since: the fit holds while it lies before the window.
    double trimmed = -std::numeric_limits<double>::infinity();
};

// Runs a reaction so that nothing it throws reaches Qt's event loop.
template <class F>
void guarded(const char* what, F&& reaction) {
    try {
        reaction();
    } catch (const std::exception& failure) {
        qWarning("time graph: %s failed: %s", what, failure.what());
    } catch (...) {
        qWarning("time graph: %s failed", what);
    }
}

// Marks the graph's own axis moves, so the axis reactions do not take them for the person's.
class Adjusting {
public:
    explicit Adjusting(bool& flag) : flag_(flag), before_(std::exchange(flag, true)) {}
    ~Adjusting() { flag_ = before_; }
    Adjusting(const Adjusting&) = delete;
    Adjusting& operator=(const Adjusting&) = delete;

private:
    bool& flag_;
    bool before_;
};

QString default_choice(QWidget* parent, const QString& caption, const QString& filter);

}  // namespace zaqgui::detail

namespace zaqgui {

struct RichTimeGraph::Private {
    QTimer* timer = nullptr;
    QCustomPlot* plot = nullptr;
    QCPItemText* offscreenNote = nullptr;
    QCPItemText* rangeNote = nullptr;
    QWidget* bar = nullptr;
    QVBoxLayout* outer = nullptr;
    QToolButton* autoscale = nullptr;
    QToolButton* zoomIn = nullptr;
    QToolButton* zoomOut = nullptr;
    QToolButton* exporter = nullptr;
    QPushButton* scale = nullptr;
    QPushButton* scroll = nullptr;
    QPushButton* autoY = nullptr;
    QPushButton* clear = nullptr;
    QToolButton* more = nullptr;
    QLabel* spanLabel = nullptr;
    QLabel* depthLabel = nullptr;
    QComboBox* spanList = nullptr;
    QComboBox* depthList = nullptr;
    BarFit fit = BarFit::words;
    // The bar's width in each fit, measured once per style and font; empty until then.
    QList<int> fitWidths;
    QLabel* timeLabel = nullptr;
    QLabel* valueLabel = nullptr;
    Layout layout;
    View view;
    QList<detail::LineFit> fits;  // by row
    bool adjusting = false;
    bool dirty = false;
    FileChooser chooser = detail::default_choice;
};

}  // namespace zaqgui
