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
    // In tabs; a grid inside a folded one that would fold too lends its trends to the outer
    // grid's tabs, so that one row of tabs shows, not two.
    bool folded() const { return lie_ != Lie::split; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Trend {
        QWidget* widget;
        QString title;
    };
    // In the split, one tab each, or one tab for each trend of the grids inside too.
    enum class Lie { split, tabs, flat };

    // The room the trends take one beside the other along the splitter.
    int unfoldedLength() const;
    // The least room of the largest trend, those of the grids inside included.
    QSize leastTrend() const;
    int tabBarHeight() const;
    void lie(Lie wanted);
    // Hands the trends to the grid around this one and takes them back.
    std::vector<Trend> lend();
    void takeBack();
    void place();

    Qt::Orientation orientation_;
    QStackedLayout* stack_ = nullptr;
    QSplitter* split_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    std::vector<Trend> trends_;
    QByteArray splitState_;
    Lie lie_ = Lie::split;
    bool lent_ = false;
};

}  // namespace zaqgui
