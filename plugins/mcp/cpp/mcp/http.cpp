#include "plugins/mcp/cpp/mcp/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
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
#include "plugins/mcp/cpp/mcp/rpc_codes.hpp"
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

// The client closed its side, or the connection failed.
bool peer_gone(int socket) {
    pollfd polled{.fd = socket, .events = POLLRDHUP, .revents = 0};
    return ::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

enum class Head : std::uint8_t { complete, partial, too_large, ended };

// The most a request head may hold, and any one line of it (the HTTP library's own bound).
constexpr std::size_t head_most = 16384;
constexpr std::size_t head_line_most = 8192;

// Where the bytes seen so far stand: a whole head, one still arriving, or one over the bound.
Head head_in(std::string_view seen) {
    const std::size_t whole = seen.size();
    for (;;) {
        const std::size_t end = seen.find('\n');
        const std::size_t line = end == std::string_view::npos ? seen.size() : end;
        if (line > head_line_most) return Head::too_large;
        if (end == std::string_view::npos) break;
        if (line == 0 || (line == 1 && seen.front() == '\r'))
            return whole - seen.size() + end + 1 > head_most ? Head::too_large : Head::complete;
        seen.remove_prefix(end + 1);
    }
    return whole >= head_most ? Head::too_large : Head::partial;
}

// Whether a connection's request head has arrived whole, without reading it.
Head head_of(int socket) {
    char bytes[head_most];
    const ssize_t got = ::recv(socket, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Head::partial : Head::ended;
    if (got == 0) return Head::ended;
    return head_in(std::string_view(bytes, static_cast<std::size_t>(got)));
}

void drop_connection(int socket) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

// A head over the bound is answered before the connection closes. What the client already
// sent is read and dropped first: closed with unread bytes, the socket would reset and the
// client might lose the answer.
void refuse_head(int socket) {
    static const std::string answer = [] {
        const std::string body = error_text(nullptr, rpc_code::invalid_request,
                                            "a request head may have at most 16 KiB, and a line 8 KiB");
        return "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Type: "
               "application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    (void)!::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(socket, SHUT_WR);
    char bytes[head_most];
    // Bounded: what is still on its way gets a short wait, once.
    bool waited = false;
    for (std::size_t drained = 0; drained < 64 * head_most;) {
        const ssize_t got = ::recv(socket, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0) {
            drained += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0 || waited || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        pollfd polled{.fd = socket, .events = POLLIN, .revents = 0};
        waited = true;
        if (::poll(&polled, 1, 20) <= 0) break;
    }
    ::close(socket);
}

int poll_for(int socket, short events, std::chrono::milliseconds wait) {
    pollfd polled{.fd = socket, .events = events, .revents = 0};
    int ready = 0;
    do ready = ::poll(&polled, 1, static_cast<int>(wait.count()));
    while (ready < 0 && errno == EINTR);
    return ready;
}

// One kept-alive connection as the library reads it. Each request's head is taken whole
// here first, so that every head on the connection keeps the bound, not only the first;
// the library then reads the head from the buffer and the body from the socket.
class Connection final : public httplib::Stream {
public:
    Connection(int socket, std::chrono::milliseconds wait) : socket_(socket), wait_(wait) {}

    bool is_readable() const override { return taken_ < buffered_.size() || poll_for(socket_, POLLIN, wait_) > 0; }
    bool is_writable() const override { return poll_for(socket_, POLLOUT, wait_) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (taken_ < buffered_.size()) {
            const std::size_t n = std::min(size, buffered_.size() - taken_);
            std::memcpy(ptr, buffered_.data() + taken_, n);
            taken_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!is_readable()) return -1;
        ssize_t got = 0;
        do got = ::recv(socket_, ptr, size, 0);
        while (got < 0 && errno == EINTR);
        return got;
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t sent = 0;
        do sent = ::send(socket_, ptr, size, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    int socket() const override { return socket_; }

    // Bytes of a next request are here already (a client that pipelines).
    bool holds_bytes() const { return taken_ < buffered_.size(); }

    // Reads until the next request's head is buffered whole, is over the bound, or is not in time.
    Head next_head() {
        buffered_.erase(0, taken_);
        taken_ = 0;
        const auto until = std::chrono::steady_clock::now() + wait_;
        char bytes[4096];
        for (;;) {
            if (const Head head = head_in(buffered_); head != Head::partial) return head;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll_for(socket_, POLLIN, left) <= 0) return Head::ended;
            ssize_t got = 0;
            do got = ::recv(socket_, bytes, sizeof bytes, 0);
            while (got < 0 && errno == EINTR);
            if (got <= 0) return Head::ended;
            buffered_.append(bytes, static_cast<std::size_t>(got));
        }
    }

private:
    using Name = int (*)(int, sockaddr*, socklen_t*);
    void address(Name name, std::string& ip, int& port) const {
        sockaddr_in at{};
        socklen_t length = sizeof at;
        char text[INET_ADDRSTRLEN] = {};
        if (name(socket_, reinterpret_cast<sockaddr*>(&at), &length) != 0 || at.sin_family != AF_INET ||
            ::inet_ntop(AF_INET, &at.sin_addr, text, sizeof text) == nullptr)
            return;
        ip = text;
        port = ntohs(at.sin_port);
    }

    const int socket_;
    const std::chrono::milliseconds wait_;
    std::string buffered_;
    std::size_t taken_ = 0;
};

// The connection a worker serves, for a route that must watch it (an event stream).
thread_local int served_socket = -1;
// Lives while the worker serves the connection: a session keeps a weak reference to the one
// that carried its last request, so it knows whether its agent is still connected.
thread_local std::shared_ptr<const bool> served_connection;

// The server that runs the routes: it accepts nothing itself and follows the front's
// listening socket, to know it still serves.
class Serving final : public httplib::Server {
public:
    // How long a read, a write and a kept connection's next request may take, and how many
    // requests one connection carries.
    static constexpr std::chrono::milliseconds wait{5000};
    static constexpr std::size_t requests_most = 16;
    // A kept connection is let go only after twice the 5 s its answers announce: a client
    // whose event loop was busy past that time (compiling a catalog's schemas takes seconds
    // under load) sends its next request on the connection before it has read the close,
    // and that request is lost.
    static constexpr std::chrono::milliseconds kept_idle = 2 * wait;

    void follow(int listening) { svr_sock_ = listening; }

    void serve(int socket) {
        served_socket = socket;
        served_connection = std::make_shared<const bool>(true);
        const Served served = serve_requests(socket);
        served_connection.reset();
        served_socket = -1;
        if (served == Served::ended) drop_connection(socket);
    }

private:
    enum class Served : std::uint8_t { ended, refused_and_closed };

    // The library's keep-alive loop, each head taken whole and bounded before it is read.
    Served serve_requests(int socket) {
        Connection connection(socket, wait);
        for (std::size_t served = 0; served < requests_most; ++served) {
            if (served > 0 && !connection.holds_bytes() && !next_request_comes(socket)) return Served::ended;
            switch (connection.next_head()) {
            case Head::complete: break;
            case Head::too_large: refuse_head(socket); return Served::refused_and_closed;
            case Head::partial:
            case Head::ended: return Served::ended;
            }
            bool closed = false;
            if (!process_request(connection, served + 1 == requests_most, closed, nullptr) || closed)
                return Served::ended;
        }
        return Served::ended;
    }

    // Waits for a kept connection's next request in short steps, so that a stop is seen soon.
    bool next_request_comes(int socket) const {
        const auto until = std::chrono::steady_clock::now() + kept_idle;
        while (svr_sock_ != INVALID_SOCKET) {
            const int ready = poll_for(socket, POLLIN, std::chrono::milliseconds(50));
            if (ready != 0) return ready > 0;
            if (std::chrono::steady_clock::now() >= until) return false;
        }
        return false;
    }
};

// Connections whose first request head is still arriving wait here on one poll, holding
// no worker; each is served once its head is in, and closed when it is not in time.
class HeadWait {
public:
    using Serve = std::function<void(int)>;

    HeadWait(std::chrono::milliseconds limit, Serve later)
        : limit_(limit), later_(std::move(later)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_ < 0) throw std::runtime_error("could not make the MCP connection waiting room");
        thread_ = std::thread([this] { run(); });
    }
    ~HeadWait() {
        stop();
        ::close(wake_);
    }
    HeadWait(const HeadWait&) = delete;
    HeadWait& operator=(const HeadWait&) = delete;

    // On a worker: serves the connection at once when its head is in, else keeps it.
    void take(int socket, const Serve& now) {
        switch (head_of(socket)) {
        case Head::complete: return now(socket);
        case Head::too_large: return refuse_head(socket);
        case Head::ended: return drop_connection(socket);
        case Head::partial: break;
        }
        {
            std::lock_guard lock(mutex_);
            if (!stopped_) {
                waiting_.push_back({socket, std::chrono::steady_clock::now() + limit_});
                socket = -1;
            }
        }
        if (socket >= 0) return drop_connection(socket);
        wake();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        for (const Waiting& left : waiting_) drop_connection(left.socket);
        waiting_.clear();
    }

private:
    struct Waiting {
        int socket;
        std::chrono::steady_clock::time_point until;
    };

    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    void run() {
        std::vector<pollfd> polled;
        for (;;) {
            auto next = std::chrono::steady_clock::time_point::max();
            polled.assign(1, pollfd{.fd = wake_, .events = POLLIN, .revents = 0});
            {
                std::lock_guard lock(mutex_);
                if (stopped_) return;
                for (const Waiting& one : waiting_) {
                    polled.push_back(pollfd{.fd = one.socket, .events = POLLIN, .revents = 0});
                    next = std::min(next, one.until);
                }
            }
            int wait_ms = -1;
            if (next != std::chrono::steady_clock::time_point::max()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
                wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
            }
            ::poll(polled.data(), polled.size(), wait_ms);
            std::uint64_t woken = 0;
            (void)!::read(wake_, &woken, sizeof woken);

            std::vector<int> ready;
            std::vector<int> ended;
            std::vector<int> too_large;
            {
                std::lock_guard lock(mutex_);
                const auto now = std::chrono::steady_clock::now();
                std::erase_if(waiting_, [&](const Waiting& one) {
                    const Head head = head_of(one.socket);
                    if (head == Head::complete) return ready.push_back(one.socket), true;
                    if (head == Head::too_large) return too_large.push_back(one.socket), true;
                    if (head == Head::ended || now >= one.until) return ended.push_back(one.socket), true;
                    return false;
                });
            }
            for (int socket : ended) drop_connection(socket);
            for (int socket : too_large) refuse_head(socket);
            for (int socket : ready) later_(socket);
        }
    }

    const std::chrono::milliseconds limit_;
    const Serve later_;
    const int wake_;
    std::mutex mutex_;
    std::vector<Waiting> waiting_;
    bool stopped_ = false;
    std::thread thread_;
};

// The listening side: every accepted connection passes the waiting room first.
class Front final : public httplib::Server {
public:
    explicit Front(std::function<void(int)> take) : take_(std::move(take)) {}
    int listening() const { return svr_sock_; }

private:
    bool process_and_close_socket(int socket) override {
        take_(socket);
        return true;
    }
    std::function<void(int)> take_;
};

// A refusal with a JSON-RPC error body, as the transport's peers read one.
void refuse(httplib::Response& response, int status, std::int32_t code, std::string_view message,
            const json& id = nullptr) {
    response.status = status;
    response.set_content(error_text(id, code, message), "application/json");
}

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

// Whether an Accept header takes `type`, by its name, its family's wildcard or */*.
bool accepts(std::string_view header, std::string_view type) {
    const std::string_view family = type.substr(0, type.find('/') + 1);
    while (!header.empty()) {
        std::string_view range = header.substr(0, header.find(','));
        header.remove_prefix(std::min(header.size(), range.size() + 1));
        range = range.substr(0, range.find(';'));
        while (!range.empty() && range.front() == ' ') range.remove_prefix(1);
        while (!range.empty() && range.back() == ' ') range.remove_suffix(1);
        if (same_ignoring_case(range, type) || range == "*/*" ||
            (range.size() == family.size() + 1 && range.back() == '*' &&
             same_ignoring_case(range.substr(0, family.size()), family)))
            return true;
    }
    return false;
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
        std::int64_t last_use = 0;  // under the State's mutex, as are credit and refilled
        std::int64_t credit = 0;    // the rate limit's budget, in nanoseconds of request time
        std::int64_t refilled = 0;  // when credit was last brought up to date
        bool streaming = false;     // an event stream is open
        // Requests being answered, under the State's mutex. Counted rather than read off use_count: the
        // sweeper holds copies for a moment, and a session it holds is not in use.
        std::size_t requests = 0;
        // The connection of the session's last request, and since when the sweeper has found
        // the session with no connection, no stream and no request (under the State's mutex).
        std::weak_ptr<const bool> connection;
        std::optional<std::int64_t> alone_since;
    };
    // Ends a request counted in `requests` when it goes.
    struct Running {
        State& state;
        Client& client;
        ~Running() {
            std::lock_guard lock(state.mutex);
            --client.requests;
        }
    };

    State(std::string token_text, std::string version_text, int port_number, bool control, std::string service_text,
          infra::Privilege level, Limits given);
    ~State();

    Handled gate(const httplib::Request& request, httplib::Response& response);
    void post(const httplib::Request& request, const httplib::ContentReader& reader, httplib::Response& response);
    void answer(const httplib::Request& request, const std::string& text, httplib::Response& response);
    void listen(const httplib::Request& request, httplib::Response& response);
    void erase(const httplib::Request& request, httplib::Response& response);
    void create_session(const json& body, const std::string& text, httplib::Response& response);
    void sweep();
    void stop();
    // Under `mutex`: whether the session may run one more request now.
    bool admit(Client& client, std::int64_t now);
    std::int64_t request_cost() const;
    // Under `mutex`: ends the least recently used session not in use, for a new one.
    std::shared_ptr<Client> evict_one();

    Limits limits;
    std::string token;
    Pool pool;
    Serving serving;
    HeadWait room;
    Front server;
    std::thread listener;
    std::atomic<bool> listener_done{false};
    std::mutex mutex;
    std::uint64_t pending = 0;
    std::size_t streams = 0;  // open event streams, under `mutex`
    std::map<std::string, std::shared_ptr<Client>> clients;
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
      room(limits.head_timeout, [this](int socket) { pool.enqueue([this, socket] { serving.serve(socket); }); }),
      server([this](int socket) { room.take(socket, [this](int ready) { serving.serve(ready); }); }),
      version(std::move(version_text)),
      control_allowed(control),
      privilege(level),
      service(std::move(service_text)) {
    if (token.size() < 32 || token.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error("MCP token must have at least 32 characters and no line breaks");

    server.new_task_queue = [this] { return new PoolQueue(pool); };
    for (httplib::Server* each : {static_cast<httplib::Server*>(&server), static_cast<httplib::Server*>(&serving)}) {
        each->set_read_timeout(5, 0);
        each->set_write_timeout(5, 0);
        each->set_keep_alive_max_count(16);
        each->set_keep_alive_timeout(5);
        each->set_payload_max_length(max_message_bytes);
    }
    // The library would set SO_REUSEPORT, letting a second server bind a port this one holds.
    // TCP_NODELAY, inherited by every accepted socket: an answer goes out in two writes, and
    // without it the second waits for the client's delayed acknowledgement, about 40 ms.
    server.set_socket_options([](auto socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    serving.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) { return gate(request, response); });
    // The library's own answer would carry the exception's text in a header.
    serving.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr thrown) {
        std::string text = "an unknown exception";
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const std::exception& error) {
            text = error.what();
        } catch (...) {}
        infra::log("mcp", "MCP request failed: " + text, infra::LogLevel::error);
        response.headers.clear();
        refuse(response, 500, rpc_code::internal_error, "the request failed; the program's log says why");
    });
    // The library announces the keep-alive set above (Keep-Alive: timeout=5, max=16) on every
    // answer; told the timeout, clients such as undici let an idle connection go before the
    // server does. An answer that closes its connection keeps nothing, so it says nothing.
    serving.set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.get_header_value("Connection") == "close") response.headers.erase("Keep-Alive");
    });
    serving.Post("/mcp", [this](const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& reader) { post(request, reader, response); });
    serving.Get("/mcp",
                [this](const httplib::Request& request, httplib::Response& response) { listen(request, response); });
    serving.Delete("/mcp",
                   [this](const httplib::Request& request, httplib::Response& response) { erase(request, response); });
    serving.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty() && response.status == 404)
            refuse(response, 404, rpc_code::method_not_found, "nothing is served here; the endpoint is /mcp");
    });

    if (static_cast<std::uint32_t>(port_number) > 65535) throw std::runtime_error("MCP port is outside 0..65535");
    if (port_number == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (server.bind_to_port("127.0.0.1", port_number)) {
        port = port_number;
    }
    if (port < 1) throw std::runtime_error("could not bind MCP loopback port");
    // The library listens with a backlog of five. Connections wait in the backlog while every
    // worker and the queue are taken, and past five the kernel drops their handshakes: each
    // such client then waits a second or more for its retry.
    if (::listen(server.listening(), SOMAXCONN) != 0) {
        const int error = errno;
        ::close(server.listening());  // the library closes it only once it has run
        throw std::runtime_error(std::string("could not listen on the MCP loopback port: ") + std::strerror(error));
    }
    serving.follow(server.listening());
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
            refuse(response, 403, rpc_code::server_refused, "requests from another origin are refused");
            response.set_header("Connection", "close");
            return Handled::Handled;
        }
    }
    // A foreign Host is a rebound name reaching the loopback.
    const std::string host = request.get_header_value("Host");
    if (!same_ignoring_case(host, own_hosts[0]) && !same_ignoring_case(host, own_hosts[1])) {
        refuse(response, 403, rpc_code::server_refused, "requests naming another host are refused");
        response.set_header("Connection", "close");
        return Handled::Handled;
    }
    // The scheme's name is matched in any case, the token byte for byte.
    const std::string given = request.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (given.size() < scheme.size() || !same_ignoring_case(std::string_view(given).substr(0, scheme.size()), scheme) ||
        !same_bytes(std::string_view(given).substr(scheme.size()), token)) {
        refuse(response, 401, rpc_code::server_refused,
               "the bearer token is missing or wrong; use the token of /settings/mcp/token-file");
        response.set_header("WWW-Authenticate", "Bearer");
        response.set_header("Connection", "close");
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
    // A refused request moves `refilled` too, so the time it waited is not counted twice.
    client.credit = std::min(most, client.credit + std::max<std::int64_t>(now - client.refilled, 0));
    client.refilled = std::max(client.refilled, now);
    if (client.credit < cost) return false;
    client.credit -= cost;
    return true;
}

void HttpServer::State::post(const httplib::Request& request, const httplib::ContentReader& reader,
                             httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    const auto too_large = [&] {
        // The rest of the body is never read, so the connection cannot carry another request.
        response.set_header("Connection", "close");
        refuse(response, 413, rpc_code::invalid_request, "a message may have at most 1 MiB; send a smaller one");
    };
    // Counted as it arrives, chunked or not, and refused before more is kept.
    if (const std::string length = request.get_header_value("Content-Length");
        length.size() > 7 || (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > max_message_bytes))
        return too_large();
    std::string body;
    bool over = false;
    std::size_t dropped = 0;
    const bool whole = reader([&](const char* data, std::size_t size) {
        // Past the limit the rest is read and dropped, up to a bound: the library keeps the
        // connection after this answer whatever it says, and would take the unread body for
        // the next request and answer that too.
        if (over || body.size() + size > max_message_bytes) {
            over = true;
            dropped += size;
            return dropped <= 16 * max_message_bytes;
        }
        body.append(data, size);
        return true;
    });
    if (over) return too_large();
    if (!whole) {
        response.set_header("Connection", "close");
        return refuse(response, 400, rpc_code::parse_error, "the message body could not be read whole");
    }
    answer(request, body, response);
}

void HttpServer::State::answer(const httplib::Request& request, const std::string& text, httplib::Response& response) {
    // Too deep to copy safely: as unparsable, so the protocol answers it.
    const json body = nests_deeper(text, max_message_depth) ? json(json::value_t::discarded)
                                                            : json::parse(text, nullptr, false);
    if (!request.get_header_value("Content-Type").starts_with("application/json"))
        return refuse(response, 415, rpc_code::invalid_request,
                      "a message must be sent as Content-Type: application/json", member_or_null(body, "id"));
    const std::string accept = request.get_header_value("Accept");
    if (!accepts(accept, "application/json") || !accepts(accept, "text/event-stream"))
        return refuse(response, 406, rpc_code::invalid_request,
                      "a client must accept application/json and text/event-stream", member_or_null(body, "id"));
    const bool initialize = body.is_object() && body.contains("method") && body["method"] == "initialize";
    const std::string id = request.get_header_value("Mcp-Session-Id");
    std::string revision = request.get_header_value("MCP-Protocol-Version");
    if (revision.empty()) revision = std::string(protocol_revisions.front());

    // Before the session and the revision: a client probing for a later revision's method
    // (server/discover) must hear "Method not found" to fall back to initialize, with or
    // without a session and whatever revision it names.
    if (body.is_object() && body.contains("id") && body.contains("method") && body["method"].is_string() &&
        !known_method(body["method"].get_ref<const std::string&>()))
        return send_json(response,
                         error_text(member_or_null(body, "id"), rpc_code::method_not_found, "Method not found"));

    if (!initialize && !supported_revision(revision)) {
        json supported = json::array();
        for (std::string_view known : protocol_revisions) supported.push_back(known);
        response.status = 400;
        response.set_content(dump_json({{"error",
                                         {{"code", rpc_code::unsupported_protocol_version},
                                          {"data", {{"requested", valid_utf8(revision)}, {"supported", supported}}},
                                          {"message", "Unsupported protocol version"}}},
                                        {"id", member_or_null(body, "id")},
                                        {"jsonrpc", "2.0"}}),
                             "application/json");
        return;
    }
    if (initialize && id.empty()) return create_session(body, text, response);
    if (id.empty())
        return refuse(response, 400, rpc_code::invalid_request,
                      "no Mcp-Session-Id: send initialize first and then its session id", member_or_null(body, "id"));

    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(mutex);
        auto found = clients.find(id);
        if (found == clients.end())
            return refuse(response, 404, rpc_code::session_not_found, "no such session: it ended; initialize a new one",
                          member_or_null(body, "id"));
        const std::int64_t now = limits.clock();
        if (!admit(*found->second, now)) {
            response.set_header("Retry-After", "1");
            return refuse(response, 429, rpc_code::server_refused,
                          "too many requests in this session; wait a second and retry", member_or_null(body, "id"));
        }
        found->second->last_use = now;
        found->second->connection = served_connection;
        found->second->alone_since.reset();
        ++found->second->requests;
        client = found->second;
    }
    const Running running{*this, *client};
    std::optional<std::string> reply = client->protocol.handle(text);
    if (initialize) response.set_header("Mcp-Session-Id", id);
    if (reply) {
        send_json(response, std::move(*reply));
    } else {
        response.status = 202;
    }
}

void HttpServer::State::create_session(const json& body, const std::string& text, httplib::Response& response) {
    try {
        auto request_id = body.find("id");
        if (body.value("jsonrpc", json()) != "2.0" || request_id == body.end() ||
            !(request_id->is_string() || request_id->is_number_integer()))
            throw std::runtime_error("initialize requires a JSON-RPC request ID");
        check_initialize_params(body.contains("params") ? body["params"] : json::object());
    } catch (const std::exception& error) {
        send_json(response, error_text(member_or_null(body, "id"), rpc_code::invalid_params, error.what()));
        return;
    }
    std::shared_ptr<Client> evicted;
    {
        std::lock_guard lock(mutex);
        if (clients.size() + pending >= limits.sessions) evicted = evict_one();
        if (clients.size() + pending >= limits.sessions) {
            const std::size_t live = clients.size() + pending;
            response.set_header("Retry-After", "1");
            return refuse(response, 503, rpc_code::server_refused,
                          std::to_string(live) +
                              " sessions are in use: each runs a request, holds an event stream or holds control; "
                              "end one with DELETE /mcp and its Mcp-Session-Id, or retry once one of them is done",
                          member_or_null(body, "id"));
        }
        ++pending;
    }
    if (evicted) {
        infra::log("mcp", "MCP session ended for a new one: it was the least recently used of those not in use",
                   infra::LogLevel::info);
        {
            std::lock_guard lock(evicted->mutex);
            evicted->protocol.close();
        }
        evicted.reset();  // after the unlock: the mutex goes with the session
    }
    // Given back when the session enters the table, under the same lock: counted in both at
    // once, the table and the reservations would seem over the bound, and a racing initialize
    // would end a session and then refuse its own, leaving the table one short.
    struct Reservation {
        State& state;
        enum class Held : std::uint8_t { yes, no } held = Held::yes;
        ~Reservation() {
            if (held == Held::no) return;
            std::lock_guard lock(state.mutex);
            --state.pending;
        }
    } reservation{*this};

    auto client = std::make_shared<Client>(*this);
    client->last_use = limits.clock();
    client->connection = served_connection;
    client->refilled = client->last_use;
    client->credit = request_cost() * std::max<std::uint32_t>(limits.burst, 1);
    std::optional<std::string> reply = client->protocol.handle(text);
    if (!reply) return refuse(response, 400, rpc_code::invalid_request, "initialize must be a request with an id");
    const json answer = json::parse(*reply, nullptr, false);
    if (answer.is_object() && answer.contains("result")) {
        std::string id;
        {
            std::lock_guard lock(mutex);
            // A drawn id that is taken is drawn again, so no live session is replaced.
            do id = random_session_id();
            while (clients.contains(id));
            clients.emplace(id, client);
            --pending;
            reservation.held = Reservation::Held::no;
        }
        response.set_header("Mcp-Session-Id", id);
    }
    send_json(response, std::move(*reply));
}

std::shared_ptr<HttpServer::State::Client> HttpServer::State::evict_one() {
    auto oldest = clients.end();
    for (auto entry = clients.begin(); entry != clients.end(); ++entry) {
        Client& client = *entry->second;
        // In use (a request running, a stream open, control held): kept, however long ago it
        // was last used. Any other may go, however recently: health checks that never end
        // their sessions would otherwise fill the table and lock agents out.
        if (client.requests != 0 || client.streaming) continue;
        if (client.protocol.in_control() != Protocol::InControl::no) continue;
        if (oldest == clients.end() || client.last_use < oldest->second->last_use) oldest = entry;
    }
    if (oldest == clients.end()) return nullptr;
    std::shared_ptr<Client> ended = std::move(oldest->second);
    clients.erase(oldest);
    return ended;
}

void HttpServer::State::listen(const httplib::Request& request, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    if (!accepts(request.get_header_value("Accept"), "text/event-stream"))
        return refuse(response, 406, rpc_code::invalid_request, "an event stream needs Accept: text/event-stream");
    const std::string revision = request.get_header_value("MCP-Protocol-Version");
    std::string id = request.get_header_value("Mcp-Session-Id");
    if (!revision.empty() && !supported_revision(revision))
        return refuse(response, 400, rpc_code::invalid_request,
                      "unsupported MCP-Protocol-Version; use one initialize agreed");
    if (id.empty()) return refuse(response, 400, rpc_code::invalid_request, "no Mcp-Session-Id: send initialize first");
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(mutex);
        auto found = clients.find(id);
        if (found == clients.end())
            return refuse(response, 404, rpc_code::session_not_found,
                          "no such session: it ended; initialize a new one");
        found->second->last_use = limits.clock();
        ++found->second->requests;
        client = found->second;
    }
    const Running running{*this, *client};  // until the stream is marked
    // The log lives as long as the protocol, which lives as long as the client held here.
    std::shared_ptr<Events> events = client->protocol.event_log();
    std::uint64_t after = 0;
    if (const std::string resumed = request.get_header_value("Last-Event-ID"); !resumed.empty()) {
        const std::optional<std::uint64_t> sequence = parse_last_event_id(resumed, id);
        if (!sequence || *sequence > events->last_sequence())
            return refuse(response, 400, rpc_code::invalid_request, "Last-Event-ID names no event of this session");
        after = *sequence;
    }
    if (!events->claim_stream())
        return refuse(response, 409, rpc_code::server_refused, "this session already has an event stream open");
    {
        std::lock_guard lock(mutex);
        if (streams >= limits.streams) {
            events->release_stream();
            return refuse(response, 503, rpc_code::server_refused,
                          std::to_string(streams) + " event streams are open, the most there may be; close one");
        }
        ++streams;
        client->streaming = true;
    }
    StreamWriter writer{.touch =
                            [this, client] {
                                std::lock_guard lock(mutex);
                                client->last_use = limits.clock();
                            },
                        .events = events,
                        .session = std::move(id),
                        .after = after,
                        .hung_up = [socket = served_socket] { return socket >= 0 && peer_gone(socket); }};
    // The connection ends with the stream, so no client may pool it for its next request.
    response.set_header("Connection", "close");
    response.set_chunked_content_provider(
        "text/event-stream",
        [writer = std::move(writer)](std::size_t, httplib::DataSink& sink) mutable {
            return writer.turn([&](std::string_view bytes) { return sink.write(bytes.data(), bytes.size()); },
                               [&] { sink.done(); });
        },
        [this, events, client](bool) {
            events->release_stream();
            std::lock_guard lock(mutex);
            --streams;
            client->streaming = false;
            client->last_use = limits.clock();
        });
}

void HttpServer::State::erase(const httplib::Request& request, httplib::Response& response) {
    const std::string id = request.get_header_value("Mcp-Session-Id");
    if (id.empty())
        return refuse(response, 400, rpc_code::invalid_request, "no Mcp-Session-Id: name the session to end");
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(mutex);
        auto found = clients.find(id);
        if (found == clients.end())
            return refuse(response, 404, rpc_code::session_not_found, "no such session: it has ended already");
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
    std::vector<std::shared_ptr<Client>> lapsed;
    {
        std::lock_guard lock(mutex);
        const std::int64_t now = limits.clock();
        for (auto entry = clients.begin(); entry != clients.end();) {
            const bool idle = !entry->second->streaming && entry->second->requests == 0;
            if (idle && now - entry->second->last_use > limits.idle_ns) {
                expired.push_back(std::move(entry->second));
                entry = clients.erase(entry);
                continue;
            }
            // Control outlives no agent: with no connection, no stream and no request for the
            // lapse, it goes back to the console.
            Client& client = *entry->second;
            if (!idle || !client.connection.expired()) {
                client.alone_since.reset();
            } else if (!client.alone_since) {
                client.alone_since = now;
            } else if (now - *client.alone_since >= limits.control_lapse_ns) {
                lapsed.push_back(entry->second);
            }
            kept.push_back(entry->second);
            ++entry;
        }
    }
    expired.clear();  // each session closes as its client goes
    for (const std::shared_ptr<Client>& client : lapsed) client->protocol.lapse_control();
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
    pool.lift_bound();
    room.stop();
    server.stop();
    serving.follow(-1);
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
