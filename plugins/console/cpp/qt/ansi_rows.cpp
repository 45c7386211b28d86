/*
 * Draws a list row in two layers: the style paints the item without its text, then a QTextDocument
 * made from that text paints the coloured characters on top. paint() and sizeHint() set up their
 * documents with the same font and no margin, so the size asked for fits what is drawn. Both work
 * on a copy of the option and keep nothing between calls.
 */
#include "plugins/console/cpp/qt/ansi_rows.hpp"

#include <algorithm>

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QTextDocument>

#include "plugins/console/cpp/qt/ansi_format.hpp"
#include "plugins/console/cpp/text/ansi_text.hpp"

namespace console {

namespace {

// Escapes first and replaces spaces second, or the entities would be escaped too.
QString plain_html(const QString& text) {
    QString t = text.toHtmlEscaped();
    t.replace(QLatin1Char(' '), QStringLiteral("&nbsp;"));
    return t;
}

}  // namespace

void AnsiRows::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    QString text = opt.text;
    // Leaves the style to draw background and selection, without the raw text and its escape bytes
    // showing beneath the document.
    opt.text.clear();
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

    // bytes only points into utf8, so the array has to live as long as the view is used.
    QByteArray utf8 = text.toUtf8();
    std::string_view bytes(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    QTextDocument document;
    document.setDefaultFont(opt.font);
    if (opt.state & QStyle::State_Selected) {
        // A selected row shows in the highlight colour alone, so its own colours cannot hide it.
        QColor colour = opt.palette.color(QPalette::Current, QPalette::HighlightedText);
        // Must precede setHtml(), because Qt applies a default style sheet only to HTML set after
        // it.
        document.setDefaultStyleSheet(QStringLiteral("body { color: %1; }").arg(colour.name()));
        std::string stripped = strip_ansi(bytes);
        document.setHtml(
            QStringLiteral("<body>%1</body>")
                .arg(plain_html(QString::fromUtf8(stripped.data(), static_cast<qsizetype>(stripped.size())))));
    } else {
        document.setHtml(ansi_to_html(bytes));
    }
    document.setDocumentMargin(0);

    QRect rect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget);
    painter->save();
    // The document draws from the origin, so the painter is moved to the text area and centred in
    // its height: text 16 high in an area of 20 starts 2 below the top. The save and restore keep
    // this shift from the rows painted next.
    painter->translate(rect.left(), rect.top() + (rect.height() - static_cast<int>(document.size().height())) / 2);
    document.drawContents(painter, QRectF());
    painter->restore();
}

QSize AnsiRows::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    QByteArray utf8 = opt.text.toUtf8();
    QTextDocument document;
    document.setDefaultFont(opt.font);
    document.setHtml(ansi_to_html(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
    document.setDocumentMargin(0);
    // The base class's height is the lower bound, so a row does not get flatter than an ordinary
    // one.
    int height = std::max(static_cast<int>(document.size().height()),
                          QStyledItemDelegate::sizeHint(option, index).height());
    return QSize(static_cast<int>(document.idealWidth()) + 8, height);
}

}  // namespace console
