#pragma once
// What the protocol's verbs share: the implementation choice between the compiled half
// and the shipped scripts, the control lock of a routing directory, and how a link or a
// device is named on a command line.

#include <string>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/plugins/instance_mutex.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace jqq {

inline constexpr std::string_view impl_setting = "/settings/protocols/registered/jqq/impl";
inline constexpr std::string_view lua_pump = "/protocols/registered/jqq/lib/pump";
inline constexpr std::string_view lua_probe = "/protocols/registered/jqq/lib/probe";
inline constexpr std::string_view lua_log_events = "/protocols/registered/jqq/lib/log-events";
inline constexpr std::string_view log_module = "jqq";

enum class Impl : int { lua = 0, cpp = 1 };

infra::Result<Impl> choose_impl(const infra::Args& args);
std::vector<std::string> strip_impl_options(const std::vector<std::string>& words);
// Runs the script at the address in the context's interpreter with the stripped words.
infra::Result<int> run_lua_impl(infra::ExecContext& context, std::string_view script,
                                const std::vector<std::string>& words);

// <dir>/control-lock, made when absent and taken without waiting.
infra::Result<infra::InstanceMutex::Guard> control_lock(const infra::path& dir);

// An absolute word unchanged, any other word a name under the directory.
infra::path named_under(std::string_view word, std::string_view directory);
inline infra::path link_address(std::string_view word) { return named_under(word, "/conn/live"); }

// Raised interrupt, a pending Ctrl+C, or a cancelled task.
bool command_interrupted(const infra::ExecContext& context);

infra::Result<int> pump_run(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> probe_run(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> log_events_run(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> channel_run(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> route_run(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> mkxfer_run(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> bench_run(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> mktfw_verb(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> tfwinfo_verb(infra::ExecContext& context, const std::vector<std::string>& words);

}  // namespace jqq
