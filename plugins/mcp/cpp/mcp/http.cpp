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
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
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

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The most a request head may hold, and any one line of it (the HTTP library's own bound).
constexpr std::size_t head_most = 16384;
constexpr std::size_t head_line_most = 8192;

constexpr std::string_view head_too_large = "a request head may have at most 16 KiB, and a line 8 KiB";
constexpr std::string_view body_too_large = "a message may have at most 1 MiB; send a smaller one";
constexpr std::string_view bad_chunk =
    "a chunk of the body could not be read: each begins with its size in hex on a line of its own";

// What the bytes read from a connection hold of its next request.
struct Arrival {
    enum class Kind : std::uint8_t { head_arriving, body_arriving, whole, refused };
    Kind kind = Kind::head_arriving;
    std::size_t size = 0;  // whole: the bytes of the request
    int status = 0;        // refused: the answer's status and what it says
    std::string_view message;
};

Arrival arrived(Arrival::Kind kind, std::size_t size = 0) {
    Arrival arrival;
    arrival.kind = kind;
    arrival.size = size;
    return arrival;
}

Arrival refused(int status, std::string_view message) {
    Arrival arrival = arrived(Arrival::Kind::refused);
    arrival.status = status;
    arrival.message = message;
    return arrival;
}

bool token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A method, a target and the version, one blank apart.
bool request_line_readable(std::string_view line) {
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) return false;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, last - first - 1);
    const std::string_view version = line.substr(last + 1);
    return !method.empty() && std::ranges::all_of(method, token_char) && !target.empty() &&
           std::ranges::none_of(target, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }) &&
           (version == "HTTP/1.1" || version == "HTTP/1.0");
}

// A chunked body from `at`: whole once its last chunk and trailers are in.
Arrival chunked_from(std::string_view bytes, std::size_t at) {
    const Arrival arriving = arrived(Arrival::Kind::body_arriving);
    std::size_t data = 0;
    for (;;) {
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos)
            return bytes.size() - at > head_line_most ? refused(400, bad_chunk) : arriving;
        std::string_view line = bytes.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trimmed(line.substr(0, line.find(';')));
        std::size_t size = 0;
        const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (line.empty() || line.size() > 8 || error != std::errc() || stop != line.data() + line.size())
            return refused(400, bad_chunk);
        at = end + 1;
        if (size == 0) {
            for (std::size_t trailers = 0;;) {
                const std::size_t next = bytes.find('\n', at);
                if (next == std::string_view::npos) return arriving;
                const bool empty = next == at || (next == at + 1 && bytes[at] == '\r');
                trailers += next + 1 - at;
                at = next + 1;
                if (empty) return arrived(Arrival::Kind::whole, at);
                if (trailers > head_most) return refused(431, head_too_large);
            }
        }
        data += size;
        if (data > max_message_bytes) return refused(413, body_too_large);
        if (bytes.size() < at + size + 2) return arriving;
        if (bytes.substr(at + size, 2) != "\r\n") return refused(400, bad_chunk);
        at += size + 2;
    }
}

// How far the next request has come in `bytes`, or why it is refused. The head is read as
// the HTTP library would, so that what it frames here it frames the same way; a body whose
// length cannot be told for sure is refused, never guessed.
Arrival arrival_of(std::string_view bytes) {
    std::size_t at = 0;
    std::optional<std::string_view> length;
    bool chunked = false;
    for (bool first = true;; first = false) {
        const std::size_t end = bytes.find('\n', at);
        const std::size_t line_size = (end == std::string_view::npos ? bytes.size() : end) - at;
        if (line_size > head_line_most) return refused(431, head_too_large);
        if (end == std::string_view::npos) return bytes.size() >= head_most ? refused(431, head_too_large) : Arrival{};
        if (end + 1 > head_most) return refused(431, head_too_large);
        std::string_view line = bytes.substr(at, line_size);
        at = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (first) {
            if (!request_line_readable(line))
                return refused(400,
                               "the request line could not be read: a request begins with a method, a path and "
                               "HTTP/1.1");
            continue;
        }
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        if (colon == std::string_view::npos || name.empty() || !std::ranges::all_of(name, token_char))
            return refused(400, "a header line could not be read: each is a name, a colon and a value");
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (same_ignoring_case(name, "Content-Length")) {
            if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }) ||
                (length && *length != value))
                return refused(400, "Content-Length must be one whole number of bytes, 0 or more");
            length = value;
        } else if (same_ignoring_case(name, "Transfer-Encoding")) {
            if (chunked || !same_ignoring_case(value, "chunked"))
                return refused(400,
                               "only Transfer-Encoding: chunked is understood; or send the body with "
                               "Content-Length");
            chunked = true;
        }
    }
    if (chunked && length)
        return refused(400, "a request may not carry both Transfer-Encoding and Content-Length; send one of them");
    if (chunked) return chunked_from(bytes, at);
    std::size_t size = 0;
    if (length) {
        const std::string_view digits = length->substr(std::min(length->find_first_not_of('0'), length->size()));
        if (digits.size() > 7) return refused(413, body_too_large);
        std::from_chars(digits.data(), digits.data() + digits.size(), size);
        if (size > max_message_bytes) return refused(413, body_too_large);
    }
    if (bytes.size() - at < size) return arrived(Arrival::Kind::body_arriving);
    return arrived(Arrival::Kind::whole, at + size);
}

std::string_view reason_of(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
    }
}

std::string refusal_text(int status, std::string_view message) {
    const std::string body = error_text(nullptr, rpc_code::invalid_request, message);
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) +
           "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

void drop_connection(int socket) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

int poll_for(int socket, short events, std::chrono::milliseconds wait) {
    pollfd polled{.fd = socket, .events = events, .revents = 0};
    int ready = 0;
    do ready = ::poll(&polled, 1, static_cast<int>(wait.count()));
    while (ready < 0 && errno == EINTR);
    return ready;
}

using Time = std::chrono::steady_clock::time_point;

// A connection between requests: while its next request arrives it waits in the room and
// holds no worker.
struct Held {
    int socket = -1;
    std::string bytes;       // what has come of the next request, and any after it
    std::size_t served = 0;  // requests the connection has carried
    // Lives as long as the connection: a session keeps a weak reference to the one that
    // carried its last request, so it knows whether its agent is still connected.
    std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
    // Kept alive with nothing sent yet; its head arriving; its body arriving; answered with
    // a refusal and read to its end so that the client reads the answer before the close.
    enum class Stage : std::uint8_t { idle, head, body, closing };
    Stage stage = Stage::head;
    Time until;
    std::size_t dropped = 0;  // closing: bytes read and thrown away
};

// Reads what the connection has ready, without waiting; false once it has ended.
bool read_ready(Held& held, std::size_t most) {
    char bytes[16384];
    for (std::size_t read = 0; read < most;) {
        ssize_t got = 0;
        do got = ::recv(held.socket, bytes, sizeof bytes, MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        read += static_cast<std::size_t>(got);
        if (held.stage == Held::Stage::closing)
            held.dropped += static_cast<std::size_t>(got);
        else
            held.bytes.append(bytes, static_cast<std::size_t>(got));
    }
    return true;
}

// One kept-alive connection as the library reads it: the room has read the request whole,
// so the library reads it from the buffer.
class Connection final : public httplib::Stream {
public:
    Connection(int socket, std::chrono::milliseconds wait, std::string bytes)
        : socket_(socket), wait_(wait), buffered_(std::move(bytes)) {}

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

    // What the client sent after the requests read so far (a client that pipelines).
    std::string_view unread() const { return std::string_view(buffered_).substr(taken_); }
    std::string take_unread() {
        buffered_.erase(0, taken_);
        taken_ = 0;
        return std::move(buffered_);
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
// The served connection's life, for the session its request reaches.
thread_local std::shared_ptr<const bool> served_connection;

// The server that runs the routes: it accepts nothing itself and follows the front's
// listening socket, to know it still serves.
class Serving final : public httplib::Server {
public:
    // How long a read and a write may take, and how many requests one connection carries.
    static constexpr std::chrono::milliseconds wait{5000};
    static constexpr std::size_t requests_most = 16;

    void follow(int listening) { svr_sock_ = listening; }
    // Where a kept connection waits for its next request.
    void give_back_to(std::function<void(Held)> room) { room_ = std::move(room); }

    // Serves the whole request the connection holds, and any whole one pipelined after it.
    void serve(Held held) {
        served_socket = held.socket;
        served_connection = held.alive;
        Connection connection(held.socket, wait, std::move(held.bytes));
        bool kept = true;
        do {
            bool closed = false;
            const bool last = ++held.served >= requests_most;
            kept = process_request(connection, last, closed, nullptr) && !closed && !last;
        } while (kept && arrival_of(connection.unread()).kind == Arrival::Kind::whole);
        served_connection.reset();
        served_socket = -1;
        if (!kept) {
            // Before the close: once its client has seen the close, its session knows it gone.
            held.alive.reset();
            return drop_connection(held.socket);
        }
        held.bytes = connection.take_unread();
        held.stage = Held::Stage::idle;
        room_(std::move(held));
    }

private:
    std::function<void(Held)> room_;
};

// How long connections may wait in the room, and how many in each stage.
struct RoomBounds {
    std::chrono::milliseconds head;
    std::chrono::milliseconds body;
    std::chrono::milliseconds kept;
    std::size_t arriving;  // connections idle, or with a head arriving, in each stage
    std::size_t bodies;    // connections with a body arriving, and answered ones being closed
};

// Connections whose next request is still arriving wait here on one poll, holding no
// worker: each is served once its request is whole, refused when it cannot be, and closed
// when it is not in time. Past a stage's bound the connection that has waited longest there
// goes as if its time were up, so the newest always find room.
class Room {
public:
    using Serve = std::function<void(Held)>;

    Room(RoomBounds bounds, Serve later)
        : bounds_(bounds), later_(std::move(later)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_ < 0) throw std::runtime_error("could not make the MCP connection waiting room");
        thread_ = std::thread([this] { run(); });
    }
    ~Room() {
        stop();
        ::close(wake_);
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    // A new connection, on a worker: served there at once when its request is in already.
    void take(int socket, const Serve& now) {
        Held held;
        held.socket = socket;
        held.until = std::chrono::steady_clock::now() + bounds_.head;
        if (!read_ready(held, max_message_bytes + head_most)) return drop_connection(socket);
        if (arrival_of(held.bytes).kind == Arrival::Kind::whole) return now(std::move(held));
        keep(std::move(held));
    }

    // A connection to wait for its next request, from any thread.
    void keep(Held held) {
        const auto now = std::chrono::steady_clock::now();
        if (held.stage == Held::Stage::idle) held.until = now + bounds_.kept;
        {
            std::lock_guard lock(mutex_);
            if (!stopped_) {
                incoming_.push_back(std::move(held));
                held.socket = -1;
            }
        }
        if (held.socket >= 0) return drop_connection(held.socket);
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
        for (const Held& left : incoming_) drop_connection(left.socket);
        incoming_.clear();
    }

private:
    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    std::size_t bound_of(Held::Stage stage) const {
        return stage == Held::Stage::body || stage == Held::Stage::closing ? bounds_.bodies : bounds_.arriving;
    }

    // Answers with a refusal, then reads the rest for a moment before closing.
    void refuse(Held& held, int status, std::string_view message, Time now) {
        const std::string answer = refusal_text(status, message);
        (void)!::send(held.socket, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(held.socket, SHUT_WR);
        held.stage = Held::Stage::closing;
        held.bytes = std::string();
        held.until = now + std::chrono::milliseconds(500);
    }

    // A client that waits to be asked for its body (Expect: 100-continue, as curl sends with
    // a larger one) is asked here, where the body is read; the line goes, so that the library
    // does not ask again.
    static void continue_if_expected(Held& held) {
        const std::size_t end = held.bytes.find("\r\n\r\n");
        if (end == std::string::npos) return;
        for (std::size_t at = held.bytes.find("\r\n"); at != std::string::npos && at < end;) {
            const std::size_t next = held.bytes.find("\r\n", at + 2);
            const std::string_view line = std::string_view(held.bytes).substr(at + 2, next - at - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos && same_ignoring_case(line.substr(0, colon), "Expect") &&
                same_ignoring_case(trimmed(line.substr(colon + 1)), "100-continue")) {
                static constexpr std::string_view asked = "HTTP/1.1 100 Continue\r\n\r\n";
                (void)!::send(held.socket, asked.data(), asked.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                held.bytes.erase(at, next - at);
                return;
            }
            at = next;
        }
    }

    // After its bytes changed: whether the connection stays in the room.
    bool settle(Held& held, Time now) {
        if (held.stage == Held::Stage::closing) return held.dropped <= 16 * max_message_bytes;
        if (held.bytes.empty()) return true;
        const Arrival arrival = arrival_of(held.bytes);
        switch (arrival.kind) {
        case Arrival::Kind::whole:
            later_(std::move(held));
            held.socket = -1;
            return false;
        case Arrival::Kind::refused: refuse(held, arrival.status, arrival.message, now); return true;
        case Arrival::Kind::head_arriving:
            if (held.stage == Held::Stage::idle) {
                held.stage = Held::Stage::head;
                held.until = now + bounds_.head;
            }
            return true;
        case Arrival::Kind::body_arriving:
            if (held.stage != Held::Stage::body) {
                held.stage = Held::Stage::body;
                held.until = now + bounds_.body;
                continue_if_expected(held);
            }
            return true;
        }
        return true;
    }

    // Its time is up: whether the connection stays in the room (a late body is answered).
    bool expire(Held& held, Time now) {
        if (held.stage != Held::Stage::body) return false;
        refuse(held, 408,
               "the request body did not arrive whole within " +
                   std::to_string(std::chrono::ceil<std::chrono::seconds>(bounds_.body).count()) +
                   " s; send it at once",
               now);
        return true;
    }

    void run() {
        std::vector<Held> held;
        std::vector<pollfd> polled;
        for (;;) {
            std::vector<Held> came;
            {
                std::lock_guard lock(mutex_);
                if (stopped_) break;
                came.swap(incoming_);
            }
            auto now = std::chrono::steady_clock::now();
            for (Held& one : came)
                if (settle(one, now)) held.push_back(std::move(one));

            // Past a stage's bound, the longest waiting there go first.
            for (const Held::Stage stage :
                 {Held::Stage::idle, Held::Stage::head, Held::Stage::body, Held::Stage::closing}) {
                std::vector<std::size_t> in;
                for (std::size_t i = 0; i < held.size(); ++i)
                    if (held[i].stage == stage) in.push_back(i);
                if (in.size() <= bound_of(stage)) continue;
                std::ranges::sort(in, {}, [&](std::size_t i) { return held[i].until; });
                in.resize(in.size() - bound_of(stage));
                for (std::size_t i : in) held[i].until = now;
            }

            polled.assign(1, pollfd{.fd = wake_, .events = POLLIN, .revents = 0});
            Time next = Time::max();
            for (const Held& one : held) {
                polled.push_back(pollfd{.fd = one.socket, .events = POLLIN, .revents = 0});
                next = std::min(next, one.until);
            }
            int wait_ms = -1;
            if (next != Time::max()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
                wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
            }
            ::poll(polled.data(), polled.size(), wait_ms);
            std::uint64_t woken = 0;
            (void)!::read(wake_, &woken, sizeof woken);

            now = std::chrono::steady_clock::now();
            std::vector<Held> kept;
            kept.reserve(held.size());
            for (std::size_t i = 0; i < held.size(); ++i) {
                Held& one = held[i];
                bool stays = true;
                if (polled[i + 1].revents != 0) {
                    // A bounded read each turn, so one fast sender cannot starve the rest.
                    const bool open = read_ready(one, 4 * 16384);
                    stays = settle(one, now) && open;
                    if (!stays && one.socket < 0) continue;  // handed to a worker
                }
                if (stays && now >= one.until) stays = expire(one, now);
                if (stays) {
                    kept.push_back(std::move(one));
                } else if (one.socket >= 0) {
                    drop_connection(one.socket);
                }
            }
            held.swap(kept);
        }
        for (const Held& left : held) drop_connection(left.socket);
    }

    const RoomBounds bounds_;
    const Serve later_;
    const int wake_;
    std::mutex mutex_;
    std::vector<Held> incoming_;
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
        std::int64_t last_use = 0;  // under the State's mutex, as are the fields below
        std::int64_t born = 0;
        std::int64_t last_request = 0;  // a stream's turns do not count
        // Before initialized, after it, and past the first request after it.
        enum class Start : std::uint8_t { initializing, initialized, settled } start = Start::initializing;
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
    // Where a session stands after one more message to it.
    static Client::Start settled_by(Client::Start start, const json& message) {
        if (start != Client::Start::initializing) return Client::Start::settled;
        return member_or_null(message, "method") == "notifications/initialized" ? Client::Start::initialized : start;
    }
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
    // Whether the connection that carries an initialize closes after its answer.
    enum class Carrier : std::uint8_t { kept, closing };
    void create_session(const json& body, const std::string& text, Carrier carrier, httplib::Response& response);
    void sweep();
    void stop();
    // Under `mutex`: whether the session may run one more request now.
    bool admit(Client& client, std::int64_t now);
    std::int64_t request_cost() const;
    // The room a session waits in: bare until its initialized, live from then on.
    enum class Place : std::uint8_t { bare, live };
    static Place place_of(const Client& client) {
        return client.start == Client::Start::initializing ? Place::bare : Place::live;
    }
    // Under `mutex`: how many sessions hold a place in `place`.
    std::size_t held(Place place) const;
    // Under `mutex`: takes out of `place` the session first to give way, if any may.
    std::shared_ptr<Client> give_way(Place place, std::int64_t now);
    // Closes a session taken out of the table, after `mutex` is unlocked.
    static void end_given_way(std::shared_ptr<Client> ended, const char* why);

    Limits limits;
    std::string token;
    Pool pool;
    Serving serving;
    Room room;
    Front server;
    std::thread listener;
    std::atomic<bool> listener_done{false};
    std::mutex mutex;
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
      room(RoomBounds{.head = limits.head_timeout,
                      .body = limits.body_timeout,
                      .kept = 2 * Serving::wait,
                      .arriving = limits.arriving,
                      .bodies = limits.bodies},
           [this](Held held) { pool.enqueue([this, held = std::move(held)] { serving.serve(held); }); }),
      server([this](int socket) { room.take(socket, [this](Held ready) { serving.serve(std::move(ready)); }); }),
      version(std::move(version_text)),
      control_allowed(control),
      privilege(level),
      service(std::move(service_text)) {
    if (token.size() < 32 || token.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error("MCP token must have at least 32 characters and no line breaks");

    server.new_task_queue = [this] { return new PoolQueue(pool); };
    serving.give_back_to([this](Held held) { room.keep(std::move(held)); });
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
        !known_method(body["method"].get_ref<const std::string&>())) {
        // Still a request of its session, though the session never sees it.
        std::lock_guard lock(mutex);
        if (auto found = clients.find(id); found != clients.end()) {
            found->second->last_request = limits.clock();
            found->second->start = settled_by(found->second->start, body);
        }
        return send_json(response,
                         error_text(member_or_null(body, "id"), rpc_code::method_not_found, "Method not found"));
    }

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
    if (initialize && id.empty())
        return create_session(
            body, text, request.get_header_value("Connection") == "close" ? Carrier::closing : Carrier::kept, response);
    if (id.empty())
        return refuse(response, 400, rpc_code::invalid_request,
                      "no Mcp-Session-Id: send initialize first and then its session id", member_or_null(body, "id"));

    std::shared_ptr<Client> client;
    std::shared_ptr<Client> evicted;
    std::shared_ptr<Client> refused;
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
        const Client::Start next = settled_by(found->second->start, body);
        if (next == Client::Start::initialized && found->second->start == Client::Start::initializing) {
            // From the bare room to a live place, which one gives way for if all are held.
            if (held(Place::live) >= limits.sessions) evicted = give_way(Place::live, now);
            if (held(Place::live) >= limits.sessions) {
                refused = std::move(found->second);
                clients.erase(found);
            }
        }
        if (!refused) {
            found->second->last_use = now;
            found->second->last_request = now;
            found->second->start = next;
            found->second->connection = served_connection;
            found->second->alone_since.reset();
            ++found->second->requests;
            client = found->second;
        }
    }
    end_given_way(std::move(evicted),
                  "MCP session ended for a newly initialized one: it was the first to give way of those not in use");
    if (refused) {
        end_given_way(std::move(refused),
                      "MCP session ended: every place was held by a session in use when it sent initialized");
        response.set_header("Retry-After", "1");
        return refuse(response, 503, rpc_code::server_refused,
                      std::to_string(limits.sessions) +
                          " sessions are in use: each runs a request, holds control or has just begun; this one "
                          "ended: end one with DELETE /mcp and its Mcp-Session-Id, or initialize again in a second",
                      member_or_null(body, "id"));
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

void HttpServer::State::create_session(const json& body, const std::string& text, Carrier carrier,
                                       httplib::Response& response) {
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
    auto client = std::make_shared<Client>(*this);
    client->last_use = limits.clock();
    client->born = client->last_use;
    client->last_request = client->last_use;
    // A connection that closes after this answer is gone for the session from the start.
    if (carrier == Carrier::kept) client->connection = served_connection;
    client->refilled = client->last_use;
    client->credit = request_cost() * std::max<std::uint32_t>(limits.burst, 1);
    std::optional<std::string> reply = client->protocol.handle(text);
    if (!reply) return refuse(response, 400, rpc_code::invalid_request, "initialize must be a request with an id");
    const json answer = json::parse(*reply, nullptr, false);
    if (!answer.is_object() || !answer.contains("result")) return send_json(response, std::move(*reply));
    // A place in the bare room is found and taken under one lock, after the answer is made:
    // initializes that race each see the room as it stands, and none ends a session for a
    // place it then does not take.
    std::shared_ptr<Client> evicted;
    std::string id;
    {
        std::lock_guard lock(mutex);
        if (held(Place::bare) >= limits.bare_sessions) evicted = give_way(Place::bare, limits.clock());
        if (held(Place::bare) >= limits.bare_sessions) {
            response.set_header("Retry-After", "1");
            return refuse(response, 503, rpc_code::server_refused,
                          std::to_string(limits.bare_sessions) +
                              " sessions that have not sent initialized are running requests; retry in a second",
                          member_or_null(body, "id"));
        }
        // A drawn id that is taken is drawn again, so no live session is replaced.
        do id = random_session_id();
        while (clients.contains(id));
        clients.emplace(id, client);
    }
    end_given_way(std::move(evicted),
                  "MCP session ended for a new one: it was the oldest of those that never sent initialized");
    response.set_header("Mcp-Session-Id", id);
    send_json(response, std::move(*reply));
}

std::size_t HttpServer::State::held(Place place) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(clients, [&](const auto& entry) { return place_of(*entry.second) == place; }));
}

std::shared_ptr<HttpServer::State::Client> HttpServer::State::give_way(Place place, std::int64_t now) {
    // Kept whatever else holds the room: a session in use (a request running, control held),
    // and one that has sent initialized and not yet made its first request, for a few seconds,
    // so a new agent's session lasts from its initialized to its work. Any other may go, so
    // health checks that never end their sessions lock nobody out. In the order they give way:
    enum class Rank : std::uint8_t {
        old,        // no stream and nothing asked for a few seconds, least recently asked first
        recent,     // past its first request, asked within a few seconds
        streaming,  // only listening: a client that stopped without closing holds a stream
        bare_left,  // in the bare room, its connection gone; oldest first
        bare,       // in the bare room on a connection still open; oldest first
        kept,
    };
    const auto rank_of = [&](Client& client) {
        if (place_of(client) != place || client.requests != 0 ||
            client.protocol.in_control() != Protocol::InControl::no)
            return Rank::kept;
        if (place == Place::bare) return client.connection.expired() ? Rank::bare_left : Rank::bare;
        if (client.start == Client::Start::initialized && now - client.born < limits.young_ns) return Rank::kept;
        if (client.streaming) return Rank::streaming;
        if (now - client.last_request >= limits.young_ns) return Rank::old;
        return Rank::recent;
    };
    auto chosen = clients.end();
    std::pair<Rank, std::int64_t> chosen_key{Rank::kept, 0};
    for (auto entry = clients.begin(); entry != clients.end(); ++entry) {
        const Client& client = *entry->second;
        const std::pair key{rank_of(*entry->second), place == Place::bare ? client.born : client.last_request};
        if (key.first == Rank::kept) continue;
        if (chosen == clients.end() || key < chosen_key) {
            chosen = entry;
            chosen_key = key;
        }
    }
    if (chosen == clients.end()) return nullptr;
    std::shared_ptr<Client> ended = std::move(chosen->second);
    clients.erase(chosen);
    return ended;
}

void HttpServer::State::end_given_way(std::shared_ptr<Client> ended, const char* why) {
    if (!ended) return;
    infra::log("mcp", why, infra::LogLevel::info);
    {
        std::lock_guard lock(ended->mutex);
        ended->protocol.close();
    }
    ended.reset();  // after the unlock: the mutex goes with the session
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
        found->second->last_request = found->second->last_use;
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
    // The workers go before the room they give kept connections back to.
    pool.shutdown();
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
