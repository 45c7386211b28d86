// One session's JSON-RPC framing, handshake and state: the answers byte for byte, the
// size limits at their edges, and what close and the idle sweep leave behind.
#include "plugins/mcp/cpp/mcp/protocol.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "tests/infra/tree_fixture.hpp"

namespace mcp {
namespace {

// Feeds messages to Protocol::handle and mostly compares whole answer texts, then looks at the
// session behind them: its tables, transcript and event log. A session answers initialize, takes
// notifications/initialized without an answer, and only then serves tools and resources, while
// ping is answered before the handshake too. After close, requests are refused. Time comes from a
// clock held by the fixture, so an entry's age is made by subtracting from now and not by waiting.
// Some tests write straight into the view and cursor tables to see which entries a sweep takes.
constexpr const char* ping_request = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Its id is 0, so the tests that send it a second time or after close expect their error with the
// id "0".
constexpr const char* initialize_request =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
// Without an id this is a notification, for which handle gives back no answer at all.
constexpr const char* initialized_notice = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Builds the expected text by hand, members in key order, so that it doesn't rest on the code
// under test. The id is put in as raw JSON, such as "null" or "4", and the message isn't escaped,
// so it must hold no quotes or backslashes.
std::string error(const char* id, int code, const std::string& message) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
           R"(,"jsonrpc":"2.0"})";
}

// A ping padded with blanks to exactly `size` bytes.
std::string padded_ping(std::size_t size) {
    // The blanks go in before the closing brace, which keeps the text one valid object. The bare
    // request has 40 bytes, so a size of 1048576 adds 1048536 blanks. A size below 40 would wrap
    // around in the unsigned subtraction.
    std::string body(ping_request);
    body.insert(body.size() - 1, size - body.size(), ' ');
    return body;
}

// A ping whose params nest to `depth` levels in all, the message's own object included.
std::string nested_ping(std::size_t depth) {
    // The message and its params object are two levels, the arrays are the rest: a depth of 128
    // gives 126 brackets each way, and a depth below 2 would wrap around. At 524000 levels the
    // text has 1048052 bytes, just under 1 MiB, so the nesting limit and not the size limit has to
    // refuse it.
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + std::string(depth - 2, '[') +
           std::string(depth - 2, ']') + "}}";
}

// Gives each test a session of its own, reading a clock that stands still unless the test moves
// it.
class ProtocolTest : public infra::testing::TreeTest {
protected:
    std::int64_t now() const { return clock_ns.load(); }
    // By default control is off, root is passed in and there is no token. The clock function
    // captures the fixture, so a session made here must not outlive it.
    std::unique_ptr<Protocol> make(bool control = false, infra::Privilege level = infra::Privilege::root,
                                   std::string token = {}) {
        return std::make_unique<Protocol>("9.9.9", control, "/services/live/1", level, std::move(token),
                                          [this] { return now(); });
    }
    // Brings a session to the state in which tools and resources are served. Both steps are
    // needed, in this order.
    void open_session(Protocol& protocol) {
        ASSERT_TRUE(protocol.handle(initialize_request));
        ASSERT_FALSE(protocol.handle(initialized_notice));
    }

    // Declared before protocol, because members are initialized in this order and the session gets
    // a clock that reads this one. The start is 1000 seconds, far enough from zero that the ages
    // subtracted in the tests leave positive times.
    std::atomic<std::int64_t> clock_ns{1'000'000'000'000};
    std::unique_ptr<Protocol> protocol = make();
};

struct FramingCase {
    const char* what;
    std::string body;
    // No value means that handle answers nothing, which is the right outcome for a notification
    // and differs from an error answer.
    std::optional<std::string> answer;
};

TEST_F(ProtocolTest, FramesEveryMessageClass) {
    const std::string framing = "expected one JSON-RPC 2.0 request object";
    // Framing, size, nesting and id errors carry a null id even where the message has one. Once
    // the id is accepted, an error names it, as with params 5 under id 3. A notification is
    // answered only when its framing is broken: a method of 5 gives an error, params of 5 give
    // nothing.
    const std::vector<FramingCase> cases = {
        {"empty body", "", error("null", -32700, "invalid JSON")},
        {"two values", std::string(ping_request) + " " + ping_request, error("null", -32700, "invalid JSON")},
        {"a comment", std::string(ping_request) + " // more", error("null", -32700, "invalid JSON")},
        {"batch of one request", std::string("[") + ping_request + "]", error("null", -32600, framing)},
        {"jsonrpc a number", R"({"jsonrpc":2,"id":1,"method":"ping"})", error("null", -32600, framing)},
        {"jsonrpc another text", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", error("null", -32600, framing)},
        {"jsonrpc missing", R"({"id":1,"method":"ping"})", error("null", -32600, framing)},
        {"notification with a number method", R"({"jsonrpc":"2.0","method":5})", error("null", -32600, framing)},
        {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", error("null", -32600, "invalid request id")},
        {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", error("null", -32600, "invalid request id")},
        {"exponent id", R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", error("null", -32600, "invalid request id")},
        {"boolean id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", error("null", -32600, "invalid request id")},
        {"text id", R"({"jsonrpc":"2.0","id":"a\u00e9","method":"ping"})",
         "{\"id\":\"a\xC3\xA9\",\"jsonrpc\":\"2.0\",\"result\":{}}"},
        {"negative id", R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", R"({"id":-7,"jsonrpc":"2.0","result":{}})"},
        {"largest unsigned id", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        {"repeated id, the last counts", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})",
         R"({"id":2,"jsonrpc":"2.0","result":{}})"},
        {"request params a number", R"({"jsonrpc":"2.0","id":3,"method":"ping","params":5})",
         error("3", -32602, "params must be an object")},
        {"notification params a number", R"({"jsonrpc":"2.0","method":"ping","params":5})", std::nullopt},
        {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", std::nullopt},
        {"body of exactly 1 MiB", padded_ping(1048576), R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {"body one byte over", padded_ping(1048577), error("null", -32600, "message exceeds 1 MiB")},
        {"nested 128 levels", nested_ping(128), R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {"nested 129 levels", nested_ping(129), error("null", -32600, "message nests deeper than 128 levels")},
        {"nested a mebibyte deep", nested_ping(524000), error("null", -32600, "message nests deeper than 128 levels")},
        {"brackets inside a string", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":"[[[[\"[[[["}})",
         R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {"unknown method before initialize", R"({"jsonrpc":"2.0","id":4,"method":"nope"})",
         error("4", -32601, "Method not found")},
        {"tools/list before initialize", R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})",
         error("5", -32002, "initialize and notifications/initialized are required")},
    };
    // One session takes all cases and none of them initializes it, so the table also shows what is
    // answered before the handshake.
    for (const FramingCase& c : cases) EXPECT_EQ(protocol->handle(c.body), c.answer) << c.what;
}

TEST_F(ProtocolTest, ANumberBeyondADoubleIsAnInternalErrorWithTheLibrarysText) {
    // 1e999 is well-formed JSON but larger than the largest double, so the library throws a range
    // error instead of a parse error. It comes back as -32603 with a null id. The expected words
    // are the library's own and change if the library changes them.
    EXPECT_EQ(protocol->handle(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":1e999}})"),
              error("null", -32603, "[json.exception.out_of_range.406] number overflow parsing '1e999'"));
}

TEST_F(ProtocolTest, InitializeAnswersTheRevisionAskedOrTheNewest) {
    for (const char* revision : {"2025-03-26", "2025-06-18", "2025-11-25", "2024-11-05"}) {
        // A session takes only one successful initialize, so each revision needs a fresh one.
        auto session = make();
        const std::string body = std::string(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{)") +
                                 R"("protocolVersion":")" + revision +
                                 R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
        auto answer = session->handle(body);
        ASSERT_TRUE(answer);
        const json reply = json::parse(*answer);
        // Three of the revisions are answered as asked. 2024-11-05 isn't among those served and
        // gets 2025-11-25, leaving it to the client whether to go on.
        const std::string expected = std::string(revision) == "2024-11-05" ? "2025-11-25" : revision;
        EXPECT_EQ(reply["result"]["protocolVersion"], expected);
        EXPECT_EQ(reply["result"]["serverInfo"], (json{{"name", "zaq-mcp"}, {"version", "9.9.9"}}));
        EXPECT_EQ(reply["result"]["capabilities"], json::parse(R"({"resources":{"subscribe":true},"tools":{}})"));
        EXPECT_TRUE(reply["result"]["instructions"].get<std::string>().starts_with("Start with zaq_bootstrap"));
        // Writing the parsed reply out again gives the same bytes only if the answer had no spare
        // blanks and its keys were already in order.
        EXPECT_EQ(dump_json(reply), *answer) << "compact, members in key order";
    }
}

TEST_F(ProtocolTest, InitializeRefusesBadParamsAndASecondHandshake) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"protocolVersion":"2025-06-18","capabilities":{}})",
         "initialize requires clientInfo and capabilities objects"},
        {R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"c","version":"1"},"capabilities":[]})",
         "initialize requires clientInfo and capabilities objects"},
        {R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c"}})", "version must be a string"},
        {R"({"capabilities":{},"clientInfo":{"name":"c","version":"1"}})", "protocolVersion must be a string"},
    };
    for (const auto& [params, message] : cases) {
        EXPECT_EQ(protocol->handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}"),
                  error("1", -32602, message))
            << params;
    }
    // The refused attempts above went to this same session. That a correct request is still
    // accepted shows that a refusal leaves the session as it was before.
    ASSERT_TRUE(protocol->handle(initialize_request));
    EXPECT_EQ(protocol->handle(initialize_request), error("0", -32600, "this connection is already initialized"));
}

TEST_F(ProtocolTest, OnlyInitializedAfterTheHandshakeIsAnswered) {
    const std::string list = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
    const std::string not_ready = error("7", -32002, "initialize and notifications/initialized are required");
    EXPECT_FALSE(protocol->handle(initialized_notice));  // before initialize: no effect
    ASSERT_TRUE(protocol->handle(initialize_request));
    // The notice sent too early wasn't remembered, and the answer to initialize alone doesn't open
    // the session, so a fresh notice has to follow.
    EXPECT_EQ(protocol->handle(list), not_ready);
    EXPECT_FALSE(protocol->handle(initialized_notice));
    // Served from here on: the catalog of tools.
    const auto listed = protocol->handle(list);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->starts_with(R"({"id":7,"jsonrpc":"2.0","result":{"tools":[)")) << *listed;
    const auto resources = protocol->handle(R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})");
    ASSERT_TRUE(resources);
    EXPECT_TRUE(resources->starts_with(R"({"id":9,"jsonrpc":"2.0","result":{"resources":[)")) << *resources;
    // With an id the same name is a request, and there is no request method of that name.
    EXPECT_EQ(protocol->handle(R"({"jsonrpc":"2.0","id":8,"method":"notifications/initialized"})"),
              error("8", -32601, "Method not found"));
}

TEST_F(ProtocolTest, NothingIsServedAfterClose) {
    open_session(*protocol);
    protocol->close();
    // A second close must change nothing and do no harm.
    protocol->close();
    // Ping needs no handshake, yet it is refused here too, and a new initialize doesn't open the
    // session again.
    EXPECT_EQ(protocol->handle(ping_request), error("1", -32000, "this MCP session is closed"));
    EXPECT_EQ(protocol->handle(initialize_request), error("0", -32000, "this MCP session is closed"));
    EXPECT_FALSE(protocol->event_log()->claim_stream()) << "the event log is closed";
}

// The success text of a result padded to exactly `size` bytes.
json result_of_size(std::size_t size, const char* type, bool nested = false) {
    // With nested set, the asked type moves one level down into `inner` and the outer item becomes
    // text, so an image is present but not at the top level.
    json item = {{"type", nested ? "text" : type}, {"data", ""}};
    if (nested) item["inner"] = json::array({{{"type", type}}});
    json result = {{"content", json::array({item})}};
    // Measures the whole text with empty data first. Each x then adds exactly one byte, so size -
    // bare of them reach the wanted size without knowing the length of the envelope.
    const std::size_t bare = success_text(1, result).size();
    result["content"][0]["data"] = std::string(size - bare, 'x');
    return result;
}

TEST(ResponseLimits, CountTheWholeTextAndOnlyTopLevelImagesRaiseThem) {
    struct Case {
        const char* what;
        std::size_t size;
        const char* type;
        bool nested;
        bool accepted;
    };
    // The limit is 1048576 bytes, or 12 * 1048576 = 12582912 when an item at the top of content is
    // an image. Each limit is tried at its last accepted byte and one beyond, and the nested image
    // has to fail at the smaller one.
    const std::vector<Case> cases = {
        {"text at 1 MiB", 1048576, "text", false, true},
        {"text one byte over", 1048577, "text", false, false},
        {"image at 12 MiB", 12582912, "image", false, true},
        {"image one byte over", 12582913, "image", false, false},
        {"image nested deeper", 1048577, "image", true, false},
    };
    for (const Case& c : cases) {
        const json result = result_of_size(c.size, c.type, c.nested);
        try {
            EXPECT_EQ(success_text(1, result).size(), c.size) << c.what;
            // Reached only when success_text didn't throw, so the case must be one to accept; the
            // catch block checks the opposite.
            EXPECT_TRUE(c.accepted) << c.what;
        } catch (const RpcError& e) {
            EXPECT_FALSE(c.accepted) << c.what;
            EXPECT_EQ(e.code, -32000);
            EXPECT_STREQ(e.what(), "response exceeds its byte limit; request less data");
        }
    }
}

TEST(ErrorText, MakesTheMessageValidUtf8) {
    // The byte FF can't occur in UTF-8 and is replaced by U+FFFD, whose three bytes are EF BF BD.
    // The null pointer becomes a JSON null as the id.
    EXPECT_EQ(error_text(nullptr, -32603, "bad \xFF name"),
              "{\"error\":{\"code\":-32603,\"message\":\"bad \xEF\xBF\xBD name\"},\"id\":null,\"jsonrpc\":\"2.0\"}");
}

TEST_F(ProtocolTest, AgentsAreUsersUnlessTheServiceAllowsControl) {
    struct Case {
        bool control;
        infra::Privilege passed;
        infra::Privilege expected;
    };
    // The passed level counts only with control on: root without control becomes user, while root
    // and poweruser with control stay as they are.
    for (const Case& c : {Case{false, infra::Privilege::root, infra::Privilege::user},
                          Case{true, infra::Privilege::root, infra::Privilege::root},
                          Case{true, infra::Privilege::poweruser, infra::Privilege::poweruser}}) {
        auto session = make(c.control, c.passed);
        EXPECT_EQ(session->agent_session().context().privilege->load(), c.expected);
        EXPECT_NE(session->agent_session().context().access, nullptr);
        EXPECT_TRUE(session->agent_session().context().can_ask());
    }
}

TEST_F(ProtocolTest, TheTranscriptMirrorsOutputSanitizedAndWithoutTheToken) {
    const std::string token(40, 'k');
    auto session = make(false, infra::Privilege::user, token);
    const std::string address = session->agent_session().address();
    const infra::Meta meta = infra::unchecked::stat(infra::path(address + "/transcript"));
    EXPECT_EQ(meta.caption, "MCP agent " + std::string(infra::path(address).name()));
    EXPECT_EQ(meta.hint, "What the MCP client asked and what this runtime answered, as it happens.");

    // Each kind of replacement is in this one text: the colour sequences vanish whole, the bell
    // turns into "?", the token into "[token]", and the carriage return before the newline is
    // dropped.
    ASSERT_TRUE(session->agent_session().state()->output->write("a\x1b[31mred\x1b[0m\x07 " + token + "\r\n"));
    auto mirrored = session->transcript_stream()->read_latest();
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(mirrored->bytes, "ared? [token]\n");

    session->write_transcript("");
    // Text written straight to the transcript has the token replaced as well, not only output
    // mirrored from the session.
    session->write_transcript("agent> ls " + token + "\n");
    EXPECT_EQ(session->transcript_stream()->read_latest()->bytes, "agent> ls [token]\n");
}

TEST_F(ProtocolTest, TheTranscriptKeeps512Records) {
    // Opened before the first write, and still its first record is r88: a slow reader doesn't hold
    // old records back.
    auto reader = protocol->transcript_stream()->open(false);
    for (int i = 0; i < 600; ++i) protocol->write_transcript("r" + std::to_string(i));
    std::vector<std::string> kept;
    for (infra::StreamRead read = reader->read(); read.status == infra::StreamRead::record; read = reader->read())
        kept.push_back(read.bytes);
    // Of 600 records the last 512 stay, so the first 600 - 512 = 88 are gone, r0 to r87. The size
    // is asserted first because front and back need a list that isn't empty.
    ASSERT_EQ(kept.size(), 512u);
    EXPECT_EQ(kept.front(), "r88");
    EXPECT_EQ(kept.back(), "r599");
}

TEST_F(ProtocolTest, TheIdleSweepDropsViewsPinnedOverAMinuteAgo) {
    const std::int64_t second = 1'000'000'000;
    auto& views = *protocol->view_table();
    // The entries stand on both sides of the 60 second limit. The one exactly at 60 stays, since
    // only a greater age counts as over.
    views.entries["young"] = {false, now() - 59 * second};
    views.entries["edge"] = {false, now() - 60 * second};
    views.entries["old"] = {false, now() - 61 * second};
    {
        // This thread holds the lock itself, so a sweep that waited for it would hang the test.
        // The inner block lets go of the lock before the second sweep, which then removes the old
        // entry.
        std::lock_guard busy(views.mutex);
        protocol->expire_idle();  // a busy table is skipped, never waited for
    }
    EXPECT_EQ(views.entries.size(), 3u);
    protocol->expire_idle();
    EXPECT_EQ(views.entries.size(), 2u);
    EXPECT_FALSE(views.entries.contains("old"));
}

TEST_F(ProtocolTest, CursorsGoWhenIdleLongerThanTheirOwnTimeOut) {
    const std::int64_t second = 1'000'000'000;
    auto& cursors = *protocol->cursor_table();
    auto add = [&](const char* id, std::int64_t idle_for, bool activates) {
        Protocol::Cursor cursor;
        cursor.last_use_ns = now() - idle_for * second;
        // Idleness is measured against the cursor's own limit, 10 seconds for these, so 10 seconds
        // idle is kept and 11 is dropped.
        cursor.idle_seconds = 10;
        cursor.activates = activates;
        cursors.entries.emplace(id, std::move(cursor));
    };
    add("exactly", 10, false);
    add("over", 11, false);
    add("activating", 0, true);
    cursors.expire();
    EXPECT_TRUE(cursors.entries.contains("exactly"));
    EXPECT_TRUE(cursors.entries.contains("activating")) << "expiry only looks at idleness";
    EXPECT_FALSE(cursors.entries.contains("over"));
    // With false the sweep takes the activating cursors only, however recently used; with true it
    // takes the rest too.
    cursors.sweep(false);
    EXPECT_TRUE(cursors.entries.contains("exactly"));
    EXPECT_FALSE(cursors.entries.contains("activating"));
    cursors.sweep(true);
    EXPECT_TRUE(cursors.entries.empty());
}

TEST_F(ProtocolTest, TheControlReleaseSweepOutlivesTheSessionHarmlessly) {
    const std::int64_t second = 1'000'000'000;
    // Taken while the session lives and called again after it is gone, as a release of control may
    // come later than the session's end.
    auto sweep = protocol->control_release_sweep();
    // The flag decides here and not the age: the entry marked true goes although it is brand new,
    // the one marked false stays although it is 30 seconds old.
    protocol->view_table()->entries["pinned"] = {true, now()};
    protocol->view_table()->entries["kept"] = {false, now() - 30 * second};
    sweep();
    EXPECT_EQ(protocol->view_table()->entries.size(), 1u);
    EXPECT_TRUE(protocol->view_table()->entries.contains("kept"));
    protocol.reset();
    // The session and its tables are destroyed by now, so this call has to notice that and do
    // nothing.
    sweep();
}

TEST_F(ProtocolTest, PublishersTurnChangesIntoUpdateEvents) {
    auto events = protocol->event_log();
    auto uri = std::make_shared<const std::string>("zaq://node/a/b");
    events->subscribe(uri);
    // Three publishers share one log and one uri but differ in what they let through: this one
    // passes only events with the exact name "b", the second takes events without a name, and the
    // last passes on only that something changed.
    auto named = Protocol::make_publisher(events, uri, Protocol::Publisher::name_filtered, "b");
    auto unfiltered = Protocol::make_publisher(events, uri, Protocol::Publisher::unfiltered, "");
    auto content_free = Protocol::make_publisher(events, uri, Protocol::Publisher::content_free, "");

    named(infra::Event{.kind = infra::event_kind::created, .name = "bb", .id = 5});  // longer name: ignored
    named(infra::Event{.kind = infra::event_kind::deleted, .name = "b", .id = 6});
    unfiltered(infra::Event{.kind = infra::event_kind::written, .id = 7});
    content_free(infra::Event{.kind = infra::event_kind::deleted, .id = 8});
    const Events::Batch batch = events->wait(0, 0);
    // Four events were sent and three arrive, in the order sent; the one named "bb" is missing.
    ASSERT_EQ(batch.events.size(), 3u);
    EXPECT_EQ(batch.events[0].node_id, 6u);
    EXPECT_TRUE(batch.events[0].invalidated);
    EXPECT_EQ(batch.events[1].node_id, 7u);
    EXPECT_FALSE(batch.events[1].invalidated);
    // The content-free publisher hides the node's id, 8 becoming 0, and doesn't mark the entry as
    // invalidated although the event was a deletion.
    EXPECT_EQ(batch.events[2].node_id, 0u);
    EXPECT_FALSE(batch.events[2].invalidated);

    protocol.reset();
    // The test's own pointer has to go as well as the session, or the log would live on and the
    // call below would prove nothing.
    events.reset();
    named(infra::Event{.kind = infra::event_kind::deleted, .name = "b", .id = 9});  // the log is gone: nothing
}

TEST_F(ProtocolTest, CloseDropsTheSessionsTablesButKeepsItsConsole) {
    open_session(*protocol);
    protocol->view_table()->entries["v"] = {false, now()};
    Protocol::Cursor cursor;
    cursor.last_use_ns = now();
    protocol->cursor_table()->entries.emplace("c", std::move(cursor));
    const std::string address = protocol->agent_session().address();
    protocol->close();
    // The tables are emptied by close itself, while the session object still exists.
    EXPECT_TRUE(protocol->view_table()->entries.empty());
    EXPECT_TRUE(protocol->cursor_table()->entries.empty());
    // The transcript stays readable after close; the nodes at this address go only when the
    // session object is destroyed.
    EXPECT_TRUE(infra::exists(infra::path(address + "/transcript")));
    protocol.reset();
    EXPECT_FALSE(infra::exists(infra::path(address)));
}

}  // namespace
}  // namespace mcp

namespace mcp {
namespace {

TEST_F(ProtocolTest, ConcurrentMessagesAreServedOneAtATimeUntilClose) {
    open_session(*protocol);
    constexpr int threads = 8;
    constexpr int each = 200;
    const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    const std::string closed = error("1", -32000, "this MCP session is closed");
    std::atomic<int> pongs{0};
    std::atomic<int> refusals{0};
    std::atomic<int> others{0};
    {
        // The threads join at the end of this block, closer first and then the senders, so the
        // counters are final when they are read below.
        std::vector<std::jthread> senders;
        for (int t = 0; t < threads; ++t)
            senders.emplace_back([&] {
                for (int i = 0; i < each; ++i) {
                    // Each answer must be a whole pong or a whole refusal. Anything else, a
                    // missing answer included, is counted in others, which has to stay 0.
                    const std::optional<std::string> answer = protocol->handle(ping_request);
                    (answer == pong ? pongs : answer == closed ? refusals : others)++;
                }
            });
        // Races with the senders on purpose. How many pings get through differs from run to run,
        // so only the sum of both kinds, 8 * 200 = 1600, is checked.
        std::jthread closer([&] { protocol->close(); });
    }
    EXPECT_EQ(others.load(), 0);
    EXPECT_EQ(pongs.load() + refusals.load(), threads * each);
    // The closer has been joined, so by now a refusal is the only right answer.
    EXPECT_EQ(protocol->handle(ping_request), closed);
}

}  // namespace
}  // namespace mcp
