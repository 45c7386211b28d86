// The event stream: the writer's frames over a session's event log in process, and the
// GET route over raw loopback connections (refusals, one stream a session, the overall
// bound, resumption points and the stream's end).
#include "plugins/mcp/cpp/mcp/event_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/mcp/cpp/mcp/http.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/plugins/mcp/cpp/mcp/control_fixture.hpp"

namespace mcp {
namespace {

using namespace std::chrono_literals;

// Has the same length as the ids the server gives out, which open_session() checks to be 64
// characters.
const std::string session(64, 'a');

std::shared_ptr<const std::string> uri_of(const char* text) { return std::make_shared<const std::string>(text); }

// A writer over its own log, with what each turn wrote.
struct Writing {
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<const std::string> a = uri_of("zaq://node/a");
    std::shared_ptr<const std::string> b = uri_of("zaq://node/b");
    int touched = 0;
    // The writer is declared after the log it is given, since members are initialized in order.
    // The touch callback holds this, so a Writing must stay where it was made. The short heartbeat
    // keeps turns without events quick.
    StreamWriter writer{.touch = [this] { ++touched; }, .events = events, .session = session, .heartbeat_ms = 20};
    std::vector<std::string> writes;
    bool done = false;
    // Each successful write uses up one; at 0 the sink reports failure as a lost connection would.
    std::size_t writable = SIZE_MAX;  // writes that succeed before the connection fails

    // The order matters for the resync tests, which expect one event for a and then one for b.
    Writing() {
        events->subscribe(a);
        events->subscribe(b);
    }
    // One turn's result and what it wrote, joined.
    std::pair<bool, std::string> turn() {
        // Only the writes of the latest turn are kept, so a test can count them.
        writes.clear();
        const bool more = writer.turn(
            [&](std::string_view bytes) {
                if (writable == 0) return false;
                --writable;
                writes.emplace_back(bytes);
                return true;
            },
            [&] { done = true; });
        std::string joined;
        for (const std::string& write : writes) joined += write;
        return {more, joined};
    }
};

// Builds the exact bytes of one event, so the tests also fix the order of the JSON keys. One flag
// sets both invalidated and resyncRequired. The node id is a JSON string, which keeps
// 18446744073709551615 exact in readers that hold numbers as doubles.
std::string frame(std::uint64_t sequence, const std::string& node_uri, const std::string& node_id, bool flags) {
    const std::string flag = flags ? "true" : "false";
    return "id: " + session + ":" + std::to_string(sequence) +
           "\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/resources/updated\","
           "\"params\":{\"_meta\":{\"zaq\":{\"invalidated\":" +
           flag + ",\"nodeId\":\"" + node_id + "\",\"resyncRequired\":" + flag + "}},\"uri\":\"" + node_uri +
           "\"}}\n\n";
}

TEST(StreamWriter, RetryFirstThenEachEventInOneWriteThenHeartbeats) {
    Writing w;
    w.events->publish(w.a, 7, false);
    w.events->publish(w.b, 18446744073709551615u, false);
    // The first turn sends only the reconnect delay, although two events are already waiting.
    EXPECT_EQ(w.turn(), std::pair(true, std::string("retry: 1000\n\n"))) << "before any event";
    auto [more, text] = w.turn();
    EXPECT_TRUE(more);
    EXPECT_EQ(text, frame(1, "zaq://node/a", "7", false) + frame(2, "zaq://node/b", "18446744073709551615", false));
    // Each event goes out in a write of its own, so a failure can fall between two events but the
    // counter stays exact.
    EXPECT_EQ(w.writes.size(), 2u);
    EXPECT_EQ(w.writer.after, 2u);
    // With no event left, the turn waits for the heartbeat time of 20 ms and then writes a comment
    // line, which event stream clients ignore.
    EXPECT_EQ(w.turn(), std::pair(true, std::string(": heartbeat\n\n")));
    EXPECT_EQ(w.touched, 3) << "every turn keeps the session alive";
    EXPECT_FALSE(w.done);
}

TEST(StreamWriter, ResumesAfterTheGivenEventAndResyncsWhenTheLogNoLongerReachesBack) {
    Writing resumed;
    // The events get the numbers 1 to 3 and the node ids 10 to 12, so resuming after 2 leaves
    // number 3 with node 12.
    for (int i = 0; i < 3; ++i) resumed.events->publish(resumed.a, 10 + i, false);
    resumed.writer.after = 2;
    resumed.turn();
    EXPECT_EQ(resumed.turn().second, frame(3, "zaq://node/a", "12", false)) << "only the events after :2";

    Writing behind;
    // The frames below imply a capacity of 256: the events are numbered 1 to 257, and a writer
    // that starts after 0 needs number 1, which the log has already dropped.
    for (std::size_t i = 0; i < Events::capacity + 1; ++i) behind.events->publish(behind.a, 5, true);
    behind.turn();
    // One resync event per subscription, numbered after the newest, node id 0.
    const std::string resync = frame(258, "zaq://node/a", "0", true) + frame(259, "zaq://node/b", "0", true);
    EXPECT_EQ(behind.turn().second, resync);
    // The writer moves on to the last resync event, so the next turn does not resync again.
    EXPECT_EQ(behind.writer.after, 259u);

    // The resync events are events of the log now: a later resumption replays them.
    Writing again;
    // The writer keeps its own pointer to the log, so both have to be replaced.
    again.events = behind.events;
    again.writer.events = behind.events;
    again.writer.after = 258;
    again.turn();
    EXPECT_EQ(again.turn().second, frame(259, "zaq://node/b", "0", true));
}

TEST(StreamWriter, AFailedWriteEndsTheTurnAtOnceAndAClosedLogEndsTheResponse) {
    Writing failing;
    for (int i = 0; i < 3; ++i) failing.events->publish(failing.a, 1, false);
    failing.turn();
    // Of the three waiting events the first is written and the second fails. The writer stays at
    // 1, so a client that resumes is sent number 2 again.
    failing.writable = 1;
    EXPECT_FALSE(failing.turn().first);
    EXPECT_EQ(failing.writer.after, 1u) << "the event that was not written is not counted";
    // A lost connection is not a proper end: done is called only when the log was closed.
    EXPECT_FALSE(failing.done);

    Writing closing;
    closing.events->publish(closing.a, 1, false);
    closing.turn();
    closing.events->close();
    EXPECT_EQ(closing.turn(), std::pair(false, std::string())) << "waiting events are not sent";
    EXPECT_TRUE(closing.done);

    // Closing wakes a writer waiting for events long before its heartbeat.
    Writing waiting;
    // The heartbeat is far beyond the 10 s limit below, so only the close can wake the writer in
    // time.
    waiting.writer.heartbeat_ms = 60'000;
    waiting.turn();
    std::promise<bool> ended;
    std::future<bool> result = ended.get_future();
    // The thread is declared last and so is joined first on leaving the scope, before the promise
    // and the Writing it uses are destroyed.
    std::jthread writer([&] { ended.set_value(waiting.turn().first); });
    // Gives the thread time to start waiting. If the close still came first the result would be
    // the same, since a turn on a closed log also ends with false and done.
    std::this_thread::sleep_for(20ms);
    waiting.events->close();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the waiting writer did not wake";
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(waiting.done);
}

// The id must match as a whole, with nothing before the session or after the digits. Leading zeros
// are accepted, so 0017 is 17. The largest value is 18446744073709551615, and one more is refused
// instead of wrapping round to 0.
TEST(LastEventId, OnlyThisSessionsIdColonAndDigitsThatFit) {
    const struct {
        std::string value;
        std::optional<std::uint64_t> sequence;
    } cases[] = {
        {session + ":0", 0},
        {session + ":17", 17},
        {session + ":0017", 17},
        {session + ":18446744073709551615", 18446744073709551615u},
        {session + ":18446744073709551616", std::nullopt},
        {session + ":", std::nullopt},
        {session + ":+1", std::nullopt},
        {session + ":-1", std::nullopt},
        {session + ":1 ", std::nullopt},
        {session + ": 1", std::nullopt},
        {session + ":1:2", std::nullopt},
        {session + "1", std::nullopt},
        {session, std::nullopt},
        {std::string(64, 'b') + ":1", std::nullopt},
        {session.substr(1) + ":1", std::nullopt},
        {"x" + session + ":1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_last_event_id(c.value, session), c.sequence) << "'" << c.value << "'";
}

const std::string stream_token = "0123456789abcdef0123456789abcdef-token";
const std::string initialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";

// A raw loopback connection; every read is bounded by a wall-clock deadline.
class Loopback {
public:
    // Connects while it is being built; a failure is recorded as a test failure and does not
    // throw.
    explicit Loopback(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~Loopback() { ::close(fd_); }
    // The object owns the socket, and a copy would close the same descriptor twice.
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    void send(const std::string& text) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the whole test program. The request has to go out in one call, as a partial
        // send is not continued.
        EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // False when `enough` did not hold before the deadline.
    bool read_until(const std::function<bool()>& enough, std::chrono::milliseconds within = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        // The condition is tested before the closed flag, so bytes that came just before the peer
        // closed still count. It also means that data read earlier can satisfy the call without
        // reading more.
        while (!enough()) {
            if (peer_closed_) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd polled{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the deadline check decides
            // whether to give up.
            if (::poll(&polled, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // An orderly close and a read error are treated alike: nothing more will come.
            if (got <= 0)
                peer_closed_ = true;
            else
                raw_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    bool has_head() const { return raw_.find("\r\n\r\n") != std::string::npos; }
    // Keeps the CR LF of the last header line, which header() needs to find where that value ends.
    // Call it only once has_head() holds.
    std::string head() const { return raw_.substr(0, raw_.find("\r\n\r\n") + 2); }
    // The status code starts at offset 9, after "HTTP/1.1 ", and atoi stops at the space behind
    // it. An answer that is still too short gives 0.
    int status() const { return raw_.size() > 12 ? std::atoi(raw_.c_str() + 9) : 0; }
    std::string header(const std::string& name) const {
        const std::string text = head();
        // The leading CR LF ties the name to the start of a line, so it cannot match inside a
        // value or a longer name. The match is case sensitive, and a missing header gives an empty
        // string.
        const std::string key = "\r\n" + name + ": ";
        const auto at = text.find(key);
        if (at == std::string::npos) return {};
        const auto from = at + key.size();
        return text.substr(from, text.find("\r\n", from) - from);
    }
    // The chunked body so far, and whether its final chunk came.
    std::pair<std::string, bool> body() const {
        // Decodes from the start of the raw bytes on each call, so a chunk that was incomplete
        // last time needs no saved state.
        std::string text;
        std::size_t at = raw_.find("\r\n\r\n");
        if (at == std::string::npos) return {};
        at += 4;
        for (;;) {
            const auto line_end = raw_.find("\r\n", at);
            if (line_end == std::string::npos) return {text, false};
            // The size line is hexadecimal: "d" announces 13 bytes, the length of "retry: 1000"
            // with its two line feeds. The parse stops at the CR.
            const std::size_t size = std::strtoul(raw_.c_str() + at, nullptr, 16);
            // The zero chunk counts as the end only once the empty line after it has arrived too.
            if (size == 0) return {text, raw_.size() >= line_end + 4};
            // A chunk is added only when its data and the CR LF behind it are complete, so the
            // text does not hold half a chunk.
            if (raw_.size() < line_end + 2 + size + 2) return {text, false};
            text += raw_.substr(line_end + 2, size);
            at = line_end + 2 + size + 2;
        }
    }
    bool peer_closed() const { return peer_closed_; }

private:
    int fd_;
    std::string raw_;
    bool peer_closed_ = false;
};

class EventStreamHttp : public infra::testing::TreeTest {
protected:
    void SetUp() override { start({}); }
    void start(HttpServer::Limits limits) {
        // The running server is ended before its replacement is made; SetUp has already started
        // one when a test calls this with its own limits.
        server.reset();
        // Port 0 lets the system choose a free port, which host() and the connections then ask the
        // server for.
        server = std::make_unique<HttpServer>(stream_token, "1.0", 0, false, "/services/live/t", infra::Privilege::user,
                                              std::move(limits));
    }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"; }

    std::unique_ptr<Loopback> post(const std::string& body, const std::string& id = {}) {
        auto connection = std::make_unique<Loopback>(server->port());
        connection->send("POST /mcp HTTP/1.1\r\n" + host() + "Authorization: Bearer " + stream_token +
                         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
                         (id.empty() ? "" : "Mcp-Session-Id: " + id + "\r\n") +
                         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        // The condition is never met, so this reads until the server closes the connection, which
        // the Connection: close header asks for. A server that keeps it open past the deadline
        // fails the check.
        EXPECT_TRUE(connection->read_until([] { return false; }) || connection->peer_closed());
        return connection;
    }
    std::string open_session() {
        // A session is usable only after both steps: initialize gives the id, and the initialized
        // notification has to be accepted with 202.
        const std::string id = post(initialize)->header("Mcp-Session-Id");
        EXPECT_EQ(id.size(), 64u);
        EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", id)->status(), 202);
        return id;
    }
    // A GET with the bearer token and `lines` (each ending in CR LF), its answer's head read.
    std::unique_ptr<Loopback> get(const std::string& lines) {
        auto connection = std::make_unique<Loopback>(server->port());
        connection->send("GET /mcp HTTP/1.1\r\n" + host() + "Authorization: Bearer " + stream_token + "\r\n" + lines +
                         "\r\n");
        // Reads only the head, because a stream's body has no end until the stream does. The
        // caller holds the connection, and destroying it is how the tests drop a stream.
        EXPECT_TRUE(connection->read_until([&] { return connection->has_head(); })) << "no answer";
        return connection;
    }
    static std::string stream_lines(const std::string& id, const std::string& extra = {}) {
        return "Accept: text/event-stream\r\nMcp-Session-Id: " + id + "\r\n" + extra;
    }
    // A stream of a session whose earlier stream's connection was just closed: its claim is
    // given back once the writer notices, within a heartbeat.
    std::unique_ptr<Loopback> reopen(const std::string& lines) {
        std::unique_ptr<Loopback> stream;
        // Each attempt replaces the connection of the one before and so closes it. Any answer but
        // 200 is tried again until the time is up.
        EXPECT_TRUE(testing::eventually([&] { return (stream = get(lines))->status() == 200; }, 10s))
            << "the closed stream's claim was not given back: " << stream->head();
        return stream;
    }
    static bool heard(Loopback& stream, const std::string& text) {
        return stream.read_until([&] { return stream.body().first.find(text) != std::string::npos; });
    }

    std::unique_ptr<HttpServer> server;
};

TEST_F(EventStreamHttp, AStreamIsChunkedEventStreamStartingWithRetryThenHeartbeats) {
    const std::string id = open_session();
    auto stream = get("Accept: text/event-stream\r\nMcp-Session-Id: " + id + "\r\n");
    EXPECT_EQ(stream->status(), 200) << stream->head();
    EXPECT_EQ(stream->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(stream->header("Cache-Control"), "no-store");
    EXPECT_EQ(stream->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(stream->header("Content-Length"), "");
    EXPECT_EQ(stream->header("Connection"), "close") << "the connection ends with the stream";
    ASSERT_TRUE(heard(*stream, ": heartbeat\n\n")) << stream->body().first;
    // The two texts are 13 bytes each, so the first 26 bytes show that nothing else comes before
    // or between them.
    EXPECT_EQ(stream->body().first.substr(0, 26), "retry: 1000\n\n: heartbeat\n\n");
}

TEST_F(EventStreamHttp, RefusalsComeInTheirOrderWithTheirReasons) {
    const std::string id = open_session();
    const std::string other = open_session();
    // A row with a fault in Accept or the version carries a valid session id, so its status comes
    // from that fault. A request without a session header gets 400, while an unknown session gets
    // 404.
    const struct {
        std::string lines;
        int status;
    } cases[] = {
        {"Mcp-Session-Id: " + id + "\r\n", 406},
        {"Accept: application/json\r\nMcp-Session-Id: " + id + "\r\n", 406},
        {"Accept: text/event-stream\r\nMCP-Protocol-Version: 2024-11-05\r\nMcp-Session-Id: " + id + "\r\n", 400},
        {"Accept: text/event-stream\r\nMCP-Protocol-Version: 2025-11-25\r\nMcp-Session-Id: 00\r\n", 404},
        {"Accept: text/event-stream\r\n", 400},
        {"Accept: text/event-stream\r\nMcp-Session-Id: " + std::string(64, '0') + "\r\n", 404},
        {stream_lines(id, "Last-Event-ID: " + id + ":1\r\n"), 400},  // beyond the newest event
        {stream_lines(id, "Last-Event-ID: " + other + ":0\r\n"), 400},
        {stream_lines(id, "Last-Event-ID: " + id + ":\r\n"), 400},
        {stream_lines(id, "Last-Event-ID: " + id + ":+0\r\n"), 400},
        {stream_lines(id, "Last-Event-ID: " + id + ":18446744073709551616\r\n"), 400},
        {stream_lines(id, "Last-Event-ID: " + id + "\r\n"), 400},
    };
    for (const auto& c : cases) {
        auto answer = get(c.lines);
        EXPECT_EQ(answer->status(), c.status) << c.lines;
        EXPECT_EQ(answer->header("Cache-Control"), "no-store") << c.lines;
        EXPECT_EQ(answer->header("Content-Type"), "application/json") << c.lines;
    }
    // None of them took the session's stream; the newest event, leading zeros and all, resumes.
    auto stream = get(stream_lines(id, "Last-Event-ID: " + id + ":000\r\n"));
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(get(stream_lines(other, "MCP-Protocol-Version: 2025-03-26\r\n"))->status(), 200);
}

TEST_F(EventStreamHttp, OneStreamASessionAndANewOneOnceTheFirstConnectionCloses) {
    const std::string id = open_session();
    auto first = get(stream_lines(id));
    ASSERT_EQ(first->status(), 200);
    // The first connection is still open, so its claim on the session stands.
    EXPECT_EQ(get(stream_lines(id))->status(), 409);
    first.reset();
    auto second = reopen(stream_lines(id));
    EXPECT_TRUE(heard(*second, "retry: 1000\n\n"));
}

TEST_F(EventStreamHttp, EightStreamsAtMostOverAllSessions) {
    HttpServer::Limits roomy;
    // Nine sessions are allowed so that the ninth stream meets the bound on streams and not the
    // one on sessions.
    roomy.sessions = 9;
    start(roomy);
    std::vector<std::string> ids;
    for (int i = 0; i < 9; ++i) ids.push_back(open_session());
    std::vector<std::unique_ptr<Loopback>> streams;
    for (int i = 0; i < 8; ++i) {
        streams.push_back(get(stream_lines(ids[i])));
        EXPECT_EQ(streams.back()->status(), 200) << i;
    }
    auto ninth = get(stream_lines(ids[8]));
    EXPECT_EQ(ninth->status(), 503);
    EXPECT_EQ(ninth->header("Content-Type"), "application/json");
    // Both refusals would apply here, as all eight places are taken and this session has a stream;
    // 409 shows which check comes first.
    EXPECT_EQ(get(stream_lines(ids[0]))->status(), 409) << "the session's own stream is checked first";
    // Any closed stream frees a place for another session, so the ninth can now open.
    streams[3].reset();
    auto freed = reopen(stream_lines(ids[8]));
    EXPECT_TRUE(heard(*freed, "retry: 1000\n\n"));
}

TEST_F(EventStreamHttp, DeletingTheSessionEndsItsStreamWithTheFinalChunk) {
    const std::string id = open_session();
    auto stream = get(stream_lines(id));
    ASSERT_TRUE(heard(*stream, "retry: 1000\n\n"));
    // The delete uses a connection of its own, since the stream occupies the other one. It does
    // not ask the server to close, so only its head is read.
    auto deleted = std::make_unique<Loopback>(server->port());
    deleted->send("DELETE /mcp HTTP/1.1\r\n" + host() + "Authorization: Bearer " + stream_token +
                  "\r\nMcp-Session-Id: " + id + "\r\n\r\n");
    ASSERT_TRUE(deleted->read_until([&] { return deleted->has_head(); }));
    EXPECT_EQ(deleted->status(), 204);
    // The final chunk marks a proper end of the response, which a client can tell from a broken
    // connection.
    ASSERT_TRUE(stream->read_until([&] { return stream->body().second; })) << "no final chunk";
    EXPECT_EQ(get(stream_lines(id))->status(), 404);
}

TEST_F(EventStreamHttp, AnOpenStreamKeepsItsSessionAlivePastTheIdleLimit) {
    // The test moves this clock by hand, starting at 1000 s in nanoseconds, so 601 s can pass
    // without waiting.
    auto clock_ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
    HttpServer::Limits swept;
    swept.sweep_interval = 10ms;
    swept.sessions = 2;  // a free place shows the idle one was ended, without touching it
    swept.clock = [clock_ns] { return clock_ns->load(); };
    start(swept);
    const std::string streamed = open_session();
    // This session has no stream, and its id is not needed: it is the one the sweeper should end.
    open_session();
    auto stream = get(stream_lines(streamed));
    ASSERT_TRUE(heard(*stream, "retry: 1000\n\n"));
    *clock_ns += 601'000'000'000;
    // Both places are taken, so initialize succeeds only after a session was ended. Until then the
    // id is empty and the notification is not accepted, which makes the poll try again.
    ASSERT_TRUE(testing::eventually(
        [&] {
            const std::string id = post(initialize)->header("Mcp-Session-Id");
            return post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", id)->status() == 202;
        },
        10s))
        << "the sweeper did not end the idle session";
    // One of the two sessions had to go to make room, and this shows it was not the one with the
    // stream.
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", streamed)->status(), 200);
}

TEST_F(EventStreamHttp, StoppingTheServerEndsOpenStreamsWithTheFinalChunk) {
    auto stream = get(stream_lines(open_session()));
    ASSERT_TRUE(heard(*stream, "retry: 1000\n\n"));
    // Destroying the server while a client is still reading must end the stream and must not leave
    // the client waiting.
    server.reset();
    // A writer caught between two turns by the stop ends with the connection instead.
    EXPECT_TRUE(stream->read_until([&] { return stream->body().second; }) || stream->peer_closed())
        << "the stream stayed open";
}

}  // namespace
}  // namespace mcp
