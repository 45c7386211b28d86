#pragma once
// One field of a device block as a value node: read as text rendered from the block's
// bytes, described for panels and agents by its metadata, written as a one-field edit.
// Its revision is the block's, so every field of a block changes revision together.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/tree/node.hpp"
#include "plugins/devices/cpp/dev/block.hpp"
#include "plugins/devices/cpp/schema/descriptor.hpp"

namespace dev {

class FieldNode : public infra::Node {
public:
    FieldNode(std::shared_ptr<Block> block, const schema::FieldDescriptor& descriptor, bool tail);

    std::optional<std::uint64_t> revision() const override;
    infra::Result<infra::ValueSnapshot> read_snapshot() override { return snapshot(); }
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override;
    // A one-field edit without a revision check; in a queued block that waits for
    // answers, it ends with the instrument's answer.
    infra::Result<void> write(std::string_view text) override;
    infra::Meta meta() const override;

    // The value, this node's identity and the block's revision, taken together.
    infra::Result<infra::ValueSnapshot> snapshot();
    // The same record without checks; the caller holds the block's mutex.
    infra::ValueSnapshot value_record() const;
    // Tells the watchers the current value, when it reads.
    void announce();

    std::uint64_t element_count() const;
    // The caller holds the block's mutex.
    std::uint64_t element_count_locked() const;

    const std::shared_ptr<Block>& block() const noexcept { return block_; }
    const schema::FieldDescriptor& descriptor() const noexcept { return *descriptor_; }
    bool tail() const noexcept { return tail_; }

private:
    // Why the stored bytes do not give this field's value (mutex held), or null.
    const char* unreadable(const char* unfilled) const;

    std::shared_ptr<Block> block_;
    const schema::FieldDescriptor* descriptor_;
    bool tail_;
};

// How a number without a usable format is written: truncated to a whole number, as the
// shortest text of its float, or as the shortest text of the double.
enum class PlainForm : std::uint8_t { real, single, integer };

// The field's value from record bytes: hexadecimal pairs for bytes, the characters up to
// the first NUL for text, else the elements' texts joined by single spaces.
std::string value_text(std::span<const std::byte> bytes, const schema::FieldDescriptor& field, std::uint64_t count);
// One element; empty when the codec cannot read it.
std::string element_text(std::span<const std::byte> bytes, const schema::FieldDescriptor& field, std::uint64_t index);
// Through "{:" format "}" when the format suits a double, else in the plain form.
std::string format_scalar(double value, std::string_view format, PlainForm plain);
void append_scalar(std::string& out, double value, std::string_view format, PlainForm plain);

// "schema.kind": "f32" … "bits" ("rangef32" for range_f32), "?" for any other type.
std::string_view kind_word(schema::FieldType type);

}  // namespace dev
