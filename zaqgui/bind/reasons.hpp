#pragma once
// Why a bound control is disabled: the lock texts of the flags that are on.

#include <string>
#include <vector>

#include "infra/tree/path.hpp"

namespace zaqgui::bind {

// Value nodes two levels under the address whose metadata carries lock texts, in listing order.
std::vector<infra::path> unavailableFlags(const infra::path& address);
// The lock texts of every address whose value reads as an on flag, in order.
std::vector<std::string> disabledReasons(const std::vector<infra::path>& addresses);
// disabledReasons of unavailableFlags.
std::vector<std::string> reasonsUnder(const infra::path& address);

}  // namespace zaqgui::bind
