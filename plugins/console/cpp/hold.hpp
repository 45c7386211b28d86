#pragma once
// Holding one node for a holder, as the console's control and its lines do.

#include <expected>
#include <memory>
#include <string>

#include "infra/exec_context.hpp"

namespace console {

// The held node's state; releasing it (or dropping the last reference) ends the hold.
// Refused with "{} is held: {} ({})" while another holder has the node.
std::expected<std::shared_ptr<infra::Held::State>, std::string> hold_node(infra::path const& address,
                                                                          std::string const& holder,
                                                                          std::string const& reason);

}  // namespace console
