#pragma once
// The Qt front end's top-level window: toolbar, a splitter with the panel tabs and the
// console, the status line and the remote-control banner, laid out from /settings/window
// and put back together whenever anything there changes.

#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

#include "zaqgui/callbacks.hpp"

namespace window {

class PanelTabs;
class StatusLine;
class Toolbar;

class MainWindow : public QWidget {
public:
    MainWindow(QWidget* console, std::string name, std::string version, QWidget* parent);
    ~MainWindow() override;

    // Reads the settings again and makes a new toolbar, splitter and status line.
    void rebuild();
    // Stores the choice in window/console/hidden and hides or shows the console.
    void setConsoleHidden(bool hidden);

    Qt::Orientation consoleOrientation() const;
    bool consoleHidden() const;
    PanelTabs* tabs() const;
    StatusLine* statusLine() const;
    Toolbar* toolbar() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
    zaqgui::SlotToken noticeToken;
    std::uint64_t veilToken = 0;
    zaqgui::SlotToken exclusiveToken;
};

}  // namespace window
