/*
 * Turns the words typed at a block's verbs into calls on the block. An edit is tied to the raw
 * node and revision its editor saw, goes through edit_fields, and then waits for the answer under
 * the ticket it was given. The ticket verbs are the other end of that exchange: they ask after a
 * queued edit, commit it with the bytes read back, or abort it with a reason. The makers wrap
 * these functions in verb nodes that share ownership of what they act on. In each word list the
 * first entry is the verb itself, so arguments start at index 1.
 */
#include "plugins/devices/cpp/dev/verbs.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "plugins/devices/cpp/dev/edit.hpp"
#include "plugins/devices/cpp/dev/liveness.hpp"
#include "plugins/devices/cpp/dev/reading_gate.hpp"
#include "plugins/devices/cpp/dev/record.hpp"
#include "plugins/devices/cpp/schema/text.hpp"

namespace dev {

namespace {

// Digits only, within the unsigned 64-bit range: no sign, no blank, no hexadecimal form.
std::optional<std::uint64_t> decimal(std::string_view word) {
    // Tested before parsing so that "0x10" or "+5" is refused here. An empty word passes this loop
    // and is left to parse_unsigned.
    for (char c : word)
        if (c < '0' || c > '9') return std::nullopt;
    return schema::parse_unsigned(word);
}

}  // namespace

// StructNode inserts the verbs under these names and its metadata spells out the same paths, such
// as bin/commit, so a change here must be made there too.
std::string_view ticket_verb_name(TicketVerb verb) {
    switch (verb) {
    case TicketVerb::edit_pending: return "edit-pending";
    case TicketVerb::commit: return "commit";
    case TicketVerb::abort_edits: break;
    }
    return "abort-edits";
}

infra::Result<int> edit_verb(infra::ExecContext& context, const std::vector<std::string>& words,
                             const std::shared_ptr<Block>& block,
                             const std::vector<std::shared_ptr<FieldNode>>& fields) {
    // Verb, identity and revision make three words and each edit adds two, so a valid count is odd
    // and at least 5. Seven words carry two edits, read at indexes 3 and 5.
    if (words.size() < 5 || words.size() % 2 == 0)
        return infra::fail("use bin/edit <observed raw identity> <revision> <field> <value> [<field> <value> ...]");
    auto identity = decimal(words[1]);
    // The block holds its raw node weakly, so the lock yields null once that node is gone; this is
    // reported like a different identity.
    auto raw = block->raw.lock();
    if (!identity || !raw || raw->id() != *identity)
        return infra::fail("the block identity changed; reopen the editor");
    auto revision = decimal(words[2]);
    if (!revision) return infra::fail("read the raw node revision before editing");
    std::vector<NamedEdit> edits;
    edits.reserve(words.size() / 2 - 1);
    for (std::size_t i = 3; i + 1 < words.size(); i += 2) edits.push_back({words[i], words[i + 1]});
    std::uint64_t ticket = 0;
    INFRA_TRY(edit_fields(block, fields, edits, *revision, &context, &ticket));
    // The editor hears the instrument's answer, as a field's writer does.
    std::string captions;
    // One edit shows its bare value, as in "5"; several are told apart by name, as in "gain=5
    // mode=2". The captions come from the field nodes, joined by commas.
    std::string values;
    for (const auto& edit : edits) {
        for (const auto& field : fields)
            if (field->descriptor().name == edit.field) {
                if (!captions.empty()) captions += ", ";
                captions += field->meta().caption;
            }
        if (!values.empty()) values += ' ';
        values += edits.size() == 1 ? std::string(edit.text) : fmt::format("{}={}", edit.field, edit.text);
    }
    INFRA_TRY(await_answer(block, ticket, captions, values));
    return 0;
}

infra::Result<int> ticket_verb(infra::ExecContext& context, const std::vector<std::string>& words, RawBlockNode& raw,
                               TicketVerb verb) {
    const bool commit = verb == TicketVerb::commit;
    const bool abort = verb == TicketVerb::abort_edits;
    // Counts include the verb: edit-pending takes 2 words, commit 3, and abort-edits 2 to 4, as
    // its reason and code are optional.
    if (abort ? (words.size() < 2 || words.size() > 4) : words.size() != (commit ? 3u : 2u))
        return infra::fail("use {} <ticket>{}", ticket_verb_name(verb),
                           commit  ? " <binary readback>"
                           : abort ? " [<why> [<the instrument's error code>]]"
                                   : "");
    // Write access is needed for all three verbs, even for edit-pending, which only reads the
    // counters.
    INFRA_TRY(infra::checked::allow(context, raw, infra::AccessOp::write));
    auto ticket = decimal(words[1]);
    if (!ticket) return infra::fail("use the ticket from the queued edit record");
    switch (verb) {
    case TicketVerb::edit_pending: {
        Block& block = *raw.block();
        std::lock_guard lock(block.mutex);
        auto* pending = ticket_counters(block);
        // The answer is the verb's result, not an error: 0 while the ticket is pending, otherwise
        // 1, which is also what a block without ticket counters gives.
        return pending && pending->pending(*ticket) ? 0 : 1;
    }
    case TicketVerb::commit:
        // Only a block marked by serve_instrument passes this gate, and it does so before the
        // record is touched.
        if (raw.instrument_block()) INFRA_TRY(may_take_reading());
        // The readback is binary, so it is passed with its length; a zero byte inside does not end
        // it.
        INFRA_TRY(apply_record(raw, std::as_bytes(std::span(words[2].data(), words[2].size())), *ticket));
        return 0;
    case TicketVerb::abort_edits: break;
    }
    Refusal refusal;
    if (words.size() > 2) refusal.why = words[2];
    if (words.size() > 3) {
        auto code = decimal(words[3]);
        // Checked before abort_edits is called, so a code such as 256 leaves the ticket as it was.
        if (!code || *code > 255) return infra::fail("an error code is the instrument's number, 0 to 255");
        refusal.code = static_cast<unsigned>(*code);
    }
    INFRA_TRY(abort_edits(raw, *ticket, std::move(refusal)));
    return 0;
}

std::shared_ptr<infra::VerbNode> make_edit_verb(std::shared_ptr<Block> block,
                                                std::vector<std::shared_ptr<FieldNode>> fields) {
    return std::make_shared<infra::VerbNode>("<raw-id> <revision> <field> <value> [<field> <value> ...]",
                                             [block = std::move(block), fields = std::move(fields)](
                                                 infra::ExecContext& context, const std::vector<std::string>& words) {
                                                 return edit_verb(context, words, block, fields);
                                             });
}

// The verb owns the raw node, so the reference handed to ticket_verb stays valid for the whole
// call.
std::shared_ptr<infra::VerbNode> make_ticket_verb(std::shared_ptr<RawBlockNode> raw, TicketVerb verb) {
    return std::make_shared<infra::VerbNode>(
        verb == TicketVerb::commit ? "<ticket> <binary readback>" : "<ticket>",
        [raw = std::move(raw), verb](infra::ExecContext& context, const std::vector<std::string>& words) {
            return ticket_verb(context, words, *raw, verb);
        });
}

std::shared_ptr<infra::VerbNode> make_reading_failed_verb(std::shared_ptr<Block> block) {
    return std::make_shared<infra::VerbNode>(
        "<why>",
        [block = std::move(block)](infra::ExecContext&, const std::vector<std::string>& words) -> infra::Result<int> {
            // The reason must arrive as a single word; one with blanks has to be quoted by the
            // caller.
            if (words.size() != 2 || words[1].empty()) return infra::fail("use reading-failed <why>");
            // Recorded before the metadata is touched, so a view that redraws on the change
            // already finds the failure. If the raw node is gone, the failure is still recorded
            // and nobody is told.
            reading_failed(*block, words[1]);
            // Told as a change of the record's description: a view that watches the record
            // redraws and says its values are not live.
            if (auto raw = block->raw.lock()) raw->touch_metadata();
            return 0;
        });
}

}  // namespace dev
