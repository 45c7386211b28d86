/*
 * Checks the behaviour tree nodes share: identities, access and metadata records, leases, the
 * refusals given for unsupported operations, and the output helper that writes text into a node.
 * The nodes are built directly, with no tree around them, mostly as a MemValue or as the Probe
 * below, whose answers are fixed. Where notifications matter, a Recorder is attached before the
 * change, so that its event list can be compared with the metadata revision. The identity counter
 * is static and shared between tests, so the test that moves it has to put it back.
 */
#include "infra/tree/node.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/value.hpp"

namespace {

using infra::Access;
using infra::Event;
using infra::Meta;
using infra::NodeKind;

// A bare node of a chosen kind that describes itself, for the base behaviour.
class Probe : public infra::Node {
public:
    explicit Probe(NodeKind k = NodeKind::value, std::string content = {}, bool on_wire = false)
        : k_(k), content_(std::move(content)) {
        // The flag is inherited from Node, so it cannot go in the initializer list and is assigned
        // once the base has been built.
        wire_ = on_wire;
    }
    NodeKind kind() const override { return k_; }
    infra::Result<std::string> read() override { return content_; }
    // The refusal carries the name it was given, which lets a test see that a base method such as
    // remove_entry forwarded both the call and its argument.
    infra::Result<void> remove(std::string_view name) override {
        return std::unexpected(std::string("probe remove ") + std::string(name));
    }
    // Hands a fixed record to merged_meta, which lays the stored metadata over it. The caption and
    // hint can be replaced by stored texts, while io.records stands for a computed key that a
    // stored entry must not replace.
    Meta meta() const override {
        Meta built_in;
        built_in.caption = "built-in caption";
        built_in.hint = "built-in hint";
        built_in.extra["io.records"] = "7";
        return merged_meta(built_in);
    }

private:
    NodeKind k_;
    std::string content_;
};

// Records every event delivered to one node.
struct Recorder {
    // Has to stay declared before the watch: members are built in this order and destroyed in
    // reverse, so the list exists for as long as the watch that appends to it.
    std::vector<infra::EventCopy> events;
    infra::Watch watch;
    // The callback captures this, so a Recorder must stay where it was built; a copied or moved
    // one would leave the callback pointing at the old object. Events are stored as EventCopy, so
    // they can be examined after the callback has returned.
    explicit Recorder(infra::Node& node, infra::WatchFilter filter = {})
        : watch(node.add_watch([this](const Event& e) { events.emplace_back(e); }, std::move(filter))) {}
};

TEST(NodeIdentity, IdentitiesAreDistinctAndNeverZero) {
    auto a = std::make_shared<infra::MemValue>();
    auto b = std::make_shared<infra::MemValue>();
    EXPECT_NE(a->id(), 0u);
    // The counter rises with each construction, so the node built second has the larger identity.
    EXPECT_GT(b->id(), a->id());
}

// The largest 64-bit number is not handed out: a counter standing there makes the constructor
// throw, and one below it is the last identity a node can get. Throwing rather than wrapping keeps
// identities from starting again at zero.
TEST(NodeIdentity, ExhaustedCounterRefusesConstruction) {
    // Built before the counter is moved, so its identity marks the place from which counting can
    // resume.
    auto probe = std::make_shared<Probe>();
    infra::Node::set_next_identity_for_testing(std::numeric_limits<std::uint64_t>::max());
    try {
        Probe p;
        ADD_FAILURE() << "constructed with identity " << p.id();
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "node identity space exhausted");
    }
    infra::Node::set_next_identity_for_testing(std::numeric_limits<std::uint64_t>::max() - 1);
    Probe last;
    EXPECT_EQ(last.id(), std::numeric_limits<std::uint64_t>::max() - 1);
    // Resumes just after the probe's identity. Without this, the next node built in this process
    // would find the counter exhausted and throw.
    infra::Node::set_next_identity_for_testing(probe->id() + 1);
}

// A change is counted by comparing the new record with the stored one, not by counting calls.
TEST(NodeAccess, UnsetMeansEveryoneAndOnlyRealChangesCount) {
    auto node = std::make_shared<Probe>();
    Recorder rec(*node);
    EXPECT_EQ(node->access(), Access{});
    EXPECT_EQ(node->access().level(infra::AccessOp::show), infra::Privilege::user);

    // The node already has the default record, so storing an equal one raises no revision and
    // sends no event.
    node->set_access(Access{});
    EXPECT_EQ(node->metadata_revision(), 0u);
    EXPECT_TRUE(rec.events.empty());

    Access a;
    a.set(infra::AccessOp::write, infra::Privilege::poweruser);
    node->set_access(a);
    // The repeated call stores an equal record, so the two calls together give revision 1 and a
    // single event. That event carries the revision reached by the change, not the one before it.
    node->set_access(a);
    EXPECT_EQ(node->access().write, infra::Privilege::poweruser);
    EXPECT_EQ(node->metadata_revision(), 1u);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].kind, infra::event_kind::metadata);
    EXPECT_EQ(rec.events[0].revision, 1u);
    EXPECT_EQ(rec.events[0].id, node->id());
}

TEST(NodeMeta, ReservedKeysAreStrippedAndEqualMetaIsNoChange) {
    auto node = std::make_shared<infra::MemValue>("x");
    Recorder rec(*node);
    node->set_meta(Meta{});
    EXPECT_EQ(node->metadata_revision(), 0u);

    Meta m;
    m.caption = "Speed";
    // Three of these four keys are reserved and get dropped, which leaves unit.scale alone in the
    // stored map.
    m.extra = {{"id", "9"}, {"revision", "9"}, {"metadata_revision", "9"}, {"unit.scale", "2"}};
    // Identity and content revision belong to the node, not to the stored record. Both are set to
    // 5 here and must come back as 0 and unset.
    m.id = 5;
    m.revision = 5;
    node->set_meta(m);
    // This still equals the stored record even though the argument carries reserved keys, so the
    // comparison has to be made after they are stripped. Comparing the raw argument would count a
    // second change.
    node->set_meta(m);
    EXPECT_EQ(node->metadata_revision(), 1u);
    ASSERT_EQ(rec.events.size(), 1u);
    Meta stored = node->meta();
    EXPECT_EQ(stored.caption, "Speed");
    EXPECT_EQ(stored.extra, (std::map<std::string, std::string>{{"unit.scale", "2"}}));
    EXPECT_EQ(stored.id, 0u);
    EXPECT_FALSE(stored.revision);

    // Meta and Access share one strictly increasing counter.
    Access a;
    a.read = infra::Privilege::root;
    node->set_access(a);
    EXPECT_EQ(node->metadata_revision(), 2u);
    EXPECT_EQ(rec.events.back().revision, 2u);
}

// Readers take the record without the writers' lock while writers replace it: every read
// is one whole record a writer stored, and every change counts once.
TEST(NodeMeta, ReadersSeeWholeRecordsWhileWritersReplaceThem) {
    auto node = std::make_shared<infra::MemValue>("x");
    Meta first;
    first.caption = "Speed";
    first.extra = {{"unit.scale", "2"}};
    Meta second;
    second.caption = "Torque";
    second.unit = "N m";
    second.extra = {{"unit.scale", "3"}, {"schema.kind", "real"}};
    // The count is even, so the loop below ends on i = 19999, which is odd and stores the second
    // record. Neighbouring writes differ, so none of them is dropped as equal and the revision
    // must finish at exactly 20000.
    constexpr int changes = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            while (!done.load(std::memory_order_acquire)) {
                // Reader 0 goes through merged_meta with an empty built-in record and the other
                // two through meta(), so both ways of reading are run against the writer.
                const Meta seen = r == 0 ? node->merged_meta(Meta{}) : node->meta();
                // An empty record is accepted because a reader may get in before the first write.
                // Anything else must match one of the two records in full; Speed paired with the
                // unit N m, for instance, would count as torn.
                if (!(seen.empty() || seen == first || seen == second)) torn.fetch_add(1);
            }
        });
    std::thread writer([&] {
        for (int i = 0; i < changes; ++i) node->set_meta(i % 2 == 0 ? first : second);
    });
    writer.join();
    // Set after the writer has been joined, so the readers keep reading through all the changes
    // and then leave their loops.
    done.store(true, std::memory_order_release);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(node->metadata_revision(), static_cast<std::uint64_t>(changes));
    EXPECT_EQ(node->meta(), second);
}

TEST(NodeMeta, ExhaustedMetadataRevisionRefusesAndKeepsTheRecord) {
    auto node = std::make_shared<infra::MemValue>();
    node->set_metadata_revision_for_testing(std::numeric_limits<std::uint64_t>::max());
    Meta m;
    m.caption = "c";
    // The unary plus turns each captureless lambda into a plain function pointer. The three then
    // have one common type, which the braced list needs for its element type to be deduced.
    for (auto change : {+[](infra::Node&n, const Meta&meta) { n.set_meta(meta); },
                        +[](infra::Node&n, const Meta&) { n.set_access(Access{.read = infra::Privilege::root}); },
                        +[](infra::Node&n, const Meta&) { n.touch_metadata(); }}) {
        try {
            change(*node, m);
            ADD_FAILURE() << "no overflow";
        } catch (const std::overflow_error& e) {
            EXPECT_STREQ(e.what(), "metadata revision space exhausted");
        }
    }
    // The overflow has to be noticed before anything is stored. Otherwise a refused call would
    // leave a changed record with no revision to announce it.
    EXPECT_TRUE(node->meta().empty());
    EXPECT_EQ(node->access(), Access{});
}

TEST(NodeMeta, NodeInfoFillsIdentityAndHidesReservedKeys) {
    auto value = std::make_shared<infra::MemValue>("abc");
    (void)value->write("abcd");
    Meta info = infra::node_info(*value);
    EXPECT_EQ(info.id, value->id());
    // The one write after construction gives content revision 1, so the initial text does not
    // count. Metadata was not touched and stays at 0, which shows that the two counters are
    // separate.
    EXPECT_EQ(info.revision, 1u);
    EXPECT_EQ(info.metadata_revision, 0u);
    EXPECT_FALSE(info.extra.contains("id"));

    auto dir = std::make_shared<infra::MemDir>();
    // A directory has no content revision, so the field is left unset rather than reported as
    // zero.
    EXPECT_FALSE(infra::node_info(*dir).revision);
}

TEST(NodeMeta, MergedMetaLetsStoredTextsWinButNeverComputedKeys) {
    auto node = std::make_shared<Probe>();
    Meta stored;
    stored.caption = "mine";
    // An empty stored text counts as not set, so the built-in hint shows through.
    stored.hint = "";
    stored.readonly = true;
    // The stored io.records loses to the built-in 7, while note has no built-in counterpart and is
    // kept.
    stored.extra = {{"io.records", "999"}, {"note", "kept"}};
    node->set_meta(stored);
    Meta m = node->meta();
    EXPECT_EQ(m.caption, "mine");
    EXPECT_EQ(m.hint, "built-in hint");
    EXPECT_TRUE(m.readonly);
    EXPECT_EQ(m.extra.at("io.records"), "7");
    EXPECT_EQ(m.extra.at("note"), "kept");
}

// The answer compares pointers: setting the same lease again, or clearing an empty slot, returns
// false. Attaching or detaching a lease here neither notifies watchers nor moves the metadata
// revision.
TEST(NodeLease, SetLeaseAnswersWhetherThePointerChangedWithoutEvents) {
    auto node = std::make_shared<infra::MemValue>();
    Recorder rec(*node);
    auto lease = std::make_shared<infra::Lease>();
    EXPECT_TRUE(node->set_lease(lease));
    EXPECT_FALSE(node->set_lease(lease));
    EXPECT_EQ(node->lease(), lease);
    EXPECT_TRUE(node->set_lease(nullptr));
    EXPECT_FALSE(node->set_lease(nullptr));
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(node->metadata_revision(), 0u);
}

TEST(NodeLease, ReleasingAHoldDetachesOnlyItsOwnLease) {
    auto mine = std::make_shared<infra::MemValue>();
    auto taken_over = std::make_shared<infra::MemValue>();
    Recorder rec_mine(*mine);
    Recorder rec_other(*taken_over);

    // The hold is put together by hand with two entries, so that one node can be given another
    // lease before the release.
    auto state = std::make_shared<infra::Held::State>();
    state->token = std::make_shared<int>(0);
    state->lease = std::make_shared<infra::Lease>();
    state->entries = {{mine, infra::path("/a")}, {taken_over, infra::path("/b")}};
    mine->set_lease(state->lease);
    auto later = std::make_shared<infra::Lease>();
    taken_over->set_lease(later);

    // Release compares each node's lease with its own before detaching. The first node still
    // carries it and is cleared; the second carries the later lease and is left alone, without an
    // event. The metadata event comes from the release, since set_lease itself sends none.
    state->release();
    EXPECT_EQ(mine->lease(), nullptr);
    EXPECT_EQ(taken_over->lease(), later);
    ASSERT_EQ(rec_mine.events.size(), 1u);
    EXPECT_EQ(rec_mine.events[0].kind, infra::event_kind::metadata);
    EXPECT_TRUE(rec_other.events.empty());
    EXPECT_FALSE(state->lease);
    EXPECT_FALSE(state->token);

    state->release();  // a second release finds no lease and does nothing
    EXPECT_EQ(rec_mine.events.size(), 1u);
}

TEST(NodeBase, UnsupportedOperationsRefuseWithTheirTexts) {
    Probe v(NodeKind::value);
    std::byte buf[4];
    // Folds a result into one string. The marker for success lets an operation that unexpectedly
    // works show up as a readable mismatch instead of an access to an error that is not there.
    auto err = [](const auto& r) { return r ? std::string("<succeeded>") : r.error(); };
    EXPECT_EQ(err(v.read_snapshot()), "atomic value snapshots are not supported here");
    EXPECT_EQ(err(v.write_if(0, "x")), "conditional value writes are not supported here");
    EXPECT_EQ(err(v.read_latest()), "last-record snapshots are not supported here");
    EXPECT_EQ(err(v.replace_record("x")), "atomic stream replacement is not supported here");
    EXPECT_EQ(err(v.reset_stream()), "stream reset is not supported here");
    EXPECT_EQ(err(v.finish_stream()), "stream finish is not supported here");
    EXPECT_EQ(err(v.lookup("a")), "");
    EXPECT_EQ(err(v.list()), "this node is not a directory");
    EXPECT_EQ(err(v.create("a", NodeKind::value)), "children cannot be created here");
    EXPECT_EQ(err(v.create_value("a", "")), "initialized value creation is not supported here");
    EXPECT_EQ(err(v.make_link("a", "/b")), "links cannot be made here");
    EXPECT_EQ(err(v.remove_if_same("a", nullptr, false)), "this provider does not support identity-checked removal");
    EXPECT_EQ(err(v.adopt("a", nullptr)), "nothing can be hung here");
    EXPECT_EQ(err(v.insert("a", nullptr)), "atomic insertion is not supported here");
    EXPECT_EQ(err(v.replace("a", 1, nullptr)), "conditional replacement is not supported here");
    EXPECT_EQ(err(v.open_confirmed()), "confirmed stream readers unsupported");
    EXPECT_EQ(err(v.configure_flow({1, 1})), "flow control unsupported");
    EXPECT_EQ(err(v.start_flow()), "flow control unsupported");
    EXPECT_EQ(err(v.write("x")), "not writable");
    EXPECT_EQ(err(v.write_at(0, "x")), "this node cannot be written at an offset — it holds a value, not a block");
    EXPECT_EQ(err(v.append("x")), "this node does not support atomic append");
    infra::ExecContext context;
    EXPECT_EQ(err(v.invoke(context, {})), "not executable");
    // The operations from here on have no error text to give and refuse through their return
    // value: a result code, a null pointer, an unset optional or false.
    EXPECT_EQ(v.write_wait("x", {}, {}), infra::WriteResult::Unsupported);
    EXPECT_EQ(v.open(false), nullptr);
    EXPECT_FALSE(v.flow_state());
    EXPECT_FALSE(v.retract("a"));
    EXPECT_FALSE(v.executable());
    EXPECT_EQ(v.exec_kind(), infra::ExecKind::none);
    EXPECT_FALSE(v.is_block());
    EXPECT_FALSE(v.size());
    EXPECT_FALSE(v.revision());
    // Reading a window is supported by the base class because it is built on read(), which Probe
    // implements.
    EXPECT_EQ(err(v.read_into(buf, 0)), "<succeeded>");
    // remove_entry is whatever the class's remove answers.
    EXPECT_EQ(err(v.remove_entry("z")), "probe remove z");

    // The same base method answers by kind: a value refuses to be listed, while a directory that
    // adds nothing of its own lists as empty.
    Probe d(NodeKind::directory);
    auto listed = d.list();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

TEST(NodeBase, ReadIntoCopiesAWindowOfTheValue) {
    Probe v(NodeKind::value, "0123456789");
    std::byte buf[100];
    // The value holds ten bytes. Offset 10 is its end and 11 lies beyond it, and both give zero
    // bytes rather than an error. Offset 4 leaves 10 - 4 = 6 bytes, fewer than the buffer holds,
    // and a two-byte buffer at offset 1 cuts the copy to "12".
    EXPECT_EQ(v.read_into(buf, 10).value(), 0u);
    EXPECT_EQ(v.read_into(buf, 11).value(), 0u);
    ASSERT_EQ(v.read_into(buf, 4).value(), 6u);
    EXPECT_EQ(std::memcmp(buf, "456789", 6), 0);
    ASSERT_EQ(v.read_into(std::span(buf, 2), 1).value(), 2u);
    EXPECT_EQ(std::memcmp(buf, "12", 2), 0);
}

TEST(NodeBase, WireNodesAreNotWalkable) {
    EXPECT_TRUE(Probe(NodeKind::value).walkable());
    Probe wire(NodeKind::value, "", true);
    EXPECT_TRUE(wire.is_wire());
    EXPECT_FALSE(wire.walkable());
}

TEST(NodeBase, SameAsIsObjectIdentity) {
    // Both probes are built alike, so a comparison by kind or content would wrongly call them the
    // same node.
    Probe a, b;
    EXPECT_TRUE(a.same_as(a).value());
    EXPECT_FALSE(a.same_as(b).value());
}

TEST(Out, FormatsLinesAndColours) {
    auto sink = std::make_shared<infra::MemValue>();
    infra::Out out(sink);
    // Pointers to members let one loop run the five methods. The first three wrap the text in a
    // colour sequence, reset the colour and end the line; line adds just the newline and write
    // adds nothing.
    const std::pair<void (infra::Out::*)(std::string_view) const, const char*> cases[] = {
        {&infra::Out::ok, "\x1b[92mdone\x1b[0m\n"},
        {&infra::Out::warn, "\x1b[93mdone\x1b[0m\n"},
        {&infra::Out::error, "\x1b[91mdone\x1b[0m\n"},
        {&infra::Out::line, "done\n"},
        {&infra::Out::write, "done"},
    };
    for (auto [op, want] : cases) {
        (out.*op)("done");
        // Each call replaces the value in the sink, so the read gives the latest text and not a
        // growing log.
        EXPECT_EQ(sink->read().value(), want);
    }
    out.line("");
    EXPECT_EQ(sink->read().value(), "\n");
    // A directory cannot take the text. The call must still return normally, as the caller gets no
    // result to check.
    infra::Out nowhere(std::make_shared<infra::MemDir>());
    nowhere.line("lost silently");
}

TEST(KindNames, PrintedNames) {
    EXPECT_STREQ(infra::kind_name(NodeKind::directory), "directory");
    EXPECT_STREQ(infra::kind_name(NodeKind::value), "value");
    EXPECT_STREQ(infra::kind_name(NodeKind::stream), "stream");
    EXPECT_STREQ(infra::kind_name(NodeKind::link), "link");
    EXPECT_STREQ(infra::kind_name(NodeKind::region), "region");
}

}  // namespace
