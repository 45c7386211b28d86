#pragma once
// Runtime control in the window front end: granting it holds /tty/control, veils every
// window, switches the console prompt off and shows the remote-control banner with its
// "Take back control" action; releasing the grant undoes the four on the GUI thread.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <QObject>

#include "infra/tree/path.hpp"
#include "plugins/console/cpp/control.hpp"
#include "zaqgui/panels/exclusive.hpp"

namespace console {

// While it lives, the whole GUI is inert: it holds the floor for no window, so every
// window is veiled and takes no input.
class ControlFloor : public QObject {
    Q_OBJECT
public:
    explicit ControlFloor(QObject* parent);
    ~ControlFloor() override;

private:
    std::unique_ptr<zaqgui::Exclusive> floor_;
};

class QtLocalControlHost : public LocalControlHost {
public:
    std::expected<ControlGuard, std::string> acquire(ControlRequest request) override;
    ControlGuard transcript(ControlRequest const& request) override;

private:
    std::mutex mutex_;
    std::map<std::string, infra::path> views_;
};

}  // namespace console
