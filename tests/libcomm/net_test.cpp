/*
 * Drives the libcomm C interface over real sockets, mostly on loopback: TCP clients and listeners,
 * UDP connections, and the broadcast and multicast services. Most tests open a connection whose
 * events land in a Recorder while a plain socket plays the far side, and wait for an event before
 * they check the state, bytes or socket options that follow from it. Where the interface does not
 * show a setting, the test finds the library's own descriptor in this process and asks the kernel.
 * The Net fixture starts the library before a test, shuts it down afterwards and then resets the
 * options the tests change. The multicast tests skip themselves on a host that cannot join a
 * group.
 */
#include "loopback.hpp"
#include "recorder.hpp"

#include "libcomm/libcomm.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// ---- small socket helpers ---------------------------------------------------

sockaddr_in loopback(int port) {
    // Port 0 is a valid argument: a bind to the result then lets the kernel pick the port, as
    // raw_listener does.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Tells a test which port the kernel picked after a bind to port 0. The result is in host byte
// order, and 0 if the call fails, as the address stays zeroed.
int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// On an accepted socket this is the local port of the side that connected, which is how the
// keep-alive test recognises the library's end.
int peer_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Owns one descriptor, with -1 for none. It cannot be copied, since two owners would close the
// same number twice. A test that closes the descriptor early must set fd to -1.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// The kernel completes connections into the backlog, so the library's connect can succeed before
// the test calls accept.
int raw_listener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 8);
    return fd;
}

// Polls first, so that a client that never comes ends in -1 after ms milliseconds instead of a
// blocked accept.
int accept_within(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

using tavrin_test::free_port;

// TCP may deliver a message in pieces, so this reads on until want bytes are there. The limit ms
// holds for each wait, not for the whole call. On a timeout, an error or a close it returns what
// has come so far, and the caller's comparison shows the gap.
std::string recv_within(int fd, std::size_t want, int ms) {
    std::string got;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The library's own socket in this process whose local port is port.
int find_socket_by_local_port(int port, int except) {
    // Starts after the three standard streams. Closed numbers and descriptors that are not sockets
    // make getsockname fail and are passed over.
    for (int fd = 3; fd < 4096; ++fd) {
        if (fd == except) continue;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

// A failed query leaves -1, which matches none of the values the tests compare with.
int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
}

// Captures log lines for the duration of a test.
struct LogCapture {
    // Static because the log handler is a plain function without a user argument. The mutex lets
    // the handler run on another thread while a test reads the lines.
    static inline std::mutex mutex;
    static inline std::vector<std::string> lines;
    static int handler(const char* module, int, const char* text) {
        std::lock_guard lock(mutex);
        // Module and text are joined with a bar and the text keeps its line end, so an expected
        // line reads like "NET|text\n". A null module gives an empty first part.
        lines.push_back(std::string(module ? module : "") + "|" + text);
        return 1;
    }
    LogCapture() {
        // Lines of an earlier capture go before the handler is set, or has could find a line from
        // another test.
        std::lock_guard lock(mutex);
        lines.clear();
        libcomm_set_log_handler(handler);
    }
    ~LogCapture() { libcomm_set_log_handler(nullptr); }
    // Compares whole lines, so the module and the closing newline must be part of the argument.
    bool has(const std::string& line) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
};

class Net : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest leave out the test body, so no test runs against a
    // library that did not start.
    void SetUp() override { ASSERT_EQ(libcomm_init(), 0); }
    void TearDown() override {
        libcomm_shutdown();
        // Options are set without a handle, so a value from one test could carry over into the
        // next. These calls give every test the same start.
        libcomm_set_option("TCP_KEEPALIVE_IDLE_S", 5);
        libcomm_set_option("TCP_KEEPALIVE_INTERVAL_S", 2);
        libcomm_set_option("TCP_KEEPALIVE_COUNT", 3);
        libcomm_set_option("SO_RCVBUF", 0);
    }
};

// ---- TCP ------------------------------------------------------------------------

TEST_F(Net, TcpClientTalksBothWaysAndSeesPeerClose) {
    Fd listener(raw_listener());
    int port = local_port(listener.fd);
    Recorder recorder;
    int handle = 0;
    // The last field asks for a receive buffer of 65536 bytes, which is checked below once the
    // connection is open.
    std::string conn = "NETW/127.0.0.1/" + std::to_string(port) + "/2000/65536";
    ASSERT_EQ(libcomm_open(&handle, conn.c_str(), Recorder::callback, 4096, 1000, &recorder), 0);
    Fd peer(accept_within(listener.fd, 5000));
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    EXPECT_EQ(libcomm_state(handle), LIBCOMM_STATE_OPEN);
    // A lower bound, because Linux doubles a size set through SO_RCVBUF and so may report more
    // than was asked for.
    EXPECT_GE(libcomm_tcp_receive_buffer(handle), 65536);

    ASSERT_EQ(send(peer.fd, "hello", 5, 0), 5);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATA));
    // Event 0 is the open, so the first data is event 1.
    EXPECT_EQ(recorder.events()[1].data, "hello");

    int written = 0;
    EXPECT_EQ(libcomm_write_default(handle, "world", 5, &written, 1000), 0);
    EXPECT_EQ(written, 5);
    EXPECT_EQ(recv_within(peer.fd, 5, 2000), "world");
    // A write of no bytes counts as a success, not as a bad argument.
    EXPECT_EQ(libcomm_write_default(handle, "", 0, &written, 1000), 0);

    close(peer.fd);
    // Keeps the destructor from closing the number again, which could by then belong to another
    // socket.
    peer.fd = -1;
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_CLOSED));
    EXPECT_EQ(recorder.events().back().data,
              "127.0.0.1:" + std::to_string(port) + ": the other end closed the connection");
    // After the peer's close the connection has no state left, but the test still hands the handle
    // to libcomm_close.
    EXPECT_EQ(libcomm_state(handle), LIBCOMM_STATE_NONE);
    libcomm_close(handle);
}

// Opens a fresh connection for each case, because the options have to be in place before the
// socket is made, and reads the result from the library's own descriptor.
TEST_F(Net, KeepAliveOptionsReachTheSocket) {
    struct Case {
        int idle, interval, count;
        int keepalive, want_interval, want_count, user_timeout;
    };
    // The expected user timeout is the idle time plus all the probe intervals, in milliseconds: (7
    // + 4 * 3) * 1000 = 19000 in the first row, and (6 + 1 * 1) * 1000 = 7000 in the second, where
    // both zeros count as 1.
    const Case cases[] = {
        {7, 3, 4, 1, 3, 4, (7 + 4 * 3) * 1000},
        {6, 0, 0, 1, 1, 1, (6 + 1) * 1000},  // zero interval and count count as 1
        {0, 2, 3, 0, -1, -1, -1},            // idle 0 leaves keep-alive off
    };
    for (const auto& c : cases) {
        libcomm_set_option("TCP_KEEPALIVE_IDLE_S", c.idle);
        libcomm_set_option("TCP_KEEPALIVE_INTERVAL_S", c.interval);
        libcomm_set_option("TCP_KEEPALIVE_COUNT", c.count);
        Fd listener(raw_listener());
        Recorder recorder;
        int handle = 0;
        ASSERT_EQ(libcomm_open_tcp(&handle, "127.0.0.1", local_port(listener.fd), 2000, Recorder::callback, 1024, 1000,
                                   &recorder),
                  0);
        Fd peer(accept_within(listener.fd, 5000));
        ASSERT_GE(peer.fd, 0);
        ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
        // The accepted socket's peer port is the library's local port, and that number leads to
        // the library's descriptor.
        int fd = find_socket_by_local_port(peer_port(peer.fd), peer.fd);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive) << c.idle;
        // With keep-alive off the other options are not compared, so the -1 entries of that row
        // are never used.
        if (c.keepalive) {
            EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
            EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.want_interval);
            EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), c.want_count);
            EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout);
        }
        libcomm_close(handle);
    }
}

// The library's socket in this process whose peer port is port.
int find_socket_by_peer_port(int port, int except) {
    // Accepted sockets share the listener's local port, so a search by local port could return the
    // listener. The peer port tells them apart, and getpeername fails on a listening socket, which
    // is thus passed over.
    for (int fd = 3; fd < 4096; ++fd) {
        if (fd == except) continue;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

TEST_F(Net, AcceptedClientsGetTheSameSocketSettings) {
    // Both options are set before the listener opens. The test then looks for them on the socket
    // that the listener accepts.
    libcomm_set_option("TCP_KEEPALIVE_IDLE_S", 9);
    libcomm_set_option("SO_RCVBUF", 32768);
    int port = free_port(SOCK_STREAM);
    Recorder recorder;
    int listener = 0;
    ASSERT_EQ(libcomm_open_listener(&listener, "127.0.0.1", port, Recorder::callback, 1024, 1000, &recorder), 0);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to = loopback(port);
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The first open event is the listener's and the second the accepted client's, so event 1
    // below holds the new handle.
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN, 2));
    int accepted = recorder.events()[1].handle;
    // Seen from the library's accepted socket, the peer port is the client's local port.
    int fd = find_socket_by_peer_port(local_port(client.fd), client.fd);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 9);
    EXPECT_GE(libcomm_tcp_receive_buffer(accepted), 32768);
    // A listener has no receive buffer to report, which the library answers with -1.
    EXPECT_EQ(libcomm_tcp_receive_buffer(listener), -1);
    libcomm_set_option("SO_RCVBUF", 0);
    // Closes by owner, the recorder passed as user pointer, so the accepted client needs no close
    // of its own.
    libcomm_close_owned(&recorder);
}

TEST_F(Net, MulticastServiceRunsOnceAtATime) {
    int port = free_port(SOCK_DGRAM);
    auto callback = [](const void*, int, void*) { return 0; };
    // This first call also probes the host: if the join fails there is nothing to test, and the
    // refusals below would prove nothing.
    if (libcomm_multicast_listen("239.255.42.2", port, callback, nullptr) != 0)
        GTEST_SKIP() << "this host cannot join a multicast group (no multicast route)";
    // The arguments are the same as before, so the refusal comes from the service that is already
    // running.
    EXPECT_EQ(libcomm_multicast_listen("239.255.42.2", port, callback, nullptr), -1);
    int sent = libcomm_multicast_send("239.255.42.2", port, "m", 1, 1);
    // A partial result is accepted too, since a host may be unable to send through one of its
    // interfaces.
    EXPECT_TRUE(sent == 0 || sent == LIBCOMM_PARTIAL) << sent;
    EXPECT_EQ(libcomm_multicast_unlisten(), 0);
    EXPECT_EQ(libcomm_multicast_listen("10.0.0.1", port, callback, nullptr), -1);
}

TEST_F(Net, RefusedConnectNamesTheAddressAndTheCause) {
    // free_port has closed its socket again, so nothing listens there and the kernel refuses the
    // connect at once.
    int port = free_port(SOCK_STREAM);
    Recorder recorder;
    int handle = 0;
    // The open itself succeeds, because connecting goes on afterwards and its failure arrives as
    // an event.
    ASSERT_EQ(libcomm_open_tcp(&handle, "127.0.0.1", port, 2000, Recorder::callback, 64, 1000, &recorder), 0);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN_FAILED));
    libcomm_close(handle);
    std::string text = recorder.events()[0].data;
    EXPECT_EQ(text, "127.0.0.1:" + std::to_string(port) + ": connection refused");
    // A connection that never opened reports no close, not even after libcomm_close.
    EXPECT_EQ(recorder.count(LIBCOMM_EVENT_CLOSED), 0);
}

// These targets are refused by the call itself with -1, unlike a failed connect, which is reported
// by an event. The cases are an octet above 255, a host name instead of an address, and port 0.
TEST_F(Net, OpenRefusesBadTargets) {
    Recorder recorder;
    int handle = 0;
    EXPECT_EQ(libcomm_open_tcp(&handle, "127.0.0.256", 80, 100, Recorder::callback, 64, 100, &recorder), -1);
    EXPECT_EQ(libcomm_open_tcp(&handle, "localhost", 80, 100, Recorder::callback, 64, 100, &recorder), -1);
    EXPECT_EQ(libcomm_open_tcp(&handle, "127.0.0.1", 0, 100, Recorder::callback, 64, 100, &recorder), -1);
    EXPECT_EQ(libcomm_open(&handle, "NETW/127.0.0.1/80/100", Recorder::callback, 0, 100, &recorder),
              -1);  // no receive buffer
    // The fourth field, which the string above has, is missing here.
    EXPECT_EQ(libcomm_open(&handle, "NETW/127.0.0.1/80", Recorder::callback, 64, 100, &recorder), -1);
}

// The hooks are plain functions, so the counts are static and outlive a test, which must set them
// to 0 first. They are atomic because hooks may run on another thread.
struct HookCounts {
    static inline std::atomic<int> opened{0}, closed{0};
    static void on_open(void*, int) { ++opened; }
    static void on_close(void*, int) { ++closed; }
};

TEST_F(Net, ListenerAdoptsClientsThatInheritItsHooks) {
    LogCapture log;
    HookCounts::opened = 0;
    HookCounts::closed = 0;
    int port = free_port(SOCK_STREAM);
    Recorder recorder;
    recorder.keep_idle = true;
    int listener = 0;
    std::string conn = "LSTN/127.0.0.1/" + std::to_string(port);
    EXPECT_EQ(
        libcomm_open_ex(&listener, conn.c_str(), Recorder::callback, 1024, 50, &recorder, HookCounts::on_open, nullptr),
        -1);  // both hooks or none
    ASSERT_EQ(libcomm_open_ex(&listener, conn.c_str(), Recorder::callback, 1024, 50, &recorder, HookCounts::on_open,
                              HookCounts::on_close),
              0);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    EXPECT_TRUE(log.has("NET|Net listener up on 127.0.0.1:" + std::to_string(port) + ".\n"));
    // One call, from the listener's own open. The refused open above ran no hook.
    EXPECT_EQ(HookCounts::opened, 1);

    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to = loopback(port);
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN, 2));
    int accepted = 0;
    // Idle events can sit between the two opens, so the client is found by kind and handle and not
    // by its place in the list.
    for (const auto& e : recorder.events())
        if (e.kind == LIBCOMM_EVENT_OPEN && e.handle != listener) accepted = e.handle;
    ASSERT_GT(accepted, 0);
    // The second call comes from the accepted client, which got the hook from its listener.
    EXPECT_EQ(HookCounts::opened, 2);
    // The listener carries no bytes itself; each client has one pipe each way.
    int pipes = -1;
    EXPECT_EQ(libcomm_pipes(listener, nullptr, 0, &pipes), 0);
    EXPECT_EQ(pipes, 0);
    EXPECT_EQ(libcomm_pipes(accepted, nullptr, 0, &pipes), 0);
    EXPECT_EQ(pipes, 2);

    ASSERT_EQ(send(client.fd, "ping", 4, 0), 4);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATA));
    int written = 0;
    EXPECT_EQ(libcomm_write_default(accepted, "pong", 4, &written, 1000), 0);
    EXPECT_EQ(recv_within(client.fd, 4, 2000), "pong");
    // Only the accepted handle can be written to; the listener's refuses.
    EXPECT_EQ(libcomm_write_default(listener, "x", 1, &written, 100), -1);

    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_IDLE, 2));
    // Closing the listener leaves its client running.
    ASSERT_EQ(libcomm_close(listener), 0);
    EXPECT_EQ(libcomm_state(accepted), LIBCOMM_STATE_OPEN);
    // The result counts the connections closed: one client, as the listener is gone already.
    EXPECT_EQ(libcomm_close_owned(&recorder), 1);
    // One close for the listener and one for the client.
    EXPECT_EQ(HookCounts::closed, 2);
    // Received bytes must be reported on the client's handle, never on the listener's.
    for (const auto& e : recorder.events()) {
        if (e.kind == LIBCOMM_EVENT_DATA) {
            EXPECT_EQ(e.handle, accepted);
        }
    }
}

TEST_F(Net, ListenerRefusesTheBroadcastAddressAsBindAddress) {
    LogCapture log;
    Recorder recorder;
    int handle = 0;
    // The open is accepted and the bad address shows later, as an event and a log line, unlike the
    // bad targets of a TCP client.
    ASSERT_EQ(libcomm_open_listener(&handle, "255.255.255.255", free_port(SOCK_STREAM), Recorder::callback, 64, 100,
                                    &recorder),
              0);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN_FAILED));
    libcomm_close(handle);
    EXPECT_TRUE(log.has("ERROR|NET listener invalid bind address '255.255.255.255'!\n"));
}

// ---- UDP ------------------------------------------------------------------------

TEST_F(Net, UdpDatagramsSourcesAndTruncation) {
    int port = free_port(SOCK_DGRAM);
    Recorder recorder;
    std::vector<libcomm_source> sources;
    std::mutex sources_mutex;
    // libcomm_source_info takes a handle and no datagram, so the source is asked for while its
    // event is being handled. Too-large datagrams are recorded as well, which keeps the sources in
    // step with the events after the open.
    recorder.on_event = [&](const Recorded& e) {
        libcomm_source s{};
        if (e.kind == LIBCOMM_EVENT_DATA || e.kind == LIBCOMM_EVENT_DATAGRAM_TOO_LARGE) {
            EXPECT_EQ(libcomm_source_info(e.handle, &s), 0);
            std::lock_guard lock(sources_mutex);
            sources.push_back(s);
        }
        return 0;
    };
    int handle = 0;
    std::string conn = "BCST/" + std::to_string(port) + "/127.0.0.1";
    // The receive buffer of 8 bytes is small on purpose: "hello" fits and the 16 byte datagram
    // below does not.
    ASSERT_EQ(libcomm_open(&handle, conn.c_str(), Recorder::callback, 8, 1000, &recorder), 0);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    EXPECT_EQ(libcomm_tcp_receive_buffer(handle), -1);
    EXPECT_EQ(libcomm_reports_sources(handle), 1);

    // Each send is waited for before the next, which fixes the order that the indexes below rely
    // on.
    EXPECT_EQ(libcomm_broadcast_send("hello", 5, "127.0.0.1", port), 0);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATA, 1));
    // An empty datagram is still a datagram and gives a data event without bytes.
    EXPECT_EQ(libcomm_broadcast_send("", 0, "127.0.0.1", port), 0);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATA, 2));
    EXPECT_EQ(libcomm_broadcast_send("0123456789abcdef", 16, "127.0.0.1", port), 0);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATAGRAM_TOO_LARGE));
    // Its own write goes to its destination, which is itself here.
    int written = 0;
    EXPECT_EQ(libcomm_write_default(handle, "self", 4, &written, 1000), 0);
    EXPECT_EQ(written, 4);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATA, 3));

    auto events = recorder.events();
    // The open, "hello", the empty datagram, the oversized one and "self". The open has no source,
    // so there are four sources, and source i belongs to event i + 1.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1].data, "hello");
    EXPECT_EQ(events[2].data, "");
    EXPECT_EQ(events[3].kind, LIBCOMM_EVENT_DATAGRAM_TOO_LARGE);
    EXPECT_EQ(events[4].data, "self");
    std::lock_guard lock(sources_mutex);
    ASSERT_EQ(sources.size(), 4u);
    EXPECT_STREQ(sources[0].address, "127.0.0.1");
    EXPECT_EQ(sources[0].received, 5);
    EXPECT_EQ(sources[0].held, 5u);
    EXPECT_EQ(sources[0].truncated, 0u);
    // Of the 16 bytes sent 8 were kept, so held is 8, truncated is 1 and received is -1 instead of
    // a length.
    EXPECT_EQ(sources[2].received, -1);
    EXPECT_EQ(sources[2].held, 8u);
    EXPECT_EQ(sources[2].truncated, 1u);
    // The connection writes from the socket it listens on, so the source port of its own datagram
    // is that same port.
    EXPECT_EQ(sources[3].port, static_cast<uint32_t>(port));
    libcomm_close(handle);
}

TEST_F(Net, UdpRepliesToTheSender) {
    int port = free_port(SOCK_DGRAM);
    Recorder recorder;
    // Starts at a value other than 0, so a handler that never ran cannot pass for a successful
    // reply.
    std::atomic<int> reply_result{-9};
    recorder.on_event = [&](const Recorded& e) {
        if (e.kind == LIBCOMM_EVENT_DATA) {
            libcomm_source from{};
            libcomm_source_info(e.handle, &from);
            int sent = 0;
            // Replies from inside the event handler, with the source just reported as the
            // destination.
            reply_result = libcomm_send_to(e.handle, &from, "ack", 3, &sent, 1000);
        }
        return 0;
    };
    int handle = 0;
    ASSERT_EQ(libcomm_open_broadcast(&handle, port, "127.0.0.1", Recorder::callback, 1500, 1000, &recorder), 0);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    Fd peer(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Binding before the request gives the peer a fixed loopback address for the reply to come
    // back to.
    sockaddr_in any = loopback(0);
    bind(peer.fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    sockaddr_in to = loopback(port);
    ASSERT_EQ(sendto(peer.fd, "req", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
    EXPECT_EQ(recv_within(peer.fd, 3, 3000), "ack");
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATA));
    EXPECT_EQ(reply_result, 0);
    libcomm_source bad{};
    // The port is valid, so the refusal can only come from the address.
    std::strcpy(bad.address, "999.0.0.1");
    bad.port = 5;
    int sent = 0;
    EXPECT_EQ(libcomm_send_to(handle, &bad, "x", 1, &sent, 100), -1);
    libcomm_close(handle);
}

TEST_F(Net, BroadcastServiceRunsOnceAtATime) {
    int port = free_port(SOCK_DGRAM);
    // A lambda passed as a plain function pointer cannot capture, so the count is static and has
    // to be reset for a repeated run.
    static std::atomic<int> received{0};
    received = 0;
    auto callback = [](const void*, int length, void*) {
        received += length;
        return 0;
    };
    ASSERT_EQ(libcomm_broadcast_listen(port, callback, nullptr), 0);
    EXPECT_EQ(libcomm_broadcast_listen(port, callback, nullptr), -1);
    EXPECT_EQ(libcomm_broadcast_send("abc", 3, "127.0.0.1", port), 0);
    // Waits up to 200 * 10 ms, about 2 s, and stops as soon as the three bytes are in.
    for (int i = 0; i < 200 && received < 3; ++i) usleep(10000);
    EXPECT_EQ(received, 3);
    EXPECT_EQ(libcomm_broadcast_unlisten(), 0);
    // Stopping a service that is not running is a success too.
    EXPECT_EQ(libcomm_broadcast_unlisten(), 0);
    // Listening again on the same port shows that the stop released it.
    ASSERT_EQ(libcomm_broadcast_listen(port, callback, nullptr), 0);
    EXPECT_EQ(libcomm_broadcast_unlisten(), 0);
    EXPECT_EQ(libcomm_broadcast_send("abc", 3, "127.0.0.1", 0), -1);
}

TEST_F(Net, MulticastOnLoopback) {
    int port = free_port(SOCK_DGRAM);
    Recorder recorder;
    int handle = 0;
    std::string conn = "MCST/239.255.42.1/" + std::to_string(port) + "/1";
    ASSERT_EQ(libcomm_open(&handle, conn.c_str(), Recorder::callback, 1500, 1000, &recorder), 0);
    // The second wait starts only when the first has run out, so a host that cannot join costs the
    // full wait for the open.
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN) || recorder.wait_for(LIBCOMM_EVENT_OPEN_FAILED));
    if (recorder.count(LIBCOMM_EVENT_OPEN_FAILED)) {
        libcomm_close(handle);
        GTEST_SKIP() << "this host cannot join a multicast group (no multicast route)";
    }
    int written = 0;
    int r = libcomm_write_default(handle, "group", 5, &written, 1000);
    if (r != 0 && r != LIBCOMM_PARTIAL) {
        libcomm_close(handle);
        GTEST_SKIP() << "this host cannot send to a multicast group";
    }
    // Holds for a partial send too: written is the length of the message, not a sum over the
    // interfaces.
    EXPECT_EQ(written, 5);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATA));
    // The connection is a member of the group it sends to, so it hears its own message. Further
    // copies may follow on a host with several interfaces; only the first is checked.
    EXPECT_EQ(recorder.events()[1].data, "group");
    libcomm_close(handle);
}

}  // namespace
