#pragma once
// A small modal dialog that picks one of several entries, shown in their ANSI colours.

#include <span>
#include <vector>

#include <QDialog>
#include <QStringList>

#include "infra/exec/choice_heading.hpp"

class QListWidget;

namespace console {

class ChooseDialog : public QDialog {
    Q_OBJECT
public:
    // The headings stand as rows of their own above the items they name, never chosen.
    ChooseDialog(const QString& title, const QStringList& items, int current, QWidget* parent = nullptr,
                 std::span<const infra::ChoiceHeading> headings = {});

    // The chosen item (counted among the items, not the headings) once the dialog was
    // accepted; -1 otherwise.
    int selectedIndex() const;

private:
    QListWidget* list_ = nullptr;
    std::vector<int> items_;  // per row of the list: its item, or -1 for a heading
};

}  // namespace console
