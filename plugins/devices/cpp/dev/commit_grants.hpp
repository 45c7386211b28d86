#pragma once
// Edits the device layer let through, on their way to the instrument: a field edit is
// checked for its editor's level where it is made, and the profile that frames and
// sends the block may run at another level, so what it carries is recognised by its
// bytes. Each grant is taken once and lapses after a while.

#include <cstddef>
#include <span>
#include <string_view>

namespace dev {

void grant_commit(std::span<const std::byte> record);
// True, once, for a record granted in the last few minutes.
bool take_commit_grant(std::string_view record);

}  // namespace dev
