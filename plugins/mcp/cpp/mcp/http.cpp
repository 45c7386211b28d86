#include "plugins/mcp/cpp/mcp/http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "infra/exec/log.hpp"
#include "plugins/mcp/cpp/mcp/event_stream.hpp"
#include "plugins/mcp/cpp/mcp/platform.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

namespace {

using Handled = httplib::Server::HandlerResponse;

// The library's thread pool has no bound: this one keeps at most `queued` connections
// waiting, and the listener waits in `enqueue` while it is full (later connections wait
// unanswered in the kernel's backlog) until a worker frees or the server stops.
class Pool {
public:
    Pool(std::size_t workers, std::size_t queued) : queued_(std::max<std::size_t>(queued, 1)) {
        for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Pool() { shutdown(); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void enqueue(std::function<void()> job) {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return jobs_.size() < queued_ || unbounded_; });
            jobs_.push_back(std::move(job));
        }
        work_.notify_one();
    }

    // Stop: the listener must not stay asleep in enqueue, so the bound is lifted.
    void lift_bound() {
        {
            std::lock_guard lock(mutex_);
            unbounded_ = true;
        }
        room_.notify_all();
    }

    // Runs what is queued (each job closes its connection), then joins the workers.
    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            unbounded_ = true;
        }
        work_.notify_all();
        room_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_.notify_one();
            job();
        }
    }

    const std::size_t queued_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<std::function<void()>> jobs_;
    bool unbounded_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// What the library owns and deletes; the pool itself stays with the server state.
class PoolQueue final : public httplib::TaskQueue {
public:
    explicit PoolQueue(Pool& pool) : pool_(pool) {}
    void enqueue(std::function<void()> job) override { pool_.enqueue(std::move(job)); }
    void shutdown() override { pool_.shutdown(); }

private:
    Pool& pool_;
};

bool same_bytes(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]);
    return differ == 0;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

json member_or_null(const json& body, const char* name) {
    if (body.is_object())
        if (auto found = body.find(name); found != body.end()) return *found;
    return nullptr;
}

void send_json(httplib::Response& response, std::string text) {
    response.status = 200;
    response.set_content(std::move(text), "application/json");
}

}  // namespace

struct HttpServer::State {
    struct Client {
        explicit Client(const State& state)
            : protocol(state.version, state.control_allowed, state.service, state.privilege, state.token,
                       state.limits.clock) {}

        std::mutex mutex;
        Protocol protocol;
        std::int64_t last_use = 0;  // under the State's mutex, as is credit
        std::int64_t credit = 0;    // the rate limit's budget, in nanoseconds of request time
    };

    State(std::string token_text, std::string version_text, int port_number, bool control, std::string service_text,
          infra::Privilege level, Limits given);
    ~State();

    Handled gate(const httplib::Request& request, httplib::Response& response);
    void post(const httplib::Request& request, httplib::Response& response);
    void listen(const httplib::Request& request, httplib::Response& response);
    void erase(const httplib::Request& request, httplib::Response& response);
    void create_session(const httplib::Request& request, const json& body, httplib::Response& response);
    void sweep();
    void stop();
    // Under `mutex`: whether the session may run one more request now.
    bool admit(Client& client, std::int64_t now);
    std::int64_t request_cost() const;

    Limits limits;
    std::string token;
    Pool pool;
    httplib::Server server;
    std::thread listener;
    std::atomic<bool> listener_done{false};
    std::mutex mutex;
    std::uint64_t pending = 0;
    std::size_t streams = 0;  // open event streams, under `mutex`
    std::map<std::string, std::shared_ptr<Client>> clients;
    std::string authorization;
    std::string version;
    bool control_allowed = false;
    infra::Privilege privilege = infra::Privilege::user;
    std::string service;
    std::jthread sweeper;
    std::mutex sweeper_mutex;
    std::condition_variable sweeper_wake;
    int port = 0;
    std::string own_hosts[2];
};

HttpServer::State::State(std::string token_text, std::string version_text, int port_number, bool control,
                         std::string service_text, infra::Privilege level, Limits given)
    : limits(std::move(given)),
      token(std::move(token_text)),
      pool(limits.workers, limits.queued),
      authorization("Bearer " + token),
      version(std::move(version_text)),
      control_allowed(control),
      privilege(level),
      service(std::move(service_text)) {
    if (token.size() < 32 || token.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error("MCP token must have at least 32 characters and no line breaks");

    server.new_task_queue = [this] { return new PoolQueue(pool); };
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_max_count(16);
    server.set_keep_alive_timeout(5);
    server.set_payload_max_length(max_message_bytes);
    // The library would set SO_REUSEPORT, letting a second server bind a port this one holds.
    // TCP_NODELAY, inherited by every accepted socket: an answer goes out in two writes, and
    // without it the second waits for the client's delayed acknowledgement, about 40 ms.
    server.set_socket_options([](auto socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) { return gate(request, response); });
    // The library's own answer would carry the exception's text in a header.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr thrown) {
        std::string text = "an unknown exception";
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const std::exception& error) {
            text = error.what();
        } catch (...) {}
        infra::log("mcp", "MCP request failed: " + text, infra::LogLevel::error);
        response.status = 500;
        response.headers.clear();
        response.body.clear();
    });
    server.Post("/mcp",
                [this](const httplib::Request& request, httplib::Response& response) { post(request, response); });
    server.Get("/mcp",
               [this](const httplib::Request& request, httplib::Response& response) { listen(request, response); });
    server.Delete("/mcp",
                  [this](const httplib::Request& request, httplib::Response& response) { erase(request, response); });

    if (static_cast<std::uint32_t>(port_number) > 65535) throw std::runtime_error("MCP port is outside 0..65535");
    if (port_number == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (server.bind_to_port("127.0.0.1", port_number)) {
        port = port_number;
    }
    if (port < 1) throw std::runtime_error("could not bind MCP loopback port");
    own_hosts[0] = "127.0.0.1:" + std::to_string(port);
    own_hosts[1] = "localhost:" + std::to_string(port);

    listener = std::thread([this] {
        server.listen_after_bind();
        listener_done = true;
    });
    while (!server.is_running() && !listener_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sweeper = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            sweep();
            std::unique_lock lock(sweeper_mutex);
            const auto until = std::chrono::steady_clock::now() + limits.sweep_interval;
            sweeper_wake.wait_until(lock, until, [&] { return stop.stop_requested(); });
        }
    });
}

HttpServer::State::~State() { stop(); }

Handled HttpServer::State::gate(const httplib::Request& request, httplib::Response& response) {
    // Only the server's own origin passes: no page anywhere else may drive the runtime.
    auto origins = request.headers.equal_range("Origin");
    for (auto origin = origins.first; origin != origins.second; ++origin) {
        std::string_view value = origin->second;
        if (!value.starts_with("http://") ||
            !(same_ignoring_case(value.substr(7), own_hosts[0]) || same_ignoring_case(value.substr(7), own_hosts[1]))) {
            response.status = 403;
            return Handled::Handled;
        }
    }
    // A foreign Host is a rebound name reaching the loopback.
    const std::string host = request.get_header_value("Host");
    if (!same_ignoring_case(host, own_hosts[0]) && !same_ignoring_case(host, own_hosts[1])) {
        response.status = 403;
        return Handled::Handled;
    }
    if (!same_bytes(request.get_header_value("Authorization"), authorization)) {
        response.status = 401;
        response.set_header("WWW-Authenticate", "Bearer");
        return Handled::Handled;
    }
    return Handled::Unhandled;
}

std::int64_t HttpServer::State::request_cost() const {
    return 1'000'000'000 / std::max<std::uint32_t>(limits.requests_per_second, 1);
}

bool HttpServer::State::admit(Client& client, std::int64_t now) {
    const std::int64_t cost = request_cost();
    const std::int64_t most = cost * std::max<std::uint32_t>(limits.burst, 1);
    client.credit = std::min(most, client.credit + std::max<std::int64_t>(now - client.last_use, 0));
    if (client.credit < cost) return false;
    client.credit -= cost;
    return true;
}

void HttpServer::State::post(const httplib::Request& request, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    if (!request.get_header_value("Content-Type").starts_with("application/json")) {
        response.status = 415;
        return;
    }
    const std::string accept = request.get_header_value("Accept");
    if (accept.find("application/json") == std::string::npos || accept.find("text/event-stream") == std::string::npos) {
        response.status = 406;
        return;
    }
    // Too deep to copy safely: as unparsable, so the protocol answers it.
    const json body = nests_deeper(request.body, max_message_depth) ? json(json::value_t::discarded)
                                                                    : json::parse(request.body, nullptr, false);
    const bool initialize = body.is_object() && body.contains("method") && body["method"] == "initialize";
    const std::string id = request.get_header_value("Mcp-Session-Id");
    std::string revision = request.get_header_value("MCP-Protocol-Version");
    if (revision.empty()) revision = std::string(protocol_revisions.front());

    if (!initialize && !supported_revision(revision)) {
        json supported = json::array();
        for (std::string_view known : protocol_revisions) supported.push_back(known);
        response.status = 400;
        response.set_content(dump_json({{"error",
                                         {{"code", -32022},
                                          {"data", {{"requested", valid_utf8(revision)}, {"supported", supported}}},
                                          {"message", "Unsupported protocol version"}}},
                                        {"id", member_or_null(body, "id")},
                                        {"jsonrpc", "2.0"}}),
                             "application/json");
        return;
    }
    if (initialize && id.empty()) return create_session(request, body, response);

    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(mutex);
        auto found = clients.find(id);
        if (found == clients.end()) {
            response.status = 404;
            return;
        }
        const std::int64_t now = limits.clock();
        if (!admit(*found->second, now)) {
            response.status = 429;
            response.set_header("Retry-After", "1");
            return;
        }
        found->second->last_use = now;
        client = found->second;
    }
    std::optional<std::string> reply = client->protocol.handle(request.body);
    if (initialize) response.set_header("Mcp-Session-Id", id);
    if (reply) {
        send_json(response, std::move(*reply));
    } else {
        response.status = 202;
    }
}

void HttpServer::State::create_session(const httplib::Request& request, const json& body, httplib::Response& response) {
    try {
        auto request_id = body.find("id");
        if (body.value("jsonrpc", json()) != "2.0" || request_id == body.end() ||
            !(request_id->is_string() || request_id->is_number_integer()))
            throw std::runtime_error("initialize requires a JSON-RPC request ID");
        check_initialize_params(body.contains("params") ? body["params"] : json::object());
    } catch (const std::exception& error) {
        send_json(response, error_text(member_or_null(body, "id"), -32602, error.what()));
        return;
    }
    {
        std::lock_guard lock(mutex);
        if (clients.size() + pending >= limits.sessions) {
            response.status = 503;
            return;
        }
        ++pending;
    }
    struct Reservation {
        State& state;
        ~Reservation() {
            std::lock_guard lock(state.mutex);
            --state.pending;
        }
    } reservation{*this};

    auto client = std::make_shared<Client>(*this);
    client->last_use = limits.clock();
    client->credit = request_cost() * std::max<std::uint32_t>(limits.burst, 1);
    std::optional<std::string> reply = client->protocol.handle(request.body);
    if (!reply) {
        response.status = 400;
        return;
    }
    const json answer = json::parse(*reply, nullptr, false);
    if (answer.is_object() && answer.contains("result")) {
        std::string id;
        {
            std::lock_guard lock(mutex);
            // A drawn id that is taken is drawn again, so no live session is replaced.
            do id = random_session_id();
            while (clients.contains(id));
            clients.emplace(id, client);
        }
        response.set_header("Mcp-Session-Id", id);
    }
    send_json(response, std::move(*reply));
}

void HttpServer::State::listen(const httplib::Request& request, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    if (request.get_header_value("Accept").find("text/event-stream") == std::string::npos) {
        response.status = 406;
        return;
    }
    const std::string revision = request.get_header_value("MCP-Protocol-Version");
    std::string id = request.get_header_value("Mcp-Session-Id");
    if ((!revision.empty() && !supported_revision(revision)) || id.empty()) {
        response.status = 400;
        return;
    }
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(mutex);
        auto found = clients.find(id);
        if (found == clients.end()) {
            response.status = 404;
            return;
        }
        found->second->last_use = limits.clock();
        client = found->second;
    }
    // The log lives as long as the protocol, which lives as long as the client held here.
    std::shared_ptr<Events> events = client->protocol.event_log();
    std::uint64_t after = 0;
    if (const std::string resumed = request.get_header_value("Last-Event-ID"); !resumed.empty()) {
        const std::optional<std::uint64_t> sequence = parse_last_event_id(resumed, id);
        if (!sequence || *sequence > events->last_sequence()) {
            response.status = 400;
            return;
        }
        after = *sequence;
    }
    if (!events->claim_stream()) {
        response.status = 409;
        return;
    }
    {
        std::lock_guard lock(mutex);
        if (streams >= limits.streams) {
            events->release_stream();
            response.status = 503;
            return;
        }
        ++streams;
    }
    StreamWriter writer{.touch =
                            [this, client] {
                                std::lock_guard lock(mutex);
                                client->last_use = limits.clock();
                            },
                        .events = events,
                        .session = std::move(id),
                        .after = after};
    // The connection ends with the stream, so no client may pool it for its next request.
    response.set_header("Connection", "close");
    response.set_chunked_content_provider(
        "text/event-stream",
        [writer = std::move(writer)](std::size_t, httplib::DataSink& sink) mutable {
            return writer.turn([&](std::string_view bytes) { return sink.write(bytes.data(), bytes.size()); },
                               [&] { sink.done(); });
        },
        [this, events](bool) {
            events->release_stream();
            std::lock_guard lock(mutex);
            --streams;
        });
}

void HttpServer::State::erase(const httplib::Request& request, httplib::Response& response) {
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(mutex);
        auto found = clients.find(request.get_header_value("Mcp-Session-Id"));
        if (found == clients.end()) {
            response.status = 404;
            return;
        }
        client = std::move(found->second);
        clients.erase(found);
    }
    {
        std::lock_guard lock(client->mutex);
        client->protocol.close();
    }
    response.status = 204;
}

void HttpServer::State::sweep() {
    std::vector<std::shared_ptr<Client>> expired;
    std::vector<std::shared_ptr<Client>> kept;
    {
        std::lock_guard lock(mutex);
        const std::int64_t now = limits.clock();
        for (auto entry = clients.begin(); entry != clients.end();) {
            if (now - entry->second->last_use > limits.idle_ns && entry->second.use_count() == 1) {
                expired.push_back(std::move(entry->second));
                entry = clients.erase(entry);
            } else {
                kept.push_back(entry->second);
                ++entry;
            }
        }
    }
    expired.clear();  // each session closes as its client goes
    for (const std::shared_ptr<Client>& client : kept) {
        std::unique_lock lock(client->mutex, std::try_to_lock);
        if (lock.owns_lock()) client->protocol.expire_idle();
    }
}

void HttpServer::State::stop() {
    {
        std::lock_guard lock(mutex);
        for (auto& [id, client] : clients) client->protocol.event_log()->close();
    }
    server.stop();
    pool.lift_bound();
    if (listener.joinable()) listener.join();
    {
        std::lock_guard lock(sweeper_mutex);
        sweeper.request_stop();
    }
    sweeper_wake.notify_all();
    if (sweeper.joinable()) sweeper.join();
    std::map<std::string, std::shared_ptr<Client>> ended;
    {
        std::lock_guard lock(mutex);
        ended.swap(clients);
    }
}

HttpServer::HttpServer(std::string token, std::string version, int port, bool control_allowed, std::string service,
                       infra::Privilege privilege, Limits limits)
    : state_(std::make_unique<State>(std::move(token), std::move(version), port, control_allowed, std::move(service),
                                     privilege, std::move(limits))) {}

HttpServer::~HttpServer() = default;

int HttpServer::port() const { return state_->port; }

}  // namespace mcp
