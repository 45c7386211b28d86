#pragma once
// What the transports' verbs share: an endpoint argument made into an endpoint's
// address, and the end of a verb that opened a link.

#include <string>
#include <string_view>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {
class ExecContext;
}

namespace comm {

// "/transports/<transport>/bus"
std::string bus_path(std::string_view transport);
// A name under the transport's bus (or the transport itself, so `manual` reaches the
// draft), or an absolute address of one of those, as the caller may see them.
infra::Result<infra::path> endpoint_argument(const infra::ExecContext& context, std::string_view transport,
                                             std::string_view word);
// The same, and the endpoint holds a `conn` the caller may read.
infra::Result<infra::path> endpoint_with_conn(const infra::ExecContext& context, std::string_view transport,
                                              std::string_view word);
// Answers the new link's address, or reports why it did not open; the verb's status.
int answer_link(infra::ExecContext& context, const infra::Result<std::string>& opened);

}  // namespace comm
