/*
 * Drives text edits into device blocks, through a single field's write or a node's edit of several
 * named fields, and checks what the block, its watchers and its commit callback see afterwards.
 * The usual path is to build a filled block with make, take a State, attempt the edit, then
 * compare the refusal text and a second State with the first. A committing block keeps an edited
 * record only if its callback accepts it, a queued one stores it at once under a ticket, and a
 * device-side one has no callback. Blocks must be filled before they take edits, so tests that
 * build a node by hand fill it themselves.
 */
#include "plugins/devices/cpp/dev/edit.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugins/devices/cpp/dev/record.hpp"
#include "tests/plugins/devices/cpp/block_fixture.hpp"

namespace {

using namespace dev_test;
using dev::NamedEdit;
using dev::StructNode;

// A record of the descriptor that every field of it reads.
Bytes record_for(const schema::StructDescriptor& descriptor) {
    // Descriptors are compared by address, so only the shared every_type object gets the prepared
    // record. Any other descriptor gets a record of its exact size, so that the block counts as
    // complete.
    return &descriptor == &every_type ? every_record() : Bytes(descriptor.size);
}

// Keeps a node together with the receiver whose function it commits to. Members are destroyed in
// reverse order, so this reference to the node goes before the receiver does.
struct Made {
    Receiver receiver;
    std::shared_ptr<StructNode> node;
};

// Builds one filled block of the wanted kind. Made is allocated on the heap and returned by
// pointer, so the receiver keeps its address after the node has taken a function from it. A
// device-side node is built without that function, so its receiver never records anything.
std::unique_ptr<Made> make(Kind kind, const schema::StructDescriptor& descriptor) {
    auto made = std::make_unique<Made>();
    switch (kind) {
    case Kind::committing: made->node = std::make_shared<StructNode>(descriptor, made->receiver.function()); break;
    case Kind::queued:
        made->node = std::make_shared<StructNode>(descriptor, made->receiver.function(), StructNode::QueuedCommit{});
        break;
    case Kind::device_side: made->node = StructNode::construct_device_side(descriptor); break;
    }
    // Filling comes last because an unfilled block refuses edits with a message of its own, which
    // would hide the result a test is after.
    filled(made->node, record_for(descriptor));
    return made;
}

// Writes one bad text per case and checks three things: the exact refusal, an unchanged State and
// no call to the commit callback. Together they show that a write is checked in full before
// anything is stored or sent.
TEST(FieldEdits, EveryRefusalLeavesTheBlockAsItWas) {
    // Words are split on space, tab and newline but not on carriage return, so " \t\n" holds 0
    // values while "1\r" is one malformed integer. Splitting also means the label "q only" counts
    // as two words and cannot be written by name; its number, -1, can. A range is cut at its first
    // "..", so "1..2..3" leaves "2..3" as the upper bound and "..3" leaves an empty lower one.
    struct Case {
        const schema::StructDescriptor* descriptor;
        const char* field;
        const char* text;
        // Compared as a whole string, so the field prefix, the offending text and the permitted
        // limits are all part of what callers can rely on.
        const char* refusal;
    } cases[] = {
        {&every_type, "gain", "1.5 2", "gain: expected 1 values separated by spaces, got 2"},
        {&every_type, "gain", "", "gain: expected 1 values separated by spaces, got 0"},
        {&every_type, "gain", " \t\n", "gain: expected 1 values separated by spaces, got 0"},
        {&every_type, "gain", "0x10", "gain: use a finite number with a decimal point"},
        {&every_type, "gain", "+7", "gain: use a finite number with a decimal point"},
        {&every_type, "level", "256", "level: integer is outside the storage range"},
        {&every_type, "level", "1\r", "level: use a whole decimal or hexadecimal integer"},
        {&every_type, "trim", "-129", "trim: integer is outside the storage range"},
        {&every_type, "armed", "2", "armed: use 0 or 1 for a boolean"},
        {&every_type, "armed", "ON", "armed: use a whole decimal or hexadecimal integer"},
        {&every_type, "mode", "7", "mode: use one of: off, on, q only"},
        {&every_type, "mode", "q only", "mode: expected 1 values separated by spaces, got 2"},
        {&every_type, "uptime", "1", "uptime is reported by the device, not set"},
        {&every_type, "mac", "00", "a raw byte field cannot be written as text"},
        {&every_type, "window", "20..10", "window: 20..10 is backwards"},
        {&every_type, "window", "10-20", "window: '10-20' is not a range — write it as from..to"},
        {&every_type, "window", ".", "window: '.' is not a range — write it as from..to"},
        {&every_type, "window", "1..2..3", "window: '2..3' is not a number"},
        {&every_type, "window", "..3", "window: '' is not a number"},
        {&every_type, "window", "-1..5",
         "window: use ordered finite range bounds within the storage and engineering limits"},
        {&every_type, "window", "1.5..2",
         "window: use ordered finite range bounds within the storage and engineering limits"},
        {&every_type, "band", "nan..1",
         "band: use ordered finite range bounds within the storage and engineering limits"},
        {&every_type, "band", "1..inf",
         "band: use ordered finite range bounds within the storage and engineering limits"},
        {&every_type, "band", "1e400..2", "band: '1e400' is not a number"},
        {&every_type, "label", "a b", "label: expected 8 values separated by spaces, got 2"},
        {&every_type, "note", "x", "note: use a whole decimal or hexadecimal integer"},
        {&every_type, "note", "5", "note: this field is not a numeric scalar"},
        {&shown, "limited", "10..150", "limited: 150 is above the maximum — permitted 0 to 100"},
        {&shown, "limited", "-5..3", "limited: -5 is below the minimum — permitted 0 to 100"},
        {&shown, "floor", "-11", "floor: -11 is below the least value, -10"},
        {&shown, "pct", "100.5", "pct: 100.5 is outside 0–100"},
        {&shown, "pct", "1e3", "pct: 1e3 is outside 0–100"},
        {&shown, "pct", "-0.5", "pct: -0.5 is outside 0–100"},
        {&shown, "tenth", "12.34", "tenth: use a finite whole number within the storage range"},
        {&shown, "arr", "1 2 3", "arr: expected 4 values separated by spaces, got 3"},
        {&shown, "arr", "1 2 3 x", "arr: use a finite number with a decimal point"},  // three words already written
    };
    // Device-side blocks are left out because their rules differ: they accept uptime, and pct
    // outside its range, as later tests show.
    for (Kind kind : {Kind::committing, Kind::queued}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(
                fmt::format("{} '{}' in a {} block", c.field, c.text, kind == Kind::queued ? "queued" : "committing"));
            // A new block per case, so that a change leaked by one case cannot alter the starting
            // State of the next.
            auto made = make(kind, *c.descriptor);
            State before = state_of(*made->node);
            EXPECT_EQ(error_of(field(*made->node, c.field)->write(c.text)), c.refusal);
            // This catches partial writes. For "1 2 3 x" the first three array elements have
            // already been parsed and placed when the fourth fails, and none of them may show in
            // the block.
            EXPECT_EQ(state_of(*made->node), before);
            // An empty list proves that the refusal came from the block's own checks, before the
            // callback was reached.
            EXPECT_TRUE(made->receiver.records.empty());
        }
    }
}

// The range binds what the console sends; the instrument's own copy keeps what it measured.
TEST(FieldEdits, AnInstrumentsOwnCopyHoldsAValueOutsideTheRange) {
    auto sent = make(Kind::committing, shown);
    EXPECT_EQ(error_of(field(*sent->node, "pct")->write("120")), "pct: 120 is outside 0–100");
    auto own = make(Kind::device_side, shown);
    // The same text that the committing block refused just above is stored here, since the 0–100
    // limit does not apply to a device-side block.
    ASSERT_TRUE(field(*own->node, "pct")->write("120"));
    EXPECT_EQ(field(*own->node, "pct")->read().value_or("<unreadable>"), "120");
    // Storage limits still hold on the device side. The field keeps tenths as a whole number, so
    // 12.3 is stored as 123, while 12.34 would need 123.4, which it cannot hold.
    EXPECT_EQ(error_of(field(*own->node, "tenth")->write("12.34")),
              "tenth: use a finite whole number within the storage range");
}

// Covers refusals that depend on the block rather than on the text: no way to commit, no record
// yet, a stale revision and a bad set of names.
TEST(FieldEdits, TheBlockDecidesWhetherItCanBeEdited) {
    auto plain = filled(StructNode::construct_plain(every_type), every_record());
    EXPECT_EQ(error_of(field(*plain, "gain")->write("1")), "this block is read-only");
    Receiver receiver;
    // This node can commit but has never been given a record. An edit sends the whole record, so
    // there must be one to start from.
    auto unfilled = std::make_shared<StructNode>(every_type, receiver.function());
    EXPECT_EQ(error_of(field(*unfilled, "gain")->write("1")), "read the complete block before editing fields");

    auto made = make(Kind::committing, every_type);
    State before = state_of(*made->node);
    const NamedEdit gain{"gain", "2"};
    // One past the current revision is a revision this block has not reached, so the edit cannot
    // have been based on its contents.
    EXPECT_EQ(error_of(made->node->edit(std::span(&gain, 1), before.revision + 1)),
              "the block changed; read it before applying this edit");
    // Names match by exact case, and a duplicate is found even with another field between the two.
    // "raw" is refused although the node has a raw() child, because edits name fields only. In the
    // last case gain is valid and level is not, so neither may be kept.
    struct Case {
        std::vector<NamedEdit> edits;
        const char* refusal;
    } cases[] = {
        {{{"Gain", "1"}}, "unknown field: Gain"},
        {{{"gain", "1"}, {"ratio", "2"}, {"gain", "3"}}, "duplicate field: gain"},
        {{{"gain", "1"}, {"raw", "2"}}, "unknown field: raw"},
        {{{"gain", "1"}, {"level", "300"}}, "level: integer is outside the storage range"},
    };
    for (const auto& c : cases) {
        // The same revision serves each case, which works only because a refused edit does not
        // advance it.
        EXPECT_EQ(error_of(made->node->edit(c.edits, before.revision)), c.refusal);
        EXPECT_EQ(state_of(*made->node), before);
    }
    EXPECT_TRUE(made->receiver.records.empty());
    // No edits at all: nothing stored, committed or announced.
    EXPECT_TRUE(made->node->edit({}, before.revision));
    EXPECT_EQ(state_of(*made->node), before);
    EXPECT_TRUE(made->receiver.records.empty());
}

// Writes a text, then reads the field back. The two differ where reading puts a value in its
// standard form: "0x0f" reads as "15", "yes" as "1", and "3..5" as "3.0..5.0" once the field's
// format applies.
TEST(FieldEdits, WordsAreReadInShownUnitsAndReadBack) {
    struct Case {
        const schema::StructDescriptor* descriptor;
        const char* field;
        const char* text;
        const char* reads;
    } cases[] = {
        {&every_type, "gain", "2.5", "2.5"},
        {&every_type, "gain", "-1e-3", "-0.001"},
        {&every_type, "level", "0x0f", "15"},
        {&every_type, "trim", "+127", "127"},
        {&every_type, "armed", "yes", "1"},
        {&every_type, "armed", "0", "0"},
        {&every_type, "mode", "ON", "on"},  // labels match whatever the ASCII case
        {&every_type, "mode", "-1", "q only"},
        {&every_type, "window", "10..20", "10..20"},
        {&every_type, "band", "-0.5..0.25", "-0.5..0.25"},
        {&every_type, "flags", "6", "6"},
        {&shown, "tenth", "12.3", "12.3"},
        {&shown, "half", "3", "3"},  // stored (3 − 1) / 0.5
        {&shown, "span", "3..5", "3.0..5.0"},
        {&shown, "halves", "0.5..2.5", "0.5..2.5"},
        {&shown, "arr", "1\t2\n3  4", "1 2 3 4"},
        {&shown, "limited", "0..100", "0..100"},
    };
    // Queued blocks are left out because their records carry a ticket line in front, so the
    // comparison with the bare record below would not hold. QueuedEditsTravelUnderTickets checks
    // that form.
    for (Kind kind : {Kind::committing, Kind::device_side}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} '{}'", c.field, c.text));
            auto made = make(kind, *c.descriptor);
            State before = state_of(*made->node);
            // Comparing with "<success>" instead of testing for truth makes a failing case print
            // its refusal.
            ASSERT_EQ(error_of(field(*made->node, c.field)->write(c.text)), "<success>");
            EXPECT_EQ(field(*made->node, c.field)->read().value(), c.reads);
            State after = state_of(*made->node);
            // One write is one revision step, also for fields with several elements such as arr.
            EXPECT_EQ(after.revision, before.revision + 1);
            if (kind == Kind::committing) {
                ASSERT_EQ(made->receiver.records.size(), 1u);
                EXPECT_EQ(made->receiver.records[0], text_of(after.data));  // the whole edited record
            }
        }
    }
    // A device-side block sets what the device reports.
    auto device = make(Kind::device_side, every_type);
    EXPECT_TRUE(field(*device->node, "uptime")->write("5"));
    EXPECT_EQ(field(*device->node, "uptime")->read().value(), "5");
}

// Two fields edited in one call must give one revision step, one committed record and one event
// per watched field.
TEST(FieldEdits, SeveralFieldsAreOneChange) {
    auto made = make(Kind::committing, every_type);
    auto gain = field(*made->node, "gain");
    auto mode = field(*made->node, "mode");
    // Both field watchers append to the same list, so the order across fields can be checked. The
    // gain watcher is added first but mode is edited first, which tells edit order from watch
    // order.
    std::vector<std::string> heard;
    auto watch_gain = gain->add_watch([&](const infra::Event& e) { heard.push_back("gain " + std::string(e.data)); },
                                      infra::WatchFilter{.kinds = {infra::event_kind::written}});
    // With with_data off the event still arrives but its data is empty, hence the bare "mode "
    // expected below.
    auto watch_mode = mode->add_watch([&](const infra::Event& e) { heard.push_back("mode " + std::string(e.data)); },
                                      infra::WatchFilter{.kinds = {infra::event_kind::written}, .with_data = false});
    std::string raw_bytes;
    // The raw child announces the same edit with the bytes of the whole record, not just those of
    // the changed fields.
    auto watch_raw = made->node->raw()->add_watch([&](const infra::Event& e) { raw_bytes = e.data; },
                                                  infra::WatchFilter{.kinds = {infra::event_kind::written}});
    State before = state_of(*made->node);
    const NamedEdit edits[] = {{"mode", "off"}, {"gain", "4"}};
    ASSERT_TRUE(made->node->edit(edits, before.revision));
    State after = state_of(*made->node);
    EXPECT_EQ(after.revision, before.revision + 1);
    // A second record here would mean the instrument could briefly see one of the edits without
    // the other.
    ASSERT_EQ(made->receiver.records.size(), 1u);
    EXPECT_EQ(heard, (std::vector<std::string>{"mode ", "gain 4"}));  // in edit order, text only when wanted
    EXPECT_EQ(raw_bytes, text_of(after.data));
    EXPECT_EQ(mode->read().value(), "off");
}

// The callback runs first and the block stores afterwards. One record was received, yet data and
// revision are unchanged, and the callback's own message reaches the caller unaltered.
TEST(FieldEdits, ARefusedCommitKeepsTheRecord) {
    auto made = make(Kind::committing, every_type);
    made->receiver.refusal = "the instrument is busy; retry in a second";
    State before = state_of(*made->node);
    EXPECT_EQ(error_of(field(*made->node, "gain")->write("3")), "the instrument is busy; retry in a second");
    EXPECT_EQ(state_of(*made->node), before);
    EXPECT_EQ(made->receiver.records.size(), 1u);
}

// A queued record is the ticket in decimal, a newline, then the whole record. Tickets start at 1.
TEST(FieldEdits, QueuedEditsTravelUnderTickets) {
    auto made = make(Kind::queued, revised);
    ASSERT_TRUE(field(*made->node, "a")->write("7"));
    ASSERT_TRUE(field(*made->node, "b")->write("8"));
    ASSERT_EQ(made->receiver.records.size(), 2u);
    Bytes first(24), second(24);
    put(first, revised, "a", schema::Value::of_unsigned(7));
    // The second expected record builds on the first: the block already holds a = 7 when b is
    // written, so ticket 2 carries both values. Building it from the old record would undo the
    // first edit on the instrument.
    second = first;
    put(second, revised, "b", schema::Value::of_unsigned(8));
    EXPECT_EQ(made->receiver.records[0], "1\n" + text_of(first));
    EXPECT_EQ(made->receiver.records[1], "2\n" + text_of(second));
    State state = state_of(*made->node);
    EXPECT_EQ(state.data, second);  // kept at once, before the instrument confirms
    EXPECT_EQ(state.issued, 2u);
    // Nothing has been applied under a ticket yet, so both edits still count as pending.
    EXPECT_EQ(state.finished, 0u);
}

// Tickets are 64-bit and must not wrap, since a reused number could confirm the wrong edit. The
// block refuses instead, before storing or sending anything.
TEST(FieldEdits, AQueuedBlockOutOfTicketsKeepsItsRecord) {
    auto made = make(Kind::queued, revised);
    {
        auto pending = dev::pending_edits(*made->node->block());
        // The counters are changed under the block's mutex, and the inner scope releases it before
        // the node is used again.
        std::lock_guard lock(made->node->block()->mutex);
        // Setting both counters to the maximum means no edit is pending, so the refusal can only
        // come from the lack of a next ticket.
        pending->issued = pending->finished = std::numeric_limits<std::uint64_t>::max();
    }
    State before = state_of(*made->node);
    EXPECT_EQ(error_of(field(*made->node, "a")->write("7")), "edit ticket space exhausted; recreate the block");
    EXPECT_EQ(state_of(*made->node), before);
    EXPECT_TRUE(made->receiver.records.empty());
}

// An enqueue can fail by returning an error, by throwing a standard exception, whose text becomes
// the refusal, or by throwing something else, which gets a fixed text. The three must leave the
// block in the same condition.
TEST(FieldEdits, ARefusedEnqueueAbandonsThePendingEdits) {
    struct Case {
        // Runs just before the callback returns its failure. An empty function therefore tests the
        // returned error, and a throwing one never reaches that return.
        std::function<void()> enqueue_does;
        const char* refusal;
    } cases[] = {
        {[] {}, "the route is closed"},
        {[] { throw std::runtime_error("route gone"); }, "route gone"},
        {[] { throw 7; }, "could not enqueue the edit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        int calls = 0;
        auto node = std::make_shared<StructNode>(
            revised,
            [&](std::span<const std::byte>) -> infra::Result<void> {
                // Letting the first edit through leaves a ticket pending, so the later failure has
                // an earlier unconfirmed value to take back as well.
                if (++calls == 1) return {};  // the first edit is queued
                c.enqueue_does();
                return infra::fail("the route is closed");
            },
            StructNode::QueuedCommit{});
        filled(node, Bytes(24));
        ASSERT_TRUE(field(*node, "a")->write("1"));
        // Taken after the first edit, so this State already holds a = 1. That is why the data
        // below is compared with the zeroed record and not with this one.
        State before = state_of(*node);
        std::vector<std::uint64_t> revisions;
        // Neither edit names c, so hearing an event here shows that going back to the old record
        // is announced beyond the edited fields.
        auto watch = field(*node, "c")
                         ->add_watch([&](const infra::Event& e) { revisions.push_back(*e.revision); },
                                     infra::WatchFilter{.kinds = {infra::event_kind::written}});
        EXPECT_EQ(error_of(field(*node, "b")->write("2")), c.refusal);
        State after = state_of(*node);
        // Back to the instrument's record from before both edits, never the values it did not take.
        EXPECT_TRUE(after.filled);
        EXPECT_EQ(after.data, Bytes(24));
        // Both tickets are closed, the one that failed and the one queued before it, so nothing is
        // left waiting for a confirmation.
        EXPECT_EQ(after.issued, 2u);
        EXPECT_EQ(after.finished, 2u);
        EXPECT_EQ(after.revision, before.revision + 2);  // stored, then abandoned
        // One event only, carrying the final revision: the short-lived stored edit is not
        // announced to this field.
        EXPECT_EQ(revisions, std::vector<std::uint64_t>{after.revision});
        EXPECT_EQ(field(*node, "a")->read().value(), "0");
        // The block is still usable: a further edit reaches the callback again and gets the
        // callback's refusal, not one about the abandoned tickets.
        EXPECT_EQ(error_of(field(*node, "b")->write("2")), c.refusal);
    }
}

// The callback itself changes the block while an edit is under way. The edit must then notice the
// newer record and not store its own over it.
TEST(FieldEdits, ARecordAppliedDuringTheCommitIsDetectedByTheRevision) {
    // A record of nines differs from both the zeroed record and the edits. Four such bytes read as
    // 0x09090909, which is 151587081 in decimal.
    Bytes reading(24, std::byte{9});
    // With a commit function: the instrument took the edit, which succeeds; the reading stays.
    {
        std::shared_ptr<StructNode> node;
        // The callback captures the node variable by reference because the node does not exist yet
        // when the lambda is made. It calls back into the node, so no lock that write_raw needs
        // may be held while it runs.
        node = std::make_shared<StructNode>(revised,
                                            [&](std::span<const std::byte>) { return node->write_raw(reading); });
        filled(node, Bytes(24));
        ASSERT_EQ(error_of(field(*node, "a")->write("5")), "<success>");
        EXPECT_EQ(node->bytes(), reading);
        node.reset();
    }
    // Queued: the enqueue callback confirms the ticket at once with the instrument's readback.
    {
        std::shared_ptr<StructNode> node;
        std::vector<std::string> heard;
        node = std::make_shared<StructNode>(
            revised,
            [&](std::span<const std::byte> record) -> infra::Result<void> {
                std::string_view text(reinterpret_cast<const char*>(record.data()), record.size());
                EXPECT_EQ(error_of(node->write_raw(reading)), "<success>");  // pending: streamed, not stored
                EXPECT_NE(node->bytes(), reading);
                // The digits before the newline are the ticket. Passing it to apply_record marks
                // the reading as the answer to this edit, so it is stored where the plain
                // write_raw above was not.
                return dev::apply_record(*node->raw(), reading,
                                         std::stoull(std::string(text.substr(0, text.find('\n')))));
            },
            StructNode::QueuedCommit{});
        filled(node, Bytes(24));
        auto watch = field(*node, "a")
                         ->add_watch([&](const infra::Event& e) { heard.emplace_back(e.data); },
                                     infra::WatchFilter{.kinds = {infra::event_kind::written}});
        ASSERT_EQ(error_of(field(*node, "a")->write("5")), "<success>");
        EXPECT_EQ(node->bytes(), reading);
        EXPECT_EQ(heard, std::vector<std::string>{"151587081"});  // the readback's, not the edit's
        State state = state_of(*node);
        // The ticket was finished inside the callback, and the returning edit must not leave it
        // open again.
        EXPECT_EQ(state.finished, state.issued);
        node.reset();
    }
}

// An editor reads the block, the poller stores a reading, the editor applies: a reading
// with the bytes the editor saw lets the edit through; one with other bytes refuses it.
TEST(FieldEdits, AnEditIsMadeAgainstTheBytesNotAgainstEachReading) {
    for (Kind kind : {Kind::committing, Kind::queued, Kind::device_side}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto made = make(kind, revised);
        Bytes polled(24);
        put(polled, revised, "c", schema::Value::of_unsigned(12));
        ASSERT_TRUE(made->node->write_raw(polled));

        // The revision the editor saw, taken before the second poll.
        const std::uint64_t seen = made->node->raw()->read_snapshot()->revision;
        ASSERT_TRUE(made->node->write_raw(polled));  // the next poll, the same bytes
        const NamedEdit set{"a", "7"};
        ASSERT_EQ(error_of(made->node->edit(std::span(&set, 1), seen)), "<success>");
        EXPECT_EQ(field(*made->node, "a")->read().value(), "7");
        EXPECT_EQ(made->receiver.records.size(), kind == Kind::device_side ? 0u : 1u);
        // Ticket 1 must be confirmed first: while an edit is pending, a plain reading is not
        // stored, so the write_raw of the changed record below would have no effect.
        if (kind == Kind::queued) {  // the instrument confirms it with its readback
            Bytes readback = polled;
            put(readback, revised, "a", schema::Value::of_unsigned(7));
            ASSERT_TRUE(dev::apply_record(*made->node->raw(), readback, 1));
        }

        // Read after the edit and its confirmation, so the only change that can make it stale is
        // the one to d.
        const std::uint64_t read_again = *made->node->raw()->revision();
        Bytes moved = made->node->bytes();
        put(moved, revised, "d", schema::Value::of_unsigned(99));  // the instrument changed a value itself
        ASSERT_TRUE(made->node->write_raw(moved));
        const State before = state_of(*made->node);
        const NamedEdit other{"b", "8"};
        // The edit names b while the instrument changed d. It is refused all the same, because the
        // comparison covers the whole record and not just the field being edited.
        EXPECT_EQ(error_of(made->node->edit(std::span(&other, 1), read_again)),
                  "the block changed; read it before applying this edit");
        EXPECT_EQ(state_of(*made->node), before);
        EXPECT_EQ(made->receiver.records.size(), kind == Kind::device_side ? 0u : 1u);
    }
}

// parse_number takes the whole text or nothing: no leading plus, no spaces, no hexadecimal, no
// overflow. It does accept "inf" and "nan", so callers that need finite values must check for
// them, as range edits do.
TEST(FieldEdits, ParseNumberAndLimits) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"1.5", 1.5},
        {"-2e3", -2000},
        {"inf", std::numeric_limits<double>::infinity()},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"", std::nullopt},
        {"0x10", std::nullopt},
        {"1e999", std::nullopt},
        {"-1e999", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = dev::parse_number(c.text);
        if (c.value) {
            // The fallback is a value no case expects, so a failed parse shows up as a mismatch
            // with its text printed.
            EXPECT_EQ(parsed.value_or(-12345), *c.value) << c.text;
        } else {
            EXPECT_EQ(error_of(parsed), fmt::format("'{}' is not a number", c.text));
        }
    }
    // NaN does not equal itself, so it cannot be a row in the table above.
    EXPECT_TRUE(std::isnan(dev::parse_number("nan").value()));

    // With both limits the message gives the permitted range; with one it names that limit alone.
    // The missing limit must not be reported as 0.
    const FieldDescriptor both{.has_min = true, .has_max = true, .min = 0, .max = 10};
    const FieldDescriptor low{.has_min = true, .min = 0.5};
    const FieldDescriptor high{.has_max = true, .max = 2.5};
    EXPECT_EQ(error_of(dev::check_limits(both, -1)), "-1 is below the minimum — permitted 0 to 10");
    EXPECT_EQ(error_of(dev::check_limits(both, 10.5)), "10.5 is above the maximum — permitted 0 to 10");
    EXPECT_EQ(error_of(dev::check_limits(low, 0)), "0 is below the minimum of 0.5");
    EXPECT_EQ(error_of(dev::check_limits(high, 3)), "3 is above the maximum of 2.5");
    // Both ends are permitted values.
    EXPECT_TRUE(dev::check_limits(both, 0) && dev::check_limits(both, 10));
    // NaN is neither below nor above a limit, so it passes here. A range edit refuses it
    // separately as not finite.
    EXPECT_TRUE(dev::check_limits(both, std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace
