#pragma once
// The command-layer services the engine uses that the infra library does not offer yet,
// in their least form: no task is ever cancelled, no process signal targets a run, and
// holds and writes that create what is missing are made here.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec_context.hpp"

namespace infra {
class Owner;
}

namespace console::lua::host {

inline bool task_cancelled() noexcept { return false; }
inline bool signal_pending(const infra::InterruptFlag&) noexcept { return false; }
inline void clear_signal(infra::InterruptFlag&) noexcept {}

// Writes the value at the address (its link's endpoint); an absent endpoint becomes a value.
std::expected<void, std::string> write_creating(infra::ExecContext& context, std::string_view address,
                                                std::string_view text);
// The same for appends.
std::expected<void, std::string> write_value(infra::ExecContext& context, std::string_view address,
                                             std::string_view text);

// Holds the nodes at the addresses that resolve against other sessions' changes.
std::expected<std::shared_ptr<infra::Held::State>, std::string> take_hold(const std::vector<std::string>& addresses,
                                                                        std::string holder, std::string reason);

// The owner of the task running on this thread; none outside a task.
inline infra::Owner* current_owner() noexcept { return nullptr; }
// The answer directory of the task running on this thread; empty outside a task.
inline std::string current_answer() { return {}; }
// Sets the progress of the task running on this thread.
inline std::expected<void, std::string> report_progress(std::optional<double>, std::string_view) {
    return std::unexpected(std::string("not in a task: there is nothing to report progress to"));
}

// Puts a question to whoever answers the session; no such service yet, so a script
// falls back to the session's line reader.
inline constexpr std::string_view no_question_service = "questions are not published in this build";
inline std::expected<std::string, std::string> ask(infra::ExecContext&, std::string_view, std::string_view,
                                                   std::string_view) {
    return std::unexpected(std::string(no_question_service));
}

}  // namespace console::lua::host
