/* TCP client backend, the stream-socket helpers it shares with Bluetooth, and
 * the listener's socket functions. */
#define _GNU_SOURCE
#include "libcomm/backends/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* ---- stream helpers ------------------------------------------------------ */

static int would_block(int e)
{
    /* Groups the errors that mean "not yet": a call a signal interrupted, a full or empty socket
       buffer, and a non-blocking connect still under way. Sending, receiving and connecting all
       use it to tell a retry from a lost link. */
    return e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS;
}

/* Returns 0 as soon as some bytes went out, so *sent can be less than length and the caller has to
   send the rest itself. *sent is zeroed before the arguments are checked, so it holds a usable
   count on every return. */
int libcomm_stream_write(libcomm_stream* st, const void* data, int length, int* sent, int budget_ms)
{
    if (sent)
        *sent = 0;
    if (!st || length < 0 || budget_ms < 0 || (!data && length != 0) || st->fd < 0)
        return -1;
    if (length == 0)
        return 0;
    int64_t deadline = libcomm_now_ms() + budget_ms;
    /* A socket with room takes the bytes at once; the readiness wait is only
     * needed when it has none, which saves a poll per small write. */
    if (!libcomm_signal_is_set(&st->abort)) {
        /* MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
           would end the process. MSG_DONTWAIT keeps the call within the budget even if the
           descriptor is in blocking mode. */
        ssize_t n = send(st->fd, data, (size_t)length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            if (sent)
                *sent = (int)n;
            return 0;
        }
        if (n == 0 || !would_block(errno))
            return LIBCOMM_CLOSED;
    }
    /* The deadline was fixed once on entry, so retries share one budget instead of each getting a
       new one. With a budget of 0 the body still runs once. */
    for (;;) {
        int ready = libcomm_net_wait_ready(st->fd, &st->abort, LIBCOMM_READY_WRITE, deadline);
        if (ready == LIBCOMM_READY_CLOSED)
            return LIBCOMM_CLOSED;
        if (!(ready & LIBCOMM_READY_WRITE))
            return LIBCOMM_TIMEOUT;
        ssize_t n = send(st->fd, data, (size_t)length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            if (sent)
                *sent = (int)n;
            return 0;
        }
        if (n == 0)
            return LIBCOMM_CLOSED;
        if (!would_block(errno))
            return LIBCOMM_CLOSED;
        /* Being reported writable does not guarantee room by the time of the send, so a refused
           send goes back to waiting until the deadline has passed. */
        if (libcomm_now_ms() >= deadline)
            return LIBCOMM_TIMEOUT;
    }
}

/* Returns 0 whether the stream became ready, timed out or closed; the outcome is left in
   last_ready, where libcomm_stream_test picks it up. With no interest armed it returns at once
   without using up wait_ms. */
int libcomm_stream_wait(libcomm_stream* st, int flag, int wait_ms)
{
    if (flag != 1 || !st)
        return -1;
    int64_t deadline = libcomm_now_ms() + (wait_ms < 0 ? 0 : wait_ms);
    if (st->fd < 0)
        st->last_ready = LIBCOMM_READY_CLOSED;
    else if (st->interest == 0)
        st->last_ready = 0;
    else
        st->last_ready = libcomm_net_wait_ready(st->fd, &st->abort, st->interest, deadline);
    return 0;
}

/* Asks the system nothing: it masks what the last wait stored, so the answer stays the same until
   the next wait. */
int libcomm_stream_test(libcomm_stream* st, int mask, int* pipe)
{
    if (pipe)
        *pipe = 0;
    return mask & st->last_ready;
}

/* Takes effect at the next wait; a result already stored in last_ready is left alone. */
int libcomm_stream_arm(libcomm_stream* st, int interest)
{
    st->interest = interest;
    return 0;
}

/* ---- TCP client state ------------------------------------------------------ */

typedef struct tcp_state {
    libcomm_stream stream;
    int handle;
    int port;
    int timeout_ms;
    char host[64];
    /* Both texts live inside the state and are handed out as plain pointers, so they are
       overwritten by a later failure and gone after tcp_destroy. */
    char connect_text[512];
    char close_text[256];
    /* -1 defers to the SO_RCVBUF option, 0 leaves the system's default size, and a positive value
       is requested from the system. */
    int receive_request;
    /* The size read back from the system, or -1 while no socket has been configured or when the
       query failed. Linux doubles a request for its own bookkeeping, so 65536 reads back as 131072
       if the system limit allows it. */
    int receive_granted;
} tcp_state;

static int tcp_create(void** state)
{
    tcp_state* t = calloc(1, sizeof *t);
    if (!t)
        return -1;
    /* calloc leaves 0 here, which is a valid descriptor; without -1, tcp_destroy would close a
       descriptor it does not own and tcp_connect would take the state for connected. */
    t->stream.fd = -1;
    if (libcomm_signal_init(&t->stream.abort) != 0) {
        free(t);
        return -1;
    }
    t->receive_request = -1;
    t->receive_granted = -1;
    *state = t;
    return 0;
}

static void tcp_destroy(void** state)
{
    tcp_state* t = *state;
    if (!t)
        return;
    if (t->stream.fd >= 0)
        close(t->stream.fd);
    libcomm_signal_close(&t->stream.abort);
    free(t);
    *state = NULL;
}

/* Checks everything before storing anything, so a rejected call leaves the earlier target in
   place. tcp_connect converts the host without looking at the result and relies on this check. */
int libcomm_tcp_set_target(void* state, int handle, const char* host, int port, int timeout_ms)
{
    tcp_state* t = state;
    if (!t || !libcomm_ipv4_valid(host) || port < 1 || port > 65535 || timeout_ms < 0)
        return -1;
    t->handle = handle;
    snprintf(t->host, sizeof t->host, "%s", host);
    t->port = port;
    t->timeout_ms = timeout_ms;
    return 0;
}

/* Only records the request. configure_socket applies it, so a socket that is already open keeps
   its size. */
int libcomm_tcp_set_receive_buffer(void* state, int bytes)
{
    tcp_state* t = state;
    if (!t || bytes < -1)
        return -1;
    t->receive_request = bytes;
    return 0;
}

int libcomm_tcp_receive_buffer_of(void* state)
{
    tcp_state* t = state;
    return t ? t->receive_granted : -1;
}

/* Non-blocking, close-on-exec, keep-alive from the options, receive buffer. */
static int configure_socket(tcp_state* t, int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return -1;
    int idle = libcomm_get_option("TCP_KEEPALIVE_IDLE_S", 5);
    /* An idle time of 0 or less skips the whole block, leaving both keep-alive and the user
       timeout at the system's defaults. */
    if (idle > 0) {
        int interval = libcomm_get_option("TCP_KEEPALIVE_INTERVAL_S", 2);
        if (interval <= 0)
            interval = 1;
        int count = libcomm_get_option("TCP_KEEPALIVE_COUNT", 3);
        if (count <= 0)
            count = 1;
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
            return -1;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        /* Time until a silent peer counts as lost: the idle time plus all probes. With the
           defaults that is (5 + 3 * 2) * 1000 = 11000 ms. Given to TCP_USER_TIMEOUT, it puts the
           same limit on sent data that is never acknowledged. The sum is formed in 64 bits so that
           large options reach the cap below instead of overflowing. */
        long long total_ms = ((long long)idle + (long long)count * interval) * 1000LL;
        unsigned user_timeout = total_ms > 0x7FFFFFFF ? 0x7FFFFFFFu : (unsigned)total_ms;
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    }
    int request = t->receive_request;
    if (request == -1)
        request = libcomm_get_option("SO_RCVBUF", 0);
    if (request > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &request, sizeof request) != 0)
        return -1;
    int granted = 0;
    socklen_t len = sizeof granted;
    t->receive_granted = getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0 ? granted : -1;
    return 0;
}

/* Takes over the socket in every case. Without a state it is closed here; if configuring fails,
   the result is -1 but the descriptor stays in the state, and tcp_destroy closes it. */
int libcomm_tcp_adopt_socket(void* state, int handle, int socket)
{
    tcp_state* t = state;
    if (!t) {
        libcomm_net_close_socket(socket);
        return -1;
    }
    t->handle = handle;
    t->stream.fd = socket;
    /* The peer's address names the connection in what a lost link says. */
    struct sockaddr_in peer;
    socklen_t length = sizeof peer;
    if (getpeername(socket, (struct sockaddr*)&peer, &length) == 0 && peer.sin_family == AF_INET) {
        inet_ntop(AF_INET, &peer.sin_addr, t->host, sizeof t->host);
        t->port = ntohs(peer.sin_port);
    }
    return configure_socket(t, socket) != 0 ? -1 : 0;
}

/* The system's message in lower case, cut at the first line end. */
static void system_message(int error, char* message, size_t size)
{
    libcomm_error_message(error, message, size);
    message[strcspn(message, "\r\n")] = '\0';
    /* Lowers only a leading capital that is not followed by another, so "Connection refused"
       becomes "connection refused" while a message starting with an acronym keeps its spelling. */
    if (message[0] >= 'A' && message[0] <= 'Z' && !(message[1] >= 'A' && message[1] <= 'Z'))
        message[0] = (char)(message[0] - 'A' + 'a');
}

/* "host:port: message", or "host:port: step: message" for a step other than the connect. */
static void error_text(tcp_state* t, const char* step, int error)
{
    char message[256];
    system_message(error, message, sizeof message);
    if (strcmp(step, "TCP connect") == 0)
        snprintf(t->connect_text, sizeof t->connect_text, "%s:%d: %s", t->host, t->port, message);
    else
        snprintf(t->connect_text, sizeof t->connect_text, "%s:%d: %s: %s", t->host, t->port, step, message);
}

static void interrupted_text(tcp_state* t, const char* step, int result)
{
    snprintf(t->connect_text, sizeof t->connect_text, "%s:%d: %s interrupted or socket closed (result %d)", t->host,
             t->port, step, result);
}

/* A failed step: the system's message, or the interrupted text when no error was set. */
static void step_failed(tcp_state* t, const char* step, int error)
{
    if (error)
        error_text(t, step, error);
    else
        interrupted_text(t, step, -1);
}

/* Closes the socket and passes the result through. Callers write the error text first, because
   close may change errno. Resetting the descriptor to -1 lets a later tcp_connect start afresh
   instead of reporting success. */
static int fail_connect(tcp_state* t, int result)
{
    if (t->stream.fd >= 0)
        close(t->stream.fd);
    t->stream.fd = -1;
    return result;
}

static int tcp_connect(void* state)
{
    tcp_state* t = state;
    if (libcomm_signal_is_set(&t->stream.abort))
        return LIBCOMM_CLOSED;
    if (t->stream.fd >= 0)
        return 0;
    t->connect_text[0] = '\0';
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        step_failed(t, "socket", errno);
        return -1;
    }
    /* Stored before configuring, since fail_connect closes whatever descriptor the state holds. */
    t->stream.fd = fd;
    if (configure_socket(t, fd) != 0) {
        step_failed(t, "configure TCP socket", errno);
        return fail_connect(t, -1);
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)t->port);
    inet_pton(AF_INET, t->host, &to.sin_addr);
    /* A non-blocking connect normally fails with EINPROGRESS, which is no failure; the outcome is
       only known after the wait below. */
    if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0 && !would_block(errno)) {
        step_failed(t, "TCP connect", errno);
        return fail_connect(t, -1);
    }
    int64_t deadline = libcomm_now_ms() + t->timeout_ms;
    int ready = libcomm_net_wait_ready(fd, &t->stream.abort, LIBCOMM_READY_WRITE, deadline);
    if (ready == LIBCOMM_READY_TIMEOUT) {
        snprintf(t->connect_text, sizeof t->connect_text, "%s:%d: no answer to the connect within %d ms", t->host,
                 t->port, t->timeout_ms);
        return fail_connect(t, LIBCOMM_TIMEOUT);
    }
    /* A closed result is not reported yet: a refused connection can show up this way too, and
       SO_ERROR then holds the real cause. Only when no error is pending does the interrupted text
       apply. */
    int closed = ready == LIBCOMM_READY_CLOSED;
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
        step_failed(t, "TCP connect", errno);
        return fail_connect(t, -1);
    }
    if (pending != 0) {
        error_text(t, "TCP connect", pending);
        return fail_connect(t, -1);
    }
    if (!closed && (ready & LIBCOMM_READY_WRITE))
        return 0;
    interrupted_text(t, "TCP connect", LIBCOMM_CLOSED);
    return fail_connect(t, LIBCOMM_CLOSED);
}

/* Raises the signal and leaves the socket open. Waits in connect, write and wait are handed the
   same signal, and tcp_connect returns LIBCOMM_CLOSED at its start while it is set. */
static int tcp_abort(void* state)
{
    tcp_state* t = state;
    return libcomm_signal_set(&t->stream.abort);
}

/* Returning 0 with *size set to 0 means nothing has arrived yet, not the end of the stream; the
   end and lost links give LIBCOMM_CLOSED and fill close_text. An empty buffer is refused because
   recv would return 0 for it, which reads as a close by the peer. */
static int tcp_read(void* state, unsigned char* buffer, int* size)
{
    tcp_state* t = state;
    if (!size || *size <= 0 || !buffer || t->stream.fd < 0)
        return -1;
    ssize_t n = recv(t->stream.fd, buffer, (size_t)*size, MSG_DONTWAIT);
    if (n > 0) {
        *size = (int)n;
        return 0;
    }
    int e = n < 0 ? errno : 0;
    if (n < 0 && would_block(e)) {
        *size = 0;
        return 0;
    }
    *size = 0;
    if (n == 0 || e == 0) {
        snprintf(t->close_text, sizeof t->close_text, "%s:%d: the other end closed the connection", t->host, t->port);
        return LIBCOMM_CLOSED;
    }
    char message[128];
    system_message(e, message, sizeof message);
    snprintf(t->close_text, sizeof t->close_text, "%s:%d: connection lost: %s", t->host, t->port, message);
    return LIBCOMM_CLOSED;
}

static int tcp_write(void* state, const void* data, int length, int* sent, int budget_ms)
{
    return libcomm_stream_write(&((tcp_state*)state)->stream, data, length, sent, budget_ms);
}

static int tcp_test(void* state, int mask, int* pipe)
{
    return libcomm_stream_test(&((tcp_state*)state)->stream, mask, pipe);
}

static int tcp_arm(void* state, int interest)
{
    return libcomm_stream_arm(&((tcp_state*)state)->stream, interest);
}

static int tcp_wait(void** state, int flag, int wait_ms)
{
    if (!state || !*state)
        return -1;
    return libcomm_stream_wait(&((tcp_state*)*state)->stream, flag, wait_ms);
}

static const char* tcp_connect_error_text(void* state)
{
    return ((tcp_state*)state)->connect_text;
}
static const char* tcp_close_text(void* state)
{
    return ((tcp_state*)state)->close_text;
}

const libcomm_backend_ops libcomm_tcp_ops = {
    .create = tcp_create,
    .destroy = tcp_destroy,
    .connect = tcp_connect,
    .abort = tcp_abort,
    .read = tcp_read,
    .write = tcp_write,
    .test = tcp_test,
    .arm = tcp_arm,
    .wait = tcp_wait,
    .connect_error_text = tcp_connect_error_text,
    .close_text = tcp_close_text,
};

/* ---- the listener's socket functions ------------------------------------- */

/* On failure errno holds the cause (0 for an address that is none to listen on). */
int libcomm_net_listen_socket(const char* bind_address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        /* Saved at once because logging and close can overwrite errno, which the caller reads for
           the cause. */
        int error = errno;
        libcomm_log_error("NET listener socket error (%d)!\n", error);
        errno = error;
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)port);
    /* The limited broadcast address is no address to listen on. */
    if (!libcomm_ipv4_valid(bind_address) || inet_pton(AF_INET, bind_address, &at.sin_addr) != 1 ||
        at.sin_addr.s_addr == INADDR_NONE) {
        libcomm_log_error("NET listener invalid bind address '%s'!\n", bind_address ? bind_address : "");
        close(fd);
        errno = 0;
        return -1;
    }
    /* Port 0 lets the system pick a free port, which libcomm_net_local_port can then read back. */
    if (bind(fd, (struct sockaddr*)&at, sizeof at) != 0 || listen(fd, 8) != 0) {
        int error = errno;
        libcomm_log_error("NET listener bind/listen error on %s:%d (%d)!\n", bind_address, port, error);
        close(fd);
        errno = error;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    /* Non-blocking, so an accept after a pending client has gone away returns -1 instead of
       hanging. */
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int libcomm_net_accept(int socket)
{
    /* Linux does not pass the listener's non-blocking mode on to accepted sockets, so both flags
       are requested here. The caller owns the result, or gets -1 with errno set. */
    return accept4(socket, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

void libcomm_net_close_socket(int socket)
{
    if (socket < 0)
        return;
    /* Ends the connection itself, even if another descriptor still refers to the socket; close
       alone would only drop this one. */
    shutdown(socket, SHUT_RDWR);
    close(socket);
}

int libcomm_net_local_port(int socket)
{
    struct sockaddr_in at;
    socklen_t len = sizeof at;
    if (getsockname(socket, (struct sockaddr*)&at, &len) != 0 || at.sin_family != AF_INET)
        return -1;
    return ntohs(at.sin_port);
}
