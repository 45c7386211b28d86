/*
 * Turns text given for a block's fields into a changed copy of the whole record, passes that copy
 * to the block's commit function and publishes it in the block with announcements. write_field and
 * edit_fields both lead into apply_edits, which commits directly or, when the block has ticket
 * counters, through commit_queued; await_answer then waits on the ticket. The block's edit_mutex
 * is taken before its mutex. The latter is released while text is parsed, commit runs or
 * announcements are delivered, so the revision is compared again afterwards. A process-wide list
 * of grants remembers records about to be committed.
 */
#include "plugins/devices/cpp/dev/edit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/instrument_change.hpp"
#include "infra/exec/session.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value_text.hpp"
#include "plugins/devices/cpp/dev/announcements.hpp"
#include "plugins/devices/cpp/dev/commit_grants.hpp"
#include "plugins/devices/cpp/dev/raw_node.hpp"
#include "plugins/devices/cpp/dev/record.hpp"
#include "plugins/devices/cpp/schema/value_codec.hpp"

namespace dev {

namespace {

using schema::FieldDescriptor;
using schema::FieldType;

// The answer wherever the block's revision is no longer the one the edit was based on.
constexpr const char* block_changed = "the block changed; read it before applying this edit";

bool separates(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Calls visit(word) for each run of characters other than space, tab and line feed (a
// carriage return belongs to its word); stops at the first visit that fails.
template <typename Visit>
infra::Result<void> for_each_word(std::string_view text, Visit&& visit) {
    // Blank text succeeds without a visit, and trailing separators add no empty word: "1  2 "
    // gives just 1 and 2.
    std::size_t at = 0;
    while (true) {
        while (at < text.size() && separates(text[at])) ++at;
        if (at == text.size()) return {};
        std::size_t end = at;
        while (end < text.size() && !separates(text[end])) ++end;
        INFRA_TRY(visit(text.substr(at, end - at)));
        at = end;
    }
}

// Has to split words by the same rule as for_each_word: edit_field compares this count with the
// field's elements, and that comparison keeps its running index in range. A word counts where it
// starts, so "1  2" gives 2.
std::uint64_t word_count(std::string_view text) {
    std::uint64_t words = 0;
    bool inside = false;
    for (char c : text) {
        if (!separates(c) && !inside) ++words;
        inside = !separates(c);
    }
    return words;
}

// Inverse of shown = stored * scale + scale_offset. A scale of 0 means the number is stored as
// shown, which also avoids dividing by zero. With scale 0.5 and offset 5, a shown 25 is stored as
// (25 - 5) / 0.5 = 40.
double stored_units(const FieldDescriptor& field, double shown) {
    return field.scale != 0 ? (shown - field.scale_offset) / field.scale : shown;
}

// Order and limits are tested on the numbers as written; both ends are converted to stored units
// only for write_range, which is given no Units argument as write_element is.
infra::Result<void> store_range(std::vector<std::byte>& working, const FieldDescriptor& field, std::uint64_t index,
                                std::string_view word) {
    std::size_t cut = word.find("..");
    if (cut == std::string_view::npos) return infra::fail("'{}' is not a range — write it as from..to", word);
    double from = INFRA_TRY(parse_number(word.substr(0, cut)));
    double to = INFRA_TRY(parse_number(word.substr(cut + 2)));
    if (from > to) return infra::fail("{}..{} is backwards", from, to);
    INFRA_TRY(check_limits(field, from));
    INFRA_TRY(check_limits(field, to));
    // The pointer form trusts the buffer to hold the field.
    if (!holds(working.size(), field) ||
        !schema::write_range(working.data(), field, index, stored_units(field, from), stored_units(field, to)))
        return infra::fail("use ordered finite range bounds within the storage and engineering limits");
    return {};
}

// For comparison with the limits only; the value itself is written from the original. Integers
// beyond 2^53 may be rounded by the cast.
double shown_number(const schema::Value& value) {
    switch (value.kind) {
    case schema::ValueKind::signed_int: return static_cast<double>(value.as_signed());
    case schema::ValueKind::unsigned_int: return static_cast<double>(value.as_unsigned());
    case schema::ValueKind::real: break;
    }
    return value.as_real();
}

// A number outside the field's range is refused here, before any record is built for the
// instrument, in the words a person reads on the field: its range and its unit.
infra::Result<void> within_range(const FieldDescriptor& field, const schema::Value& value, std::string_view word) {
    // Values of these types are not compared with limits, even when the descriptor has some.
    if (field.type == FieldType::enumeration || field.type == FieldType::boolean || field.type == FieldType::bits)
        return {};
    const double shown = shown_number(value);
    if (std::isnan(shown)) return {};  // the codec's own refusal says what it takes
    const std::string unit = field.unit.empty() ? std::string() : fmt::format(" {}", field.unit);
    const bool below = field.has_min && shown < field.min;
    const bool above = field.has_max && shown > field.max;
    if (!below && !above) return {};
    // With both limits known the message gives both, whichever was crossed: 12 on a field of 0 to
    // 10 V reads "12 is outside 0–10 V".
    if (field.has_min && field.has_max) return infra::fail("{} is outside {}–{}{}", word, field.min, field.max, unit);
    if (below) return infra::fail("{} is below the least value, {}{}", word, field.min, unit);
    return infra::fail("{} is above the greatest value, {}{}", word, field.max, unit);
}

// Range types branch off first because their word holds two numbers. For the others, parsing,
// limit test and writing all use shown units, so limits apply before scaling.
infra::Result<void> store_word(std::vector<std::byte>& working, const FieldDescriptor& field, std::uint64_t index,
                               std::string_view word) {
    if (field.type == FieldType::range || field.type == FieldType::range_f32)
        return store_range(working, field, index, word);
    schema::Value value = INFRA_TRY(schema::parse_value(field, word, schema::Units::shown));
    INFRA_TRY(within_range(field, value, word));
    return schema::write_element(working, field, value, index, schema::Units::shown);
}

// One field's words into the working copy.
infra::Result<void> edit_field(std::vector<std::byte>& working, const FieldNode& node, std::string_view text,
                               bool device_side) {
    const FieldDescriptor& field = node.descriptor();
    if (field.readonly && !device_side) return infra::fail("{} is reported by the device, not set", field.name);
    if (field.type == FieldType::bytes) return infra::fail("a raw byte field cannot be written as text");
    // The count must match exactly before anything is stored: a field of 3 elements refuses "1 2"
    // instead of keeping its old third value. A bad word further on leaves the earlier ones
    // already written in `working`, so the caller has to pass a copy it can discard.
    std::uint64_t elements = element_count(field, node.tail(), working.size());
    std::uint64_t words = word_count(text);
    if (words != elements)
        return infra::fail("{}: expected {} values separated by spaces, got {}", field.name, elements, words);
    // Held by value, so that clearing the limits below leaves the node's own descriptor alone.
    FieldDescriptor placed = counted(field, working.size());
    // An instrument's own copy holds what it measured; the range binds what is sent to one.
    if (device_side) placed.has_min = placed.has_max = false;
    std::uint64_t index = 0;
    auto stored = for_each_word(text,
                                [&](std::string_view word) { return store_word(working, placed, index++, word); });
    if (!stored) return infra::fail("{}: {}", field.name, stored.error());
    return {};
}

// The queued edit record: the ticket in decimal, a line feed, the whole edited record.
std::vector<std::byte> queued_record(std::uint64_t ticket, const std::vector<std::byte>& edited) {
    // Ticket 42 becomes the characters 4 and 2, a line feed, then the record byte for byte. The
    // first line feed ends the ticket; later ones belong to the record.
    fmt::format_int digits(ticket);
    std::vector<std::byte> record;
    record.reserve(digits.size() + 1 + edited.size());
    for (char c : std::string_view(digits.data(), digits.size())) record.push_back(static_cast<std::byte>(c));
    record.push_back(std::byte{'\n'});
    record.insert(record.end(), edited.begin(), edited.end());
    return record;
}

// Only collects what is to be told, and reads the block's data and revision, so the block's mutex
// must be held. The caller delivers after releasing its locks.
void announce_edit(Announcements& announcements, Block& block, std::span<const FieldEdit> edits) {
    for (const auto& edit : edits) announcements.field(*edit.field);
    announcements.raw(block.raw.lock(), block.data, block.revision);
}

// Queued path of apply_edits, entered with edit_lock held and the block's mutex free. The block
// shows the edit before commit is called, and a failed commit has to be withdrawn. On success the
// ticket goes to `queued_ticket` when one was asked for.
infra::Result<void> commit_queued(const std::shared_ptr<Block>& block, std::unique_lock<std::mutex>& edit_lock,
                                  std::vector<std::byte> working, std::uint64_t start, const CommitFunction& commit,
                                  PendingEdits& pending, std::span<const FieldEdit> edits,
                                  std::uint64_t* queued_ticket) {
    std::unique_lock lock(block->mutex);
    // Also without a revision check: a queued edit never overwrites a record applied meanwhile.
    if (block->revision != start) return infra::fail(block_changed);
    // Wrapping round would give ticket 0, which write_field and await_answer take to mean that
    // nothing was queued.
    if (pending.issued == std::numeric_limits<std::uint64_t>::max())
        return infra::fail("edit ticket space exhausted; recreate the block");
    std::uint64_t ticket = pending.issued + 1;
    std::vector<std::byte> record = queued_record(ticket, working);
    // With no edit outstanding, the data is still free of unanswered edits and is kept in `heard`
    // before being overwritten. With issued 5 and finished 4, the data already contains edit 5, so
    // `heard` must stay as it is.
    if (pending.finished == pending.issued) block->heard = block->data;
    // Ticket, data and revision change together under the mutex and before commit, because a
    // readback may arrive while commit is still running and must find the ticket issued.
    pending.issued = ticket;
    block->data = std::move(working);
    std::uint64_t revision = ++block->revision;
    lock.unlock();

    infra::Result<void> handed;
    // An exception is turned into a failed result here; if it escaped, the ticket would stay
    // pending and the block would go on showing an edit that was never handed over.
    try {
        handed = commit(record);
    } catch (const std::exception& e) {
        handed = infra::fail(e.what());
    } catch (...) {
        handed = infra::fail("could not enqueue the edit");
    }
    if (handed) {
        Announcements announcements;
        lock.lock();
        // A readback that came at once has announced the record the block now holds, and a
        // readback of the same bytes leaves the revision where the edit put it.
        if (block->revision == revision && pending.finished < ticket) announce_edit(announcements, *block, edits);
        lock.unlock();
        if (queued_ticket) *queued_ticket = ticket;
        // Released before delivery, so that whatever the announcements set off can start another
        // edit of this block.
        edit_lock.unlock();
        announcements.deliver();
        return {};
    }
    edit_lock.unlock();
    if (auto raw = block->raw.lock()) {
        // Its refusal (the ticket finished meanwhile) leaves nothing to undo.
        static_cast<void>(abort_edits(*raw, ticket));
    } else {
        // Without a raw node to abort through, the ticket is closed by hand. The data already
        // holds the edit that failed, so `filled` is cleared and apply_edits refuses further edits
        // until the block is read again. Waiters are woken because their ticket is no longer
        // pending.
        lock.lock();
        pending.finished = pending.issued;
        block->filled = false;
        lock.unlock();
        block->settled.notify_all();
    }
    return handed;
}

}  // namespace

// Applies all the edits or none: they are made on a private copy, and the first error drops it.
// `expected_revision` counts only with the check on, but a change during the call is detected
// either way. `queued_ticket` is written only when the edit is queued, so callers should set it to
// 0 beforehand.
infra::Result<void> apply_edits(const std::shared_ptr<Block>& block, std::span<const FieldEdit> edits,
                                std::uint64_t expected_revision, RevisionCheck check, std::uint64_t* queued_ticket) {
    // Held across parsing and commit so that edits of one block run one after another, while the
    // block's own mutex stays free for readbacks.
    std::unique_lock edit_lock(block->edit_mutex);
    std::unique_lock lock(block->mutex);
    if (!block->commit && !block->device_side) return infra::fail("this block is read-only");
    // An edit that goes to the instrument is a command to it, like the device's own.
    if (!block->device_side && !edits.empty())
        INFRA_TRY(infra::may_change_instrument(edits.front().field->descriptor().name));
    // The whole record is committed, not just the edited fields, so the untouched bytes must be
    // known.
    if (!block->filled) return infra::fail("read the complete block before editing fields");
    if (check == RevisionCheck::on && block->revision != expected_revision) return infra::fail(block_changed);
    // Refused up front so that the later increment of the revision cannot overflow.
    if (block->revision == last_revision) return infra::fail(revisions_exhausted);
    // What is needed later is copied while the mutex is held, since the block may change once it
    // is released.
    const std::uint64_t start = block->revision;
    const CommitFunction commit = block->commit;
    const bool device_side = block->device_side;
    std::vector<std::byte> working = block->data;
    lock.unlock();
    // Comes after the checks, so an empty list still reports a read-only block, an unread one or a
    // stale revision.
    if (edits.empty()) return {};

    for (const auto& edit : edits) INFRA_TRY(edit_field(working, *edit.field, edit.text, device_side));

    // Recorded before commit, so that the grant is already there if it is asked for while commit
    // runs. It holds the bare record, without the ticket line that commit_queued puts in front.
    if (commit && !device_side) grant_commit(working);
    if (auto pending = pending_edits(*block))
        return commit_queued(block, edit_lock, std::move(working), start, commit, *pending, edits, queued_ticket);
    if (commit) INFRA_TRY(commit(working));

    Announcements announcements;
    lock.lock();
    // Something newer was stored while the mutex was free. It is kept: after a successful commit
    // the edit counts as done and the block is neither changed nor announced.
    if (block->revision != start) {
        // The instrument has an edit it accepted; a device-side copy must not lose it quietly.
        if (!commit) return infra::fail(block_changed);
        return {};
    }
    block->data.swap(working);
    ++block->revision;
    announce_edit(announcements, *block, edits);
    lock.unlock();
    edit_lock.unlock();
    announcements.deliver();
    return {};
}

namespace {

using AnswerClock = std::chrono::steady_clock;

// Waits with the block's mutex held by `lock` until `done` holds, the deadline passes or
// the caller is interrupted; answers whether `done` holds.
template <typename Done>
bool wait_until(Block& block, std::unique_lock<std::mutex>& lock, AnswerClock::time_point deadline,
                const std::function<bool()>& interrupted, Done&& done) {
    // Slices short enough for a Ctrl-C to end the wait at once.
    constexpr auto slice = std::chrono::milliseconds(50);
    // The mutex is released around `interrupted`, so a notification can be missed just before the
    // wait; the slice limits that delay to 50 ms. An interruption still tests `done` once more, as
    // the answer may have come meanwhile.
    while (!done()) {
        auto now = AnswerClock::now();
        if (now >= deadline) return false;
        lock.unlock();
        bool stop = interrupted();
        lock.lock();
        if (stop) return done();
        block.settled.wait_until(lock, std::min(deadline, now + slice));
    }
    return true;
}

// Unlike the word splitting, this also drops a carriage return at the end: "12\r\n" becomes "12"
// in messages.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && separates(text.front())) text.remove_prefix(1);
    while (!text.empty() && (separates(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Without an error code the reason stands alone after the caption. With one it reads like "Level:
// the instrument refused 12 — error 5 (too high)", and the brackets go when there is no reason.
std::string refusal_text(std::string_view caption, std::string_view value, const Refusal& refusal) {
    if (!refusal.code) return fmt::format("{}: {}", caption, refusal.why);
    std::string text = fmt::format("{}: the instrument refused {} — error {}", caption, trimmed(value), *refusal.code);
    if (!refusal.why.empty()) fmt::format_to(std::back_inserter(text), " ({})", refusal.why);
    return text;
}

// No revision is compared, as a single write is meant to win over whatever was shown. A ticket
// still 0 afterwards means the edit was not queued and there is no answer to wait for.
infra::Result<void> write_field(const std::shared_ptr<Block>& block, FieldNode& field, std::string_view text) {
    const FieldEdit edit{&field, text};
    std::uint64_t ticket = 0;
    INFRA_TRY(apply_edits(block, std::span(&edit, 1), 0, RevisionCheck::off, &ticket));
    if (ticket == 0) return {};
    return await_answer(block, ticket, field.meta().caption, text);
}

// Succeeds at once when there is no ticket, no waiting time or no counters. Running out of time
// and being interrupted give the same error, and neither withdraws the edit.
infra::Result<void> await_answer(const std::shared_ptr<Block>& block, std::uint64_t ticket, std::string_view caption,
                                 std::string_view text) {
    const auto wait = block->answer_wait;
    PendingEdits* pending = ticket_counters(*block);
    if (ticket == 0 || wait.count() <= 0 || !pending) return {};

    const auto deadline = AnswerClock::now() + wait;
    const auto interrupted = infra::tasks::interruption();
    std::unique_lock lock(block->mutex);
    if (!wait_until(*block, lock, deadline, interrupted, [&] { return !pending->pending(ticket); })) {
        return infra::fail(
            "{}: the instrument has not answered within {} s — {} stays queued as edit ticket {}; "
            "view the block again in a moment",
            caption, std::chrono::duration<double>(wait).count(), trimmed(text), ticket);
    }
    const Refusal& refused = pending->refused;
    // The refusal covers a closed span of tickets: from 5 to 7 it includes 6, while 8 was answered
    // without being refused.
    if (refused.from > ticket || ticket > refused.to) return {};
    // Copied because the next wait releases the mutex, and another refusal could overwrite the
    // original.
    Refusal why = refused;
    // The refused value is gone; a block that had no record of the instrument's to show
    // instead is read back at once, and the write ends when that record is there (or when
    // the reading failed).
    const std::uint64_t failed_readings = block->readings_failed;
    // Uses what is left of the same deadline. The outcome is ignored, since the refusal is
    // reported whether or not the record came back.
    static_cast<void>(wait_until(*block, lock, deadline, interrupted,
                                 [&] { return block->filled || block->readings_failed != failed_readings; }));
    return infra::fail(refusal_text(caption, text, why));
}

// Resolves names to nodes and checks access for each edit before any is applied, so one unknown,
// repeated or forbidden field stops them all. Without a context no access check is made here.
infra::Result<void> edit_fields(const std::shared_ptr<Block>& block,
                                const std::vector<std::shared_ptr<FieldNode>>& fields, std::span<const NamedEdit> edits,
                                std::uint64_t expected_revision, const infra::ExecContext* context,
                                std::uint64_t* queued_ticket) {
    std::vector<FieldEdit> collected;
    collected.reserve(edits.size());
    for (const auto& edit : edits) {
        FieldNode* node = nullptr;
        for (const auto& field : fields)
            if (field->descriptor().name == edit.field) {
                node = field.get();
                break;
            }
        if (!node) return infra::fail("unknown field: {}", edit.field);
        // Two edits of one field would be written into the same copy, and the later would silently
        // replace the earlier.
        for (const auto& earlier : collected)
            if (earlier.field == node) return infra::fail("duplicate field: {}", edit.field);
        if (context) INFRA_TRY(infra::checked::allow(*context, *node, infra::AccessOp::write));
        collected.push_back({node, edit.text});
    }
    return apply_edits(block, collected, expected_revision, RevisionCheck::on, queued_ticket);
}

// The whole text must be consumed, so "12x" is refused. An infinite result is accepted only when
// spelled out: "-inf" passes, while "1e999" overflows and is refused because it starts with a
// digit.
infra::Result<double> parse_number(std::string_view text) {
    const char* last = text.data() + text.size();
    double value = 0;
    if (text.empty() || infra::parse_double(text.data(), last, value) != last)
        return infra::fail("'{}' is not a number", text);
    // Digits beyond the double range come back infinite; only the words may.
    std::string_view digits = text.substr(text.front() == '-' ? 1 : 0);
    bool word = !digits.empty() && (digits.front() == 'i' || digits.front() == 'I');
    if (std::isinf(value) && !word) return infra::fail("'{}' is not a number", text);
    return value;
}

// Both limits are inclusive, and a missing one does not restrict. With limits 0 and 10, 10 passes
// and 10.5 is refused with both limits named.
infra::Result<void> check_limits(const schema::FieldDescriptor& field, double value) {
    if (field.has_min && value < field.min) {
        if (field.has_max)
            return infra::fail("{} is below the minimum — permitted {} to {}", value, field.min, field.max);
        return infra::fail("{} is below the minimum of {}", value, field.min);
    }
    if (field.has_max && value > field.max) {
        if (field.has_min)
            return infra::fail("{} is above the maximum — permitted {} to {}", value, field.min, field.max);
        return infra::fail("{} is above the maximum of {}", value, field.max);
    }
    return {};
}

namespace {

// ---- commit grants (commit_grants.hpp) ----

using GrantClock = std::chrono::steady_clock;

constexpr std::size_t most_grants = 256;
constexpr auto grant_life = std::chrono::minutes(5);

struct Grant {
    std::string record;
    GrantClock::time_point at;
};

// `kept` is in order of granting, since times are taken under the mutex on a steady clock. Pruning
// can therefore stop at the first entry that is recent enough, once the count fits.
struct Grants {
    std::mutex mutex;
    std::deque<Grant> kept;

    void prune(GrantClock::time_point now) {
        while (!kept.empty() && (kept.size() > most_grants || now - kept.front().at > grant_life)) kept.pop_front();
    }
};

// Created on first use, so it exists even when called during the initialisation of other static
// objects.
Grants& grants() {
    static Grants state;
    return state;
}

}  // namespace

// Pruning follows the insertion, so a 257th grant pushes out the oldest and the list never stays
// above most_grants.
void grant_commit(std::span<const std::byte> record) {
    auto& state = grants();
    std::lock_guard lock(state.mutex);
    state.kept.push_back({std::string(reinterpret_cast<const char*>(record.data()), record.size()), GrantClock::now()});
    state.prune(GrantClock::now());
}

// Answers whether exactly these bytes were granted, and uses the grant up. A record granted twice
// can be taken twice. Pruning comes first so that a grant older than grant_life is not accepted.
bool take_commit_grant(std::string_view record) {
    auto& state = grants();
    std::lock_guard lock(state.mutex);
    state.prune(GrantClock::now());
    auto found = std::find_if(state.kept.begin(), state.kept.end(), [&](const Grant& g) { return g.record == record; });
    if (found == state.kept.end()) return false;
    state.kept.erase(found);
    return true;
}

namespace {

// The edits role's sender asks for them through infra, which knows no device layer.
[[maybe_unused]] const bool grants_offered = [] {
    // Runs during static initialisation; the constant exists only to have this call made without
    // anyone calling into the layer.
    infra::set_change_grant_taker(&take_commit_grant);
    return true;
}();

}  // namespace

}  // namespace dev
