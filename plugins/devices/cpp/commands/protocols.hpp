#pragma once
// The probe setting the connection chooser reads through its declaration.

#include "infra/tree/setting.hpp"

namespace dev {

// The unit address a named instrument is bound at.
extern const infra::Setting& manual_address_setting;

}  // namespace dev
