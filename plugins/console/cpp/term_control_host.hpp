#pragma once
// Runtime control on a character terminal. A grant holds /tty/control as the headless host
// does, so it is refused while a line runs; the person reads a line when an agent takes and
// returns control, takes it back with Ctrl+C at the prompt, and reads each agent session's
// transcript as it is written unless /settings/mcp/transcript/show reads "0".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/tree/result.hpp"
#include "plugins/console/cpp/control.hpp"

namespace console {

class TermControlHost : public LocalControlHost {
public:
    // `write` is the front end's output for other threads; it may be called from any thread.
    explicit TermControlHost(std::function<void(std::string_view)> write);
    ~TermControlHost() override;

    infra::Result<ControlGuard> acquire(ControlRequest request) override;
    ControlGuard transcript(const ControlRequest& request) override;
    void lapsed(std::string_view holder, std::string_view why) override;

    // Asks the agent that holds control to give it back; false when no agent holds it. That
    // agent's session is refused control from then on, until `grant_again`.
    bool take_back();
    // Lets the sessions control was taken back from acquire it again; false when there were none.
    bool grant_again();
    // What a line typed at the console does about control ("control take", "control grant"),
    // said on the console (empty when its notices say it); while an agent holds control any
    // other line is refused with the way back; nothing when the line may run.
    std::optional<std::string> control_line(std::string_view line);
    // From now on nothing is written: grants and transcripts may outlive the terminal.
    void detach();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace console
