#pragma once
// The control values of a trend view under <base>/ctrl, through which a person, a script or
// an agent steers what the view shows.

#include "infra/tree/path.hpp"

namespace zaqgui {

// Declares points, lanes, right, mode, follow, auto-y and span under <base>/ctrl: a missing
// control is made with its default; every one gets its caption, hint and section "Trend",
// while a value already there is left as it is. A control that cannot be made is skipped.
void declareTrendControls(const infra::path& base);

}  // namespace zaqgui
