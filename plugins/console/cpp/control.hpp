#pragma once
// Runtime control: the right to act on the runtime in place of the person at the console.
// It is a hold on /tty/control; a front end installs the host that grants it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "infra/tree/result.hpp"

namespace console {

struct ControlRequest {
    std::string holder;  // the requesting session's address
    std::string reason;
    std::function<void()> take_back;  // the person asks for control back; may be empty
};

// Granted control; released once, by whichever of its owners comes first.
class ControlGuard {
public:
    struct State {
        std::atomic<bool> held{true};
        std::function<void()> release;
    };

    ControlGuard() = default;
    explicit ControlGuard(std::function<void()> release);
    ControlGuard(ControlGuard&& other) noexcept : state_(std::move(other.state_)) {}
    ControlGuard& operator=(ControlGuard&& other) noexcept;
    ControlGuard(const ControlGuard&) = delete;
    ControlGuard& operator=(const ControlGuard&) = delete;
    ~ControlGuard() { release(); }

    bool held() const;
    void release() noexcept;

private:
    std::shared_ptr<State> state_;
};

class LocalControlHost {
public:
    virtual ~LocalControlHost() = default;
    virtual infra::Result<ControlGuard> acquire(ControlRequest request) = 0;
    // Shows the requesting session's transcript; the guard lives as long as the session.
    virtual ControlGuard transcript(const ControlRequest& request) = 0;
    // Tells the person why the holder's control is ending on its own (its release follows).
    virtual void lapsed(std::string_view /*holder*/, std::string_view /*why*/) {}
};

std::uint64_t install_local_control_host(std::shared_ptr<LocalControlHost> host);
void remove_local_control_host(std::uint64_t token);
// Through the installed host, or a headless one when none is installed.
infra::Result<ControlGuard> acquire_local_control(ControlRequest request);
ControlGuard local_transcript(const ControlRequest& request);
void local_control_lapsed(std::string_view holder, std::string_view why);
std::shared_ptr<LocalControlHost> make_headless_control_host();

}  // namespace console
