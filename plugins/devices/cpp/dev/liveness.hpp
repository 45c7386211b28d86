#pragma once
// Whether an instrument block's values are the instrument's as it is now: not while its
// device's link is down or its readings fail. Every view of a block asks here, so a
// stale value never passes as live.

#include <chrono>
#include <optional>
#include <string>

#include "plugins/devices/cpp/dev/block.hpp"

namespace dev {

struct Staleness {
    std::string reason;
    std::chrono::system_clock::time_point since;
};

// Why the block's values are not live, or none while they are (and for a block that is
// no instrument's). Takes the block's mutex.
std::optional<Staleness> staleness(Block& block);

// "not live — <reason>, since <time> UTC".
std::string stale_text(const Staleness& stale);

// How long ago the block's last record was stored, in whole seconds; none before one.
std::optional<std::int64_t> age_seconds(Block& block);

// The reading that failed, kept until the next record arrives.
void reading_failed(Block& block, std::string why);

}  // namespace dev
