#pragma once
// Paints list rows whose text carries SGR sequences, in their colours.

#include <QStyledItemDelegate>

namespace console {

class AnsiRows : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace console
