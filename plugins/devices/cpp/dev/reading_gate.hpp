#pragma once
// Where an instrument's block takes its records from. A record written into a device's
// block is a reading the instrument sent, so it is taken from the device layer's own
// threads, from the program's own profile code (which runs at the level of whoever
// connected the link), or from a session that may change the instrument anyway; a
// person's or agent's record at user level is refused, naming the level it needs.

#include "infra/tree/result.hpp"

namespace dev {

infra::Result<void> may_take_reading();

}  // namespace dev
