#pragma once
// The Lua engine's settings, declared by the module and read where they apply.

#include "infra/plugins/declarations.hpp"

namespace console::lua {

extern const infra::Setting cancel_grace;
extern const infra::Setting capture_max;

}  // namespace console::lua
