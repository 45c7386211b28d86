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

infra::Result<void> apply_edits(const std::shared_ptr<Block>& block, std::span<const FieldEdit> edits,
                                std::uint64_t expected_revision, RevisionCheck check);

// Names resolved to the block's field nodes, each checked for the context's write access
// when there is a context, then applied against the expected revision.
infra::Result<void> edit_fields(const std::shared_ptr<Block>& block,
                                const std::vector<std::shared_ptr<FieldNode>>& fields, std::span<const NamedEdit> edits,
                                std::uint64_t expected_revision, const infra::ExecContext* context);

// The whole text as a floating number in general form; "'{}' is not a number" otherwise.
infra::Result<double> parse_number(std::string_view text);

// An engineering value against the field's optional limits; a NaN passes.
infra::Result<void> check_limits(const schema::FieldDescriptor& field, double value);

}  // namespace dev
