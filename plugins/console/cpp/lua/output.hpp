#pragma once
// Commands a script runs in its session, and the bounded node that captures their output.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"

struct lua_State;

namespace console::lua {

// The output node of one captured command; refuses every write once one did not fit,
// so the output never comes back cut short.
class LuaCapture final : public infra::Node {
public:
    explicit LuaCapture(std::uint64_t limit);
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<void> write(std::string_view text) override;
    // The bytes written so far and whether a write overflowed.
    std::pair<std::string, bool> taken() const;

private:
    mutable std::mutex mutex_;
    const std::uint64_t limit_;
    std::string buffer_;
    bool overflowed_ = false;
};

using Command = std::function<infra::Result<int>(infra::ExecContext&)>;

// Runs the command in the session's context and pushes its results; returns their count.
// How a command that failed with a reason answers: with the status it ended on (exec), or
// with nil in its place, as every failure of cmd answers (the status stays in the report).
enum class FailedWith { status, nil };
int run_and_push(lua_State* L, const Command& command, bool capture, bool report,
                 FailedWith failed = FailedWith::status);

}  // namespace console::lua
