#pragma once
// A small modal dialog that picks one of several entries, shown in their ANSI colours.

#include <QDialog>
#include <QStringList>

class QListWidget;

namespace console {

class ChooseDialog : public QDialog {
    Q_OBJECT
public:
    ChooseDialog(const QString& title, const QStringList& items, int current, QWidget* parent = nullptr);

    // The chosen row once the dialog was accepted; -1 otherwise.
    int selectedIndex() const;

private:
    QListWidget* list_ = nullptr;
};

}  // namespace console
