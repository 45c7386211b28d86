#pragma once
// How the next cable is identified: every protocol with a probe is asked, or one profile
// of a protocol that cannot be asked is bound at a unit address. The panel kind
// tool/connection decides it in a dialog; the connection tool's catalog entry offers it in
// the Tools menu and as the `connect` verb, which asks the same at the console.

#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace ui {

// The profiles that can be bound by hand, protocols then profiles in listing order.
std::vector<infra::path> list_bindable_protocols();
// "<family>: <profile> via <protocol>" of a profile's address.
QString choice_label(const std::string& profile);

void define_connection_choice(const infra::path& registration, infra::Owner& owner);
infra::Result<std::shared_ptr<void>> make_connection_choice(const infra::NodeRef& dir, const infra::path& at,
                                                            infra::Owner& owner,
                                                            const std::vector<std::string>& options);
// Each acts once however often it is called.
void register_connection_kind();
void zaq_register_tavrin_tools_connection_tavrin_connection_tool_0();

// Owns the connection tool's catalog entry until the process ends.
infra::Owner& connection_tool_owner();
// Publishes /families/tavrin/tools/connection with its `connect` verb.
void publish_connection_tool();

}  // namespace ui
