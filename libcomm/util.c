/* Small services for the backends: the abort signal, sliced waits, text helpers. */
#define _GNU_SOURCE
#include "libcomm/backend.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

/* Without a pollable abort signal a wait looks at the clock this often; with one, poll()
 * sleeps until the fd, the signal or the deadline, so an idle link costs nothing. */
#define SLICE_MS 20

/* Lets one thread stop another's blocking wait, and gives backends bounded waits and text helpers.
   A signal pairs an atomic flag, which is the truth, with an eventfd that only wakes poll(). The
   waits poll their descriptor together with the signal's, work toward an absolute deadline on the
   libcomm_now_ms clock, and check the flag again after poll() returns. A signal must be
   initialised before use, and stays set until it is reset. */
int libcomm_signal_init(libcomm_signal* signal)
{
    signal->set = 0;
    signal->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return signal->fd < 0 ? -1 : 0;
}

/* The -1 makes a second close do nothing and a later set fail. */
void libcomm_signal_close(libcomm_signal* signal)
{
    if (signal->fd >= 0)
        close(signal->fd);
    signal->fd = -1;
}

int libcomm_signal_set(libcomm_signal* signal)
{
    if (signal->fd < 0)
        return -1;
    /* The flag goes up before the write, so a waiter woken by the eventfd already sees it. The
       exchange lets only the first setter write; repeated sets just return 0. */
    if (__atomic_exchange_n(&signal->set, 1, __ATOMIC_ACQ_REL) == 0) {
        uint64_t one = 1;
        /* The counter stays non-zero (readable) until reset reads it. */
        if (write(signal->fd, &one, sizeof one) != (ssize_t)sizeof one && errno != EAGAIN)
            return -1;
    }
    return 0;
}

void libcomm_signal_reset(libcomm_signal* signal)
{
    if (signal->fd >= 0 && __atomic_exchange_n(&signal->set, 0, __ATOMIC_ACQ_REL)) {
        uint64_t value;
        /* One read empties the counter; the next fails with EAGAIN because the descriptor is
           non-blocking, which ends the loop. */
        while (read(signal->fd, &value, sizeof value) == (ssize_t)sizeof value) {}
    }
}

int libcomm_signal_is_set(const libcomm_signal* signal)
{
    return __atomic_load_n(&signal->set, __ATOMIC_ACQUIRE) != 0;
}

/* Returns 1 when set, 0 on timeout or interruption, -1 when it cannot wait. An interrupted wait
   may end before ms has passed. */
int libcomm_signal_wait(const libcomm_signal* signal, int ms)
{
    if (libcomm_signal_is_set(signal))
        return 1;
    if (signal->fd < 0)
        return -1;
    struct pollfd p = {signal->fd, POLLIN, 0};
    /* poll() would take a negative timeout as endless, so it becomes an immediate check. */
    int r = poll(&p, 1, ms < 0 ? 0 : ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    return libcomm_signal_is_set(signal) ? 1 : 0;
}

/* With 50 ms left the slice is 20 without a pollable signal and 50 with one. A passed deadline
   gives 0, so callers still poll once without blocking. */
static int slice_of(int64_t deadline_ms, const libcomm_signal* abort, int64_t* left)
{
    int64_t now = libcomm_now_ms();
    *left = deadline_ms - now;
    if (*left <= 0)
        return 0;
    int64_t most = abort && abort->fd >= 0 ? INT_MAX : SLICE_MS;
    return *left > most ? (int)most : (int)*left;
}

int libcomm_poll_fd(int fd, short events, const libcomm_signal* abort, int64_t deadline_ms)
{
    for (;;) {
        if (abort && libcomm_signal_is_set(abort))
            return LIBCOMM_POLL_ABORTED;
        int64_t left;
        int slice = slice_of(deadline_ms, abort, &left);
        /* poll() skips a negative descriptor, so an abort signal without an eventfd is noticed
           only by the flag checks between slices. */
        struct pollfd p[2] = {{fd, events, 0}, {abort ? abort->fd : -1, POLLIN, 0}};
        int r = poll(p, abort ? 2 : 1, slice);
        if (r < 0) {
            if (errno == EINTR && left > 0)
                continue;
            return errno == EINTR ? LIBCOMM_POLL_TIME_PASSED : LIBCOMM_POLL_FAILED;
        }
        /* An abort wins over data that became ready in the same poll(). */
        if (abort && libcomm_signal_is_set(abort))
            return LIBCOMM_POLL_ABORTED;
        /* May hold POLLERR, POLLHUP or POLLNVAL even though the caller did not ask for them. */
        if (r > 0 && p[0].revents)
            return p[0].revents;
        /* left was measured before the poll, so a slice that runs out at the deadline is followed
           by one last zero-timeout poll. */
        if (left <= 0)
            return LIBCOMM_POLL_TIME_PASSED;
    }
}

/* Unlike libcomm_poll_fd, this needs a signal and reports an abort as closed. */
int libcomm_net_wait_ready(int fd, const libcomm_signal* abort, int flags, int64_t deadline_ms)
{
    if (!abort)
        return LIBCOMM_READY_CLOSED;
    short events = (short)(((flags & LIBCOMM_READY_READ) ? POLLIN : 0) | ((flags & LIBCOMM_READY_WRITE) ? POLLOUT : 0));
    while (!libcomm_signal_is_set(abort)) {
        int64_t left;
        int slice = slice_of(deadline_ms, abort, &left);
        struct pollfd p[2] = {{fd, events, 0}, {abort->fd, POLLIN, 0}};
        int r = poll(p, 2, slice);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                if (left > 0)
                    continue;
                return LIBCOMM_READY_TIMEOUT;
            }
            return LIBCOMM_READY_CLOSED;
        }
        if (libcomm_signal_is_set(abort))
            return LIBCOMM_READY_CLOSED;
        short rev = p[0].revents;
        if (rev & POLLNVAL)
            return LIBCOMM_READY_CLOSED;
        /* An error or hang-up on a socket watched for reading shows as
         * readable, so the read itself reports why the connection ended. */
        int readable = (flags & LIBCOMM_READY_READ) && (rev & (POLLIN | POLLHUP | POLLERR));
        int writable = (flags & LIBCOMM_READY_WRITE) && (rev & POLLOUT) && !(rev & POLLERR);
        /* Reached with a hang-up only when reading was not asked for: POLLOUT with POLLHUP on a
           write-only wait is closed, not writable. */
        if (!readable && (rev & (POLLERR | POLLHUP)))
            return LIBCOMM_READY_CLOSED;
        if (readable)
            return writable ? LIBCOMM_READY_READ | LIBCOMM_READY_WRITE : LIBCOMM_READY_READ;
        if (writable)
            return LIBCOMM_READY_WRITE;
        if (left <= 0)
            return LIBCOMM_READY_TIMEOUT;
    }
    return LIBCOMM_READY_CLOSED;
}

const char* libcomm_error_message(int error, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return "";
    /* strerror() may share one buffer between threads; workers fail at once. */
    const char* text = strerror_r(error, buffer, size);
    /* The GNU strerror_r may return a static string and leave the buffer untouched. */
    if (text != buffer)
        snprintf(buffer, size, "%s", text);
    return buffer;
}

/* Returns 0 when the whole text fitted, 1 when it was cut or there was no room. A null source
   copies as empty. */
int libcomm_copy_utf8(char* dst, size_t size, const char* src)
{
    if (!dst || size == 0)
        return 1;
    if (!src)
        src = "";
    size_t n = strlen(src);
    if (n < size) {
        memcpy(dst, src, n + 1);
        return 0;
    }
    /* With size 4 and the bytes 61 62 C3 A9, n starts at 3, steps back off A9 to 2, and "ab" is
       kept. */
    n = size - 1;
    /* Step back over continuation bytes so no character is split. */
    while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80)
        --n;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return 1;
}

/* Matches a prefix, with '?' standing for any one byte: "AB?" accepts "ABCD" but not "AB". An
   empty or null pattern accepts everything. */
int libcomm_pattern_match(const char* pattern, const char* text)
{
    if (!pattern || !pattern[0])
        return 1;
    if (!text)
        text = "";
    for (; *pattern; ++pattern, ++text) {
        if (!*text)
            return 0;
        if (*pattern != '?' && *pattern != *text)
            return 0;
    }
    return 1;
}
