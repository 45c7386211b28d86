#include "zaqgui/bind/reasons.hpp"

#include "infra/tree/create.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/node_text.hpp"

// Unchecked reads (infra::unchecked::*_or): the flags that say why a control is locked, shown to the person at the
// window.

namespace zaqgui::bind {

std::vector<infra::path> unavailableFlags(const infra::path& address) { return lockedNodesUnder(address); }

std::vector<std::string> disabledReasons(const std::vector<infra::path>& addresses) {
    std::vector<std::string> reasons;
    for (const infra::path& flag : addresses) {
        if (!infra::unchecked::flag_or(flag, false)) continue;
        // Unchecked: the locks a disabled widget names to the person at the window.
        for (std::string& lock : infra::unchecked::stat(flag).locks) reasons.push_back(std::move(lock));
    }
    return reasons;
}

std::vector<std::string> reasonsUnder(const infra::path& address) { return disabledReasons(unavailableFlags(address)); }

}  // namespace zaqgui::bind
