#pragma once
// Per-module logging into the namespace: /log/<module> and /log/all are
// bounded ring streams; the level is a setting read for every record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/tree/setting.hpp"

namespace infra {

class Owner;
class StreamNode;

enum class LogLevel : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4 };

// The most records one log ring keeps, whatever `log/keep` says.
inline constexpr std::uint64_t max_log_keep = 100000;

// How deep each module's ring is, and the lowest level recorded.
extern const Setting log_keep_setting;
extern const Setting log_level_setting;

// Records one line, or nothing; never throws.
// The text without its colour sequences, for records that outlive a terminal.
std::string strip_colours(std::string_view text);

void log(std::string_view module, std::string_view text, LogLevel level) noexcept;
inline void log_info(std::string_view module, std::string_view text) noexcept { log(module, text, LogLevel::info); }
const char* log_level_name(LogLevel level) noexcept;
std::optional<LogLevel> parse_log_level(std::string_view text) noexcept;

// Makes /log and /log/all in the live tree.
void install_log();
std::shared_ptr<StreamNode> ensure_log_stream(Owner& owner, std::string_view module);
// The owner named "log" for the live tree.
std::shared_ptr<Owner> log_owner();

}  // namespace infra
