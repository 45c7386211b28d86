#pragma once
// Runtime control of one agent session: taken from the local control host, it gives the
// session a fresh task scope and lets it change the runtime. Giving it back is
// asynchronous: the control thread closes the admission gate, waits for every admitted
// operation to leave, cancels and joins the session's tasks and only then hands control
// back to the local side.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "infra/tree/result.hpp"
#include "infra/tree/scope.hpp"
#include "plugins/console/cpp/control.hpp"
#include "plugins/mcp/cpp/mcp/access.hpp"

namespace infra {
class Node;
class Session;
struct Lease;
namespace tasks {
class Scope;
}
}  // namespace infra

namespace mcp {

class Control {
public:
    struct State {
        std::shared_ptr<Access> access;
        std::shared_ptr<infra::tasks::Scope> tasks;  // the session's task scope while control lasts
        infra::ScopeCounter gate{0};                 // admitted operations; the sign bit closes it
        console::ControlGuard guard;
        std::atomic<bool> stop_requested{false};
        std::atomic<bool> released{false};
        std::mutex mutex;  // guards the change of stop_requested for the control thread's wait
        std::condition_variable stop_changed;
        std::function<void()> on_release;
        // The /tty/control lease control lives by, when there was one to follow.
        bool follows_lease = false;
        std::weak_ptr<infra::Node> control_node;
        std::weak_ptr<infra::Lease> lease;
    };

    // One admitted operation, left when it goes; `entered()` is false when the gate was closing.
    using Entry = infra::ScopeGuard;

    // Takes control from the local host for the session; `service` is the address of the
    // service instance that serves it. `on_release` runs on the control thread once no
    // admitted operation is left, before the session's tasks are joined.
    static infra::Result<std::unique_ptr<Control>> acquire(infra::Session& session, std::shared_ptr<Access> access,
                                                           std::string_view service, std::function<void()> on_release);

    explicit Control(std::shared_ptr<State> state);
    // Stops and waits for the whole release; on a thread that is inside the gate or runs
    // one of the scope's tasks it lets the release finish on its own instead.
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Asks control to end without waiting; repeating it is harmless.
    void stop();
    // Control is live: no stop asked and the /tty/control lease still in force. A lease
    // taken back is noticed here and stops control.
    bool holds() const;
    // The control thread has handed control back.
    bool released() const;
    // Admits one operation unless control is ending.
    Entry enter();

    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace mcp
