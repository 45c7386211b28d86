#include "plugins/devices/cpp/dev/record.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/devices/cpp/dev/announcements.hpp"
#include "plugins/devices/cpp/schema/value_codec.hpp"

namespace dev {

namespace {

constexpr const char* ticket_not_pending = "edit ticket is no longer pending";

// The lowest protocol revision among the fields at or past `length` names the revision
// whose records end there, when one of those fields begins exactly at `length`.
bool older_revision_ends_at(const schema::StructDescriptor& descriptor, std::uint64_t length) {
    std::uint16_t lowest = std::numeric_limits<std::uint16_t>::max();
    for (const auto& field : descriptor.fields)
        if (field.offset >= length) lowest = std::min(lowest, field.since_revision);
    if (lowest == 0) return false;
    for (const auto& field : descriptor.fields)
        if (field.offset == length && field.since_revision == lowest) return true;
    return false;
}

// The block is filled with exactly the stored form of this record: its bytes, padded with
// zeros to the stored length, and the same reported size.
bool same_form(const Block& block, std::span<const std::byte> kept, const RecordLength& length) {
    if (!block.filled || block.reported_size != length.reported || block.data.size() != length.stored) return false;
    if (!std::equal(kept.begin(), kept.end(), block.data.begin())) return false;
    return std::all_of(block.data.begin() + static_cast<std::ptrdiff_t>(kept.size()), block.data.end(),
                       [](std::byte b) { return b == std::byte{0}; });
}

}  // namespace

infra::Result<RecordLength> record_length(const schema::StructDescriptor& descriptor, std::uint64_t length) {
    if (!descriptor.fields.empty() && descriptor.fields.back().count == 0) {
        const auto& tail = descriptor.fields.back();
        std::uint64_t element = schema::element_size(tail);
        if (element == 0 || length < tail.offset || (length - tail.offset) % element != 0)
            return infra::fail("record has {} byte(s); variable field at {} needs whole {}-byte elements", length,
                               tail.offset, element);
        return RecordLength{length, length};
    }
    if (length >= descriptor.size) return RecordLength{descriptor.size, descriptor.size};
    if (older_revision_ends_at(descriptor, length)) return RecordLength{descriptor.size, length};
    return infra::fail(
        "record has {} byte(s); block {} requires exactly {} (or the length of an older protocol revision)", length,
        descriptor.name, descriptor.size);
}

infra::Result<void> apply_record(RawBlockNode& raw, std::span<const std::byte> record,
                                 std::optional<std::uint64_t> ticket) {
    auto length = record_length(raw.descriptor(), record.size());
    if (!length) {
        raw.book_refusal(length.error());
        return infra::fail(std::move(length).error());
    }
    Block& block = *raw.block();
    std::span<const std::byte> kept = record.first(std::min<std::uint64_t>(record.size(), length->stored));
    Announcements events;
    bool stored = false;
    bool settled = false;
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(block.mutex);
        if (block.revision == last_revision) return infra::fail(revisions_exhausted);
        auto* pending = ticket_counters(block);
        bool store = true;
        if (ticket) {
            if (!pending || !pending->pending(*ticket)) return infra::fail(ticket_not_pending);
            if (*ticket != pending->finished + 1)
                return infra::fail("finish the preceding edit before committing this ticket");
            store = *ticket == pending->issued;  // else the later edits' values stay
            if (!store) {
                // What the instrument holds now, should it refuse the later edits.
                block.heard.assign(kept.begin(), kept.end());
                block.heard.resize(length->stored);
            }
            pending->finished = *ticket;
            settled = true;
        } else {
            store = !pending || pending->finished == pending->issued;  // unconfirmed edits stay
        }
        if (store) {
            // The revision says the bytes changed: a reading that repeats what the block holds
            // is stored and announced as a reading, but an edit made against the block as it
            // stood is still made against what it holds.
            if (!block.filled) settled = true;  // a writer told of a refusal waits for the instrument's record
            if (!same_form(block, kept, *length)) {
                block.data.assign(kept.begin(), kept.end());
                block.data.resize(length->stored);
                block.filled = true;
                block.reported_size = length->reported;
                ++block.revision;
            }
            revision = block.revision;
            stored = true;
            block.read_at = std::chrono::system_clock::now();
            block.failing.clear();
            for (const auto& field : raw.fields()) {
                if (!field->watched(infra::event_kind::written)) continue;  // one atomic load
                if (holds(length->reported, field->descriptor())) events.field(*field);
            }
        }
    }
    // The stored form, padded when the record came from an older protocol revision.
    std::string padded;
    std::string_view form(reinterpret_cast<const char*>(kept.data()), kept.size());
    if (kept.size() < length->stored) {
        padded.assign(form);
        padded.resize(length->stored);
        form = padded;
    }
    if (settled) block.settled.notify_all();
    infra::Result<void> streamed;
    if (raw.stream()) streamed = raw.stream()->write(form);
    events.deliver();
    if (stored) {
        infra::Event event{.kind = infra::event_kind::written, .data = form, .revision = revision};
        raw.notify(event);
    }
    return streamed;
}

infra::Result<void> abort_edits(RawBlockNode& raw, std::uint64_t ticket, Refusal refusal) {
    Block& block = *raw.block();
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(block.mutex);
        auto* pending = ticket_counters(block);
        if (!pending || !pending->pending(ticket)) return infra::fail(ticket_not_pending);
        if (block.revision == last_revision) return infra::fail(revisions_exhausted);
        refusal.from = ticket;
        refusal.to = pending->issued;
        pending->refused = std::move(refusal);
        pending->finished = pending->issued;
        // The refused values go; the block shows the instrument's record as it last gave it,
        // and the reading that follows brings it up to date.
        if (block.heard.size() == block.data.size() && !block.heard.empty())
            block.data = block.heard;
        else
            block.filled = false;
        revision = ++block.revision;
    }
    block.settled.notify_all();
    for (const auto& field : raw.fields()) {
        infra::Event event{.kind = infra::event_kind::written, .revision = revision};
        field->notify(event);
    }
    infra::Event event{.kind = infra::event_kind::written, .revision = revision};
    raw.notify(event);
    return {};
}

}  // namespace dev
