#pragma once
// The verbs in a block's `bin`: `edit` in every block, and in a queued block the three
// through which whoever sends queued edits to the instrument reports what became of each
// ticket. They print nothing; success is exit status 0.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "plugins/devices/cpp/dev/block.hpp"
#include "plugins/devices/cpp/dev/field_node.hpp"
#include "plugins/devices/cpp/dev/raw_node.hpp"

namespace dev {

enum class TicketVerb : std::uint8_t { edit_pending, commit, abort_edits };

// "edit-pending", "commit", "abort-edits".
std::string_view ticket_verb_name(TicketVerb verb);

// bin/edit <raw-id> <revision> <field> <value> [<field> <value> ...]: an edit against the
// record the editor read, each field checked for the session's write access.
infra::Result<int> edit_verb(infra::ExecContext& context, const std::vector<std::string>& words,
                             const std::shared_ptr<Block>& block,
                             const std::vector<std::shared_ptr<FieldNode>>& fields);

// bin/edit-pending <ticket> (status 0 pending, 1 not), bin/commit <ticket> <binary readback>
// and bin/abort-edits <ticket> [<why> [<error code>]] (why: what the code means, when a
// code is given); all three need write access to the raw node.
infra::Result<int> ticket_verb(infra::ExecContext& context, const std::vector<std::string>& words, RawBlockNode& raw,
                               TicketVerb verb);

std::shared_ptr<infra::VerbNode> make_edit_verb(std::shared_ptr<Block> block,
                                                std::vector<std::shared_ptr<FieldNode>> fields);
std::shared_ptr<infra::VerbNode> make_ticket_verb(std::shared_ptr<RawBlockNode> raw, TicketVerb verb);
// bin/reading-failed <why>: the block's reader could not read it; its values are not live
// until the next record.
std::shared_ptr<infra::VerbNode> make_reading_failed_verb(std::shared_ptr<Block> block);

}  // namespace dev
