#pragma once
// The thin amber row at the bottom of the main window while someone else holds the console:
// who, what they are doing, and a button to take control back.

#include <QWidget>

#include <functional>
#include <optional>

#include "zaqgui/callbacks.hpp"

class QLabel;
class QPushButton;

namespace window {

class ControlBanner : public QWidget {
public:
    explicit ControlBanner(QWidget* parent);
    ~ControlBanner() override;

    // Shows or updates the row for a notice; no notice hides it.
    void setNotice(const std::optional<zaqgui::ControlNotice>& notice);

private:
    void takeBack();

    QLabel* label;
    QPushButton* button;
    std::function<void()> takeBackAction;
};

}  // namespace window
