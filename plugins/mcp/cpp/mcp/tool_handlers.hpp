#pragma once
// The handlers behind Tools::tool, each given one call's frame.

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/exec/exec_context.hpp"
#include "plugins/mcp/cpp/mcp/tools.hpp"

namespace mcp::handlers {

// The session's context for one call or job: its level, policy, holds, directory, address
// and question handling, without the named watches that stay with the session.
std::unique_ptr<infra::ExecContext> call_context(const infra::ExecContext& source);

struct Call {
    Tools& tools;
    const infra::ExecContext& context;  // the call's own copy of the session's context
    bool in_control;                    // holds an entry of live runtime control
    std::unique_lock<std::mutex>* lock;
    const nlohmann::json& arguments;
};

nlohmann::json list(const Call& call);
nlohmann::json describe(const Call& call);
nlohmann::json document(const Call& call);
nlohmann::json bootstrap(const Call& call);
nlohmann::json read(const Call& call);
nlohmann::json read_many(const Call& call);
nlohmann::json snapshot(const Call& call);
nlohmann::json stream(const Call& call);
nlohmann::json execute(const Call& call);
nlohmann::json job(const Call& call);
nlohmann::json console(Tools& tools, const nlohmann::json& arguments, std::unique_lock<std::mutex>* lock);

// Jobs as the console drives them: a foreground job's output goes to the session's own
// output instead of the transcript.
nlohmann::json start_job(Tools& tools, const nlohmann::json& arguments, bool foreground, bool in_control);
nlohmann::json job_status(Tools& tools, const std::string& id);

}  // namespace mcp::handlers
