// A session's resources: the listing, reads of each URI form with their refusals, and
// subscriptions turning namespace changes into events of the session's log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "tests/infra/tree_fixture.hpp"

namespace mcp {
namespace {

// Equality is defaulted over all three fields, so an expected update must match in URI, node id
// and invalidated flag alike.
struct Update {
    std::string uri;
    std::uint64_t node_id = 0;
    bool invalidated = false;
    bool operator==(const Update&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Update& u) {
    return out << u.uri << " #" << u.node_id << (u.invalidated ? " invalidated" : "");
}

// Gives each test a fresh set of nodes and one session that has finished its handshake. The
// helpers change nodes through the unchecked calls and look at them through the session, so a test
// can prepare what the session itself may not see.
class ResourcesTest : public infra::testing::TreeTest {
protected:
    void SetUp() override {
        // The top directories come first because the directories and values below are made under
        // them. A fatal assertion here ends the setup, and googletest then skips the test body.
        for (const char* top : {"data", "doc", "tasks"})
            ASSERT_TRUE(infra::unchecked::ensure_root_dir(top, true)) << top;
        for (const char* dir : {"/data/many", "/tasks/live"})
            ASSERT_TRUE(infra::unchecked::mkdirp(infra::path(dir), nullptr, true)) << dir;
        value("/data/text", "hello world");
        value("/data/secret", "not for agents");
        // 0xC3 opens a two-byte UTF-8 sequence, but 0x28, an opening bracket, cannot continue it.
        // A read therefore has to replace the first byte and keep the second.
        value("/data/binary", std::string("\xc3\x28", 2));
        hide("/data/secret");
        auto wire = std::make_shared<infra::testing::WireDir>();
        ASSERT_TRUE(infra::unchecked::insert(infra::path("/wire"), wire, nullptr));
        // The session runs as user, below the root privilege that hide() demands, and the
        // hidden-node tests depend on that gap.
        protocol = std::make_unique<Protocol>("9.9.9", false, "/services/live/1", infra::Privilege::user);
        ASSERT_TRUE(protocol->handle(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"));
        // A notification has no id and gets no answer, so an empty return is the success case,
        // unlike for the initialize request before it.
        ASSERT_FALSE(protocol->handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
        // The console URI contains the session's own address, so it can be built only once the
        // protocol exists.
        console = "zaq://console" + protocol->agent_session().address();
    }

    // The assertion inside returns from this helper alone; the calling test is marked failed but
    // runs on.
    void value(const std::string& address, const std::string& text) {
        auto made = infra::unchecked::mkvalue(infra::path(address), text, nullptr);
        ASSERT_TRUE(made) << address << ": " << infra::testing::error_of(made);
    }
    // Raises just the privilege needed to see the node; the other access fields keep their
    // defaults.
    void hide(const std::string& address) {
        infra::Access access;
        access.show = infra::Privilege::root;
        ASSERT_TRUE(infra::unchecked::set_access(infra::path(address), access));
    }
    // Kept out of SetUp because the listing test first needs a session without manuals. It makes
    // one manual the session may see and one it may not, so a listing or read can be checked for
    // both.
    void manuals() {
        ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/doc/mcp"), nullptr, true));
        value("/doc/mcp/mcp", "# MCP\n");
        value("/doc/mcp/internal", "# hidden\n");
        hide("/doc/mcp/internal");
    }

    // The whole answer to one request.
    json rpc(const std::string& method, const json& params = json::object()) {
        // A constant id is enough, since each answer is returned before the next request is made.
        const json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
        auto answer = protocol->handle(request.dump());
        EXPECT_TRUE(answer) << method;
        return answer ? json::parse(*answer) : json();
    }
    // For requests that must succeed: an error answer fails the expectation. Tests that expect a
    // refusal call rpc() and look at the error themselves.
    json result(const std::string& method, const json& params = json::object()) {
        json answer = rpc(method, params);
        EXPECT_TRUE(answer.contains("result")) << method << " " << params.dump() << ": " << answer.dump();
        return answer.value("result", json());
    }
    json read(const std::string& uri) { return result("resources/read", {{"uri", uri}}); }
    // Returns the whole answer, unlike read(), because the tests check both accepted and refused
    // subscriptions.
    json subscribe(const std::string& uri) { return rpc("resources/subscribe", {{"uri", uri}}); }

    // The updates logged since the last call, waiting at most a second for the first.
    std::vector<Update> updates() {
        auto batch = protocol->event_log()->wait(seen, 1000);
        std::vector<Update> out;
        // The URI is dereferenced without a test, so this helper is for logs in which every event
        // carries one.
        for (const auto& e : batch.events) out.push_back({*e.uri, e.node_id, e.invalidated});
        // Moves the cursor past this batch; otherwise the next call would report the same events
        // again.
        seen = batch.last;
        return out;
    }
    // The id belongs to the node, not the address: a value removed and made again gets another
    // one, so a test that needs the old id must take it before the removal.
    std::uint64_t id_of(const std::string& address) { return infra::unchecked::stat(infra::path(address)).id; }

    std::unique_ptr<Protocol> protocol;
    std::string console;
    std::uint64_t seen = 0;
};

// The listing is compared as a whole, so any change to the wording of the description must be made
// here too.
json console_entry(const std::string& uri) {
    return {{"description",
             "Subscribe for output/question/task activity; read zaq_console with its cursor. This "
             "resource does not consume output."},
            {"mimeType", "application/json"},
            {"name", "console-activity"},
            {"uri", uri}};
}

TEST_F(ResourcesTest, ListsTheConsoleThenTheManualsTheSessionMaySee) {
    EXPECT_EQ(result("resources/list"), json({{"resources", {console_entry(console)}}}));
    manuals();
    // The listing takes a cursor but pays it no heed: the full list comes back. The hidden manual
    // must be absent, and the console must stay first because JSON arrays compare in order.
    EXPECT_EQ(result("resources/list", {{"cursor", "ignored"}}),
              json({{"resources",
                     {console_entry(console),
                      {{"mimeType", "text/markdown"}, {"name", "mcp"}, {"uri", "zaq://docs/mcp"}}}}}));
    const json templates = result("resources/templates/list").at("resourceTemplates");
    ASSERT_EQ(templates.size(), 2u);
    EXPECT_EQ(templates[0].at("uriTemplate"), "zaq://document{+path}");
    EXPECT_EQ(templates[1].at("uriTemplate"), "zaq://node{+path}");
}

TEST_F(ResourcesTest, ReadsAndSubscriptionsShowInTheTranscriptAsRequests) {
    auto cursor = protocol->transcript_stream()->open(true);
    (void)read(console);
    (void)subscribe(console);
    (void)result("resources/list");
    std::string records;
    // Drains the stream until a read yields something other than a record, joining the bytes so
    // that the searches below cover all records at once.
    for (infra::StreamRead got = cursor->read(); got.status == infra::StreamRead::record; got = cursor->read())
        records += got.bytes;
    EXPECT_NE(records.find("resources/read"), std::string::npos) << records;
    EXPECT_NE(records.find("resources/subscribe"), std::string::npos) << records;
    // The listing request was made last and succeeded, yet must leave no record, in contrast to
    // the read and the subscription.
    EXPECT_EQ(records.find("resources/list"), std::string::npos) << records;
}

TEST_F(ResourcesTest, ReadsEachUriForm) {
    manuals();
    struct Case {
        std::string uri;
        const char* mime;
        std::string text;  // unless `path`: then a description of the node there
        const char* path;
    };
    const std::vector<Case> cases = {
        {console, "application/json", R"({"cursor":0,"job":null,"pendingOutput":0})", nullptr},
        {"zaq://docs/mcp", "text/markdown", "# MCP\n", nullptr},
        {"zaq://document/doc/mcp/mcp", "text/markdown", "# MCP\n", nullptr},
        // Bytes that are no UTF-8 still make a valid answer.
        {"zaq://document/data/binary", "text/markdown", "\xEF\xBF\xBD(", nullptr},
        {"zaq://node/data/text", "application/json", "", "/data/text"},
        {"zaq://node/", "application/json", "", "/"},
    };
    for (const Case& c : cases) {
        const json contents = read(c.uri).at("contents");
        ASSERT_EQ(contents.size(), 1u) << c.uri;
        EXPECT_EQ(contents[0].at("uri"), c.uri);
        EXPECT_EQ(contents[0].at("mimeType"), c.mime) << c.uri;
        const std::string text = contents[0].at("text");
        // A node description is checked by its id alone, which the JSON holds as a decimal string,
        // hence the to_string.
        if (c.path)
            EXPECT_EQ(json::parse(text).value("id", json()), std::to_string(id_of(c.path))) << text;
        else
            EXPECT_EQ(text, c.text) << c.uri;
    }
    // Looking at the console moves nothing.
    EXPECT_EQ(read(console), read(console));
}

TEST_F(ResourcesTest, RefusesReadsWithTheirCodes) {
    manuals();
    struct Case {
        json params;
        int code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {json::object(), -32602, "uri must be a string"},
        {{{"uri", 5}}, -32602, "uri must be a string"},
        {{{"uri", "zaq://node"}}, -32602, "use a zaq://docs/ or zaq://document/ URI"},
        {{{"uri", "zaq://nodes/data"}}, -32602, "use a zaq://docs/ or zaq://document/ URI"},
        {{{"uri", "zaq://other/x"}}, -32602, "use a zaq://docs/ or zaq://document/ URI"},
        {{{"uri", "file:///etc/passwd"}}, -32602, "use a zaq://docs/ or zaq://document/ URI"},
        {{{"uri", std::string("zaq://node/data\0x", 17)}}, -32602, "path must be an absolute ZAQ address without NUL"},
    };
    for (const Case& c : cases) {
        const json answer = rpc("resources/read", c.params);
        // Comparing the whole error object also shows that these refusals carry no data member.
        EXPECT_EQ(answer.value("error", json()), json({{"code", c.code}, {"message", c.message}})) << c.params.dump();
    }
    // A missing resource is "resource not found" with its address; what the tools refuse
    // reaches the client as an internal error with their text.
    for (const auto& [uri, code] : {std::pair{"zaq://node/data/secret", -32603},
                                    {"zaq://node/data/missing", -32002},
                                    {"zaq://docs/nosuchmanual", -32002}}) {
        const json answer = rpc("resources/read", {{"uri", uri}});
        ASSERT_TRUE(answer.contains("error")) << uri << ": " << answer.dump();
        EXPECT_EQ(answer["error"]["code"], code) << uri << ": " << answer.dump();
        const std::string message = answer["error"].value("message", "");
        if (code == -32002) {
            // Only the start of the message is fixed, so text may follow the URI; the data member
            // must hold exactly the URI.
            EXPECT_TRUE(message.starts_with(std::string("resource not found: ") + uri)) << message;
            EXPECT_EQ(answer["error"].value("data", json()), json({{"uri", uri}})) << answer.dump();
        } else {
            EXPECT_NE(message, "") << uri;
        }
    }
}

// Through the docs form a hidden manual gets the same code as one that does not exist, whereas a
// hidden node read through the node form gets -32603.
TEST_F(ResourcesTest, AManualHiddenFromTheSessionCannotBeRead) {
    manuals();
    EXPECT_EQ(read("zaq://docs/mcp")["contents"][0]["text"], "# MCP\n");
    const json hidden = rpc("resources/read", {{"uri", "zaq://docs/internal"}});
    EXPECT_EQ(hidden["error"]["code"], -32002) << hidden.dump();
    // Searches the entire answer, so the manual's text may not slip out through the message or
    // data either.
    EXPECT_EQ(hidden.dump().find("# hidden"), std::string::npos);
}

// On 2025-11-25 an argument a tool refuses is a result the model reads and corrects; on
// earlier revisions, and for a tool that does not exist, it stays invalid params.
TEST_F(ResourcesTest, RefusedArgumentsAreToolResultsFromTheNewestRevision) {
    for (const char* revision : {"2025-06-18", "2025-11-25"}) {
        // Each revision needs its own session, as the fixture's has already been initialized with
        // 2025-06-18.
        Protocol agent("9.9.9", false, "/services/live/1", infra::Privilege::user);
        ASSERT_TRUE(agent.handle(std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)") +
                                 R"("protocolVersion":")" + revision +
                                 R"(","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"));
        ASSERT_FALSE(agent.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
        const auto call = [&](const json& params) {
            auto answer = agent.handle(
                json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}}.dump());
            return answer ? json::parse(*answer) : json();
        };
        // Three ways to be refused: a path of the wrong type, an unknown member beside a good
        // path, and no path at all.
        for (const json& arguments : {json{{"path", 5}}, json{{"path", "/data"}, {"nonsense", 1}}, json::object()}) {
            const json answer = call({{"name", "zaq_list"}, {"arguments", arguments}});
            // The string_view makes this compare characters; two plain char pointers would compare
            // addresses.
            if (std::string_view(revision) == "2025-11-25") {
                ASSERT_TRUE(answer.contains("result")) << answer.dump();
                EXPECT_EQ(answer["result"]["isError"], true);
                const json error = answer["result"]["structuredContent"]["error"];
                EXPECT_EQ(error["code"], "invalid_arguments") << answer.dump();
                // The readable text and the structured error must say the same, whichever of the
                // two a client uses.
                EXPECT_EQ(answer["result"]["content"][0]["text"], error["message"]);
            } else {
                EXPECT_EQ(answer["error"]["code"], -32602) << answer.dump();
            }
        }
        const json unknown = call({{"name", "zaq_nothing"}, {"arguments", json::object()}});
        EXPECT_EQ(unknown["error"]["code"], -32602) << revision;
        EXPECT_EQ(unknown["error"]["message"], "unknown tool; use tools/list");
        agent.close();
    }
}

TEST_F(ResourcesTest, ANodeSubscriptionFollowsWritesDeletionAndRecreation) {
    const std::string uri = "zaq://node/data/text";
    const std::uint64_t first = id_of("/data/text");
    EXPECT_EQ(subscribe(uri).value("result", json()), json::object());
    EXPECT_EQ(updates(), std::vector<Update>{}) << "no update before a change";
    ASSERT_TRUE(infra::unchecked::write(infra::path("/data/text"), "changed"));
    EXPECT_EQ(updates(), (std::vector<Update>{{uri, first, false}}));
    ASSERT_TRUE(infra::unchecked::remove(infra::path("/data/text")));
    std::vector<Update> removed = updates();
    ASSERT_FALSE(removed.empty());
    // A removal may log several updates, so only the last is pinned down: it must be invalidated
    // and still carry the id of the node that is gone.
    EXPECT_EQ(removed.back(), (Update{uri, first, true}));
    value("/data/text", "again");
    const std::vector<Update> recreated = updates();
    ASSERT_FALSE(recreated.empty());
    // The subscription holds to the address, not the node: with no new subscribe call it reports
    // the recreated value under its new id, no longer invalidated.
    EXPECT_EQ(recreated.back(), (Update{uri, id_of("/data/text"), false}));
    EXPECT_NE(id_of("/data/text"), first);
    // Unsubscribed, a write logs nothing; an unknown URI is no error.
    EXPECT_EQ(result("resources/unsubscribe", {{"uri", uri}}), json::object());
    EXPECT_EQ(result("resources/unsubscribe", {{"uri", "zaq://node/never"}}), json::object());
    ASSERT_TRUE(infra::unchecked::write(infra::path("/data/text"), "unseen"));
    // Waits on the log directly with a 50 ms limit, so expecting silence does not cost the full
    // second that updates() allows.
    EXPECT_TRUE(protocol->event_log()->wait(seen, 50).events.empty());
}

TEST_F(ResourcesTest, TheConsoleSubscriptionSaysNothingBeforeActivity) {
    EXPECT_EQ(subscribe(console).value("result", json()), json::object());
    EXPECT_EQ(updates(), std::vector<Update>{});
}

TEST_F(ResourcesTest, RefusedSubscriptionsLeaveNothingBehind) {
    const std::string text = "zaq://node/data/text";
    // Asserted, since the check at the end means nothing unless this subscription is open.
    ASSERT_EQ(subscribe(text).value("result", json()), json::object());
    (void)updates();
    struct Case {
        std::string uri;
        int code;
        const char* message;  // null: checked only by its code
    };
    // A docs URI can be read but not subscribed to. Hidden and missing nodes share one code here,
    // while a read tells them apart.
    const std::vector<Case> cases = {
        {"zaq://docs/mcp", -32602, "subscribe to zaq://node/absolute/path"},
        {"zaq://node", -32602, "subscribe to zaq://node/absolute/path"},
        {"zaq://node/wire", -32602, "wire subscriptions are not passive; subscribe to its published local state"},
        {"zaq://node/data/secret", -32603, nullptr},
        {"zaq://node/data/missing", -32603, nullptr},
    };
    for (const Case& c : cases) {
        const json answer = subscribe(c.uri);
        ASSERT_TRUE(answer.contains("error")) << c.uri << ": " << answer.dump();
        EXPECT_EQ(answer["error"]["code"], c.code) << c.uri;
        if (c.message) {
            EXPECT_EQ(answer["error"]["message"], c.message) << c.uri;
        }
    }
    // Nothing of them was logged, and the open subscription is untouched.
    ASSERT_TRUE(infra::unchecked::write(infra::path("/data/text"), "changed"));
    // The exact match proves two things: the refusals logged no event of their own, and the
    // earlier subscription still delivers its single update.
    EXPECT_EQ(updates(), (std::vector<Update>{{text, id_of("/data/text"), false}}));
}

// Makes 33 values, 0 to 32, and subscribes to 0 to 31, which uses every place, so number 32 is the
// first to be refused.
TEST_F(ResourcesTest, ThirtyTwoSubscriptionsAtMost) {
    for (int i = 0; i < 33; ++i) value("/data/many/" + std::to_string(i), "x");
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(subscribe("zaq://node/data/many/" + std::to_string(i)).value("result", json()), json::object()) << i;
    const json refused = subscribe("zaq://node/data/many/32");
    EXPECT_EQ(refused.value("error", json()),
              json({{"code", -32000}, {"message", "32 subscriptions are open; unsubscribe first"}}));
    // Subscribing one of the 32 again replaces it.
    EXPECT_EQ(subscribe("zaq://node/data/many/0").value("result", json()), json::object());
    (void)updates();
    // The refused one logs nothing.
    ASSERT_TRUE(infra::unchecked::write(infra::path("/data/many/32"), "y"));
    EXPECT_TRUE(protocol->event_log()->wait(seen, 50).events.empty());
    // A failed subscribe of an open URI ends it: this one now names a missing node.
    ASSERT_TRUE(infra::unchecked::remove(infra::path("/data/many/5")));
    (void)updates();
    // The failed call gives up the place that number 5 held, so the count drops from 32 to 31.
    EXPECT_EQ(subscribe("zaq://node/data/many/5").value("error", json()).value("code", 0), -32603);
    // Accepted now, though refused above, which shows the place was really freed.
    EXPECT_EQ(subscribe("zaq://node/data/many/32").value("result", json()), json::object());
}

}  // namespace
}  // namespace mcp
