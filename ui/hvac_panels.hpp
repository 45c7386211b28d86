#pragma once
// The faces of the HVAC component tester (k501) and of the evaporator unit (k510): fixed
// widget trees whose controls and pictures are slots under the panel's own node, linked to
// the device by its attach profile.

#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "ui/kinds.hpp"

class QString;
class QWidget;

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace ui {

infra::Result<std::shared_ptr<void>> makeHvacTesterPanel(const infra::NodeRef& dir, const infra::path& at,
                                                         infra::Owner& owner, const std::vector<std::string>& options);
infra::Result<std::shared_ptr<void>> makeVirelaEvapPanel(const infra::NodeRef& dir, const infra::path& at,
                                                         infra::Owner& owner, const std::vector<std::string>& options);

// A form slot of role "form" whose button reads "Drive" and whose field labels are hidden
// (unless the slot's ctrl says otherwise), inside a group box with the title.
QWidget* make_drive_form(QWidget* parent, const char* slot, const QString& title);

}  // namespace ui
