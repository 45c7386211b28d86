#pragma once
// The block's whole record as one byte value, and its door for whole records: reading gives
// the bytes as they stand, writing applies a record (dev::apply_record). It counts the
// records it had to refuse and keeps the last refusal, both shown in its metadata, so a
// panel or an agent can tell why a block does not update.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/stream/stream.hpp"
#include "infra/tree/node.hpp"
#include "plugins/devices/cpp/dev/block.hpp"
#include "plugins/devices/cpp/dev/field_node.hpp"

namespace dev {

class RawBlockNode : public infra::Node {
public:
    RawBlockNode(const schema::StructDescriptor& descriptor, std::shared_ptr<Block> block,
                 std::vector<std::shared_ptr<FieldNode>> fields, std::shared_ptr<infra::StreamNode> stream);

    std::optional<std::uint64_t> revision() const override;
    infra::Result<infra::ValueSnapshot> read_snapshot() override;
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override;
    // One whole record, without a ticket.
    infra::Result<void> write(std::string_view bytes) override;
    infra::Meta meta() const override;

    // Counts a refused record and keeps its text, then tells the metadata watchers.
    void book_refusal(std::string text);
    std::uint64_t rejected() const;
    std::string last_error() const;

    const schema::StructDescriptor& descriptor() const noexcept { return *descriptor_; }
    const std::shared_ptr<Block>& block() const noexcept { return block_; }
    const std::vector<std::shared_ptr<FieldNode>>& fields() const noexcept { return fields_; }
    const std::shared_ptr<infra::StreamNode>& stream() const noexcept { return stream_; }

    // A block of an instrument (in a device's folder, not the device's own side) takes its
    // records only as dev::may_take_reading allows.
    void mark_instrument_block() noexcept { instrument_block_.store(true, std::memory_order_release); }
    bool instrument_block() const noexcept { return instrument_block_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> instrument_block_{false};
    mutable std::mutex mutex_;  // guards rejected_ and last_error_ only
    std::uint64_t rejected_ = 0;
    std::string last_error_;
    const schema::StructDescriptor* descriptor_;
    std::shared_ptr<Block> block_;
    std::vector<std::shared_ptr<FieldNode>> fields_;
    std::shared_ptr<infra::StreamNode> stream_;
};

}  // namespace dev
