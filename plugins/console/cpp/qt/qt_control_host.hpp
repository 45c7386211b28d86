#pragma once
// Runtime control in the window front end: granting it holds /tty/control, veils every
// window, switches the console prompt off and shows the remote-control banner with its
// "Take back control" action; releasing the grant undoes the four on the GUI thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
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
    infra::Result<ControlGuard> acquire(ControlRequest request) override;
    ControlGuard transcript(const ControlRequest& request) override;
    void lapsed(std::string_view holder, std::string_view why) override;

private:
    std::mutex mutex_;
    std::map<std::string, infra::path> views_;
};

// What the person at the window does about control: the banner's action, Ctrl+C and the
// menu of the window's console, and the lines "control take" and "control grant" there.
// Asks the agent that holds control to give it back; false when no agent holds it. That
// agent's session is refused control from then on, until `grant_control_again`.
bool take_back_control();
// Lets the sessions control was taken back from acquire it again; false when there were none.
bool grant_control_again();
bool agent_holds_control();
bool agents_refused_control();
// What a line typed at the window's console does about control, said there; nothing when
// the line is about something else.
std::optional<std::string> control_line(std::string_view line);
// Where the window's console shows what happens to control; `write` may be called from any
// thread. The token clears it again.
std::uint64_t set_control_console(std::function<void(std::string_view)> write);
void clear_control_console(std::uint64_t token);

}  // namespace console
