#include "plugins/devices/cpp/dev/raw_node.hpp"

#include <fmt/format.h>

#include "plugins/devices/cpp/dev/reading_gate.hpp"
#include "plugins/devices/cpp/dev/record.hpp"

namespace dev {

namespace {

constexpr const char* raw_node_not_filled = "the block has not been filled yet";

std::string bytes_text(const std::vector<std::byte>& data) {
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

RawBlockNode::RawBlockNode(const schema::StructDescriptor& descriptor, std::shared_ptr<Block> block,
                           std::vector<std::shared_ptr<FieldNode>> fields, std::shared_ptr<infra::StreamNode> stream)
    : descriptor_(&descriptor), block_(std::move(block)), fields_(std::move(fields)), stream_(std::move(stream)) {}

std::optional<std::uint64_t> RawBlockNode::revision() const {
    std::lock_guard lock(block_->mutex);
    return block_->revision;
}

infra::Result<infra::ValueSnapshot> RawBlockNode::read_snapshot() {
    std::lock_guard lock(block_->mutex);
    if (!block_->filled) return infra::fail(raw_node_not_filled);
    return infra::ValueSnapshot{bytes_text(block_->data), id(), block_->revision};
}

infra::Result<std::string> RawBlockNode::read() {
    std::lock_guard lock(block_->mutex);
    if (!block_->filled) return infra::fail(raw_node_not_filled);
    return bytes_text(block_->data);
}

infra::Result<void> RawBlockNode::write(std::string_view bytes) {
    if (instrument_block()) INFRA_TRY(may_take_reading());
    return apply_record(*this, std::as_bytes(std::span(bytes.data(), bytes.size())), std::nullopt);
}

infra::Meta RawBlockNode::meta() const {
    infra::Meta meta = Node::meta();
    std::lock_guard lock(mutex_);
    meta.extra["schema.rejected"] = fmt::format("{}", rejected_);
    meta.extra["schema.last-error"] = last_error_;
    return meta;
}

void RawBlockNode::book_refusal(std::string text) {
    {
        std::lock_guard lock(mutex_);
        if (rejected_ != std::numeric_limits<std::uint64_t>::max()) ++rejected_;
        last_error_ = std::move(text);
    }
    touch_metadata();
}

std::uint64_t RawBlockNode::rejected() const {
    std::lock_guard lock(mutex_);
    return rejected_;
}

std::string RawBlockNode::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

}  // namespace dev
