#pragma once
// Finding a face's widgets as its layout names them.

#include <QString>
#include <QVariant>
#include <QWidget>

namespace tavrin_test {

// The face's widget of that class whose `node` property names the node; null when the face
// is null or holds none.
template <class W = QWidget>
W* bound_to(const QWidget* face, const char* node) {
    if (!face) return nullptr;
    for (W* widget : face->findChildren<W*>())
        if (widget->property("node").toString() == node) return widget;
    return nullptr;
}

}  // namespace tavrin_test
