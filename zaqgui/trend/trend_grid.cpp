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
    if (lie_ != Lie::split) {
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

QSize TrendGrid::leastTrend() const {
    QSize most(0, 0);
    for (const Trend& trend : trends_) {
        const auto* inner = dynamic_cast<const TrendGrid*>(trend.widget);
        most = most.expandedTo(inner ? inner->leastTrend() : least(trend.widget));
    }
    return most;
}

QSize TrendGrid::minimumSizeHint() const {
    // Folded: the largest trend under one row of tabs, whichever way the trends lie.
    QSize most = leastTrend();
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
    if (trends_.size() < 2 || lent_) return;
    if (along(orientation_, event->size()) >= unfoldedLength()) return lie(Lie::split);
    for (const Trend& trend : trends_)
        if (const auto* inner = dynamic_cast<const TrendGrid*>(trend.widget);
            inner && along(inner->orientation_, event->size()) < inner->unfoldedLength())
            return lie(Lie::flat);
    lie(Lie::tabs);
}

void TrendGrid::lie(Lie wanted) {
    if (wanted == lie_) return;
    if (lie_ == Lie::split) splitState_ = split_->saveState();
    while (tabs_->count() > 0) tabs_->removeTab(0);
    if (lie_ == Lie::flat)
        for (const Trend& trend : trends_)
            if (auto* inner = dynamic_cast<TrendGrid*>(trend.widget)) inner->takeBack();
    lie_ = wanted;
    place();
}

void TrendGrid::place() {
    if (lie_ == Lie::split) {
        for (const Trend& trend : trends_) {
            split_->addWidget(trend.widget);
            // A tab page other than the current one is hidden; in the splitter every trend shows.
            trend.widget->show();
        }
        if (!splitState_.isEmpty()) (void)split_->restoreState(splitState_);
        stack_->setCurrentWidget(split_);
        return;
    }
    for (const Trend& trend : trends_) {
        auto* inner = lie_ == Lie::flat ? dynamic_cast<TrendGrid*>(trend.widget) : nullptr;
        if (!inner) {
            tabs_->addTab(trend.widget, trend.title);
            continue;
        }
        for (const Trend& lent : inner->lend()) tabs_->addTab(lent.widget, lent.title);
        // Emptied, and left where a tab of it was: out of sight until it has its trends again.
        inner->hide();
    }
    stack_->setCurrentWidget(tabs_);
}

std::vector<TrendGrid::Trend> TrendGrid::lend() {
    // One level of tabs is lent: what a grid inside this one lent comes back first.
    if (lie_ == Lie::flat) lie(Lie::tabs);
    if (lie_ == Lie::split) splitState_ = split_->saveState();
    while (tabs_->count() > 0) tabs_->removeTab(0);
    lent_ = true;
    return trends_;
}

void TrendGrid::takeBack() {
    if (!lent_) return;
    lent_ = false;
    place();
}

}  // namespace zaqgui
