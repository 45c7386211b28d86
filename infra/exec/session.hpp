#pragma once
// A session: one conversation with the namespace (a console, an agent, a task),
// published under /tty/<name> with its busy state, output, controls and progress.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/watch.hpp"

namespace infra {

class MemDir;
class StreamNode;

class Session {
public:
    struct Config {
        std::string name;            // one segment under /tty; empty chooses one
        std::uint64_t capacity = 0;  // records the output keeps; 0 is taken as 1
        std::string_view front_label{};
        std::string_view front_id{};
    };

    // Shared by the session and every node of its tree, so a node that outlives
    // the session still reads valid state.
    struct State {
        std::string address;
        std::string front_label;
        std::string front_id;
        std::shared_ptr<StreamNode> output;
        SessionCells cells;  // the context starts with them; they stay the session's own
        ExecContext context;

        State(std::string_view name, std::uint64_t capacity, std::string_view front_label, std::string_view front_id);
        State(const State&) = delete;
        State& operator=(const State&) = delete;
    };

    // Builds and publishes the tree; std::invalid_argument for a bad name,
    // std::runtime_error when a part cannot be published.
    explicit Session(Config config);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Gives the session its script interpreter when it has none.
    Result<void> ensure_script();

    const std::shared_ptr<State>& state() const noexcept { return state_; }
    ExecContext& context() noexcept { return state_->context; }
    const std::string& address() const noexcept { return state_->address; }
    // For a holder that hangs nodes of its own in the session's directory.
    Owner& owner() noexcept { return owner_; }
    const std::shared_ptr<MemDir>& dir() const noexcept { return dir_; }

private:
    Owner owner_;
    std::shared_ptr<MemDir> dir_;
    std::shared_ptr<State> state_;
    std::unique_ptr<Script> script_;
    Watch dialog_watch_;
    Watch ui_watch_;
};

// The console's own session (the terminal's prompt or the window's), the one the window
// draws for; the console opens it under this name.
inline constexpr std::string_view console_session_name = "0";
// Where that session's nodes are.
inline constexpr std::string_view console_session_address = "/tty/0";
// That session's level as a word: what the window reads to grade what it shows.
inline constexpr std::string_view console_level_address = "/tty/0/ctrl/privilege";

// A session that continues the parent's level, directory, presentation, holds,
// control scope, policy and interactivity.
std::unique_ptr<Session> make_child_session(const ExecContext& parent, std::string name);

// The current level of the live session at the address; nothing when none lives there.
std::optional<Privilege> session_privilege(std::string_view address);
// The access policy of the live session at the address (an agent's); null for a console's
// or when none lives there.
std::shared_ptr<SessionAccess> session_access(std::string_view address);

// What a refusal by level tells the session at the address to do to reach `needed`: a
// person's "su poweruser"; an agent may not su, so it hears the level agents work at and
// what a person can change.
std::string raise_advice(std::string_view address, Privilege needed);
// The same for the session this thread acts for.
std::string raise_advice(Privilege needed);

}  // namespace infra
