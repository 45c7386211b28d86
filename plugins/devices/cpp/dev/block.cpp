/*
 * Finds a queued block's ticket counters inside its commit function, and works out how many
 * elements a record's length gives a field.
 */
#include "plugins/devices/cpp/dev/block.hpp"

#include <algorithm>

#include "plugins/devices/cpp/schema/value_codec.hpp"

namespace dev {

std::shared_ptr<PendingEdits> pending_edits(const Block& block) {
    const auto* queued = block.commit.target<QueuedEnqueue>();
    return queued ? queued->pending : nullptr;
}

std::uint64_t element_count(const schema::FieldDescriptor& field, bool tail, std::uint64_t length) {
    if (field.count != 0) return field.count;
    std::uint64_t size = schema::element_size(field);
    if (!tail || length <= field.offset || size == 0) return 1;
    // For a tail field at offset 8 with 4-byte elements, 18 bytes give (18 - 8) / 4 = 2; 10 bytes
    // give 1 here but 0 in counted.
    return std::max<std::uint64_t>(1, (length - field.offset) / size);
}

schema::FieldDescriptor counted(const schema::FieldDescriptor& field, std::uint64_t length) {
    schema::FieldDescriptor copy = field;
    if (copy.count != 0) return copy;
    std::uint64_t size = schema::element_size(field);
    copy.count = size == 0 || length <= field.offset ? 0 : (length - field.offset) / size;
    copy.size = copy.count * size;
    return copy;
}

}  // namespace dev
