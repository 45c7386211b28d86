/*
 * Lays items out from left to right and starts a new row where the next one would pass the right
 * edge. arrange does this both for heightForWidth, which only measures, and for setGeometry, which
 * moves the items, so the height answered and the rows made agree for the same width. The layout
 * owns its items until takeAt hands one out.
 */
#include "zaqgui/widgets/flow_layout.hpp"

#include <QWidget>

#include <algorithm>

namespace zaqgui {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {}

// takeAt answers null once the list is empty, which ends the loop. Deleting a widget's item leaves
// the widget itself to its parent.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), Place::measure); }

// As wide as its widest item: anything narrower would cut that item.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

// One row of everything.
QSize FlowLayout::sizeHint() const {
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        width += item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
        ++shown;
    }
    const QMargins margins = contentsMargins();
    // Gaps lie between shown items only: widths 40, 40 and 30 with a gap of 6 make 122 before the
    // margins. With nothing shown, max keeps the gap count from being -1.
    return {width + gap_ * std::max(0, shown - 1) + margins.left() + margins.right(),
            height + margins.top() + margins.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, Place::move);
}

int FlowLayout::arrange(const QRect& rect, Place place) const {
    const QRect inner = rect.marginsRemoved(contentsMargins());
    int x = inner.x();
    int y = inner.y();
    int row_height = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint().boundedTo(QSize(inner.width(), QWIDGETSIZE_MAX));
        // The first item of a row never wraps, or an item as wide as the row would leave a blank
        // row above it. QRect::right() is x + width - 1, hence the + 1: in a width of 100 with a
        // gap of 6, an item of 54 after one of 40 ends at exactly 100 and stays.
        if (x > inner.x() && x + hint.width() > inner.right() + 1) {
            x = inner.x();
            y += row_height + gap_;
            row_height = 0;
        }
        if (place == Place::move) item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + gap_;
        row_height = std::max(row_height, hint.height());
    }
    const QMargins margins = contentsMargins();
    // y already holds the top margin and the offset of rect, so the offset is taken off and only
    // the bottom margin added.
    return y + row_height - rect.y() + margins.bottom();
}

}  // namespace zaqgui
