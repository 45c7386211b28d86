// The MCP endpoint over real loopback HTTP, driven by Debian's curl: the gate, the
// routes and their answers, the session quota, rate limit and idle sweep on an injected
// clock, and where the listener listens.
#include "plugins/mcp/cpp/mcp/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infra/exec/log.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/plugins/mcp/cpp/mcp/control_fixture.hpp"

namespace mcp {
namespace {

namespace fs = std::filesystem;

const std::string token = "0123456789abcdef0123456789abcdef-token";
constexpr std::int64_t second = 1'000'000'000;

struct Reply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    bool any_header_starting(const std::string& prefix) const {
        for (const auto& [name, value] : headers)
            if (name.starts_with(prefix)) return true;
        return false;
    }
};

std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each curl run is bounded by its own time limit, so a server that does not answer fails
// the case instead of hanging it. The limit is only that bound, so it is wide enough for a
// megabyte under a sanitizer on a loaded machine. Without an answer the reply's body says
// what curl said.
class Curl {
public:
    Curl()
        : dir_(fs::temp_directory_path() /
               ("mcp-http-" + std::to_string(::getpid()) + "-" + std::to_string(made_.fetch_add(1)))) {
        fs::create_directories(dir_);
    }
    ~Curl() { fs::remove_all(dir_); }

    Reply run(int port, const std::string& method, const std::vector<std::string>& headers,
              const std::optional<std::string>& body = std::nullopt) const {
        std::string command = "curl -sS -m 120 -o " + quoted((dir_ / "body").string()) + " -D " +
                              quoted((dir_ / "headers").string()) + " -w '%{http_code}' -X " + quoted(method);
        for (const std::string& header : headers) command += " -H " + quoted(header);
        if (body) {
            std::ofstream(dir_ / "request", std::ios::binary) << *body;
            command += " --data-binary @" + quoted((dir_ / "request").string());
        }
        command += " " + quoted("http://127.0.0.1:" + std::to_string(port) + "/mcp") + " 2>&1";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
            ::pclose(pipe);
        }
        Reply reply;
        reply.status = std::atoi(out.c_str());
        reply.body = read_file(dir_ / "body");
        if (reply.status == 0) reply.body = "no answer: curl said " + out;
        std::istringstream lines(read_file(dir_ / "headers"));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            reply.headers.emplace(name, value);
        }
        fs::remove(dir_ / "body");
        fs::remove(dir_ / "headers");
        return reply;
    }

private:
    static inline std::atomic<int> made_{0};
    fs::path dir_;
};

const std::string bearer = "Authorization: Bearer " + token;
const std::string json_type = "Content-Type: application/json";
const std::string accept_both = "Accept: application/json, text/event-stream";

std::string initialize_body(const std::string& id = "1") {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
           R"("clientInfo":{"name":"curl","version":"1"}}})";
}
const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

class HttpTest : public infra::testing::TreeTest {
protected:
    HttpServer::Limits limits() {
        HttpServer::Limits limits;
        limits.sweep_interval = std::chrono::milliseconds(10);
        limits.clock = [this] {
            ++clock_reads;
            return clock_ns.load();
        };
        return limits;
    }
    void start(HttpServer::Limits given) {
        server = std::make_unique<HttpServer>(token, "1.0", 0, control, "/services/live/t", infra::Privilege::user,
                                              std::move(given));
    }
    // A server of the same token with some limits changed.
    void restart(const std::function<void(HttpServer::Limits&)>& change) {
        server.reset();
        HttpServer::Limits given = limits();
        change(given);
        start(std::move(given));
    }
    void SetUp() override {
        if (std::system("curl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        start(limits());
    }

    Reply request(const std::string& method, std::vector<std::string> headers,
                  const std::optional<std::string>& body = std::nullopt) {
        return curl.run(server->port(), method, headers, body);
    }
    Reply post(const std::string& body, std::vector<std::string> extra = {}) {
        std::vector<std::string> headers = {bearer, json_type, accept_both};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return request("POST", headers, body);
    }
    // A live, initialized session's id.
    std::string open_session() {
        Reply made = post(initialize_body());
        EXPECT_EQ(made.status, 200) << made.body;
        const std::string id = made.header("mcp-session-id");
        EXPECT_EQ(post(initialized, {"Mcp-Session-Id: " + id}).status, 202);
        return id;
    }

    bool control = false;  // whether the server offers runtime control
    std::atomic<std::int64_t> clock_ns{1000 * second};
    // With no request under way, only the sweeper reads the clock: how the tests know a
    // sweep has seen a new time without asking the server about a session (which uses it).
    std::atomic<std::uint64_t> clock_reads{0};
    Curl curl;
    std::unique_ptr<HttpServer> server;
};

TEST_F(HttpTest, TheGateRefusesForeignOriginsAndHostsThenWrongTokens) {
    const std::string own = "127.0.0.1:" + std::to_string(server->port());
    const std::string local = "localhost:" + std::to_string(server->port());
    struct Case {
        const char* what;
        std::string method;
        std::vector<std::string> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"a foreign origin", "DELETE", {bearer, "Origin: http://evil.example"}, 403},
        {"origin null", "DELETE", {bearer, "Origin: null"}, 403},
        {"own address on another port", "DELETE", {bearer, "Origin: http://127.0.0.1:1"}, 403},
        {"own origin over https", "DELETE", {bearer, "Origin: https://" + own}, 403},
        {"a foreign origin before the token", "DELETE", {"Authorization: Bearer x", "Origin: http://evil"}, 403},
        {"a rebound host name", "DELETE", {bearer, "Host: evil.example:" + std::to_string(server->port())}, 403},
        {"own host on another port", "DELETE", {bearer, "Host: 127.0.0.1:1"}, 403},
        {"OPTIONS from a foreign origin", "OPTIONS", {bearer, "Origin: http://evil.example"}, 403},
        {"no token", "DELETE", {}, 401},
        {"OPTIONS without a token", "OPTIONS", {}, 401},
        {"nothing after the scheme", "DELETE", {"Authorization: Bearer"}, 401},
        {"two blanks", "DELETE", {"Authorization: Bearer  " + token}, 401},
        {"one byte short", "DELETE", {"Authorization: Bearer " + token.substr(0, token.size() - 1)}, 401},
        {"one byte longer", "DELETE", {"Authorization: Bearer " + token + "x"}, 401},
        {"last byte differs", "DELETE", {"Authorization: Bearer " + token.substr(0, token.size() - 1) + "X"}, 401},
        // Past the gate: DELETE naming no session.
        {"own origin", "DELETE", {bearer, "Origin: http://" + own}, 400},
        {"localhost origin and host", "DELETE", {bearer, "Origin: http://" + local, "Host: " + local}, 400},
        {"the token alone", "DELETE", {bearer}, 400},
        {"the scheme in lower case", "DELETE", {"Authorization: bearer " + token}, 400},
        {"the scheme in capitals", "DELETE", {"Authorization: BEARER " + token}, 400},
    };
    for (const Case& c : cases) {
        Reply reply = request(c.method, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.what;
        // Every refusal says why in a JSON-RPC error the transport's peers read.
        const json error = json::parse(reply.body, nullptr, false);
        EXPECT_TRUE(error.is_object() && error["error"]["message"].is_string() && error["id"].is_null())
            << c.what << ": " << reply.body;
        if (c.status != 400) {
            EXPECT_EQ(reply.header("connection"), "close") << c.what << ": a refused client keeps no worker";
        }
        EXPECT_EQ(reply.header("www-authenticate"), c.status == 401 ? "Bearer" : "") << c.what;
        EXPECT_FALSE(reply.any_header_starting("access-control-")) << c.what;
    }
}

TEST_F(HttpTest, PostChecksMediaTypesAndTheRevisionHeader) {
    const std::string id = open_session();
    const std::string session = "Mcp-Session-Id: " + id;
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"another content type", {bearer, "Content-Type: text/plain", accept_both, session}, 415},
        {"no content type", {bearer, accept_both, session}, 415},
        {"json with a charset", {bearer, "Content-Type: application/json; charset=utf-8", accept_both, session}, 200},
        {"accepting json only", {bearer, json_type, "Accept: application/json", session}, 406},
        {"accepting anything", {bearer, json_type, "Accept: */*", session}, 200},
        {"accepting the families", {bearer, json_type, "Accept: application/*, text/*;q=0.5", session}, 200},
        {"accepting the stream only", {bearer, json_type, "Accept: text/event-stream", session}, 406},
        {"accepting both in reverse", {bearer, json_type, "Accept: text/event-stream, application/json", session}, 200},
        {"no revision header", {bearer, json_type, accept_both, session}, 200},
        {"a supported revision", {bearer, json_type, accept_both, session, "MCP-Protocol-Version: 2025-11-25"}, 200},
        {"no session id", {bearer, json_type, accept_both}, 400},
        {"an unknown session id", {bearer, json_type, accept_both, "Mcp-Session-Id: " + std::string(64, 'a')}, 404},
    };
    for (const Case& c : cases) {
        Reply reply = request("POST", c.headers, ping);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.header("cache-control"), "no-store") << c.what;
        if (c.status == 200) {
            EXPECT_EQ(reply.body, R"({"id":2,"jsonrpc":"2.0","result":{}})") << c.what;
        } else {
            EXPECT_EQ(json::parse(reply.body, nullptr, false)["id"], 2) << c.what << ": " << reply.body;
        }
    }

    // An old revision gets 400 before the session is looked up.
    Reply old = post(ping, {"MCP-Protocol-Version: 2024-11-05", "Mcp-Session-Id: nobody"});
    EXPECT_EQ(old.status, 400);
    EXPECT_EQ(old.header("content-type"), "application/json");
    EXPECT_EQ(old.body,
              R"({"error":{"code":-32022,"data":{"requested":"2024-11-05","supported":["2025-03-26","2025-06-18",)"
              R"("2025-11-25"]},"message":"Unsupported protocol version"},"id":2,"jsonrpc":"2.0"})");
}

TEST_F(HttpTest, BodiesOverOneMebibyteAreRefusedBeforeTheProtocol) {
    const std::string id = open_session();
    std::string body = ping;
    body.insert(body.size() - 1, 1048576 - body.size(), ' ');
    Reply whole = post(body, {"Mcp-Session-Id: " + id});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, R"({"id":2,"jsonrpc":"2.0","result":{}})");
    body.insert(body.size() - 1, " ");
    Reply over = post(body, {"Mcp-Session-Id: " + id});
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body,
              R"({"error":{"code":-32600,"message":"a message may have at most 1 MiB; send a smaller one"},"id":null,)"
              R"("jsonrpc":"2.0"})");
}

TEST_F(HttpTest, AMessageNestedAMebibyteDeepIsRefusedAndServingGoesOn) {
    const std::string id = "Mcp-Session-Id: " + open_session();
    const std::string deep = std::string(500000, '[') + std::string(500000, ']');
    for (const std::string& body : {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + deep + "}}",
                                    R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"initialize"})"}) {
        Reply refused = post(body, {id, "MCP-Protocol-Version: 1999"});
        EXPECT_EQ(refused.status, 400) << "the revision check echoes no deep id";
        EXPECT_EQ(json::parse(refused.body)["id"], nullptr);
        Reply answered = post(body, {id});
        EXPECT_EQ(answered.status, 200);
        EXPECT_EQ(answered.body,
                  R"({"error":{"code":-32600,"message":"message nests deeper than 128 levels"},"id":null,)"
                  R"("jsonrpc":"2.0"})");
    }
    EXPECT_EQ(post(ping, {id}).status, 200);
}

TEST_F(HttpTest, InitializeMakesASessionOnlyFromAValidRequest) {
    Reply made = post(initialize_body());
    ASSERT_EQ(made.status, 200);
    const std::string id = made.header("mcp-session-id");
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(json::parse(made.body)["result"]["serverInfo"]["name"], "zaq-mcp");
    EXPECT_NE(open_session(), id) << "every session draws its own id";

    const std::string refused =
        R"({"error":{"code":-32602,"message":"initialize requires a JSON-RPC request ID"},"id":1.5,"jsonrpc":"2.0"})";
    for (const std::string& body :
         {initialize_body("1.5"), std::string(R"({"id":1,"method":"initialize","params":{}})")}) {
        Reply reply = post(body);
        EXPECT_EQ(reply.status, 200) << body;
        EXPECT_EQ(reply.header("mcp-session-id"), "") << body;
        if (body.find("1.5") != std::string::npos) {
            EXPECT_EQ(reply.body, refused);
        }
    }
    Reply bad_params = post(R"({"jsonrpc":"2.0","id":"x","method":"initialize","params":{"protocolVersion":"1"}})");
    EXPECT_EQ(bad_params.body,
              R"({"error":{"code":-32602,"message":"initialize requires clientInfo and capabilities objects"},)"
              R"("id":"x","jsonrpc":"2.0"})");
    EXPECT_EQ(bad_params.header("mcp-session-id"), "");

    // An initialize naming a live session goes to that session, which refuses a second one.
    Reply again = post(initialize_body("9"), {"Mcp-Session-Id: " + id});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.header("mcp-session-id"), id);
    EXPECT_EQ(again.body,
              R"({"error":{"code":-32600,"message":"this connection is already initialized"},"id":9,"jsonrpc":"2.0"})");
}

TEST_F(HttpTest, RacingInitializesNeverKeepMoreThanEightSessions) {
    // Sixteen agents at once, each initialize then initialized: the first eight initialized
    // take the places and keep them until their first request; the others are refused.
    struct Begun {
        std::string id;
        int initialized = 0;
    };
    std::vector<Begun> begun(16);
    {
        std::vector<std::jthread> clients;
        for (Begun& each : begun)
            clients.emplace_back([&] {
                const Reply made = Curl().run(server->port(), "POST", {bearer, json_type, accept_both},
                                              initialize_body());
                if (made.status != 200) return;
                each.id = made.header("mcp-session-id");
                each.initialized = Curl()
                                       .run(server->port(), "POST",
                                            {bearer, json_type, accept_both, "Mcp-Session-Id: " + each.id}, initialized)
                                       .status;
            });
    }
    std::size_t live = 0;
    for (const Begun& each : begun) {
        ASSERT_FALSE(each.id.empty()) << "an initialize was refused";
        EXPECT_TRUE(each.initialized == 202 || each.initialized == 503) << each.initialized;
        const int asked = post(ping, {"Mcp-Session-Id: " + each.id}).status;
        EXPECT_EQ(asked, each.initialized == 202 ? 200 : 404) << "a refused session lived on, or a live one went";
        live += asked == 200;
    }
    EXPECT_EQ(live, 8u);
    clock_ns += 5 * second;  // asked nothing for 5 s: old, so they give way
    for (int i = 0; i < 8; ++i) open_session();
}

TEST_F(HttpTest, NotificationsGet202AndAGetMustAcceptAnEventStream) {
    const std::string id = open_session();
    Reply notified = post(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", {"Mcp-Session-Id: " + id});
    EXPECT_EQ(notified.status, 202);
    EXPECT_TRUE(notified.body.empty());
    Reply stream = request("GET", {bearer, "Accept: application/json", "Mcp-Session-Id: " + id});
    EXPECT_EQ(stream.status, 406);
    EXPECT_EQ(json::parse(stream.body)["error"]["message"], "an event stream needs Accept: text/event-stream");
}

TEST_F(HttpTest, TheRateLimitAnswers429UntilTheClockRefillsIt) {
    restart([](HttpServer::Limits& tight) {
        tight.requests_per_second = 2;
        tight.burst = 3;
    });
    const std::string id = "Mcp-Session-Id: " + open_session();  // the initialized notification took one
    EXPECT_EQ(post(ping, {id}).status, 200);
    EXPECT_EQ(post(ping, {id}).status, 200);
    Reply limited = post(ping, {id});
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("retry-after"), "1");
    EXPECT_EQ(json::parse(limited.body)["id"], 2);
    clock_ns += second / 2;
    EXPECT_EQ(post(ping, {id}).status, 200);
    EXPECT_EQ(post(ping, {id}).status, 429);
    // Refused requests earn no credit: half a second of them still admits one.
    for (int i = 0; i < 5; ++i) {
        clock_ns += second / 10;
        EXPECT_EQ(post(ping, {id}).status, i == 4 ? 200 : 429) << i;
    }
    EXPECT_EQ(open_session().size(), 64u) << "another session has a budget of its own";
}

TEST_F(HttpTest, AnEscapingExceptionIs500WithoutItsText) {
    // No session can be made while a value stands in for /tty.
    infra::mount(infra::path("/tty"), std::make_shared<infra::MemValue>("in the way"));
    auto log = infra::ensure_log_stream(*infra::log_owner(), "mcp");
    ASSERT_TRUE(log);
    auto reader = log->open(true);
    Reply failed = post(initialize_body());
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body.find("in the way"), std::string::npos) << failed.body;
    EXPECT_EQ(failed.header("exception_what"), "");
    EXPECT_FALSE(failed.any_header_starting("exception"));
    infra::StreamRead logged = reader->read();
    ASSERT_EQ(logged.status, infra::StreamRead::record);
    EXPECT_NE(logged.bytes.find("MCP request failed: "), std::string::npos) << logged.bytes;
    // The quota was given back.
    ASSERT_TRUE(infra::unmount(infra::path("/tty")));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(post(initialize_body()).status, 200);
}

TEST_F(HttpTest, TheSweeperEndsSessionsIdleOverTenMinutes) {
    const std::string idle = "Mcp-Session-Id: " + open_session();
    const std::string used = "Mcp-Session-Id: " + open_session();
    clock_ns += 590 * second;
    EXPECT_EQ(post(ping, {used}).status, 200);
    clock_ns += 10 * second + 1;  // idle for just over 600 s, used 10 s ago
    // A ping to the idle session before a sweep would be a use of it: wait for sweeps to
    // have run since (each reads the clock once, and once more for each session it keeps).
    const std::uint64_t before = clock_reads.load();
    ASSERT_TRUE(testing::eventually([&] { return clock_reads.load() >= before + 16; })) << "the sweeper did not run";
    EXPECT_EQ(post(ping, {idle}).status, 404) << "the idle session stayed";
    EXPECT_EQ(post(ping, {used}).status, 200);
}

TEST_F(HttpTest, ListensOnTheLoopbackAddressOnly) {
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, "%04X", server->port());
    int listening = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state != "0A" || !local.ends_with(std::string(":") + port_hex)) continue;
            ++listening;
            EXPECT_EQ(local, std::string("0100007F:") + port_hex) << table;
        }
    }
    EXPECT_EQ(listening, 1);
}

// A raw loopback connection, for connections that hold a worker without asking anything.
class Connection {
public:
    explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Says goodbye and keeps reading: open() turns false once the server has closed its side.
    void finish() { ::shutdown(fd_, SHUT_WR); }
    bool connected() const { return connected_; }
    bool send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // The peer has not closed the connection (nothing waiting to be read).
    bool open() {
        char byte;
        const ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // What has arrived so far, without waiting.
    std::string arrived() {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            received_.append(buffer, static_cast<std::size_t>(got));
        return received_;
    }

private:
    int fd_;
    bool connected_ = false;
    std::string received_;
};

// The session's event stream, open: it holds a worker until it is closed.
std::unique_ptr<Connection> held_stream(int port, const std::string& id) {
    auto stream = std::make_unique<Connection>(port);
    EXPECT_TRUE(stream->send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + bearer +
                             "\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + id + "\r\n\r\n"));
    EXPECT_TRUE(testing::eventually([&] { return stream->arrived().starts_with("HTTP/1.1 200"); }))
        << "the stream did not open: " << stream->arrived();
    return stream;
}

TEST_F(HttpTest, AFullQueueLeavesConnectionsWaitingAndStopWakesTheListener) {
    restart([](HttpServer::Limits& small) {
        small.workers = 1;
        small.queued = 1;
    });
    const int port = server->port();
    const std::string request = "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
    const std::unique_ptr<Connection> busy = held_stream(port, open_session());  // holds the one worker
    Connection queued(port);                                                     // the one place in the queue
    Connection waiting(port);  // accepted; the listener waits in the full queue with it
    ASSERT_TRUE(queued.connected() && waiting.connected());
    ASSERT_TRUE(waiting.send(request));
    EXPECT_EQ(waiting.arrived(), "") << "answered while every worker and the queue were taken";

    busy->close();
    queued.close();
    ASSERT_TRUE(testing::eventually([&] { return waiting.arrived().starts_with("HTTP/1.1 400"); }))
        << "the waiting connection was never served: " << waiting.arrived();

    // Full again, then stopped: the listener asleep in the queue must wake.
    const std::unique_ptr<Connection> again = held_stream(port, open_session());
    Connection also(port);
    Connection last(port);
    ASSERT_TRUE(also.connected() && last.connected());
    EXPECT_TRUE(testing::ends_in_time([&] { server.reset(); })) << "stop hung on the full queue";
}

// Agents that never end their sessions: each new one's initialized ends the least recently
// used session that is not in use, however recently that was, and one with a stream last.
TEST_F(HttpTest, ANinthInitializeEndsTheLeastRecentlyUsedSessionNotInUse) {
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back("Mcp-Session-Id: " + open_session());
        clock_ns += second;
    }
    EXPECT_EQ(post(ping, {ids[0]}).status, 200);  // the oldest is used again
    // Session 1 is now the least recently used, 7 s ago.
    open_session();
    EXPECT_EQ(post(ping, {ids[1]}).status, 404) << "the least recently used session was ended";
    EXPECT_EQ(post(ping, {ids[0]}).status, 200);

    // Session 2 holds a stream: session 3 goes in its place.
    const int port = server->port();
    Connection stream(port);
    ASSERT_TRUE(stream.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + bearer +
                            "\r\nAccept: text/event-stream\r\n" + ids[2] + "\r\n\r\n"));
    ASSERT_TRUE(testing::eventually([&] { return stream.arrived().starts_with("HTTP/1.1 200"); })) << stream.arrived();
    open_session();
    EXPECT_EQ(post(ping, {ids[3]}).status, 404);
    EXPECT_EQ(post(ping, {ids[2]}).status, 200) << "the session with a stream was ended";
}

// Only sessions in use fill the table: eight just begun, not yet past their first request.
// A ninth initialize is answered, for it waits with the bare ones; its initialized is refused
// with what to do, and its session ends. DELETE frees a place.
TEST_F(HttpTest, EightSessionsInUseAtMostAndDeleteEndsOne) {
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back("Mcp-Session-Id: " + open_session());
    Reply made = post(initialize_body());
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string ninth_id = "Mcp-Session-Id: " + made.header("mcp-session-id");
    Reply ninth = post(initialized, {ninth_id});
    EXPECT_EQ(ninth.status, 503);
    EXPECT_EQ(ninth.header("retry-after"), "1");
    EXPECT_EQ(json::parse(ninth.body)["error"]["message"],
              "8 sessions are in use: each runs a request, holds control or has just begun; this one ended: end "
              "one with DELETE /mcp and its Mcp-Session-Id, or initialize again in a second");
    EXPECT_EQ(post(ping, {ninth_id}).status, 404) << "the refused session lived on";
    for (const std::string& id : ids) EXPECT_EQ(post(ping, {id}).status, 200) << "a session in use went";

    EXPECT_EQ(request("DELETE", {bearer, ids[3]}).status, 204);
    EXPECT_EQ(post(ping, {ids[3]}).status, 404);
    EXPECT_EQ(request("DELETE", {bearer, ids[3]}).status, 404);
    EXPECT_EQ(request("DELETE", {bearer}).status, 400);
    open_session();  // the deleted session's place is free again
}

TEST_F(HttpTest, TheSweeperHoldingASessionDoesNotKeepItFromEnding) {
    // A sweeper that never rests holds every session now and then; an idle one must still end.
    restart([](HttpServer::Limits& busy) { busy.sweep_interval = std::chrono::milliseconds(0); });
    for (int i = 0; i < 8; ++i) open_session();
    for (int i = 0; i < 200; ++i) {
        clock_ns += 5 * second;  // each new session is new no longer at the next
        Reply made = post(initialize_body());
        ASSERT_EQ(made.status, 200) << i << ": " << made.body;
        ASSERT_EQ(post(initialized, {"Mcp-Session-Id: " + made.header("mcp-session-id")}).status, 202) << i;
    }
}

// A session whose agent only listens gives way after every one that does not even listen,
// however long ago each was last asked anything.
TEST_F(HttpTest, ASessionWithAStreamGivesWayAfterThoseWithout) {
    const std::string streamed = open_session();
    ASSERT_EQ(post(ping, {"Mcp-Session-Id: " + streamed}).status, 200);
    const int port = server->port();
    Connection stream(port);
    ASSERT_TRUE(stream.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + bearer +
                            "\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + streamed + "\r\n\r\n"));
    ASSERT_TRUE(testing::eventually([&] { return stream.arrived().starts_with("HTTP/1.1 200"); })) << stream.arrived();
    std::vector<std::string> quiet;
    for (int i = 0; i < 7; ++i) {
        clock_ns += second;
        quiet.push_back("Mcp-Session-Id: " + open_session());
    }
    clock_ns += 300 * second;  // all idle, the streaming one the longest
    for (int i = 0; i < 7; ++i) open_session();
    for (const std::string& id : quiet) EXPECT_EQ(post(ping, {id}).status, 404) << "a quiet session stayed";
    EXPECT_EQ(post(ping, {"Mcp-Session-Id: " + streamed}).status, 200) << "the streaming session went first";
    // Beside seven agents that have sent initialized and made no request yet, the listening
    // one is the one to give way, stream and all.
    open_session();
    EXPECT_EQ(post(ping, {"Mcp-Session-Id: " + streamed}).status, 404);
    EXPECT_TRUE(testing::eventually([&] { return !stream.open(); })) << "its stream outlived the session";
}

TEST_F(HttpTest, AChunkedBodyIsCountedAsItArrives) {
    const std::string id = "Mcp-Session-Id: " + open_session();
    const int port = server->port();
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + bearer +
                             "\r\n" + json_type + "\r\n" + accept_both + "\r\n" + id +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    Connection small(port);
    ASSERT_TRUE(small.send(head + "a\r\n" + ping.substr(0, 10) + "\r\n" +
                           [] {
                               char size[16];
                               std::snprintf(size, sizeof size, "%zx", ping.size() - 10);
                               return std::string(size);
                           }() +
                           "\r\n" + ping.substr(10) + "\r\n0\r\n\r\n"));
    ASSERT_TRUE(testing::eventually([&] { return small.arrived().find(R"("result":{})") != std::string::npos; }))
        << small.arrived();

    // 2 MiB in 64 KiB chunks: refused once past 1 MiB, the rest read and dropped. Ended, so
    // the answer does not wait for the body's read timeout.
    Connection big(port);
    ASSERT_TRUE(big.send(head));
    const std::string chunk = "10000\r\n" + std::string(65536, ' ') + "\r\n";
    for (int i = 0; i < 32; ++i)
        if (!big.send(chunk)) break;
    ASSERT_TRUE(big.send("0\r\n\r\n"));
    // The head and the body may arrive apart: wait for the body's words too.
    ASSERT_TRUE(testing::eventually([&] { return big.arrived().find("at most 1 MiB") != std::string::npos; }))
        << big.arrived();
    EXPECT_TRUE(big.arrived().starts_with("HTTP/1.1 413")) << big.arrived();
    EXPECT_EQ(post(ping, {id}).status, 200);
}

// Connections beyond the queue wait in the kernel's backlog: a short backlog drops their
// handshakes, and each client then waits a second or more for its retry.
TEST_F(HttpTest, ConnectionsPastAFullQueueAreHeldByTheKernelNotDropped) {
    restart([](HttpServer::Limits& small) {
        small.workers = 1;
        small.queued = 1;
    });
    const int port = server->port();
    const std::unique_ptr<Connection> busy = held_stream(port, open_session());
    Connection queued(port);
    Connection waiting(port);
    ASSERT_TRUE(queued.connected() && waiting.connected());

    std::vector<pollfd> pending;
    for (int i = 0; i < 32; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int made = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(made == 0 || errno == EINPROGRESS) << std::strerror(errno);
        pending.push_back(pollfd{.fd = fd, .events = POLLOUT, .revents = 0});
    }
    // A dropped handshake is retried after a second and dropped again while the queue
    // stays full, so it never completes; a held one completes at once.
    int connected = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (connected < int(pending.size()) && std::chrono::steady_clock::now() < until) {
        ::poll(pending.data(), pending.size(), 50);
        connected = 0;
        for (pollfd& one : pending) {
            int error = 1;
            socklen_t size = sizeof error;
            if ((one.revents & POLLOUT) && ::getsockopt(one.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
                ++connected;
        }
    }
    for (const pollfd& one : pending) ::close(one.fd);
    EXPECT_EQ(connected, int(pending.size())) << "handshakes were dropped while every worker was taken";
}

TEST_F(HttpTest, SlowHeadsHoldNoWorkerAndAreClosedInTime) {
    restart([](HttpServer::Limits& small) { small.workers = 2; });  // heads have the default 5 s
    const int port = server->port();
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<Connection>(port));
        ASSERT_TRUE(slow.back()->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:"));
    }
    // Twenty heads arriving on two workers: whole requests are answered while all twenty
    // still wait, so they were not queued behind them.
    const std::string id = "Mcp-Session-Id: " + open_session();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(post(ping, {id}).status, 200);
    for (auto& connection : slow) EXPECT_TRUE(connection->open()) << "a slow head was dropped before its time";
    // A head still not whole when the time is up: the connection is closed unanswered.
    for (auto& connection : slow) (void)connection->send(std::to_string(port) + "\r\n");
    ASSERT_TRUE(testing::eventually([&] {
        for (auto& connection : slow)
            if (connection->open()) return false;
        return true;
    })) << "a slow head kept its connection";
    for (auto& connection : slow) EXPECT_EQ(connection->arrived(), "");
}

// A crashed agent's control: held while its connection lives, however long it says nothing,
// and back with the person once it has had no connection and no request for the lapse.
TEST_F(HttpTest, ControlLapsesOnceItsAgentHasNoConnectionAndNoRequest) {
    // What control asks of the service's namespace.
    for (const char* dir :
         {"/services/live/t", "/services/bin", "/services/registered/mcp/bin", "/settings/mcp/transcript"})
        ASSERT_TRUE(infra::unchecked::mkdirp(infra::path(dir), nullptr, true)) << dir;
    for (const char* value : {"/services/live/t/kind", "/services/bin/drop", "/services/registered/mcp/bin/create",
                              "/settings/mcp/control", "/settings/mcp/transcript/detail"})
        if (!infra::exists(infra::path(value))) {
            ASSERT_TRUE(infra::unchecked::mkvalue(infra::path(value), "x", nullptr)) << value;
        }
    auto host = std::make_shared<testing::FakeHost>();
    std::atomic<int> released{0};
    host->on_release = [&] { ++released; };
    const std::uint64_t installed = console::install_local_control_host(host);
    control = true;
    restart([](HttpServer::Limits&) {});
    const std::string id = "Mcp-Session-Id: " + open_session();
    const int port = server->port();
    Connection agent(port);
    // One request on the agent's kept-alive connection, and the state its answer names.
    auto control_call = [&](const char* action) -> std::string {
        const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"zaq_control",)"
                                 R"("arguments":{"action":")" +
                                 std::string(action) + R"("}}})";
        const std::size_t from = agent.arrived().size();
        if (!agent.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + bearer + "\r\n" +
                        json_type + "\r\n" + accept_both + "\r\n" + id +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
            return "not sent";
        std::string state;
        (void)testing::eventually([&] {
            const std::string seen = agent.arrived().substr(from);
            const std::size_t at = seen.find(R"("state":")");
            if (at == std::string::npos) return false;
            state = seen.substr(at + 9, seen.find('"', at + 9) - at - 9);
            return true;
        });
        return state;
    };
    ASSERT_EQ(control_call("acquire"), "controller");
    // Silent, with its connection open: kept.
    clock_ns += 120 * second;
    const std::uint64_t seen = clock_reads.load();
    ASSERT_TRUE(testing::eventually([&] { return clock_reads.load() > seen + 2; })) << "no sweep ran";
    EXPECT_EQ(released.load(), 0) << "control lapsed while its agent was connected";
    EXPECT_EQ(control_call("status"), "controller");

    // Gone: once a sweep has found it alone, the lapse later it is back with the person. The
    // server has let the connection go when it closes its side.
    agent.finish();
    ASSERT_TRUE(testing::eventually([&] { return !agent.open(); })) << "the server kept the connection";
    const std::uint64_t closed = clock_reads.load();
    ASSERT_TRUE(testing::eventually([&] { return clock_reads.load() > closed + 2; })) << "no sweep ran";
    EXPECT_EQ(released.load(), 0) << "control lapsed at once";
    clock_ns += 5 * second;
    EXPECT_TRUE(testing::eventually([&] { return released.load() == 1; })) << "control did not lapse";
    Reply status = post(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"zaq_control",)"
                        R"("arguments":{"action":"status"}}})",
                        {id});
    EXPECT_EQ(json::parse(status.body)["result"]["structuredContent"]["state"], "observer")
        << "the session itself goes on: " << status.body;
    server.reset();
    console::remove_local_control_host(installed);
}

// A client probing for a later revision (server/discover) learns to fall back only from
// "Method not found": with or without a session, whatever revision its headers or _meta name.
TEST_F(HttpTest, AnUnknownMethodIsMethodNotFoundWhateverRevisionItNames) {
    const std::string live = "Mcp-Session-Id: " + open_session();
    Reply made = post(initialize_body());
    const std::string uninitialized = "Mcp-Session-Id: " + made.header("mcp-session-id");
    const std::string discover = R"({"jsonrpc":"2.0","id":3,"method":"server/discover","params":{}})";
    const std::string in_meta = R"({"jsonrpc":"2.0","id":3,"method":"server/discover","params":{"_meta":)"
                                R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
    const std::string modern = "MCP-Protocol-Version: 2026-07-28";
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> headers;
    };
    const std::vector<Case> cases = {
        {"no session, the 2026 revision", discover, {modern}},
        {"no session, no revision", discover, {}},
        {"no session, the revision in _meta", in_meta, {}},
        {"a live session, the 2026 revision", discover, {live, modern}},
        {"a session not yet initialized", discover, {uninitialized}},
        {"a session that has ended", discover, {"Mcp-Session-Id: " + std::string(64, 'a'), modern}},
        {"another method", R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})", {live}},
    };
    for (const Case& c : cases) {
        Reply reply = post(c.body, c.headers);
        EXPECT_EQ(reply.status, 200) << c.what;
        EXPECT_EQ(reply.body, R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})")
            << c.what;
    }
    EXPECT_EQ(post(ping, {live}).status, 200) << "the session goes on";
}

// The bound holds for every head a connection carries, not only its first.
TEST_F(HttpTest, AHeadOverTheBoundGets431AndTheConnectionCloses) {
    const int port = server->port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string start = "POST /mcp HTTP/1.1\r\n" + host + bearer + "\r\n";
    const std::string answered = "GET /elsewhere HTTP/1.1\r\n" + host + bearer + "\r\n\r\n";
    std::string many;
    for (int i = 0; i < 200; ++i) many += "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
    struct Case {
        const char* what;
        std::string head;
    };
    const std::vector<Case> cases = {
        {"a 16 KiB header line", start + "X-Long: " + std::string(16384, 'a') + "\r\n\r\n"},
        {"a 9 KiB header line", start + "X-Long: " + std::string(9216, 'a') + "\r\n\r\n"},
        {"a line still arriving past 8 KiB", start + "X-Long: " + std::string(9216, 'a')},
        {"a head of 17 KiB in short lines", start + many + "\r\n"},
    };
    for (const Case& c : cases)
        for (const bool kept : {false, true}) {
            const std::string what = std::string(c.what) + (kept ? " after an answered request" : " first");
            Connection connection(port);
            std::string before;
            if (kept) {
                ASSERT_TRUE(connection.send(answered)) << what;
                ASSERT_TRUE(testing::eventually([&] {
                    return connection.arrived().find("\r\n\r\n{") != std::string::npos;
                })) << what
                    << ": the first request had no answer";
                ASSERT_TRUE(connection.open()) << what << ": the first answer closed the connection";
                before = connection.arrived();
                ASSERT_TRUE(before.starts_with("HTTP/1.1 404 ")) << what << ": " << before;
            }
            ASSERT_TRUE(connection.send(c.head)) << what;
            EXPECT_TRUE(testing::eventually([&] { return !connection.open(); }))
                << what << ": the connection stayed open";
            const std::string answer = connection.arrived().substr(before.size());
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
                << what << ": " << answer;
            EXPECT_NE(answer.find("a request head may have at most 16 KiB, and a line 8 KiB"), std::string::npos)
                << what;
        }
    EXPECT_EQ(post(ping, {"Mcp-Session-Id: " + open_session()}).status, 200) << "serving goes on";
}

// A kept connection carries its requests one after another, a pipelined one included, and
// each gets its own answer.
TEST_F(HttpTest, AKeptConnectionAnswersEachOfItsRequests) {
    const int port = server->port();
    const std::string one = "GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + bearer +
                            "\r\n\r\n";
    Connection connection(port);
    ASSERT_TRUE(connection.send(one));
    ASSERT_TRUE(testing::eventually([&] { return connection.arrived().find("\r\n\r\n{") != std::string::npos; }));
    ASSERT_TRUE(connection.send(one + one));
    const auto answers = [&] {
        const std::string text = connection.arrived();
        std::size_t count = 0;
        for (std::size_t at = text.find("HTTP/1.1 404 "); at != std::string::npos;
             at = text.find("HTTP/1.1 404 ", at + 1))
            ++count;
        return count;
    };
    EXPECT_TRUE(testing::eventually([&] { return answers() == 3; })) << connection.arrived();
    EXPECT_TRUE(connection.open());
}

// An answer that keeps its connection says for how long, once (the library writes the
// header itself); one that closes its connection announces no keep-alive.
TEST_F(HttpTest, KeepAliveIsAnnouncedOnceAndOnlyOnAKeptConnection) {
    const std::string id = "Mcp-Session-Id: " + open_session();
    const struct {
        const char* what;
        Reply reply;
        std::size_t kept;
    } cases[] = {
        {"an initialize", post(initialize_body()), 1},
        {"a ping", post(ping, {id}), 1},
        {"a notification", post(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", {id}), 1},
        {"an unknown session", post(ping, {"Mcp-Session-Id: nothing"}), 1},
        {"a foreign origin", post(ping, {id, "Origin: http://elsewhere.example"}), 0},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(each.reply.headers.count("keep-alive"), each.kept) << each.what << ": " << each.reply.body;
        if (each.kept != 0)
            EXPECT_EQ(each.reply.header("keep-alive"), "timeout=5, max=16") << each.what;
        else
            EXPECT_EQ(each.reply.header("connection"), "close") << each.what;
    }
    const int port = server->port();
    Connection stream(port);
    ASSERT_TRUE(stream.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + bearer +
                            "\r\nAccept: text/event-stream\r\n" + id + "\r\n\r\n"));
    ASSERT_TRUE(testing::eventually([&] { return stream.arrived().find("\r\n\r\n") != std::string::npos; }))
        << stream.arrived();
    const std::string head = stream.arrived().substr(0, stream.arrived().find("\r\n\r\n"));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << "the event stream's connection ends with it: " << head;
}

// A whole request on its own connection, answered and closed: what came back, or "" when
// the connection did not close in time.
std::string answer_to(int port, const std::string& text) {
    Connection connection(port);
    if (!connection.send(text)) return {};
    if (!testing::eventually([&] { return !connection.open(); })) return {};
    return connection.arrived();
}

int status_of(const std::string& answer) { return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0; }

std::string header_of(const std::string& answer, const std::string& name) {
    const std::size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > answer.find("\r\n\r\n")) return {};
    const std::size_t from = at + name.size() + 4;
    return answer.substr(from, answer.find("\r\n", from) - from);
}

// A POST of `body` to /mcp as one whole request that closes its connection.
std::string posted(int port, const std::string& body, const std::string& session = {}) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + bearer + "\r\n" + json_type +
           "\r\n" + accept_both + "\r\n" + (session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n") +
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Bodies on their way hold no worker: sixty connections that send a whole head and then
// their body a byte at a time leave every worker free, and an agent's requests are answered
// while each of the sixty still waits for the rest of its body.
TEST_F(HttpTest, BodiesOnTheirWayHoldNoWorker) {
    restart([](HttpServer::Limits& patient) { patient.body_timeout = std::chrono::minutes(2); });
    const int port = server->port();
    const std::string id = open_session();
    std::vector<std::unique_ptr<Connection>> trickling;
    for (int i = 0; i < 60; ++i) {
        trickling.push_back(std::make_unique<Connection>(port));
        const std::string whole = posted(port, ping, id);
        ASSERT_TRUE(trickling.back()->send(whole.substr(0, whole.size() - ping.size() + 1))) << i;
    }
    // A byte to each every 50 ms, all but the last of the body; it ends by itself.
    std::size_t sent = 1;  // of each body, once the trickle has ended
    std::jthread trickle([&](std::stop_token stop) {
        for (; sent + 1 < ping.size() && !stop.stop_requested(); ++sent) {
            for (auto& connection : trickling) (void)connection->send(ping.substr(sent, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post(ping, {"Mcp-Session-Id: " + id}).status, 200) << i;
    EXPECT_EQ(post(initialize_body()).status, 200);
    for (std::size_t i = 0; i < trickling.size(); ++i)
        EXPECT_TRUE(trickling[i]->open() && trickling[i]->arrived().empty())
            << i << ": a trickling body was answered or dropped before the agent's requests were";
    trickle.request_stop();
    trickle.join();
    // Their bodies end, and each is answered.
    for (auto& connection : trickling) ASSERT_TRUE(connection->send(ping.substr(sent)));
    for (std::size_t i = 0; i < trickling.size(); ++i) {
        EXPECT_TRUE(testing::eventually([&] { return !trickling[i]->open(); })) << i;
        EXPECT_EQ(status_of(trickling[i]->arrived()), 200) << i << ": " << trickling[i]->arrived();
    }
}

// A client that waits to be asked for its body is asked once, and its request answered.
TEST_F(HttpTest, AClientThatExpectsToBeAskedForItsBodyIsAskedOnce) {
    const int port = server->port();
    const std::string id = open_session();
    const std::string whole = posted(port, ping, id);
    const std::size_t head_end = whole.find("\r\n\r\n");
    Connection connection(port);
    ASSERT_TRUE(connection.send(whole.substr(0, head_end) + "\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(testing::eventually([&] { return connection.arrived() == "HTTP/1.1 100 Continue\r\n\r\n"; }))
        << connection.arrived();
    ASSERT_TRUE(connection.send(ping));
    ASSERT_TRUE(testing::eventually([&] { return !connection.open(); })) << connection.arrived();
    const std::string answer = connection.arrived().substr(25);
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << "asked twice: " << answer;
}

// A body is given a time to arrive whole in, then answered 408 and closed; past the bound of
// bodies on their way, those that have waited longest go the same way.
TEST_F(HttpTest, ABodyNotWholeInTimeIs408AndAClose) {
    restart([](HttpServer::Limits& hasty) {
        hasty.body_timeout = std::chrono::milliseconds(300);
        hasty.bodies = 4;
    });
    const int port = server->port();
    const std::string id = open_session();
    const std::string whole = posted(port, ping, id);
    const std::string late = whole.substr(0, whole.size() - 5);
    const std::string answer = answer_to(port, late);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
    EXPECT_EQ(header_of(answer, "Connection"), "close") << answer;
    EXPECT_NE(answer.find("the request body did not arrive whole within 1 s; send it at once"), std::string::npos)
        << answer;

    restart([](HttpServer::Limits& few) { few.bodies = 4; });
    std::string later = posted(server->port(), ping, "none");
    later.resize(later.size() - 5);
    std::vector<std::unique_ptr<Connection>> waiting;
    for (int i = 0; i < 6; ++i) {
        waiting.push_back(std::make_unique<Connection>(server->port()));
        ASSERT_TRUE(waiting.back()->send(later)) << i;
    }
    const auto refused = [&] {
        std::size_t count = 0;
        for (auto& connection : waiting) count += status_of(connection->arrived()) == 408;
        return count;
    };
    EXPECT_TRUE(testing::eventually([&] { return refused() == 2; })) << refused() << " of six were refused";
    std::size_t open = 0;
    for (auto& connection : waiting) open += connection->open() && connection->arrived().empty();
    EXPECT_EQ(open, 4u) << "the bound keeps four bodies on their way";
}

// Framing the endpoint cannot read for sure is refused once, and the connection closed:
// what follows might be read as another request.
TEST_F(HttpTest, FramingThatCannotBeReadIsOne400AndAClose) {
    const int port = server->port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string start = "POST /mcp HTTP/1.1\r\n" + host + bearer + "\r\n" + json_type + "\r\n" + accept_both +
                              "\r\n";
    const std::string answered = "GET /elsewhere HTTP/1.1\r\n" + host + bearer + "\r\n\r\n";
    const std::string line = "the request line could not be read: a request begins with a method, a path and HTTP/1.1";
    const std::string length = "Content-Length must be one whole number of bytes, 0 or more";
    struct Case {
        const char* what;
        std::string head;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"a request line of one word", "GARBAGE\r\n\r\n", 400, line},
        {"a request line without its version", "POST /mcp\r\n" + host + "\r\n", 400, line},
        {"a version other than HTTP/1", "POST /mcp HTTP/2.0\r\n" + host + "\r\n", 400, line},
        {"a target with a blank in it", "POST /m cp HTTP/1.1\r\n" + host + "\r\n", 400, line},
        {"a header line without a colon", start + "Broken header\r\n\r\n", 400,
         "a header line could not be read: each is a name, a colon and a value"},
        {"a negative Content-Length", start + "Content-Length: -5\r\n\r\n", 400, length},
        {"a Content-Length with a sign", start + "Content-Length: +5\r\n\r\n", 400, length},
        {"a Content-Length that is no number", start + "Content-Length: 5x\r\n\r\n", 400, length},
        {"an empty Content-Length", start + "Content-Length: \r\n\r\n", 400, length},
        {"a list of lengths", start + "Content-Length: 5, 5\r\n\r\n", 400, length},
        {"two lengths that differ", start + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400, length},
        {"Transfer-Encoding with Content-Length", start + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         400, "a request may not carry both Transfer-Encoding and Content-Length; send one of them"},
        {"Content-Length with Transfer-Encoding", start + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         400, "a request may not carry both Transfer-Encoding and Content-Length; send one of them"},
        {"an encoding other than chunked", start + "Transfer-Encoding: gzip\r\n\r\n", 400,
         "only Transfer-Encoding: chunked is understood; or send the body with Content-Length"},
        {"a chunk size that is not hex", start + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
         "a chunk of the body could not be read: each begins with its size in hex on a line of its own"},
        {"a chunk that overruns its size", start + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 400,
         "a chunk of the body could not be read: each begins with its size in hex on a line of its own"},
        {"a length over 1 MiB", start + "Content-Length: 1048577\r\n\r\n", 413,
         "a message may have at most 1 MiB; send a smaller one"},
        {"a length of many digits", start + "Content-Length: 000000000000000000000099999999999\r\n\r\n", 413,
         "a message may have at most 1 MiB; send a smaller one"},
    };
    for (const Case& c : cases)
        for (const bool kept : {false, true}) {
            const std::string what = std::string(c.what) + (kept ? " after an answered request" : " first");
            Connection connection(port);
            std::string before;
            if (kept) {
                ASSERT_TRUE(connection.send(answered)) << what;
                ASSERT_TRUE(testing::eventually([&] {
                    return connection.arrived().find("\r\n\r\n{") != std::string::npos;
                })) << what;
                before = connection.arrived();
            }
            ASSERT_TRUE(connection.send(c.head)) << what;
            EXPECT_TRUE(testing::eventually([&] { return !connection.open(); }))
                << what << ": the connection stayed open";
            const std::string answer = connection.arrived().substr(before.size());
            EXPECT_EQ(status_of(answer), c.status) << what << ": " << answer;
            EXPECT_NE(answer.find(c.says), std::string::npos) << what << ": " << answer;
            EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << what << ": answered twice: " << answer;
        }
    // Read whole, a zero-padded length and a chunked body are served.
    const std::string id = open_session();
    const std::string padded = start + "Mcp-Session-Id: " + id + "\r\nConnection: close\r\nContent-Length: 000" +
                               std::to_string(ping.size()) + "\r\n\r\n" + ping;
    EXPECT_EQ(status_of(answer_to(port, padded)), 200);
}

// An agent's connection, kept from request to request as the SDK's is.
class KeptAgent {
public:
    explicit KeptAgent(int port) : port_(port), connection_(port) {}
    // The whole answer to one POST, or empty when none came whole in time.
    std::string exchange(const std::string& body) {
        if (!connection_.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + bearer +
                              "\r\n" + json_type + "\r\n" + accept_both + "\r\n" +
                              (session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n") +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
            return {};
        std::string answer;
        const bool whole = testing::eventually([&] {
            const std::string text = connection_.arrived().substr(taken_);
            const std::size_t head = text.find("\r\n\r\n");
            if (head == std::string::npos) return false;
            const std::string length = header_of(text, "Content-Length");
            const std::size_t size = head + 4 + (length.empty() ? 0 : std::stoul(length));
            if (text.size() < size) return false;
            answer = text.substr(0, size);
            return true;
        });
        taken_ += answer.size();
        return whole ? answer : std::string();
    }
    // initialize, then initialized; the statuses of both.
    std::vector<int> begin() {
        const std::string made = exchange(initialize_body());
        if (status_of(made) == 200) session = header_of(made, "Mcp-Session-Id");
        if (session.empty()) return {status_of(made)};
        return {status_of(made), status_of(exchange(initialized))};
    }

    std::string session;

private:
    int port_;
    Connection connection_;
    std::size_t taken_ = 0;
};

// Who gives way when every place is held: one session of the kind that goes first beside
// seven of a kind that stays, and a ninth agent's initialized. A session that has sent
// initialized and not yet made its first request never goes, for 3 s; one asked nothing for
// 3 s goes first, then agents past their first request; one that only listens goes last.
TEST_F(HttpTest, WhoGivesWayToANewSession) {
    enum class Kind : std::uint8_t {
        old_idle,
        recent,
        initialized_new,
        initialized_old,
        streaming,
    };
    struct Case {
        const char* what;
        Kind first;
        Kind stays;
    };
    const Case cases[] = {
        {"an old idle session before agents past their first request", Kind::old_idle, Kind::recent},
        {"an agent 3 s past its initialized with no request yet, like an old idle one", Kind::initialized_old,
         Kind::recent},
        {"an agent past its first request before agents that listen", Kind::recent, Kind::streaming},
        {"an agent that listens before agents that have sent initialized and made no request yet", Kind::streaming,
         Kind::initialized_new},
    };
    constexpr std::int64_t now = 2000 * second;
    const auto born_at = [](Kind kind) {
        const bool old = kind == Kind::old_idle || kind == Kind::initialized_old;
        return now - (old ? 5 : 1) * second;
    };
    for (const Case& c : cases) {
        restart([](HttpServer::Limits&) {});
        const int port = server->port();
        std::vector<std::unique_ptr<Connection>> streams;
        // The session's id, made as `kind` at its time; the older are made first.
        const auto make = [&](Kind kind) {
            clock_ns = born_at(kind);
            const std::string id = open_session();
            if (kind == Kind::old_idle || kind == Kind::recent || kind == Kind::streaming) {
                EXPECT_EQ(post(ping, {"Mcp-Session-Id: " + id}).status, 200) << c.what;
            }
            if (kind == Kind::streaming) streams.push_back(held_stream(port, id));
            return id;
        };
        std::string first;
        std::vector<std::string> stays;
        if (born_at(c.first) <= born_at(c.stays)) first = make(c.first);
        for (int i = 0; i < 7; ++i) stays.push_back(make(c.stays));
        if (first.empty()) first = make(c.first);
        clock_ns = now;
        open_session();
        EXPECT_EQ(post(ping, {"Mcp-Session-Id: " + first}).status, 404) << c.what << ": it stayed";
        for (const std::string& id : stays)
            EXPECT_EQ(post(ping, {"Mcp-Session-Id: " + id}).status, 200) << c.what << ": another went";
    }
}

// Bare sessions (initialize answered, no initialized) wait in a room of 56 of their own.
// When it is full, one whose connection is gone gives way first, then the oldest; eight
// agents' places are not touched, and a bare one that then sends initialized still gets one.
TEST_F(HttpTest, TheBareRoomGivesWayOldestFirst) {
    struct Case {
        const char* what;
        int closed;           // the one bare session whose connection closed after its answer, or -1
        std::vector<int> go;  // the bare sessions that give way to the next three, in turn
    };
    const Case cases[] = {
        {"the oldest on kept connections first", -1, {0, 1, 2}},
        {"one whose connection is gone before older ones", 30, {30, 0, 1}},
    };
    for (const Case& c : cases) {
        restart([](HttpServer::Limits&) {});
        const int port = server->port();
        std::vector<std::string> agents;
        for (int i = 0; i < 8; ++i) agents.push_back("Mcp-Session-Id: " + open_session());
        std::vector<std::unique_ptr<KeptAgent>> kept;
        std::vector<std::string> bare;
        for (int i = 0; i < 56; ++i) {
            clock_ns += second;
            std::string made;
            if (i == c.closed) {
                made = answer_to(port, posted(port, initialize_body()));
            } else {
                kept.push_back(std::make_unique<KeptAgent>(port));
                made = kept.back()->exchange(initialize_body());
            }
            ASSERT_EQ(status_of(made), 200) << c.what << ": " << i << ": " << made;
            bare.push_back("Mcp-Session-Id: " + header_of(made, "Mcp-Session-Id"));
        }
        std::vector<bool> gone(bare.size(), false);
        for (int goes : c.go) {
            clock_ns += second;
            ASSERT_EQ(post(initialize_body()).status, 200) << c.what;
            gone[static_cast<std::size_t>(goes)] = true;
            for (std::size_t i = 0; i < bare.size(); ++i)
                ASSERT_EQ(post(ping, {bare[i]}).status, gone[i] ? 404 : 200)
                    << c.what << ": bare session " << i << (gone[i] ? " stayed" : " went");
        }
        for (const std::string& id : agents) EXPECT_EQ(post(ping, {id}).status, 200) << c.what << ": an agent went";
        // Past its first request each agent is no longer protected: one gives way to a bare
        // session that sends initialized, but only when that comes.
        clock_ns += 5 * second;
        EXPECT_EQ(post(initialized, {bare.back()}).status, 202) << c.what;
        std::size_t live = 0;
        for (const std::string& id : agents) live += post(ping, {id}).status == 200;
        EXPECT_EQ(live, 7u) << c.what;
    }
}

// Some 250 bare initializes, health checks that never come back on connections they keep,
// while seven agents begin among them, each with twenty bare ones between its initialize and
// its initialized and ten more before its first request: no agent is refused a place and none
// loses its session.
TEST_F(HttpTest, ABurstOfBareInitializesNeitherLosesNorLocksOutAnAgent) {
    const int port = server->port();
    std::vector<std::unique_ptr<KeptAgent>> agents;
    std::vector<std::unique_ptr<KeptAgent>> checks;  // on connections they keep open, as an agent's
    int bare_refused = 0;
    const auto bare = [&](int count) {
        for (int i = 0; i < count; ++i) {
            clock_ns += 30'000'000;  // twenty of them take longer than an agent may wait to be told apart
            checks.push_back(std::make_unique<KeptAgent>(port));
            bare_refused += status_of(checks.back()->exchange(initialize_body())) != 200;
        }
    };
    for (int a = 0; a < 7; ++a) {
        bare(5);
        agents.push_back(std::make_unique<KeptAgent>(port));
        KeptAgent& agent = *agents.back();
        const std::string made = agent.exchange(initialize_body());
        ASSERT_EQ(status_of(made), 200) << a << ": the agent was refused: " << made;
        agent.session = header_of(made, "Mcp-Session-Id");
        bare(20);  // a bare session itself, for now, among them
        const std::string begun = agent.exchange(initialized);
        ASSERT_EQ(status_of(begun), 202) << a << ": refused (503) or its session went before initialized: " << begun;
        bare(10);
        const std::string asked = agent.exchange(ping);
        EXPECT_EQ(status_of(asked), 200) << a << ": its session went before its first request: " << asked;
    }
    for (std::size_t a = 0; a < agents.size(); ++a)
        EXPECT_EQ(status_of(agents[a]->exchange(ping)), 200) << a << ": the burst ended its session";
    EXPECT_EQ(bare_refused, 0) << "bare initializes were refused";
}

// The same burst over real time and real connections, all at once: eight connections
// sending the bare initializes as fast as they are answered while seven agents begin a tenth
// of a second apart on kept connections, as the SDK's do. The bare ones wait in a room of
// their own, oldest giving way first, so an agent between its initialize and its initialized
// keeps its session, and then a live place.
TEST_F(HttpTest, ABurstOverRealConnectionsNeitherLosesNorLocksOutAnAgent) {
    restart([](HttpServer::Limits& real) { real.clock = steady_now; });
    const int port = server->port();
    std::atomic<int> burst_answered{0};
    std::vector<std::jthread> burst;
    for (int t = 0; t < 8; ++t)
        burst.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                burst_answered += status_of(answer_to(port, posted(port, initialize_body()))) == 200;
        });
    struct Agent {
        std::vector<int> statuses;  // initialize, initialized, ping
    };
    std::vector<Agent> agents(7);
    std::vector<std::jthread> connecting;
    for (Agent& agent : agents) {
        connecting.emplace_back([&agent, port] {
            KeptAgent kept(port);
            agent.statuses = kept.begin();
            if (agent.statuses.size() == 2) agent.statuses.push_back(status_of(kept.exchange(ping)));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    connecting.clear();
    burst.clear();
    EXPECT_EQ(burst_answered.load(), 200) << "a bare initialize was refused";
    for (std::size_t i = 0; i < agents.size(); ++i)
        EXPECT_EQ(agents[i].statuses, (std::vector<int>{200, 202, 200}))
            << i << ": the agent was refused (503) or lost its session (404)";
}

TEST(HttpServerStart, RefusesBadTokensPortsAndATakenPort) {
    infra::Root root;
    auto refusal = [](std::string token_text, int port) {
        try {
            HttpServer server(std::move(token_text), "1.0", port, false, "/s", infra::Privilege::user);
            return std::string("<started>");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
    };
    const std::string bad_token = "MCP token must have at least 32 characters and no line breaks";
    EXPECT_EQ(refusal(std::string(31, 't'), 0), bad_token);
    EXPECT_EQ(refusal(std::string(32, 't'), 0), "<started>");
    EXPECT_EQ(refusal(std::string(40, 't') + "\r", 0), bad_token);
    EXPECT_EQ(refusal(std::string(20, 't') + "\n" + std::string(20, 't'), 0), bad_token);
    EXPECT_EQ(refusal(token, 65536), "MCP port is outside 0..65535");
    EXPECT_EQ(refusal(token, -1), "MCP port is outside 0..65535");

    HttpServer holder(token, "1.0", 0, false, "/s", infra::Privilege::user);
    EXPECT_EQ(refusal(token, holder.port()), "could not bind MCP loopback port");
}

}  // namespace
}  // namespace mcp
