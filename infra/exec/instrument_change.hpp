#pragma once
// The one check and refusal for what changes an instrument, asked where the command goes
// out: a device's command, a block's edit, a protocol's frame.

#include <string_view>

#include "infra/tree/result.hpp"

namespace infra {

// Refused unless the session this thread acts for may change an instrument: poweruser or
// above, or no session (the program's own work). `what` names the change in the refusal,
// "<what> changes the instrument and needs poweruser — su poweruser"; a session that has
// gone counts as the least.
Result<void> may_change_instrument(std::string_view what);

// While it lives, may_change_instrument allows this thread: a change checked at poweruser
// where it was asked for (a block's edit) is being sent on by the program's own code that
// acts below that level (the device's edits role), in frames of its own.
class CheckedChangeScope {
public:
    CheckedChangeScope() noexcept;
    ~CheckedChangeScope();
    CheckedChangeScope(const CheckedChangeScope&) = delete;
    CheckedChangeScope& operator=(const CheckedChangeScope&) = delete;

private:
    bool previous_;
};

// The device layer's grants: true, and used up, when the record is an edit that was checked
// where it was made. Set once by the layer that keeps them; without one nothing is granted.
using ChangeGrantTaker = bool (*)(std::string_view record);
void set_change_grant_taker(ChangeGrantTaker taker) noexcept;
bool take_change_grant(std::string_view record);

}  // namespace infra
