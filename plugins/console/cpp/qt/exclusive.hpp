#pragma once
// The stack of exclusive windows and the panel maker the console's control host needs from
// the GUI: while an entry is on the stack every other top-level window is veiled (disabled)
// and the console prompt's input is off.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"

class QWidget;

namespace console {

// One entry on the stack of exclusive windows; 0 when the slot holds none.
struct ExclusiveSlot {
    std::uint64_t id = 0;
};
// GUI thread. Without a widget every window is veiled.
void push_exclusive(ExclusiveSlot& slot, QWidget* widget);
// Re-applies the new top, or lifts the veil when the stack is empty.
void pop_exclusive(ExclusiveSlot& slot);
bool has_exclusive();

struct PanelWiring {
    std::vector<infra::path> sources;
    infra::path target;
};
using PanelMaker = std::function<std::expected<infra::path, std::string>(
    std::string const& kind, std::string const& device, infra::path const& address, int how,
    PanelWiring const& wiring)>;
// The window module installs the maker of panels; the token clears it again.
std::uint64_t set_panel_maker(PanelMaker maker);
void clear_panel_maker(std::uint64_t token);
// Builds a panel on the GUI thread and waits; a message when none can be made.
std::expected<infra::path, std::string> create_panel(std::string const& kind, std::string const& device,
                                                     infra::path const& address, int how, PanelWiring const& wiring);

}  // namespace console
