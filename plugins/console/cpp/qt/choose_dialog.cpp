/*
 * Builds a list of items with optional headings and reports which item was picked. Headings occupy
 * rows too, so row numbers and item numbers drift apart; items_ grows in step with the list and
 * maps a row back to its item. The constructor fills both, and selectedIndex() reads them after
 * the dialog has been accepted.
 */
#include "plugins/console/cpp/qt/choose_dialog.hpp"

#include <QDialogButtonBox>
#include <QFont>
#include <QListWidget>
#include <QListWidgetItem>
#include <QVBoxLayout>

#include "plugins/console/cpp/qt/ansi_rows.hpp"
#include "plugins/console/cpp/text/ansi_text.hpp"

namespace console {

ChooseDialog::ChooseDialog(const QString& title, const QStringList& items, int current, QWidget* parent,
                           std::span<const infra::ChoiceHeading> headings)
    : QDialog(parent) {
    QByteArray utf8 = title.toUtf8();
    // A window title cannot show colours, so the sequences would appear as stray characters.
    std::string bare = strip_ansi(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    setWindowTitle(QString::fromUtf8(bare.data(), static_cast<qsizetype>(bare.size())));

    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    std::size_t next = 0;
    int current_row = -1;
    for (int i = 0; i < items.size(); ++i) {
        // Places the headings due before item i. They must come sorted by before, as next only
        // moves forward. Headings before 0 and 2 among three items make items_ -1, 0, 1, -1, 2.
        for (; next < headings.size() && headings[next].before <= static_cast<std::size_t>(i); ++next) {
            auto* heading = new QListWidgetItem(QString::fromStdString(headings[next].text), list_);
            // Without flags the row is neither selectable nor enabled.
            heading->setFlags(Qt::NoItemFlags);
            QFont bold = heading->font();
            bold.setBold(true);
            heading->setFont(bold);
            items_.push_back(-1);
        }
        // The first item stands in when current matches none. count() is read before the item is
        // added, so it is the new row's number.
        if (i == current || current_row < 0) current_row = list_->count();
        list_->addItem(items[i]);
        items_.push_back(i);
    }
    // setItemDelegate() takes no ownership, so the list is made the delegate's parent.
    list_->setItemDelegate(new AnsiRows(list_));
    if (current_row >= 0) list_->setCurrentRow(current_row);
    layout->addWidget(list_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);

    list_->setFocus(Qt::OtherFocusReason);
    resize(420, 320);
}

int ChooseDialog::selectedIndex() const {
    if (result() != QDialog::Accepted || list_ == nullptr) return -1;
    const int row = list_->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= items_.size()) return -1;
    return items_[static_cast<std::size_t>(row)];
}

}  // namespace console
