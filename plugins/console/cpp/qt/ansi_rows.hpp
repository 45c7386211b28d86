#pragma once
// Paints list rows whose text carries SGR sequences, in their colours.

#include <QStyledItemDelegate>

namespace console {

class AnsiRows : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override;
    QSize sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const override;
};

}  // namespace console
