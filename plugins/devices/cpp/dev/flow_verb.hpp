#pragma once
// stream-flow: configures, starts, reads and aborts the bounded flow of a stream.

#include <string>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/result.hpp"

namespace dev {

infra::Result<int> stream_flow(infra::ExecContext& context, const std::vector<std::string>& words);
extern const infra::Verb stream_flow_verb;

}  // namespace dev
