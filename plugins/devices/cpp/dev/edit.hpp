#pragma once
// Edits of a device block from text, as one change of the whole record: every field's
// words are parsed in the units the field is shown in, checked and written into a working
// copy; only then does the edited record take the block's commit path. A block with a
// commit function sends it and keeps it when accepted; a queued block keeps it at once and
// hands it on under a new edit ticket; a device-side block keeps it; any other refuses.
//
// Parsing and committing run outside the block's mutex, so readers and readings go on;
// a record applied meanwhile is caught by the revision.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/dev/block.hpp"
#include "plugins/devices/cpp/dev/field_node.hpp"

namespace infra {
class ExecContext;
}

namespace dev {

struct FieldEdit {
    FieldNode* field;  // of the edited block; the caller keeps it alive
    std::string_view text;
};

struct NamedEdit {
    std::string_view field;
    std::string_view text;
};

enum class RevisionCheck : std::uint8_t { off, on };

// The ticket of a queued edit lands in `queued_ticket` when one is given.
infra::Result<void> apply_edits(const std::shared_ptr<Block>& block, std::span<const FieldEdit> edits,
                                std::uint64_t expected_revision, RevisionCheck check,
                                std::uint64_t* queued_ticket = nullptr);

// One field written as a person writes it: the edit, and for a queued block that waits
// for answers the instrument's answer to its ticket, within the block's answer_wait. A
// refusal fails with "<caption>: the instrument refused <value> — error <n>" and the
// write ends when the block holds the instrument's own record again (or the wait ends).
infra::Result<void> write_field(const std::shared_ptr<Block>& block, FieldNode& field, std::string_view text);

// The text of a refusal of `value` written to the field captioned `caption`.
std::string refusal_text(std::string_view caption, std::string_view value, const Refusal& refusal);

// Names resolved to the block's field nodes, each checked for the context's write access
// when there is a context, then applied against the expected revision.
infra::Result<void> edit_fields(const std::shared_ptr<Block>& block,
                                const std::vector<std::shared_ptr<FieldNode>>& fields, std::span<const NamedEdit> edits,
                                std::uint64_t expected_revision, const infra::ExecContext* context,
                                std::uint64_t* queued_ticket = nullptr);

// The instrument's answer to a queued edit's ticket, within the block's answer_wait (none
// to wait for: ticket 0, or a block that does not wait): its refusal as refusal_text of
// `caption` and `value`, or why it is still queued.
infra::Result<void> await_answer(const std::shared_ptr<Block>& block, std::uint64_t ticket, std::string_view caption,
                                 std::string_view value);

// The whole text as a floating number in general form; "'{}' is not a number" otherwise.
infra::Result<double> parse_number(std::string_view text);

// An engineering value against the field's optional limits; a NaN passes.
infra::Result<void> check_limits(const schema::FieldDescriptor& field, double value);

}  // namespace dev
