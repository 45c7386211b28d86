#pragma once
// Trends side by side, or one above another, in a splitter while each gets the room its plot
// needs, and one tab each while they do not: a trend squeezed below its floor shows its
// legend over no plot and no time axis. The grid asks its parent for no more than one trend's
// room, as its least and as its hint, so a face that fits one trend fits on a small screen.

#include <QString>
#include <QWidget>

#include <vector>

class QSplitter;
class QStackedLayout;
class QTabWidget;

namespace zaqgui {

class TrendGrid : public QWidget {
public:
    explicit TrendGrid(Qt::Orientation orientation, QWidget* parent = nullptr);
    ~TrendGrid() override;

    // The trend's tab says `title` while the grid is folded.
    void addTrend(QWidget* trend, const QString& title, int stretch = 1);
    // Where the trends lie while they fit; its state is what a remembered split keeps.
    QSplitter* splitter() const { return split_; }
    QTabWidget* tabs() const { return tabs_; }
    bool folded() const { return folded_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Trend {
        QWidget* widget;
        QString title;
    };
    // The room the trends take one beside the other along the splitter.
    int unfoldedLength() const;
    int tabBarHeight() const;
    void fold(bool folded);

    Qt::Orientation orientation_;
    QStackedLayout* stack_ = nullptr;
    QSplitter* split_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    std::vector<Trend> trends_;
    QByteArray splitState_;
    bool folded_ = false;
};

}  // namespace zaqgui
