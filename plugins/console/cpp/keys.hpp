#pragma once
// Single key presses for programs that read them ("up", "enter", "q", "eof" ...).

#include "infra/exec/keys.hpp"

namespace console {

using Keys = infra::Keys;

}  // namespace console
