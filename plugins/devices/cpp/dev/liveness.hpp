#pragma once
// Whether an instrument block's values are the instrument's as it is now: not while its
// device's link is down or its readings fail. Every view of a block asks here, so a
// stale value never passes as live.

#include <chrono>
#include <optional>
#include <string>

#include "plugins/devices/cpp/dev/block.hpp"

namespace dev {

// What a staleness's time is: when its readings began to fail, or, with the link gone, when
// its values were last read (the program does not learn when a link went).
enum class StaleTime { failing_since, last_read };

struct Staleness {
    std::string reason;
    std::chrono::system_clock::time_point at;
    StaleTime meaning = StaleTime::failing_since;
};

// Why the block's values are not live, or none while they are (and for a block that is
// no instrument's). Takes the block's mutex.
std::optional<Staleness> staleness(Block& block);

// "not live — <reason>, since <time> UTC", or "…, last read <time> UTC" with the link gone.
std::string stale_text(const Staleness& stale);

// How long ago the block's last record was stored, in whole seconds; none before one.
std::optional<std::int64_t> age_seconds(Block& block);

// The reading that failed, kept until the next record arrives.
void reading_failed(Block& block, std::string why);

}  // namespace dev
