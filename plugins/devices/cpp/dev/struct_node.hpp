#pragma once
// One device record as a directory: a field node per schema field, then `raw` (the record's
// bytes), `stream` (every record applied) and `bin` (the block's verbs). Built whole, in one
// of four ways: without a commit path, as the device's own side, with a commit function, or
// queued under edit tickets. Its children never change.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "infra/stream/stream.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "plugins/devices/cpp/dev/block.hpp"
#include "plugins/devices/cpp/dev/edit.hpp"
#include "plugins/devices/cpp/dev/field_node.hpp"
#include "plugins/devices/cpp/dev/raw_node.hpp"

namespace dev {

class StructNode : public infra::Node {
public:
    struct QueuedCommit {};

    // Throws std::invalid_argument for a schema it cannot present. The commit function
    // may be empty: no commit path.
    StructNode(const schema::StructDescriptor& descriptor, CommitFunction commit);
    // Edits are handed to `enqueue` as queued edit records and confirmed by ticket.
    StructNode(const schema::StructDescriptor& descriptor, CommitFunction enqueue, QueuedCommit);

    static std::shared_ptr<StructNode> construct_plain(const schema::StructDescriptor& descriptor);
    // Filled from the start; every field, status fields too, can be written.
    static std::shared_ptr<StructNode> construct_device_side(const schema::StructDescriptor& descriptor);

    infra::NodeKind kind() const override { return infra::NodeKind::directory; }
    infra::Result<std::shared_ptr<infra::Node>> lookup(std::string_view name) override;
    infra::Result<std::vector<infra::ChildEntry>> list() override;
    infra::Meta meta() const override;

    // The block holds what the instrument of `device` sends: its views say when that is
    // not live, bin/reading-failed <why> is how its reader says a reading failed, and a
    // queued field write waits up to `answer_wait` for the instrument's answer.
    void serve_instrument(const infra::path& device, std::chrono::milliseconds answer_wait);

    // Through the raw node's write.
    infra::Result<void> write_raw(std::span<const std::byte> bytes);
    // The record; empty while the block is not filled.
    std::vector<std::byte> bytes() const;
    // Edits by field name without access checks, for the system's own code: sessions edit
    // through field writes and bin/edit.
    infra::Result<void> edit(std::span<const NamedEdit> edits, std::uint64_t expected_revision);

    const schema::StructDescriptor& descriptor() const noexcept { return *descriptor_; }
    const std::shared_ptr<Block>& block() const noexcept { return block_; }
    const std::shared_ptr<RawBlockNode>& raw() const noexcept { return raw_; }
    const std::shared_ptr<infra::StreamNode>& stream() const noexcept { return stream_; }
    const std::vector<std::shared_ptr<FieldNode>>& fields() const noexcept { return fields_; }

private:
    const schema::StructDescriptor* descriptor_;
    std::shared_ptr<Block> block_;
    std::shared_ptr<RawBlockNode> raw_;
    std::shared_ptr<infra::StreamNode> stream_;
    std::vector<infra::ChildEntry> children_;
    std::vector<std::shared_ptr<FieldNode>> fields_;
};

}  // namespace dev
