/*
 * Exposes a session's controls as nodes that translate between words and the shared cells behind
 * them. A write is parsed and checked first, then stored in the cell, and then announced to
 * watchers, so a refused word changes nothing and sends no event. Because the context holds the
 * same cells, running code sees a change without going through the node. The privilege node also
 * judges who is writing, and the asking node derives its word from the context and takes no
 * writes.
 */
#include "infra/exec/session_nodes.hpp"

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/exec/session.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {

namespace {

// Tells watchers the word the node now reads; sent on every accepted write.
void announce(Node& node, std::string_view word) {
    Event event{.kind = event_kind::written, .data = word};
    node.notify(event);
}

Meta described(const Node& node, const char* caption, const char* hint, bool readonly, const char* values) {
    Meta built_in;
    built_in.caption = caption;
    built_in.hint = hint;
    built_in.readonly = readonly;
    built_in.extra["dev.values"] = values;
    return node.merged_meta(std::move(built_in));
}

}  // namespace

// --- words --------------------------------------------------------------------------------

std::string_view session_mode_name(Dialog dialog) noexcept { return dialog == Dialog::cli ? "cli" : "ui"; }

std::optional<Dialog> parse_session_mode(std::string_view word) noexcept {
    if (word == "ui") return Dialog::ui;
    if (word == "cli") return Dialog::cli;
    return std::nullopt;
}

std::string_view prompt_style_name(Draw draw) noexcept { return draw == Draw::plain ? "plain" : "cursor"; }

std::optional<Draw> parse_prompt_style(std::string_view word) noexcept {
    if (word == "cursor") return Draw::cursor;
    if (word == "plain") return Draw::plain;
    return std::nullopt;
}

// The two vocabularies share no word, so the order of the tests does not matter. "plain" sets draw
// to plain and leaves dialog unset, so an override made from it changes one side alone.
PresentationWord parse_presentation_word(std::string_view word) noexcept {
    PresentationWord parsed;
    if (auto dialog = parse_session_mode(word)) {
        parsed.set.dialog = dialog;
        parsed.recognised = true;
    } else if (auto draw = parse_prompt_style(word)) {
        parsed.set.draw = draw;
        parsed.recognised = true;
    }
    return parsed;
}

// --- dialog and draw ----------------------------------------------------------------------

template <typename T>
Result<std::string> WordCellNode<T>::read() {
    return std::string(words_.name(cell_->load()));
}

template <typename T>
Result<void> WordCellNode<T>::write(std::string_view text) {
    // The refusal is also what ends the loop that copies a setting into this node. Writing the
    // word already held is accepted and announced again.
    auto value = words_.parse(text);
    if (!value) return fail(words_.refusal);
    cell_->exchange(*value);
    announce(*this, words_.name(*value));
    return {};
}

template <typename T>
Meta WordCellNode<T>::meta() const {
    return described(*this, words_.caption, words_.hint, false, words_.values);
}

// The member bodies live in this source file, so a cell of another type needs its own
// instantiation here to link.
template class WordCellNode<Dialog>;
template class WordCellNode<Draw>;

namespace {

// Filled by position: naming function, parser, refusal, caption, hint, accepted words. The last
// four are all text, so a swap would still compile.
const WordCellNode<Dialog>::Words dialog_words{&session_mode_name,
                                               &parse_session_mode,
                                               "write `ui` or `cli`",
                                               "Does a question get a window",
                                               "ui = a dialog where this front-end has one; cli = on the command line",
                                               "ui cli"};
const WordCellNode<Draw>::Words draw_words{&prompt_style_name,
                                           &parse_prompt_style,
                                           "write `cursor` or `plain`",
                                           "How a list is drawn in the console",
                                           "cursor = walk it with the arrow keys; plain = the numbered list",
                                           "cursor plain"};

}  // namespace

DialogNode::DialogNode(std::shared_ptr<std::atomic<Dialog>> cell, std::shared_ptr<const void> keep)
    : WordCellNode(dialog_words, std::move(cell), std::move(keep)) {}

DrawNode::DrawNode(std::shared_ptr<std::atomic<Draw>> cell, std::shared_ptr<const void> keep)
    : WordCellNode(draw_words, std::move(cell), std::move(keep)) {}

// --- asking -------------------------------------------------------------------------------

Result<std::string> AskingNode::read() { return std::string(choice_style_name(choice_style(*context_, {}))); }

// The word is worked out from the context at read time, so there is no cell a write could change.
Result<void> AskingNode::write(std::string_view) {
    return fail("this is what came out — write `ctrl/dialog` (ui|cli) or `ctrl/ui` (cursor|plain)");
}

Meta AskingNode::meta() const {
    return described(*this, "What a question looks like here",
                     "read-only: what `ctrl/dialog` and `ctrl/ui` come to, once this front-end has spoken", true,
                     "dialog cursor plain");
}

// --- privilege ----------------------------------------------------------------------------

Result<std::string> PrivilegeNode::read() { return std::string(privilege_name(cell_->load())); }

Result<void> PrivilegeNode::write(std::string_view text) {
    auto wanted = parse_privilege(text);
    if (!wanted) return fail("write `factory`, `service` or `operator`");

    // Who writes: the session this thread acts for. Nobody known counts as a user
    // of this session, so code outside any session can lower the level and no more.
    std::string_view writer = current_session();
    bool foreign = !writer.empty() && writer != session_;
    Privilege writer_level = Privilege::user;
    if (foreign) {
        // A writer whose session has ended counts as user, and is therefore refused.
        writer_level = session_privilege(writer).value_or(Privilege::user);
        if (writer_level != Privilege::root)
            return fail("another session's level can only be changed at root — use `su` in that session");
    }

    Privilege current = cell_->load();
    for (;;) {
        // A smaller number is a higher level. For a session writing to itself both tests below
        // compare with current, so it can keep or lower its level. If it goes from root to
        // poweruser while another thread sets user, the exchange fails, current becomes user, and
        // poweruser is now refused.
        if (!foreign && !writer.empty()) writer_level = current;
        bool lowering_or_keeping = static_cast<unsigned>(*wanted) >= static_cast<unsigned>(current);
        bool within_writer = static_cast<unsigned>(*wanted) >= static_cast<unsigned>(writer_level);
        if (!lowering_or_keeping && !within_writer)
            return fail("{} is above this session's level — raise it with `su`", privilege_name(*wanted));
        // A level lowered meanwhile is judged again, so a stale check never raises it.
        if (cell_->compare_exchange_weak(current, *wanted)) break;
    }
    announce(*this, privilege_name(*wanted));
    return {};
}

// --- interrupt ----------------------------------------------------------------------------

Result<std::string> InterruptNode::read() { return std::string(flag_->is_raised() ? "1" : "0"); }

Result<void> InterruptNode::write(std::string_view text) {
    if (text == "0") {
        // Asked before the next two lines take the interrupt down. With nothing pending, this step
        // leaves count alone.
        if (interrupt_pending(flag_.get())) flag_->count.fetch_add(1);
        flag_->raised.store(false);
        clear_interrupt(flag_.get());
    } else {
        raise_interrupt(*flag_);
    }
    // Reads the flag again instead of echoing the text: a written "yes" raises like "1", and
    // another thread may have raised it since a "0" cleared it.
    announce(*this, flag_->is_raised() ? "1" : "0");
    return {};
}

}  // namespace infra
