#pragma once
// A row of widgets that goes on in a second row, and a third, where the width ends: a
// ribbon whose groups all stay in view, where a scrolling row hid its last ones.

#include <QLayout>
#include <QList>

namespace zaqgui {

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent, int spacing = 6);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Lays the items out in rect (or only measures, with place off); answers the height used.
    enum class Place { measure, move };
    int arrange(const QRect& rect, Place place) const;

    QList<QLayoutItem*> items_;
    int gap_;
};

}  // namespace zaqgui
