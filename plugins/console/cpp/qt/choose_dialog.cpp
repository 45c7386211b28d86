#include "plugins/console/cpp/qt/choose_dialog.hpp"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QVBoxLayout>

#include "plugins/console/cpp/qt/ansi_rows.hpp"
#include "plugins/console/cpp/text/ansi_text.hpp"

namespace console {

ChooseDialog::ChooseDialog(const QString& title, const QStringList& items, int current, QWidget* parent)
    : QDialog(parent) {
    QByteArray utf8 = title.toUtf8();
    std::string bare = strip_ansi(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    setWindowTitle(QString::fromUtf8(bare.data(), static_cast<qsizetype>(bare.size())));

    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    list_->addItems(items);
    list_->setItemDelegate(new AnsiRows(list_));
    if (current >= 0 && current < list_->count())
        list_->setCurrentRow(current);
    else if (list_->count() > 0)
        list_->setCurrentRow(0);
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
    return list_->currentRow();
}

}  // namespace console
