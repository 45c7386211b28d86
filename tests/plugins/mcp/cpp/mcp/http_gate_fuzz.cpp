// Fuzz target for the HTTP gate: the input is what one connection sends the MCP endpoint
// on the loopback, where each "TOKEN" stands for the service's bearer token so that
// requests pass the gate too. Whatever the head and body, the endpoint answers with one
// HTTP/1.1 status line of a 2xx, 4xx or 503 status (or closes without a word), never with
// a fault of its own, and a well-formed request on the next connection is still answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "infra/tree/create.hpp"
#include "infra/tree/root.hpp"
#include "plugins/mcp/cpp/mcp/http.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

const std::string token = "0123456789abcdef0123456789abcdef-token";
constexpr std::size_t most_reply = 1 << 16;

// Whether the reply holds its head: the verdict needs no more than the status line, and a
// stream's head comes long before its end.
bool answered(const std::string& reply) { return reply.find("\r\n\r\n") != std::string::npos; }

// Whether a request's head is whole, ended as the endpoint ends it (a blank line, with or
// without its carriage return), and the bytes may not hold its body whole: the head names
// a longer one, one in chunks, or no length (the endpoint then reads to the end).
bool body_to_come(std::string_view request) {
    std::size_t end = std::string_view::npos, body_at = 0;
    for (std::size_t at = request.find('\n'); at != std::string_view::npos; at = request.find('\n', at + 1)) {
        if (request.substr(at + 1).starts_with("\n")) {
            end = at, body_at = at + 2;
            break;
        }
        if (request.substr(at + 1).starts_with("\r\n")) {
            end = at, body_at = at + 3;
            break;
        }
    }
    if (end == std::string_view::npos) return false;
    std::string head(request.substr(0, end));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t length = head.find("\ncontent-length:");
    if (length == std::string::npos || head.find("\ntransfer-encoding:") != std::string::npos) return true;
    return request.size() - body_at < std::strtoull(head.c_str() + length + 16, nullptr, 10);
}

// What one connection brought back, and how long after the moment just before it was made
// its last byte was handed over to be sent.
struct Exchanged {
    std::string reply;
    std::chrono::steady_clock::duration sent_after{};
};

// As long as a test may wait: for a connection to be made (loopback makes one at once unless
// the listener's queue is full), and for the answer to a whole request.
constexpr std::chrono::seconds patience{20};
// The endpoint drops a connection whose head is not in within this: short, so that mangled
// requests make way quickly.
constexpr std::chrono::milliseconds head_limit{5};

void set_wait(int fd, std::chrono::microseconds wait) {
    const timeval limit{.tv_sec = static_cast<time_t>(wait.count() / 1'000'000),
                        .tv_usec = static_cast<suseconds_t>(wait.count() % 1'000'000)};
    require(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0);
    require(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0);
}

// One connection: sends the bytes and takes what comes back until the endpoint closes or
// `wait` passes without a byte. A client that ends its side is gone to the endpoint once
// the request in is answered, so it ends it only after a head whose body may not be all
// there: the endpoint then reads the end at once rather than wait for more. (A head not yet
// whole waits out the head limit either way: the endpoint keeps peeking at what came.)
Exchanged exchange(int port, std::string_view bytes, std::chrono::microseconds wait) {
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, std::string("no socket: ") + std::strerror(errno));
    set_wait(fd, patience);  // bounds the connect
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    require(::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0,
            std::string("the endpoint took no connection: ") + std::strerror(errno));
    set_wait(fd, wait);
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the endpoint may answer and close before it has read it all
        sent += static_cast<std::size_t>(n);
    }
    Exchanged out;
    out.sent_after = std::chrono::steady_clock::now() - started;
    if (body_to_come(bytes)) ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    while (out.reply.size() < most_reply && !answered(out.reply)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The status of an answer, 0 for none, -1 for a first line that is not a status line.
int status_of(const std::string& reply) {
    if (reply.empty()) return 0;
    if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return -1;
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (reply[i] < '0' || reply[i] > '9') return -1;
        status = status * 10 + (reply[i] - '0');
    }
    return status;
}

std::string filled(std::string_view bytes, int port) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes.substr(at).starts_with("TOKEN")) {
            out += token;
            at += 5;
        } else if (bytes.substr(at).starts_with("HOST")) {
            out += "127.0.0.1:" + std::to_string(port);
            at += 4;
        } else {
            out += bytes[at++];
        }
    }
    return out;
}

}  // namespace

// Each input is a connection and may wait out the reply limit: the replay tries few.
extern "C" int fuzz_replay_mutations() { return 200; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both live as long as the process: torn down by exit handlers they would outlive
    // the statics the endpoint's sessions still refer to.
    static auto* root = new infra::Root();
    static auto* server = [] {
        require(infra::unchecked::mkdirp(infra::path("/services/live/f"), nullptr, true).has_value());
        mcp::HttpServer::Limits limits;
        limits.head_timeout = head_limit;
        limits.requests_per_second = 100000;
        limits.burst = 100000;
        return new mcp::HttpServer(token, "1.0", 0, false, "/services/live/f", infra::Privilege::user, limits);
    }();
    (void)root;

    // A mangled request may never be whole: a little while is its answer. No answer in that
    // while passes (a loaded machine answers late); an answer must be one of these.
    const std::string reply =
        exchange(server->port(), filled(fuzz::input(data, size), server->port()), std::chrono::milliseconds(100)).reply;
    const int status = status_of(reply);
    require(status == 0 || (status >= 200 && status < 300) || (status >= 400 && status < 500) || status == 503,
            "the input was answered " + reply.substr(0, reply.find("\r\n\r\n")));

    static const std::string ping = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                                    "\r\nAuthorization: Bearer " + token +
                                    "\r\nContent-Type: application/json\r\nAccept: application/json, "
                                    "text/event-stream\r\nContent-Length: 40\r\nConnection: close\r\n\r\n"
                                    R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
    // A whole request is answered, however busy the machine. Closed without a word is the head
    // limit's due only when this process handed the ping over later than that limit after it
    // began to connect (held up in between on a loaded machine: the endpoint is right to drop
    // it), and the ping goes again. A ping handed over in time and not answered is a fault.
    const auto asked = std::chrono::steady_clock::now();
    for (int tries = 1;; ++tries) {
        const Exchanged pinged = exchange(server->port(), ping, patience);
        const int after = status_of(pinged.reply);
        if (after >= 200 && after < 500) break;
        const auto sent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(pinged.sent_after).count();
        require(pinged.reply.empty() && pinged.sent_after >= head_limit,
                "the ping after it was answered \"" + pinged.reply.substr(0, pinged.reply.find("\r\n\r\n")) +
                    "\", sent " + std::to_string(sent_ms) + " ms after it began to connect (try " +
                    std::to_string(tries) + ")");
        require(std::chrono::steady_clock::now() - asked < patience,
                "no ping could be sent within the head limit in " + std::to_string(patience.count()) +
                    " s: the machine holds this process up too long to judge the endpoint");
    }
    return 0;
}
