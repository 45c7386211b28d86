#pragma once
// Whole records arriving at a block: a reading written into `raw`, or the instrument's
// readback of a queued edit under its ticket. A record is checked against the record
// type's length rules, stored, passed on to the block's stream and announced.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/dev/raw_node.hpp"

namespace dev {

// How a record of some length is kept.
struct RecordLength {
    std::uint64_t stored = 0;    // bytes of the stored form: received, truncated or padded
    std::uint64_t reported = 0;  // bytes the device supplied of it
};

// Variable records (the last field has count 0) are kept as received when the tail holds
// whole elements; fixed ones are cut to the block's size, or padded when the record ends
// exactly where a later protocol revision's fields begin.
infra::Result<RecordLength> record_length(const schema::StructDescriptor& descriptor, std::uint64_t length);

// Without a ticket a reading is stored unless edits are pending; with one, the ticket must
// be the next pending one and its readback is stored only when no later edit is pending.
// A stored record reaches the stream and the watchers every time, but raises the block's
// revision only when its stored form differs from what the block holds (or the block was
// not filled): the revision names the bytes an edit is made against, so a poll that
// repeats them does not refuse an edit in progress. Length refusals are counted on the
// raw node.
infra::Result<void> apply_record(RawBlockNode& raw, std::span<const std::byte> record,
                                 std::optional<std::uint64_t> ticket);

// Abandons every pending edit of a queued block from a ticket that is still pending: the
// block is unfilled until the next reading. The refusal's range is filled in here; a
// writer waiting for one of those tickets reads why.
infra::Result<void> abort_edits(RawBlockNode& raw, std::uint64_t ticket, Refusal refusal = {});

}  // namespace dev
