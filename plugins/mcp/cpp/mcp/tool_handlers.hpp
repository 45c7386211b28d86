#pragma once
// The handlers behind Tools::tool, each given one call's frame.

#include <mutex>

#include <nlohmann/json.hpp>

#include "infra/exec/exec_context.hpp"
#include "plugins/mcp/cpp/mcp/tools.hpp"

namespace mcp::handlers {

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

}  // namespace mcp::handlers
