/*
 * Keeps value texts and link targets in memory, each node guarding its content and revision with
 * its own mutex. Plain writes, appends and conditional writes funnel into the class's change(),
 * which checks, stores and counts under the lock, then calls raise_written once the lock is
 * released. To update without losing someone else's write, a caller takes read_snapshot and passes
 * its revision to write_if.
 */
#include "infra/tree/value.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "infra/tree/result.hpp"
#include "infra/tree/structure.hpp"

namespace infra {

namespace {

constexpr std::uint64_t max_revision = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void raise_written(Node& node, std::string_view data, std::optional<std::uint64_t> revision) {
    // Asked first, so a write that nobody watches builds no event.
    if (!node.watched(event_kind::written)) return;
    Event e;
    e.kind = event_kind::written;
    e.data = data;
    e.revision = revision;
    node.notify(e);
}

// --- MemValue ----------------------------------------------------------------------------

std::optional<std::uint64_t> MemValue::revision() const {
    std::lock_guard lock(mutex_);
    return revision_;
}

Result<ValueSnapshot> MemValue::read_snapshot() {
    // One lock covers text and revision, so the pair belongs together and the revision can be
    // handed to write_if.
    std::lock_guard lock(mutex_);
    return ValueSnapshot{std::string(text_locked()), id(), revision_};
}

Result<void> MemValue::change(std::string_view text, bool append, const std::uint64_t* expected) {
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(mutex_);
        // A null expected means an unconditional write. With a snapshot at 4 and another write
        // since, revision_ is 5 and write_if(4) fails here with the text untouched.
        if (expected && *expected != revision_) return fail("the value changed — read it again before writing");
        // Refused before the text is touched: wrapping to 0 would let a stale revision match
        // again.
        if (revision_ == max_revision) return fail("value revision space exhausted");
        if (static_text_) {
            // An append needs the static text copied into text_ first; an overwrite skips that
            // copy. The reset must follow, because text_locked() prefers static_text_ while it is
            // set.
            if (append) text_.assign(*static_text_);
            static_text_.reset();
        }
        if (append)
            text_.append(text);
        else
            text_.assign(text);
        revision = ++revision_;
    }
    // Outside the lock, since a callback that reads this value would lock the same non-recursive
    // mutex. After an append the event carries just the added piece, not the whole text.
    raise_written(*this, text, revision);
    return {};
}

Result<void> MemValue::write_if(std::uint64_t expected_revision, std::string_view text) {
    return change(text, false, &expected_revision);
}
Result<void> MemValue::write(std::string_view text) { return change(text, false, nullptr); }
Result<void> MemValue::append(std::string_view text) { return change(text, true, nullptr); }

Result<std::string> MemValue::read() {
    std::lock_guard lock(mutex_);
    return std::string(text_locked());
}

std::optional<std::string_view> MemValue::static_text() const {
    std::lock_guard lock(mutex_);
    return static_text_;
}

Result<std::size_t> MemValue::read_into(std::span<std::byte> buffer, std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    const std::string_view text = text_locked();
    // Reading at or past the end gives 0 bytes, and the check keeps the subtraction below from
    // wrapping. With 10 bytes of text, offset 8 and a buffer of 4, n is 2.
    if (offset >= text.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(text.size() - offset, buffer.size());
    std::memcpy(buffer.data(), text.data() + offset, n);
    return n;
}

std::optional<std::uint64_t> MemValue::size() const {
    std::lock_guard lock(mutex_);
    return text_locked().size();
}

void MemValue::set_revision_for_testing(std::uint64_t revision) {
    std::lock_guard lock(mutex_);
    revision_ = revision;
}

// --- LinkNode ----------------------------------------------------------------------------

std::optional<std::uint64_t> LinkNode::revision() const {
    std::lock_guard lock(mutex_);
    return revision_;
}

Result<ValueSnapshot> LinkNode::read_snapshot() {
    std::lock_guard lock(mutex_);
    return ValueSnapshot{target_, id(), revision_};
}

Result<void> LinkNode::change(std::string_view target, const std::uint64_t* expected) {
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(mutex_);
        // Both refusals come before any step that has an effect, so a failed repoint leaves
        // target, revision and structure as they were.
        if (expected && *expected != revision_)
            return fail("the link changed; read a fresh snapshot before repointing it");
        if (revision_ == max_revision) return fail("link revision space exhausted");
        target_.assign(target);
        revision = ++revision_;
        // Before the structure moves on, so that nothing resolved afresh sees the old maker.
        mark_made();
        // Whatever was resolved through the link may now lie elsewhere.
        advance_structure();
    }
    raise_written(*this, target, revision);
    return {};
}

Result<void> LinkNode::write_if(std::uint64_t expected_revision, std::string_view target) {
    return change(target, &expected_revision);
}
Result<void> LinkNode::write(std::string_view target) { return change(target, nullptr); }

Result<std::string> LinkNode::read() {
    std::lock_guard lock(mutex_);
    return target_;
}

std::string LinkNode::target() const {
    std::lock_guard lock(mutex_);
    return target_;
}

void LinkNode::set_revision_for_testing(std::uint64_t revision) {
    std::lock_guard lock(mutex_);
    revision_ = revision;
}

}  // namespace infra
