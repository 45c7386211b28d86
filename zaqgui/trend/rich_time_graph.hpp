#pragma once
// The plot inside a time graph: several lines of readings against wall-clock time, with its
// own bar of view controls and a readout of the value under the pointer. It is bound to no
// node: its owner hands it lines, readings and the view, and stores every view the person
// makes (viewEdited). Readings are batched: the plot redraws on the display tick when dirty.

#include <QList>
#include <QMetaType>
#include <QString>
#include <QWidget>

#include <functional>

#include "zaqgui/trend/plot_style.hpp"

class QCPAbstractLegendItem;
class QCustomPlot;
class QMouseEvent;

namespace zaqgui {

class RichTimeGraph : public QWidget {
    Q_OBJECT

public:
    struct View {
        bool scroll = true;   // a window of `span` seconds ending at the newest reading; else Scale
        bool follow = true;   // the time axis follows the newest reading
        bool autoY = true;    // the value axes fit the readings on screen
        double span = 600.0;  // seconds; not above 0, or not finite, counts as 600
        int points = 600;     // readings kept per line; outside 1..1000000 counts as 1000000

        // A span that is not a number never compares equal, so such a view is always applied.
        friend bool operator==(const View&, const View&) = default;
    };

    struct Line {
        QString name;   // identifies the line across layouts
        QString label;  // legend text; the name when empty
        bool right = false;
    };

    struct Layout {
        QList<Line> lines;  // a line's position is its row
        QString leftLabel;
        QString rightLabel;
        bool lanes = false;  // every line an on/off step in a lane of its own
    };

    enum class BarPosition { top, bottom };
    // How the bar fits its width: words on the buttons, icons with tooltips, or icons with the
    // way back to live, the zoom, the export and Clear behind a menu.
    enum class BarFit { words, icons, menu };

    // Asks where the picture goes (parent, caption, filter); an empty answer cancels.
    using FileChooser = std::function<QString(QWidget*, const QString&, const QString&)>;

    explicit RichTimeGraph(QWidget* parent = nullptr);
    ~RichTimeGraph() override;

    // Replaces the lines; readings of lines whose name survives stay (shared, not copied).
    void setLines(const Layout& layout);
    // A key that is not finite or a row outside the lines is ignored; a value that is not a
    // number is kept and shows as a gap.
    void addPoint(int row, double key, double value);
    void clearLine(int row);
    void clearAll();
    // The owner's view: applied without viewEdited.
    void setView(const View& view);
    View view() const;
    void setBarPosition(BarPosition position);
    // The export asks this instead of the platform's save dialog.
    void setFileChooser(FileChooser chooser);

    // The largest newest key over the lines that hold readings; minus infinity without any.
    double latestKey() const;
    const QCustomPlot* plot() const;
    BarFit barFit() const;
    void showCursorValues(const QMouseEvent* event);

signals:
    void viewEdited(zaqgui::RichTimeGraph::View view);

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Private;
    Private* d;
    // The constructor's steps.
    void buildPlot();
    void buildBar();
    QWidget* buildReadout();
    void connectControls();
    void fitBar();
    void showBarAs(BarFit fit);

    void applyUserView(const View& view);
    void refresh();
    void syncControls();
    void trimToPoints();
    void followLatest();
    void fitY();
    void updateNotes();
    void zoomY(double factor);
    void exportPng();
    void onModeClicked(bool scroll);
    void onAutoYToggled(bool checked);
    void onBackToLive();
    void onXRangeChanged();
    void onYRangeChanged();
    void onLegendClick(QCPAbstractLegendItem* item);
    bool zoomByWheel(QEvent* event);
};

}  // namespace zaqgui

Q_DECLARE_METATYPE(zaqgui::RichTimeGraph::View)
