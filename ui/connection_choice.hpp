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
#include "ui/kinds.hpp"

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace ui {

// The profiles that can be bound by hand, protocols then profiles in listing order.
std::vector<infra::path> list_bindable_protocols();
// "<family>: <profile> via <protocol>" of a profile's address.
QString choice_label(const std::string& profile);

infra::Result<std::shared_ptr<void>> makeConnectionChoice(const infra::NodeRef& dir, const infra::path& at,
                                                          infra::Owner& owner, const std::vector<std::string>& options);

}  // namespace ui
