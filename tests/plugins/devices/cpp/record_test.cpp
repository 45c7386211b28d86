#include "plugins/devices/cpp/dev/record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "infra/tree/watch.hpp"
#include "tests/plugins/devices/cpp/block_fixture.hpp"

namespace {

using namespace dev_test;
using schema::Value;

constexpr const char* revision_length =
    "record has {} byte(s); block {} requires exactly {} (or the length of an older protocol revision)";

std::string fixed_refusal(std::size_t length, std::string_view name, std::size_t size) {
    return fmt::format(fmt::runtime(revision_length), length, name, size);
}

// What a watcher saw.
struct Seen {
    std::vector<infra::EventCopy> events;
    infra::Watch watch;

    Seen(infra::Node& node, bool with_data, std::vector<std::int32_t> kinds = {infra::event_kind::written}) {
        watch = node.add_watch([this](const infra::Event& e) { events.emplace_back(e); },
                               infra::WatchFilter{.kinds = std::move(kinds), .with_data = with_data});
    }
};

TEST(RecordApplication, LengthRulesDecideWhatIsStored) {
    static constexpr FieldDescriptor unrevised_fields[] = {
        {.name = "a", .type = FieldType::u32, .offset = 0, .size = 16, .count = 4},
        {.name = "late", .type = FieldType::u32, .offset = 16, .size = 4, .since_revision = 2},
        {.name = "always", .type = FieldType::u32, .offset = 20, .size = 4},
    };
    static constexpr schema::StructDescriptor unrevised = {.name = "Unrevised", .size = 24, .fields = unrevised_fields};
    static constexpr FieldDescriptor lowered_fields[] = {
        {.name = "a", .type = FieldType::u32, .offset = 0, .size = 20, .count = 5},
        {.name = "f", .type = FieldType::u16, .offset = 20, .size = 2, .since_revision = 2},
        {.name = "g", .type = FieldType::u16, .offset = 22, .size = 2, .since_revision = 1},
    };
    static constexpr schema::StructDescriptor lowered = {.name = "Lowered", .size = 24, .fields = lowered_fields};
    struct Case {
        const schema::StructDescriptor* descriptor;
        std::size_t length;
        std::size_t stored;  // 0: refused
        std::size_t reported;
        std::string refusal;
    } cases[] = {
        {&revised, 24, 24, 24, ""},
        {&revised, 30, 24, 24, ""},  // a newer revision: the first 24 bytes
        {&revised, 20, 24, 20, ""},  // an older one, padded
        {&revised, 16, 24, 16, ""},
        {&revised, 18, 0, 0, fixed_refusal(18, "Revised", 24)},
        {&revised, 0, 0, 0, fixed_refusal(0, "Revised", 24)},
        {&unrevised, 16, 0, 0, fixed_refusal(16, "Unrevised", 24)},  // a field always there lies past 16
        {&lowered, 20, 0, 0, fixed_refusal(20, "Lowered", 24)},      // a field past 20 is older than the one at 20
        {&lowered, 22, 24, 22, ""},
        {&tail, 8, 8, 8, ""},
        {&tail, 12, 12, 12, ""},
        {&tail, 16, 16, 16, ""},
        {&tail, 10, 0, 0, "record has 10 byte(s); variable field at 8 needs whole 4-byte elements"},
        {&tail, 4, 0, 0, "record has 4 byte(s); variable field at 8 needs whole 4-byte elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} with {} bytes", c.descriptor->name, c.length));
        auto node = dev::StructNode::construct_plain(*c.descriptor);
        Bytes record(c.length);
        for (std::size_t i = 0; i < record.size(); ++i) record[i] = std::byte(i + 1);
        State before = state_of(*node);
        auto written = node->write_raw(record);
        if (c.stored == 0) {
            EXPECT_EQ(error_of(written), c.refusal);
            State after = before;
            after.rejected = 1;
            EXPECT_EQ(state_of(*node), after);
            EXPECT_EQ(node->raw()->last_error(), c.refusal);
            continue;
        }
        ASSERT_EQ(error_of(written), "<success>");
        Bytes expected(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(std::min(c.length, c.stored)));
        expected.resize(c.stored);
        EXPECT_EQ(node->bytes(), expected);
        EXPECT_EQ(node->block()->reported_size, c.reported);
        EXPECT_EQ(node->raw()->read().value(), text_of(expected));
        EXPECT_EQ(node->stream()->read_latest()->bytes, text_of(expected));  // the stored form goes on
    }
}

TEST(RecordApplication, FieldsPastAnOlderRevisionAreNotReported) {
    auto node = dev::StructNode::construct_plain(revised);
    Bytes record(20);
    put(record, revised, "e", Value::of_unsigned(77));
    ASSERT_TRUE(node->write_raw(record));
    EXPECT_EQ(field(*node, "e")->read().value(), "77");
    EXPECT_EQ(error_of(field(*node, "f")->read()),
              "not reported by this device: its firmware is of an older protocol revision");
    // A later complete record reports every field again.
    ASSERT_TRUE(node->write_raw(Bytes(24)));
    EXPECT_EQ(field(*node, "f")->read().value(), "0");
}

TEST(RecordApplication, RawNodeCountsRefusalsAndShowsTheLast) {
    auto node = dev::StructNode::construct_plain(revised);
    auto& raw = *node->raw();
    auto fresh = raw.meta();
    EXPECT_EQ(fresh.caption, "Binary block");
    EXPECT_EQ(fresh.extra.at("schema.encoding"), "binary");
    EXPECT_EQ(fresh.extra.at("schema.rejected"), "0");
    EXPECT_EQ(fresh.extra.at("schema.last-error"), "");
    EXPECT_EQ(raw.revision(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(error_of(raw.read()), "the block has not been filled yet");
    EXPECT_EQ(error_of(raw.read_snapshot()), "the block has not been filled yet");

    Seen metadata(raw, true, {infra::event_kind::metadata});
    EXPECT_FALSE(raw.write(std::string(3, 'x')));
    EXPECT_FALSE(raw.write(std::string(5, 'x')));
    EXPECT_TRUE(raw.write(std::string(24, 'x')));
    auto meta = raw.meta();
    EXPECT_EQ(meta.extra.at("schema.rejected"), "2");
    EXPECT_EQ(meta.extra.at("schema.last-error"), fixed_refusal(5, "Revised", 24));  // a success keeps it
    ASSERT_EQ(metadata.events.size(), 2u);
    EXPECT_EQ(metadata.events[0].kind, infra::event_kind::metadata);
    EXPECT_EQ(metadata.events[0].id, raw.id());

    // A conditional write is refused by the node's default and applies nothing.
    EXPECT_EQ(error_of(raw.write_if(1, std::string(24, 'y'))), "conditional value writes are not supported here");
    EXPECT_EQ(raw.read().value(), std::string(24, 'x'));
}

TEST(RecordApplication, WatchersHearAStoredRecordAfterTheLocks) {
    auto node = dev::StructNode::construct_plain(every_type);
    auto gain = field(*node, "gain");
    Seen with_values(*gain, true);
    Seen without_values(*gain, false);
    Seen raw_values(*node->raw(), true);
    Seen others(*field(*node, "level"), true, {infra::event_kind::metadata});  // takes no value changes
    // Nobody watches "ratio": nothing is prepared for it, and nothing arrives.
    Bytes record = every_record();
    ASSERT_TRUE(node->write_raw(record));
    ASSERT_EQ(with_values.events.size(), 1u);
    EXPECT_EQ(with_values.events[0].kind, infra::event_kind::written);
    EXPECT_EQ(with_values.events[0].data, "0.1");
    EXPECT_EQ(with_values.events[0].id, gain->id());
    EXPECT_EQ(with_values.events[0].revision, std::optional<std::uint64_t>(1));
    ASSERT_EQ(without_values.events.size(), 1u);
    EXPECT_EQ(without_values.events[0].data, "");
    EXPECT_EQ(without_values.events[0].revision, std::optional<std::uint64_t>(1));
    ASSERT_EQ(raw_values.events.size(), 1u);
    EXPECT_EQ(raw_values.events[0].data, text_of(record));
    EXPECT_TRUE(others.events.empty());

    // With no watcher that wants values the text is not rendered.
    with_values.watch.cancel();
    ASSERT_TRUE(node->write_raw(record));
    EXPECT_EQ(without_values.events.size(), 2u);
    EXPECT_EQ(without_values.events[1].data, "");
}

// A poll that repeats the block's bytes is a reading like any other: the stream and the
// watchers get it. It does not move the revision, which names the bytes an edit is made
// against; only a record with other bytes (or other reported size) does.
TEST(RecordApplication, ARepeatedReadingIsHeardWithoutMovingTheRevision) {
    auto node = dev::StructNode::construct_plain(revised);
    Seen field_values(*field(*node, "a"), true);
    Seen raw_values(*node->raw(), true);
    Bytes record(24);
    put(record, revised, "a", Value::of_unsigned(5));
    ASSERT_TRUE(node->write_raw(record));
    const State first = state_of(*node);
    EXPECT_EQ(first.revision, 1u);

    ASSERT_TRUE(node->write_raw(record));
    State again = first;
    again.streamed += 1;
    EXPECT_EQ(state_of(*node), again);
    ASSERT_EQ(field_values.events.size(), 2u);
    EXPECT_EQ(field_values.events[1].data, "5");
    EXPECT_EQ(field_values.events[1].revision, std::optional<std::uint64_t>(first.revision));
    ASSERT_EQ(raw_values.events.size(), 2u);
    EXPECT_EQ(raw_values.events[1].data, text_of(record));
    EXPECT_EQ(raw_values.events[1].revision, std::optional<std::uint64_t>(first.revision));

    // Other bytes move it.
    Bytes other = record;
    put(other, revised, "f", Value::of_unsigned(1));
    ASSERT_TRUE(node->write_raw(other));
    EXPECT_EQ(state_of(*node).revision, first.revision + 1);
    EXPECT_EQ(raw_values.events.back().revision, std::optional<std::uint64_t>(first.revision + 1));
    // An older protocol revision's record pads to the same bytes but reports fewer of them:
    // the fields past it stop reading, which is a change.
    Bytes older(other.begin(), other.begin() + 16);
    put(other, revised, "f", Value::of_unsigned(0));
    ASSERT_TRUE(node->write_raw(older));
    EXPECT_EQ(state_of(*node).revision, first.revision + 2);
    EXPECT_EQ(node->bytes(), other);
    ASSERT_TRUE(node->write_raw(older));
    EXPECT_EQ(state_of(*node).revision, first.revision + 2);
    // A full record with the padded bytes reports all of them: a change again.
    ASSERT_TRUE(node->write_raw(other));
    EXPECT_EQ(state_of(*node).revision, first.revision + 3);
    EXPECT_EQ(state_of(*node).streamed, 6u);
}

// Abandoned tickets give the block back the instrument's record as it stood before them,
// never the refused values; the reading after moves the revision when its bytes differ.
TEST(RecordApplication, AbandonedTicketsShowTheInstrumentsRecordAgain) {
    Receiver receiver;
    auto node = filled(std::make_shared<dev::StructNode>(revised, receiver.function(), dev::StructNode::QueuedCommit{}),
                       Bytes(24));
    const dev::NamedEdit edit{"a", "3"};
    ASSERT_TRUE(node->edit(std::span(&edit, 1), node->block()->revision));
    const Bytes edited = node->bytes();
    ASSERT_NE(edited, Bytes(24));
    ASSERT_TRUE(dev::abort_edits(*node->raw(), 1));
    const State abandoned = state_of(*node);
    ASSERT_TRUE(abandoned.filled);
    EXPECT_EQ(node->bytes(), Bytes(24));
    EXPECT_EQ(field(*node, "a")->read().value(), "0");
    ASSERT_TRUE(node->write_raw(edited));
    EXPECT_TRUE(state_of(*node).filled);
    EXPECT_EQ(state_of(*node).revision, abandoned.revision + 1);
}

TEST(RecordApplication, ARefusedStreamWriteStillAnnouncesWhatWasStored) {
    auto node = dev::StructNode::construct_plain(revised);
    Seen seen(*field(*node, "a"), true);
    Seen raw_seen(*node->raw(), true);
    node->stream()->close();
    Bytes record(24);
    put(record, revised, "a", Value::of_unsigned(42));
    auto written = node->write_raw(record);
    EXPECT_EQ(error_of(written), "stream write refused: ended, failed or controlled capacity unavailable");
    EXPECT_EQ(node->bytes(), record);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].data, "42");
    EXPECT_EQ(raw_seen.events.size(), 1u);
    EXPECT_EQ(node->raw()->rejected(), 0u);  // not a length refusal
}

// A queued block with `tickets` edits queued on a filled record.
struct Queued {
    Receiver receiver;
    std::shared_ptr<dev::StructNode> node;

    explicit Queued(int tickets) {
        node = std::make_shared<dev::StructNode>(revised, receiver.function(), dev::StructNode::QueuedCommit{});
        filled(node, Bytes(24));
        for (int t = 1; t <= tickets; ++t) {
            const std::string value = std::to_string(t * 10);
            const dev::NamedEdit edit{"a", value};
            if (auto edited = node->edit(std::span(&edit, 1), node->block()->revision); !edited)
                throw std::logic_error(edited.error());
        }
    }
    infra::Result<void> commit(std::uint64_t ticket, const Bytes& readback) {
        return dev::apply_record(*node->raw(), readback, ticket);
    }
};

// An edit the instrument took and a later one it refused: the block shows what the
// instrument answered to the one it took.
TEST(RecordApplication, ARefusalAfterATakenEditShowsTheTakenOne) {
    Queued q(2);
    Bytes took(24);
    put(took, revised, "a", Value::of_unsigned(10));
    ASSERT_TRUE(q.commit(1, took));
    ASSERT_TRUE(dev::abort_edits(*q.node->raw(), 2));
    EXPECT_TRUE(state_of(*q.node).filled);
    EXPECT_EQ(field(*q.node, "a")->read().value(), "10");
}

TEST(RecordApplication, ReadingsWaitWhileEditsArePending) {
    Queued q(3);
    State before = state_of(*q.node);
    Bytes reading(24, std::byte{7});
    ASSERT_TRUE(q.node->write_raw(reading));
    State after = before;
    after.streamed += 1;
    EXPECT_EQ(state_of(*q.node), after);  // the stream has it; the block keeps the edited values
    EXPECT_EQ(q.node->stream()->read_latest()->bytes, text_of(reading));
    EXPECT_EQ(field(*q.node, "a")->read().value(), "30");
}

TEST(RecordApplication, TicketsAreCommittedInOrder) {
    Queued q(2);
    Bytes readback(24);
    put(readback, revised, "a", Value::of_unsigned(21));
    State before = state_of(*q.node);
    struct Refused {
        std::uint64_t ticket;
        const char* refusal;
    } refused[] = {
        {2, "finish the preceding edit before committing this ticket"},
        {3, "edit ticket is no longer pending"},
        {0, "edit ticket is no longer pending"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(error_of(q.commit(r.ticket, readback)), r.refusal) << r.ticket;
        EXPECT_EQ(state_of(*q.node), before) << r.ticket;
    }
    // Ticket 1 is finished without its readback: edit 2's values stay.
    ASSERT_TRUE(q.commit(1, readback));
    State one = state_of(*q.node);
    EXPECT_EQ(one.finished, 1u);
    EXPECT_EQ(one.revision, before.revision);
    EXPECT_EQ(one.data, before.data);
    EXPECT_EQ(error_of(q.commit(1, readback)), "edit ticket is no longer pending");
    // Ticket 2 is the last: its readback is stored and nothing is pending.
    ASSERT_TRUE(q.commit(2, readback));
    State two = state_of(*q.node);
    EXPECT_EQ(two.finished, 2u);
    EXPECT_EQ(two.revision, before.revision + 1);
    EXPECT_EQ(two.data, readback);
    EXPECT_EQ(field(*q.node, "a")->read().value(), "21");
    // A refused readback length is counted like any refused record.
    EXPECT_EQ(error_of(q.commit(3, Bytes(5))), fixed_refusal(5, "Revised", 24));
    EXPECT_EQ(q.node->raw()->rejected(), 1u);
}

// A readback that repeats the edited record confirms the ticket and leaves the revision
// where the edit put it; one with the instrument's own value moves it.
TEST(RecordApplication, AReadbackOfTheEditedBytesKeepsTheRevision) {
    Queued q(2);
    Seen raw_values(*q.node->raw(), true);
    const State before = state_of(*q.node);
    ASSERT_TRUE(q.commit(1, before.data));
    ASSERT_TRUE(q.commit(2, before.data));
    State after = before;
    after.finished = 2;
    after.streamed += 2;
    EXPECT_EQ(state_of(*q.node), after);
    ASSERT_EQ(raw_values.events.size(), 1u);  // ticket 1's readback was not stored
    EXPECT_EQ(raw_values.events[0].revision, std::optional<std::uint64_t>(before.revision));

    const dev::NamedEdit edit{"a", "4001"};
    ASSERT_TRUE(q.node->edit(std::span(&edit, 1), after.revision));
    Bytes clamped = q.node->bytes();
    put(clamped, revised, "a", Value::of_unsigned(4000));
    ASSERT_TRUE(q.commit(3, clamped));
    EXPECT_EQ(state_of(*q.node).revision, after.revision + 2);
    EXPECT_EQ(field(*q.node, "a")->read().value(), "4000");
}

TEST(RecordApplication, AbandoningFinishesEveryPendingTicket) {
    Queued q(2);
    Seen seen(*field(*q.node, "b"), true);
    Seen raw_seen(*q.node->raw(), true);
    State before = state_of(*q.node);
    EXPECT_EQ(error_of(dev::abort_edits(*q.node->raw(), 3)), "edit ticket is no longer pending");
    EXPECT_EQ(state_of(*q.node), before);
    ASSERT_TRUE(dev::abort_edits(*q.node->raw(), 2));
    State after = state_of(*q.node);
    EXPECT_EQ(after.finished, 2u);
    EXPECT_TRUE(after.filled);  // with the record from before the edits
    EXPECT_EQ(after.revision, before.revision + 1);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].data, "");
    EXPECT_EQ(seen.events[0].revision, after.revision);
    EXPECT_EQ(raw_seen.events.size(), 1u);
    EXPECT_EQ(field(*q.node, "a")->read().value(), "0");
    EXPECT_EQ(error_of(dev::abort_edits(*q.node->raw(), 1)), "edit ticket is no longer pending");
    // The next reading fills the block again.
    ASSERT_TRUE(q.node->write_raw(Bytes(24)));
    EXPECT_TRUE(state_of(*q.node).filled);

    auto plain = filled(dev::StructNode::construct_plain(revised), Bytes(24));
    EXPECT_EQ(error_of(dev::abort_edits(*plain->raw(), 1)), "edit ticket is no longer pending");
    EXPECT_EQ(error_of(dev::apply_record(*plain->raw(), Bytes(24), 1)), "edit ticket is no longer pending");
}

TEST(RecordApplication, AnExhaustedRevisionChangesNothing) {
    Queued q(2);
    {
        std::lock_guard lock(q.node->block()->mutex);
        q.node->block()->revision = std::numeric_limits<std::uint64_t>::max();
    }
    State before = state_of(*q.node);
    const std::vector<std::function<infra::Result<void>()>> operations = {
        [&] { return q.node->write_raw(Bytes(24)); },
        [&] { return q.commit(1, Bytes(24)); },
        [&] { return dev::abort_edits(*q.node->raw(), 1); },
        [&] {
            const dev::NamedEdit edit{"a", "1"};
            return q.node->edit(std::span(&edit, 1), std::numeric_limits<std::uint64_t>::max());
        },
        [&] { return field(*q.node, "a")->write("1"); },
    };
    for (const auto& operation : operations) {
        EXPECT_EQ(error_of(operation()), "block revision space exhausted");
        EXPECT_EQ(state_of(*q.node), before);
    }
    EXPECT_EQ(q.receiver.records.size(), 2u);
}

}  // namespace
