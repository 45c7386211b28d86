#pragma once
// The discover command and what it reads of /transports.

#include <string>
#include <vector>

#include "infra/tree/result.hpp"

namespace infra {
class ExecContext;
}

namespace comm {

struct RegisteredTransport {
    std::string name;
    bool slow = false;
};

// The children of /transports that are transports, in listing order.
infra::Result<std::vector<RegisteredTransport>> registered_transports(const infra::ExecContext& context);
infra::Result<int> discover_run(infra::ExecContext& context, const std::vector<std::string>& words);

}  // namespace comm
