#include "zaqgui/trend/trend_grid.hpp"

#include <QResizeEvent>
#include <QSplitter>
#include <QStackedLayout>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>

namespace zaqgui {

namespace {

// What a layout gives a widget at the least: its own minimum where one is set, else its hint.
QSize least(const QWidget* widget) {
    const QSize hint = widget->minimumSizeHint().expandedTo(QSize(0, 0));
    const QSize set = widget->minimumSize();
    return {set.width() > 0 ? set.width() : hint.width(), set.height() > 0 ? set.height() : hint.height()};
}

int along(Qt::Orientation orientation, QSize size) {
    return orientation == Qt::Horizontal ? size.width() : size.height();
}

}  // namespace

TrendGrid::TrendGrid(Qt::Orientation orientation, QWidget* parent) : QWidget(parent), orientation_(orientation) {
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    split_ = new QSplitter(orientation, this);
    tabs_ = new QTabWidget(this);
    tabs_->setDocumentMode(true);
    tabs_->setObjectName(QStringLiteral("trend-tabs"));
    stack_->addWidget(split_);
    stack_->addWidget(tabs_);
    stack_->setCurrentWidget(split_);
}

TrendGrid::~TrendGrid() = default;

void TrendGrid::addTrend(QWidget* trend, const QString& title, int stretch) {
    if (!trend) return;
    trends_.push_back({trend, title});
    if (folded_) {
        tabs_->addTab(trend, title);
    } else {
        split_->addWidget(trend);
        split_->setStretchFactor(split_->count() - 1, stretch);
    }
    updateGeometry();
}

int TrendGrid::unfoldedLength() const {
    int length = 0;
    for (const Trend& trend : trends_) length += along(orientation_, least(trend.widget));
    if (trends_.size() > 1) length += static_cast<int>(trends_.size() - 1) * split_->handleWidth();
    return length;
}

int TrendGrid::tabBarHeight() const {
    // A bar without tabs yet says nothing of the height it takes once it has them.
    if (tabs_->count() > 0) return tabs_->tabBar()->sizeHint().height();
    return fontMetrics().height() + 2 * style()->pixelMetric(QStyle::PM_TabBarTabVSpace, nullptr, this);
}

QSize TrendGrid::minimumSizeHint() const {
    // Folded: the largest trend under the tab bar, whichever way the trends lie.
    QSize most(0, 0);
    for (const Trend& trend : trends_) most = most.expandedTo(least(trend.widget));
    most.rheight() += tabBarHeight();
    return most;
}

QSize TrendGrid::sizeHint() const {
    // No more than the least the grid shows its trends in: a face in a scrolling tab is made
    // as high as its parts' hints add up to, and a grid that hinted at every trend beside the
    // others made a face that could fold them scroll instead.
    return minimumSizeHint();
}

void TrendGrid::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (trends_.size() < 2) return;
    fold(along(orientation_, event->size()) < unfoldedLength());
}

void TrendGrid::fold(bool folded) {
    if (folded == folded_) return;
    folded_ = folded;
    if (folded) {
        splitState_ = split_->saveState();
        for (const Trend& trend : trends_) tabs_->addTab(trend.widget, trend.title);
        stack_->setCurrentWidget(tabs_);
        return;
    }
    while (tabs_->count() > 0) tabs_->removeTab(0);
    for (std::size_t i = 0; i < trends_.size(); ++i) {
        split_->addWidget(trends_[i].widget);
        // A tab page other than the current one is hidden; in the splitter every trend shows.
        trends_[i].widget->show();
    }
    if (!splitState_.isEmpty()) (void)split_->restoreState(splitState_);
    stack_->setCurrentWidget(split_);
}

}  // namespace zaqgui
