// Fuzz target for one session's message handling: the parts of the input between NUL
// bytes go in as messages, in order, to a fresh session. Every answer is compact JSON
// with its members in key order and valid UTF-8, a JSON-RPC result or error; nothing
// ever escapes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "infra/tree/root.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;
using mcp::json;

void require_answer(const std::string& answer) {
    const json reply = json::parse(answer, nullptr, false);
    require(!reply.is_discarded());
    require(mcp::dump_json(reply) == answer);
    require(reply.is_object() && reply.value("jsonrpc", "") == "2.0" && reply.contains("id"));
    require(reply.contains("result") != reply.contains("error"));
    if (reply.contains("error")) {
        const json& error = reply["error"];
        require(error.is_object() && error.size() == 2 && error["code"].is_number_integer() &&
                error["message"].is_string());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto root = std::make_unique<infra::Root>();
    mcp::Protocol protocol("1.0", false, "/services/live/fuzz", infra::Privilege::user);
    for (const std::string& message : fuzz::split_at_nul(fuzz::input(data, size)))
        if (auto answer = protocol.handle(message)) require_answer(*answer);
    return 0;
}

// Each input runs a session through the server's whole dispatch, so the replay in every build
// (the sanitizers' included) takes fewer mutations than the default.
extern "C" int fuzz_replay_mutations() { return 4000; }
