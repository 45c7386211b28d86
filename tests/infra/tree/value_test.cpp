/*
 * Checks the nodes that hold text: MemValue, LinkNode and ScriptValue. The first two count their
 * changes in a revision, which conditional writes compare and watchers receive; a script value
 * reports its changes without one. Text given as StaticText is read where it lies until the first
 * change replaces it. Written records the events of a node, and RecordingScript stands in for an
 * interpreter, so the tests can see what would have been run.
 */
#include "infra/tree/value.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <thread>

#include "../tree_fixture.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/result.hpp"

namespace {

using infra::Event;
namespace kind = infra::event_kind;

constexpr std::uint64_t max_revision = std::numeric_limits<std::uint64_t>::max();

using infra::testing::error_of;

// Collects the text and revision of each change to a node. The callback holds `this`, so the
// object has to stay where it was built. `seen` is declared before `watch` and so is destroyed
// after it, which keeps the list alive as long as the watch.
struct Written {
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> seen;
    infra::Watch watch;
    explicit Written(infra::Node& node)
        : watch(node.add_watch(
              [this](const Event& e) {
                  EXPECT_EQ(e.kind, kind::written);
                  // Copies the text, so the record does not depend on the event's data after the
                  // callback returns.
                  seen.emplace_back(std::string(e.data), e.revision);
              },
              {})) {}
};

TEST(MemValue, RevisionsCountEveryChange) {
    auto v = std::make_shared<infra::MemValue>();
    Written w(*v);
    EXPECT_EQ(v->revision(), 0u);
    EXPECT_EQ(v->size(), 0u);
    ASSERT_TRUE(v->write("same"));
    ASSERT_TRUE(v->write("same"));
    ASSERT_TRUE(v->append(""));
    ASSERT_TRUE(v->append("+tail"));
    EXPECT_EQ(v->read().value(), "same+tail");
    EXPECT_EQ(v->revision(), 4u);
    using W = std::pair<std::string, std::optional<std::uint64_t>>;
    // Writing the same text again and appending nothing both count as changes. An append reports
    // the added piece, not the whole text: revision 4 carries "+tail" while the value reads
    // "same+tail".
    EXPECT_EQ(w.seen, (std::vector<W>{{"same", 1}, {"same", 2}, {"", 3}, {"+tail", 4}}));
    auto snap = v->read_snapshot().value();
    EXPECT_EQ(snap.text, "same+tail");
    EXPECT_EQ(snap.id, v->id());
    EXPECT_EQ(snap.revision, 4u);
}

TEST(MemValue, ConditionalWritesNeedTheCurrentRevision) {
    auto v = std::make_shared<infra::MemValue>("start");
    Written w(*v);
    // The text given at construction is revision 0, so this matches and moves the value to 1. The
    // next call still names 0 and is refused, with no event sent.
    ASSERT_TRUE(v->write_if(0, "first"));
    EXPECT_EQ(v->revision(), 1u);
    EXPECT_EQ(error_of(v->write_if(0, "second")), "the value changed — read it again before writing");
    EXPECT_EQ(v->read().value(), "first");
    EXPECT_EQ(w.seen.size(), 1u);
}

TEST(MemValue, OneOfManyRacingConditionalWritesWins) {
    auto v = std::make_shared<infra::MemValue>();
    // All eight threads use this one snapshot at revision 0. Whichever write lands first moves the
    // value to 1, and the other seven no longer match.
    const auto snap = v->read_snapshot().value();
    std::atomic<int> wins{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            if (v->write_if(snap.revision, "t" + std::to_string(t))) wins.fetch_add(1);
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(v->revision(), 1u);
}

TEST(MemValue, ExhaustedRevisionRefusesEveryChange) {
    auto v = std::make_shared<infra::MemValue>("kept");
    // Puts the counter at its top. One more change would wrap to 0 and let an old revision match
    // again, so changes are refused while reads go on working.
    v->set_revision_for_testing(max_revision);
    Written w(*v);
    EXPECT_EQ(error_of(v->write("x")), "value revision space exhausted");
    EXPECT_EQ(error_of(v->append("x")), "value revision space exhausted");
    EXPECT_EQ(error_of(v->write_if(max_revision, "x")), "value revision space exhausted");
    // A stale revision is reported before the exhausted counter, so this caller is told to read
    // again.
    EXPECT_EQ(error_of(v->write_if(1, "x")), "the value changed — read it again before writing");
    EXPECT_EQ(v->read().value(), "kept");
    EXPECT_TRUE(v->read_snapshot());
    EXPECT_TRUE(w.seen.empty());
}

TEST(MemValue, ReadIntoCopiesOnlyTheWindow) {
    auto v = std::make_shared<infra::MemValue>("abcdef");
    std::byte buf[16];
    // An offset at the end, or far past it, reads 0 bytes and is not an error.
    EXPECT_EQ(v->read_into(buf, 6).value(), 0u);
    EXPECT_EQ(v->read_into(buf, 60).value(), 0u);
    // The buffer has room for 16 bytes, but from offset 2 just four are left in "abcdef".
    ASSERT_EQ(v->read_into(buf, 2).value(), 4u);
    EXPECT_EQ(std::memcmp(buf, "cdef", 4), 0);
    // Here the buffer is the limit: three bytes are copied though six are there.
    ASSERT_EQ(v->read_into(std::span(buf, 3), 0).value(), 3u);
    EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
}

// A value made of static text reads it until its first change, and every read, window,
// snapshot, size and revision after any change is what a value made of a copy would give.
TEST(MemValue, StaticTextReadsInPlaceUntilAChangeReplacesIt) {
    // Runs each case on a fresh value over the same static text. The revision decides what is
    // expected: at 0 the value must still read the static bytes in place, and above 0 it must hold
    // text of its own.
    struct Case {
        const char* name;
        std::function<void(infra::MemValue&)> change;
        std::string text;
        // The number of changes that took effect. A refused write leaves it at 0, while writing
        // back the same text makes it 1.
        std::uint64_t revision;
    };
    const Case cases[] = {
        {"untouched", [](infra::MemValue&) {}, "abcdef", 0},
        {"written", [](infra::MemValue& v) { ASSERT_TRUE(v.write("xy")); }, "xy", 1},
        {"appended", [](infra::MemValue& v) { ASSERT_TRUE(v.append("gh")); }, "abcdefgh", 1},
        {"appended twice",
         [](infra::MemValue& v) {
             ASSERT_TRUE(v.append("g"));
             ASSERT_TRUE(v.append("h"));
         },
         "abcdefgh", 2},
        {"written at its revision", [](infra::MemValue& v) { ASSERT_TRUE(v.write_if(0, "z")); }, "z", 1},
        {"written at a stale revision", [](infra::MemValue& v) { ASSERT_FALSE(v.write_if(1, "z")); }, "abcdef", 0},
        {"emptied then appended",
         [](infra::MemValue& v) {
             ASSERT_TRUE(v.write(""));
             ASSERT_TRUE(v.append("q"));
         },
         "q", 2},
        {"written with its own text", [](infra::MemValue& v) { ASSERT_TRUE(v.write(v.read().value())); }, "abcdef", 1},
    };
    // StaticText refers to these bytes without copying them, so they have to outlive the values
    // built on them.
    static constexpr std::string_view lasting = "abcdef";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = std::make_shared<infra::MemValue>(infra::StaticText{lasting});
        c.change(*v);
        EXPECT_EQ(v->read().value(), c.text);
        EXPECT_EQ(v->size(), c.text.size());
        EXPECT_EQ(v->revision(), c.revision);
        // The static text itself, where it lies, until a change.
        const std::optional<std::string_view> in_place = v->static_text();
        // A write refused for a stale revision must not give up the static text, so that case
        // still reads in place.
        EXPECT_EQ(in_place.has_value(), c.revision == 0);
        if (in_place) {
            // Compares addresses, not characters: an equal copy would fail here.
            EXPECT_EQ(in_place->data(), lasting.data());
        }
        const infra::ValueSnapshot snapshot = v->read_snapshot().value();
        EXPECT_EQ(snapshot.text, c.text);
        EXPECT_EQ(snapshot.revision, c.revision);
        char window[4] = {};
        // Reads up to four bytes from offset 1: "abcdef" gives "bcde", "xy" gives "y", and "z"
        // gives nothing.
        const std::size_t n = v->read_into(std::as_writable_bytes(std::span(window)), 1).value();
        // substr throws when the start lies past the end, so the start is capped at the text's
        // size.
        EXPECT_EQ(std::string_view(window, n),
                  std::string_view(c.text).substr(std::min<std::size_t>(1, c.text.size()), 4));
        EXPECT_EQ(lasting, "abcdef");
    }
}

TEST(LinkNode, StoresTheTargetUnchangedAndRepointsConditionally) {
    auto l = std::make_shared<infra::LinkNode>("../../up/there");
    Written w(*l);
    EXPECT_EQ(l->kind(), infra::NodeKind::link);
    EXPECT_EQ(l->read().value(), "../../up/there");
    // The target is kept letter for letter: the doubled slash and the trailing one are not tidied
    // away.
    ASSERT_TRUE(l->write("./x//y/"));
    EXPECT_EQ(l->target(), "./x//y/");
    // The write above moved the link to revision 1, so 0 is stale. The link has its own wording
    // for this.
    EXPECT_EQ(error_of(l->write_if(0, "/z")), "the link changed; read a fresh snapshot before repointing it");
    ASSERT_TRUE(l->write_if(1, "/z"));
    EXPECT_EQ(l->read_snapshot().value().text, "/z");
    EXPECT_EQ(l->revision(), 2u);
    EXPECT_EQ(error_of(l->append("x")), "this node does not support atomic append");
    EXPECT_FALSE(l->size());
    std::byte buf[2];
    // The target is now "/z", so one byte is left from offset 1.
    EXPECT_EQ(l->read_into(buf, 1).value(), 1u);
    l->set_revision_for_testing(max_revision);
    EXPECT_EQ(error_of(l->write("/q")), "link revision space exhausted");
    EXPECT_EQ(error_of(l->write_if(max_revision, "/q")), "link revision space exhausted");
    // Two changes took effect, "./x//y/" and "/z". The refused writes and the refused append sent
    // no event.
    EXPECT_EQ(w.seen.size(), 2u);
}

// An engine that records what it was asked to run.
class RecordingScript : public infra::Script {
public:
    infra::ScriptCheck check(std::string_view) override { return {}; }
    // Records the call and returns 5, a status that a test can tell from a default 0. The source
    // text "fail" takes the error path.
    infra::Result<int> run(std::string_view source, const std::vector<std::string>& words, int print_results) override {
        ran.emplace_back(source);
        last_words = words;
        last_print = print_results;
        if (source == "fail") return infra::fail("script error: boom");
        return 5;
    }
    void attach(infra::ExecContext*) override {}
    int global_kind(std::string_view) override { return 0; }

    std::vector<std::string> ran;
    std::vector<std::string> last_words;
    // Starts at -1, which no run has passed, so a recorded 0 shows that the engine was really
    // called.
    int last_print = -1;
};

TEST(ScriptValue, RunsItsTextThroughTheContextsEngine) {
    auto s = std::make_shared<infra::ScriptValue>();
    Written w(*s);
    infra::ExecContext context;
    // The missing engine is reported first, even though the script is also empty. With an engine
    // set, the emptiness is reported instead.
    EXPECT_EQ(error_of(s->invoke(context, {})), "this build has no interpreter, and this command is a script");
    RecordingScript engine;
    context.script = &engine;
    EXPECT_EQ(error_of(s->invoke(context, {})), "this script is empty");
    ASSERT_TRUE(s->write("print(1)"));
    ASSERT_TRUE(s->append("\n"));
    // The engine's result comes back as it is, and the words reach it unchanged. The text passed
    // is the write and the append joined.
    EXPECT_EQ(s->invoke(context, {"a", "b"}).value(), 5);
    EXPECT_EQ(engine.ran.back(), "print(1)\n");
    EXPECT_EQ(engine.last_words, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(engine.last_print, 0);
    ASSERT_TRUE(s->write("fail"));
    // The engine's own error text is returned without a prefix.
    EXPECT_EQ(error_of(s->invoke(context, {})), "script error: boom");
    EXPECT_EQ(s->exec_kind(), infra::ExecKind::script);
    EXPECT_TRUE(s->executable());
    using W = std::pair<std::string, std::optional<std::uint64_t>>;
    // Each change is reported with its text but with no revision, unlike the events of a MemValue.
    EXPECT_EQ(w.seen, (std::vector<W>{{"print(1)", std::nullopt}, {"\n", std::nullopt}, {"fail", std::nullopt}}));
}

TEST(ScriptValue, StaticTextRunsUntilAChangeReplacesIt) {
    infra::ExecContext context;
    RecordingScript engine;
    context.script = &engine;
    auto s = std::make_shared<infra::ScriptValue>(infra::StaticText{"print(1)"});
    EXPECT_EQ(s->read().value(), "print(1)");
    EXPECT_EQ(s->invoke(context, {}).value(), 5);
    EXPECT_EQ(engine.ran.back(), "print(1)");
    // The first change: the script has to take over the static text and add to it, since the
    // literal cannot be altered.
    ASSERT_TRUE(s->append("\n"));
    EXPECT_EQ(s->read().value(), "print(1)\n");
    ASSERT_TRUE(s->write("print(2)"));
    EXPECT_EQ(s->invoke(context, {}).value(), 5);
    EXPECT_EQ(engine.ran.back(), "print(2)");
    // Empty static text is refused just like a script that was never given any.
    auto empty = std::make_shared<infra::ScriptValue>(infra::StaticText{""});
    EXPECT_EQ(error_of(empty->invoke(context, {})), "this script is empty");
}

}  // namespace
