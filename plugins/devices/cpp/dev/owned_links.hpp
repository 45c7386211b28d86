#pragma once
// Adoptions in progress on the calling thread, which a release asked for from inside one
// of them (a watch fired by its own node changes) must not wait for.

#include "plugins/devices/cpp/dev/device.hpp"

namespace dev {

bool adopting_on_this_thread(const Device& device);

}  // namespace dev
