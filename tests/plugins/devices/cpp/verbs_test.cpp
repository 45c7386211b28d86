/*
 * Publishes a block of a 24-byte record in a live tree and drives its edit queue through the
 * commands under the block's bin directory. An edit goes out as a record headed by a ticket
 * number, and stays pending until a commit brings a readback or an abort drops it. The first
 * fixture works as a user-privilege session, so access rules apply. The second uses the unchecked
 * layer, with a thread standing in for the instrument that answers a waiting write. Tickets,
 * revisions and field values carry over from step to step within a test, so the order of its
 * statements matters.
 */
#include "plugins/devices/cpp/dev/verbs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "tests/infra/pattern.hpp"
#include "tests/plugins/devices/cpp/block_fixture.hpp"

namespace {

using namespace dev_test;
using dev::StructNode;
using infra::path;

// A user's session.
struct Session : infra::ExecContext {
    // User privilege is what makes a node carrying write_needs_root() refuse this session.
    Session() {
        privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        session = "/tty/1";
    }
};

// Sets the write operation alone; other operations stay as a default Access has them. Tests put
// the rule on a single node to see which commands depend on it.
infra::Access write_needs_root() {
    infra::Access rule;
    rule.set(infra::AccessOp::write, infra::Privilege::root);
    return rule;
}

// Blocks published in a live tree and run through the command layer as a user's session.
class BlockVerbs : public infra::testing::TreeTest {
protected:
    // The block is filled before it is inserted, so that a revision and field values exist for
    // id(), revision() and read() by the time a test body starts. QueuedCommit makes edits go to
    // the receiver as records that wait for a commit.
    void SetUp() override {
        queued = std::make_shared<StructNode>(revised, receiver.function(), StructNode::QueuedCommit{});
        filled(queued, Bytes(24));
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem", nullptr, true));
        ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/blk", queued, nullptr));
    }

    // The command's own path goes in front as the first word, as in an ordinary argument vector,
    // so words is taken by value and changed here. infra::run_node, used further down, is given
    // the arguments without it.
    infra::Result<int> run(std::string_view verb, std::vector<std::string> words) {
        const std::string address = "/mnt/mem/blk/bin/" + std::string(verb);
        words.insert(words.begin(), address);
        return infra::checked::invoke(session, path(address), words);
    }
    infra::Result<int> edit(std::vector<std::string> words) { return run("edit", std::move(words)); }
    std::string id() const { return std::to_string(queued->raw()->id()); }
    // Asked afresh for each edit, because a queued edit moves the revision on: a value kept from
    // before the last edit is refused as stale. The block must have been filled, since the
    // optional is dereferenced.
    std::string revision() const { return std::to_string(*queued->raw()->revision()); }
    // Reads as the session and dereferences the result, so the field must exist and be readable at
    // user privilege.
    std::string read(std::string_view field) {
        return *infra::checked::read(session, path("/mnt/mem/blk/" + std::string(field)));
    }

    // Declared before queued, so the fixture lets go of its node before the receiver that supplied
    // the node's callback is destroyed.
    Receiver receiver;
    std::shared_ptr<StructNode> queued;
    Session session;
};

// Goes through the refusals of edit first and then edits for real, so the later record count also
// shows that no refusal left a record behind.
TEST_F(BlockVerbs, EditRefusesWhatTheEditorDidNotSee) {
    const std::string usage = "use bin/edit <observed raw identity> <revision> <field> <value> [<field> <value> ...]";
    const std::string identity = "the block identity changed; reopen the editor";
    const std::string unread = "read the raw node revision before editing";
    // Gives an identity that is well formed but belongs to another node, which must be refused
    // like a malformed one.
    auto earlier = StructNode::construct_plain(revised);  // an earlier block at the same place
    // Numbers must be plain decimal: a sign or a 0x prefix is refused, and so is
    // 18446744073709551616, which is 2 to the 64th and one more than 64 bits can hold. A malformed
    // revision gets the "read the raw node" message, while "0" parses and is refused as out of
    // date. Three or five words leave a field without its value, hence the usage text. All rows
    // share one revision, which stays current because refusals change nothing.
    struct Case {
        std::vector<std::string> words;
        std::string refusal;
    } cases[] = {
        {{id(), revision(), "a"}, usage},
        {{id(), revision(), "a", "1", "b"}, usage},
        {{}, usage},
        {{"x" + id(), revision(), "a", "1"}, identity},
        {{"+" + id(), revision(), "a", "1"}, identity},
        {{"", revision(), "a", "1"}, identity},
        {{std::to_string(earlier->raw()->id()), revision(), "a", "1"}, identity},
        {{"99999999999999999999", revision(), "a", "1"}, identity},
        {{id(), "+" + revision(), "a", "1"}, unread},
        {{id(), "-1", "a", "1"}, unread},
        {{id(), "0x1", "a", "1"}, unread},
        {{id(), "18446744073709551616", "a", "1"}, unread},
        {{id(), "0", "a", "1"}, "the block changed; read it before applying this edit"},
        {{id(), revision(), "A", "1"}, "unknown field: A"},
        {{id(), revision(), "a", "1", "a", "2"}, "duplicate field: a"},
        {{id(), revision(), "a", "-1"}, "a: integer is outside the storage range"},
    };
    // Compared after every case, so an edit refused at its second field, such as the duplicate a,
    // must not have applied the first one.
    State before = state_of(*queued);
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(edit(c.words)), c.refusal) << fmt::format("{}", fmt::join(c.words, " "));
        EXPECT_EQ(state_of(*queued), before);
    }
    EXPECT_TRUE(receiver.records.empty());

    ASSERT_EQ(error_of(edit({id(), revision(), "a", "5", "b", "6"})), "<success>");
    // The revision is read again here, since the edit of a and b has moved it.
    EXPECT_EQ(*edit({id(), revision(), "c", "7"}), 0);
    // Nothing has been committed yet, but the fields already show queued values, and the edit of c
    // is built on top of 5 and 6 instead of the stored zeros.
    EXPECT_EQ(read("a") + read("b") + read("c"), "567");
    // Three fields changed in two edits give two records: an edit sends one record however many
    // fields it names.
    EXPECT_EQ(receiver.records.size(), 2u);
    // One less than the current revision is a valid number that is no longer current, so this
    // reaches the staleness check and not the parser.
    EXPECT_EQ(error_of(edit({id(), std::to_string(*queued->raw()->revision() - 1), "a", "1"})),
              "the block changed; read it before applying this edit");
}

TEST_F(BlockVerbs, EditsCheckEachFieldsWriteAccess) {
    // The rule sits on field b alone; a and the raw node keep their access.
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/blk/b", write_needs_root()));
    State before = state_of(*queued);
    // One forbidden field refuses the whole edit, so a is not written either, as the state
    // comparison below confirms.
    EXPECT_EQ(error_of(edit({id(), revision(), "a", "1", "b", "2"})), "you may not write this — it needs root");
    EXPECT_EQ(error_of(infra::checked::write(session, path("/mnt/mem/blk/b"), "2")),
              "you may not write this — it needs root");
    EXPECT_EQ(state_of(*queued), before);
    // A field the session may write takes a plain write as a one-field edit.
    ASSERT_TRUE(infra::checked::write(session, path("/mnt/mem/blk/a"), "9"));
    EXPECT_EQ(read("a"), "9");
    EXPECT_EQ(receiver.records.size(), 1u);
}

// Takes tickets through their whole life: queued, pending, committed in order, and abandoned.
// Tickets count up from 1 and go on counting after the queue has emptied, which is why the last
// edit is ticket 3.
TEST_F(BlockVerbs, TicketVerbsConfirmQueuedEditsInOrder) {
    ASSERT_TRUE(edit({id(), revision(), "a", "1"}));
    ASSERT_TRUE(edit({id(), revision(), "a", "2"}));
    ASSERT_EQ(receiver.records.size(), 2u);
    // A record starts with its ticket in decimal and a newline; next_ticket() further down relies
    // on the same form.
    EXPECT_EQ(receiver.records[1].substr(0, 2), "2\n");

    // The answer is an exit status: 0 for pending, 1 for not pending. A ticket not yet issued,
    // such as 3, is a normal answer of 1 and not an error.
    EXPECT_EQ(*run("edit-pending", {"1"}), 0);
    EXPECT_EQ(*run("edit-pending", {"2"}), 0);
    EXPECT_EQ(*run("edit-pending", {"3"}), 1);
    EXPECT_EQ(*run("edit-pending", {"0"}), 1);

    // A readback holding every awkward byte arrives as one word, exactly as sent.
    std::string readback("\0 \"quoted\" 'x'\t\xff\xff\n\\ end", 24);
    readback.resize(24, '\xff');
    // Tickets 1 and 2 are both pending here. So 3 and 7 fail as unknown, 2 fails because 1 comes
    // first, and "0x1" and "-1" fail as not being decimal. The code 256 is one past the top of its
    // range and is refused although ticket 1 could be aborted.
    struct Refused {
        const char* verb;
        std::vector<std::string> words;
        const char* refusal;
    } refused[] = {
        {"commit", {"3", readback}, "edit ticket is no longer pending"},
        {"commit", {"2", readback}, "finish the preceding edit before committing this ticket"},
        {"commit", {"0x1", readback}, "use the ticket from the queued edit record"},
        {"commit", {"-1", readback}, "use the ticket from the queued edit record"},
        {"commit", {"", readback}, "use the ticket from the queued edit record"},
        {"commit", {"1"}, "use commit <ticket> <binary readback>"},
        {"commit", {"1", readback, "more"}, "use commit <ticket> <binary readback>"},
        {"edit-pending", {}, "use edit-pending <ticket>"},
        {"abort-edits", {"1", "why", "2", "more"}, "use abort-edits <ticket> [<why> [<the instrument's error code>]]"},
        {"abort-edits", {"1", "why", "256"}, "an error code is the instrument's number, 0 to 255"},
        {"abort-edits", {"7"}, "edit ticket is no longer pending"},
    };
    State before = state_of(*queued);
    // The unchanged state also means both tickets survive these refusals, which the commits below
    // need.
    for (const auto& r : refused) {
        EXPECT_EQ(error_of(run(r.verb, r.words)), r.refusal) << r.verb;
        EXPECT_EQ(state_of(*queued), before) << r.verb;
    }

    EXPECT_EQ(*run("commit", {"1", readback}), 0);  // edit 2 is still pending: not stored
    EXPECT_EQ(*run("edit-pending", {"1"}), 1);
    // The readback for ticket 1 was taken before edit 2 took effect, so the field goes on showing
    // the newer queued value.
    EXPECT_EQ(read("a"), "2");
    EXPECT_EQ(error_of(run("commit", {"1", readback})), "edit ticket is no longer pending");
    EXPECT_EQ(*run("commit", {"2", readback}), 0);
    // With no later edit pending, the readback becomes the block's content, byte for byte.
    EXPECT_EQ(*infra::checked::read(session, path("/mnt/mem/blk/raw")), readback);
    EXPECT_EQ(*run("edit-pending", {"2"}), 1);

    ASSERT_TRUE(edit({id(), revision(), "b", "3"}));
    // The reason and the error code are optional; a ticket alone is enough to abandon the edit.
    EXPECT_EQ(*run("abort-edits", {"3"}), 0);
    // The instrument's last record again, not the abandoned value.
    EXPECT_TRUE(state_of(*queued).filled);
    EXPECT_EQ(*infra::checked::read(session, path("/mnt/mem/blk/raw")), readback);
    EXPECT_EQ(*run("edit-pending", {"3"}), 1);
}

// Runs commit without a session. The leading space, the zero bytes and the final 0xff would not
// survive trimming, splitting or treatment as a C string, so equality shows the argument was
// passed whole.
TEST_F(BlockVerbs, TheSystemRunsTicketVerbsWithArgumentVectors) {
    ASSERT_TRUE(edit({id(), revision(), "a", "1"}));
    std::string readback(24, '\0');
    readback[0] = ' ';
    readback[23] = '\xff';
    // The fallback of -1 keeps a failed call apart from exit status 0.
    EXPECT_EQ(infra::run_node(path("/mnt/mem/blk/bin/commit"), {"1", readback}).value_or(-1), 0);
    EXPECT_EQ(queued->raw()->read().value(), readback);
}

// The ticket verbs act on the whole record, so write access to the raw node governs them, even
// edit-pending, which just asks.
TEST_F(BlockVerbs, TicketVerbsNeedWriteAccessToTheRawNode) {
    // Queued before the rule is set, so ticket 1 is really pending and the refusals below can come
    // from access alone.
    ASSERT_TRUE(edit({id(), revision(), "a", "1"}));
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/blk/raw", write_needs_root()));
    State before = state_of(*queued);
    // The first element names its pair type in full because the braced elements after it cannot be
    // deduced by themselves.
    for (auto [verb, words] : {std::pair<const char*, std::vector<std::string>>{"edit-pending", {"1"}},
                               {"commit", {"1", std::string(24, 'x')}},
                               {"abort-edits", {"1"}}})
        EXPECT_EQ(error_of(run(verb, words)), "you may not write this — it needs root") << verb;
    EXPECT_EQ(state_of(*queued), before);
    EXPECT_EQ(error_of(infra::checked::write(session, path("/mnt/mem/blk/raw"), std::string(24, 'x'))),
              "you may not write this — it needs root");
}

// A block of an instrument, and the worker that sends its edits as the profile's does:
// each queued record comes off the wire list, and the test says what the instrument
// answered through the ticket verbs.
class AnsweredWrites : public infra::testing::TreeTest {
public:
    void SetUp() override {
        block = std::make_shared<StructNode>(
            revised,
            [this](std::span<const std::byte> record) -> infra::Result<void> {
                // The lock guards wire against the instrument thread, which takes records off it
                // in next_ticket(). The bytes are copied, so the entry does not depend on the span
                // after this call.
                std::lock_guard lock(mutex);
                wire.emplace_back(reinterpret_cast<const char*>(record.data()), record.size());
                arrived.notify_all();
                return {};
            },
            StructNode::QueuedCommit{});
        filled(block, Bytes(24));
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem", nullptr, true));
        ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/blk", block, nullptr));
    }

    // The next queued record's ticket, once the write sent it.
    std::string next_ticket() {
        // Takes the oldest record and returns the text before its first newline, so a record
        // starting "1\n" gives "1". The predicate is tested before waiting, so a record that came
        // early is not missed, and the ten-second limit keeps a lost record from hanging the test.
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !wire.empty(); })) return "";
        std::string record = wire.front();
        wire.erase(wire.begin());
        return record.substr(0, record.find('\n'));
    }

    // Runs as the system with no session, so access rules for users play no part in these tests.
    infra::Result<int> verb(std::string_view name, const std::vector<std::string>& words) {
        return infra::run_node(path("/mnt/mem/blk/bin/" + std::string(name)), words);
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> wire;
    // Public, like verb(), because the cases reach it through an AnsweredWrites reference, which
    // protected access from a derived test class would not allow.
    std::shared_ptr<StructNode> block;
};

// A plain write to a field of a served block waits for the outcome of its ticket. Each case
// answers the same write of 7 in a different way and checks both the error text and the value left
// behind.
TEST_F(AnsweredWrites, AWriteEndsWithTheInstrumentsAnswer) {
    std::string record_of_7(24, '\0');
    record_of_7[0] = '\x07';
    const std::string own_record(24, '\0');  // what the instrument holds: a = 0
    struct Case {
        const char* what;
        std::function<void(AnsweredWrites&, const std::string& ticket)> instrument;
        std::string refusal;  // empty: taken
        std::string shown;    // what the field reads once the write has ended
    } cases[] = {
        {"taken",
         [&](AnsweredWrites& t, const std::string& ticket) {
             // The readback's first byte is 7, so the field reads 7 from the instrument's record
             // and not just from the queued edit.
             ASSERT_EQ(*t.verb("commit", {ticket, record_of_7}), 0);
         },
         "", "7"},
        {"refused with a code the family knows",
         [&](AnsweredWrites& t, const std::string& ticket) {
             // The number and the reason both end up in the write's error, the reason in
             // parentheses. The raw write that follows supplies what the instrument still holds,
             // which is why the field reads 0 afterwards.
             ASSERT_EQ(*t.verb("abort-edits", {ticket, "a value is out of its range", "2"}), 0);
             ASSERT_TRUE(t.block->write_raw(std::as_bytes(std::span(own_record))));
         },
         "a: the instrument refused 7 — error 2 (a value is out of its range)", "0"},
        {"refused with a bare code",
         [&](AnsweredWrites& t, const std::string& ticket) {
             ASSERT_EQ(*t.verb("abort-edits", {ticket, "", "9"}), 0);
             ASSERT_TRUE(t.block->write_raw(std::as_bytes(std::span(own_record))));
         },
         "a: the instrument refused 7 — error 9", "0"},
        {"not answered",
         [&](AnsweredWrites& t, const std::string& ticket) {
             // With no error code given, the reason itself becomes the message, and the write is
             // not reported as refused.
             ASSERT_EQ(*t.verb("abort-edits", {ticket, "the instrument did not answer before the deadline"}), 0);
             ASSERT_TRUE(t.block->write_raw(std::as_bytes(std::span(own_record))));
         },
         "a: the instrument did not answer before the deadline", "0"},
    };
    // From here on a field write waits for its ticket to be settled, for up to the given time. Ten
    // seconds is far more than the cases should take, so the limit does not decide their outcome.
    block->serve_instrument("/dev/live/none", std::chrono::seconds(10));
    for (const auto& c : cases) {
        // The write below blocks this thread until it is answered, so the answer has to come from
        // another one. The thread borrows the loop's variables by reference and is joined within
        // the same pass.
        std::thread instrument([&] {
            const std::string ticket = next_ticket();
            ASSERT_NE(ticket, "") << c.what;
            c.instrument(*this, ticket);
        });
        // The second case writes 7 over the 7 left by the first, and a record is still expected:
        // an unchanged value does not skip the instrument.
        auto written = infra::unchecked::write(path("/mnt/mem/blk/a"), "7");
        instrument.join();
        if (c.refusal.empty())
            EXPECT_TRUE(written) << c.what << ": " << written.error();
        else
            EXPECT_EQ(error_of(written), c.refusal) << c.what;
        // Shown at once: the write ended with the instrument's own record in the block.
        EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/blk/a")).value_or("?"), c.shown) << c.what;
    }
}

// Running out of time is not an abort: the write reports an error, but the edit keeps its ticket
// and can still be answered later.
TEST_F(AnsweredWrites, AnUnansweredEditSaysItStaysQueued) {
    // No thread answers here, so the short limit is sure to run out; it appears in the message as
    // 0.1 s.
    block->serve_instrument("/dev/live/none", std::chrono::milliseconds(100));
    EXPECT_EQ(error_of(infra::unchecked::write(path("/mnt/mem/blk/a"), "7")),
              "a: the instrument has not answered within 0.1 s — 7 stays queued as edit ticket 1; view the block "
              "again in a moment");
    // A block that is no instrument's ends its write once the edit is queued.
    auto other = std::make_shared<StructNode>(
        revised, [](std::span<const std::byte>) -> infra::Result<void> { return {}; }, StructNode::QueuedCommit{});
    filled(other, Bytes(24));
    // This block never has serve_instrument called on it, so its write succeeds with nobody to
    // commit the ticket.
    ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/other", other, nullptr));
    EXPECT_TRUE(infra::unchecked::write(path("/mnt/mem/other/a"), "7"));
}

// A block can stop being live because a reading failed or because its link went down. The steps
// build on one another, and each return to live includes a new raw record.
TEST_F(AnsweredWrites, AStaleBlockSaysWhyUntilTheNextRecord) {
    // A device and its link as the device layer hangs them.
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/conn", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/conn/state", "connected", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/conn/error", "", nullptr));
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/dev", nullptr, true));
    // The block is given the device's path alone and finds the connection through this link; the
    // message then names the link's target, /mnt/mem/conn.
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/conn", "/mnt/mem/dev/link", nullptr));
    block->serve_instrument("/mnt/mem/dev", std::chrono::seconds(1));
    // Returns the block's reason for not being live with its time blanked out, keeping the words
    // before it: a failed reading says "since", a broken link says "last read". A missing entry
    // reads as an empty string, which stands for live.
    auto not_live = [&] {
        std::string text = block->meta().extra["dev.not-live"];
        // The time it names is the clock's: only its form is checked.
        static const infra::testing::Pattern since(
            ", (since|last read) [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC$");
        return since.replaced(text, ", \\1 <time>");
    };
    const std::string record(24, '\0');
    struct Step {
        const char* what;
        std::function<void()> act;
        std::string said;  // empty: live
    } steps[] = {
        {"read and connected", [&] { ASSERT_TRUE(block->write_raw(std::as_bytes(std::span(record)))); }, ""},
        {"a reading failed",
         [&] { ASSERT_EQ(*verb("reading-failed", {"the instrument did not answer before the deadline"}), 0); },
         "not live — the instrument did not answer before the deadline, since <time>"},
        {"the next reading", [&] { ASSERT_TRUE(block->write_raw(std::as_bytes(std::span(record)))); }, ""},
        {"the cable pulled",
         [&] {
             ASSERT_TRUE(infra::unchecked::write("/mnt/mem/conn/error", "the other end closed the connection"));
             ASSERT_TRUE(infra::unchecked::write("/mnt/mem/conn/state", "disconnected"));
         },
         "not live — the link /mnt/mem/conn is disconnected — the other end closed the connection, last read <time>"},
        {"connected again and read",
         [&] {
             // The error value still holds the text from the step before, yet the block is live
             // again: the state decides, and the error text just explains a state that is not
             // connected.
             ASSERT_TRUE(infra::unchecked::write("/mnt/mem/conn/state", "connected"));
             ASSERT_TRUE(block->write_raw(std::as_bytes(std::span(record))));
         },
         ""},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(not_live(), step.said) << step.what;
        // A field says it too, with the age of its value.
        const infra::Meta field = infra::node_info(*dev_test::field(*block, "a"));
        // The field carries the entry exactly when the block is stale, while the age below is
        // present in both conditions.
        EXPECT_EQ(field.extra.count("dev.not-live"), step.said.empty() ? 0u : 1u) << step.what;
        EXPECT_EQ(field.extra.count("dev.age"), 1u) << step.what;
    }
}

}  // namespace
