// The USRT backend: a terminal device in raw mode, non-blocking, woken through poll().
#include "libcomm/backends/serial.h"

#include "libcomm/backend.h"
#include "libcomm/backends/state.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// Moves bytes over a raw-mode terminal descriptor, with waits that an abort signal can end early.
// serial_set_target stores checked settings, serial_connect opens, locks and configures the
// device, and serial_read and serial_write then work on the non-blocking descriptor. For waiting,
// serial_arm sets the interest, serial_wait stores the outcome in readiness, and serial_test reads
// it from there. SerialState carries all of this between the calls, along with the text of a
// failed connect.
constexpr int read_wait_ms = 1000;
// Without a poll event for transmit-empty, a wait for it looks again this often.
constexpr int tx_empty_slice_ms = 10;

// One per connection, and also a scratch record in libcomm_serial_make_termios, so its defaults
// must not hold any resource.
struct SerialState {
    int fd = -1;
    libcomm_signal abort{-1, 0};
    int handle = 0;
    int baud = 0;
    int data_bits = 0;
    int stop_bits = 0;
    // 0 none, 1 odd, 2 even.
    int parity = 0;
    // 0 none, 1 RTS/CTS handshake in hardware.
    int flow = 0;
    int interest = 0;
    int readiness = 0;
    // Set once both the lock and the kernel's exclusive mode are held; serial_destroy then knows
    // to lift the latter.
    bool exclusive = false;
    // False when the driver does not report error counters; line_error then finds nothing.
    bool counters_known = false;
    // The counts at the end of serial_connect, which line_error compares against. They are not
    // updated afterwards.
    serial_icounter_struct counters{};
    char path[LIBCOMM_SERIAL_PATH_SIZE]{};
    char error_text[512]{};
};

int64_t now_ms()
{
    return libcomm_now_ms();
}

bool aborted(const SerialState* s)
{
    return libcomm_signal_is_set(&s->abort) != 0;
}

// Derives the number of continuation bytes from the lead byte, then checks each one. C3 A9 passes
// with one continuation byte. C0 and C1 are refused because they only start overlong forms, and
// leads above F4 because they lie beyond U+10FFFF.
bool valid_utf8(const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        int extra;
        if (*p < 0x80)
            extra = 0;
        else if ((*p & 0xE0) == 0xC0 && *p >= 0xC2)
            extra = 1;
        else if ((*p & 0xF0) == 0xE0)
            extra = 2;
        else if ((*p & 0xF8) == 0xF0 && *p <= 0xF4)
            extra = 3;
        else
            return false;
        ++p;
        // Text cut in the middle of a character fails here, since its NUL is not a continuation
        // byte; the scan does not run past the end.
        for (int k = 0; k < extra; ++k, ++p)
            if ((*p & 0xC0) != 0x80)
                return false;
    }
    return true;
}

struct Rate {
    int baud;
    speed_t code;
};

constexpr Rate rates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Matches exactly, without rounding to a near rate. When it returns false, code is left as it was.
bool rate_code(int baud, speed_t& code)
{
    for (const Rate& r : rates)
        if (r.baud == baud) {
            code = r.code;
            return true;
        }
    return false;
}

// Returns -1 so that serial_connect can store the text and leave in one statement.
int fail(SerialState* s, const char* what)
{
    std::snprintf(s->error_text, sizeof s->error_text, "serial port %s: %s", s->path, what);
    return -1;
}

// Takes the error number as an argument, so that the calls made while building the text cannot
// change it.
int fail_errno(SerialState* s, const char* step, int error)
{
    char message[256];
    std::snprintf(s->error_text, sizeof s->error_text, "serial port %s: %s failed (%s)", s->path, step,
                  libcomm_error_message(error, message, sizeof message));
    return -1;
}

// Raw mode with the target's framing; the receiver stays on and modem lines are not
// waited for, so opening never blocks on a missing carrier.
void apply_line(const SerialState* s, termios& t, speed_t code)
{
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK | IGNPAR);
    // Checks parity on input. With IGNPAR and PARMRK cleared above, a byte with a parity error is
    // read as a zero byte.
    if (s->parity != 0)
        t.c_iflag |= INPCK;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // The index runs from 0 for 5 bits to 3 for 8 bits: data_bits 8 picks CS8. Any value outside
    // 5..8 would read past the table, so libcomm_serial_make_termios checks the range first.
    t.c_cflag |= sizes[s->data_bits - 5] | CREAD | CLOCAL;
    if (s->stop_bits == 2)
        t.c_cflag |= CSTOPB;
    // Odd parity needs both flags; PARENB alone means even.
    if (s->parity == 1)
        t.c_cflag |= PARENB | PARODD;
    if (s->parity == 2)
        t.c_cflag |= PARENB;
    if (s->flow == 1)
        t.c_cflag |= CRTSCTS;
    // With VMIN and VTIME both 0, read() itself waits for neither a byte count nor a timer.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
}

// Modem lines are a request: pseudo terminals and some adapters have none.
void set_modem_line(int fd, int line, bool on)
{
    int bits = line;
    (void)ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

bool read_counters(int fd, serial_icounter_struct& out)
{
    return ioctl(fd, TIOCGICOUNT, &out) == 0;
}

// Break, framing, overrun and parity errors since the port opened end the connection.
bool line_error(SerialState* s)
{
    if (!s->counters_known)
        return false;
    serial_icounter_struct now{};
    if (!read_counters(s->fd, now))
        return false;
    // Tests for a difference, not for a larger value, so a counter that wraps still counts as
    // changed. With frame at 3 on opening, 3 now is fine and 4 ends the line; as the baseline
    // stays, each later check reports the error too.
    return now.frame != s->counters.frame || now.overrun != s->counters.overrun || now.parity != s->counters.parity ||
           now.brk != s->counters.brk || now.buf_overrun != s->counters.buf_overrun;
}

}  // namespace

// Fills a scratch SerialState so that tests and serial_connect share apply_line. t must already
// hold settings, normally from tcgetattr, because only some bits are replaced. On -1 it is left
// untouched.
extern "C" int libcomm_serial_make_termios(struct termios* t, int baud, int data_bits, int stop_bits, int parity,
                                           int flow)
{
    speed_t code{};
    if (!t || !rate_code(baud, code) || data_bits < 5 || data_bits > 8)
        return -1;
    SerialState s;
    s.data_bits = data_bits;
    s.stop_bits = stop_bits;
    s.parity = parity;
    s.flow = flow;
    apply_line(&s, *t, code);
    return 0;
}

namespace {

// Tells the shared create and destroy templates which member holds the signal.
libcomm_signal& serial_abort_signal(SerialState& s)
{
    return s.abort;
}

int serial_create(void** out)
{
    return libcomm::create_state<SerialState>(out, serial_abort_signal);
}

void serial_destroy(void** state)
{
    libcomm::destroy_state<SerialState>(state, serial_abort_signal, [](SerialState& s) {
        // Exclusive mode is lifted through the descriptor, so this has to happen before close().
        if (s.fd >= 0) {
            // The kernel may keep the exclusive mark past our close; hand the port back clean.
            if (s.exclusive)
                (void)ioctl(s.fd, TIOCNXCL);
            close(s.fd);
        }
    });
}

// Opening some character devices acts on them (a watchdog starts counting), so only a
// terminal is opened: a pty, or a device the kernel files under the tty class. A path
// that is not there is left to open, which names what is wrong.
bool terminal_device(const char* path)
{
    struct stat st {};
    if (stat(path, &st) != 0)
        return true;
    if (!S_ISCHR(st.st_mode))
        return false;
    unsigned kind = major(st.st_rdev);
    if (kind >= 136 && kind <= 143)
        return true; /* Unix98 pty slaves */
    char link[64];
    // For major 188 and minor 0 this reads /sys/dev/char/188:0/subsystem, and the last part of the
    // link's target names the class, "tty" for a terminal.
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", kind, minor(st.st_rdev));
    char target[256];
    // readlink() adds no NUL, so one byte of target is kept back for it.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    const char* last = std::strrchr(target, '/');
    return last && std::strcmp(last + 1, "tty") == 0;
}

// Checks, opens, locks, configures, then takes the counter baseline. A failure after open leaves
// the descriptor in the state, and serial_destroy closes it. An abort returns -1 with an empty
// error text.
int serial_connect(void* state)
{
    auto* s = static_cast<SerialState*>(state);
    s->error_text[0] = '\0';
    if (aborted(s))
        return -1;
    if (!terminal_device(s->path))
        return fail(s, "not a serial device; choose a terminal device such as /dev/ttyUSB0");
    // Never create or truncate: only an existing terminal device is opened.
    s->fd = open(s->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s->fd < 0) {
        // Kept at once, before another call can overwrite errno.
        int e = errno;
        if (e == ENOENT)
            return fail(s, "no such device; check the port name and that it is plugged in");
        if (e == EACCES)
            return fail(s, "permission denied; add your user to the port's group (often dialout)");
        if (e == EBUSY)
            return fail(s, "the port is in use by another program; close it there and retry");
        return fail_errno(s, "open", e);
    }
    struct stat st {};
    // Repeats the test on the open descriptor, because the path may have come to name something
    // else since terminal_device looked at it.
    if (fstat(s->fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(s->fd))
        return fail(s, "not a serial device; choose a terminal device such as /dev/ttyUSB0");
    // The advisory lock keeps out other users the kernel's exclusive mode lets through (root).
    if (flock(s->fd, LOCK_EX | LOCK_NB) != 0 || ioctl(s->fd, TIOCEXCL) != 0)
        return fail(s, "the port is in use by another program; close it there and retry");
    s->exclusive = true;
    termios t{};
    if (tcgetattr(s->fd, &t) != 0)
        return fail_errno(s, "read line settings", errno);
    speed_t code{};
    bool listed = rate_code(s->baud, code);
    // An unlisted rate goes in after the framing, through the kernel's free-rate call.
    libcomm_serial_make_termios(&t, listed ? s->baud : 38400, s->data_bits, s->stop_bits, s->parity, s->flow);
    if (tcsetattr(s->fd, TCSANOW, &t) != 0)
        return fail_errno(s, "set line settings", errno);
    // A rate of 250000 is not in the table, so the line is first set to 38400 with the right
    // framing and then moved to 250000 here. The other order would lose the rate, as tcsetattr
    // would replace it.
    if (!listed && libcomm_serial_set_rate(s->fd, s->baud) != 0) {
        std::snprintf(s->error_text, sizeof s->error_text,
                      "serial port %s: %d baud is not a rate this port can set; choose a standard rate such as 115200",
                      s->path, s->baud);
        return -1;
    }
    set_modem_line(s->fd, TIOCM_DTR, true);
    // Without handshake RTS is held off; with it the driver drives RTS.
    set_modem_line(s->fd, TIOCM_RTS, s->flow == 1);
    // Taken last, so errors counted before the port was set up do not end the new connection.
    s->counters_known = read_counters(s->fd, s->counters);
    // An abort that came in during the steps above turns the finished connect into a failure.
    return aborted(s) ? -1 : 0;
}

int serial_abort(void* state)
{
    auto* s = static_cast<SerialState*>(state);
    return libcomm_signal_set(&s->abort) == 0 ? 0 : -1;
}

// Waits until fd shows events or abort is set; 1 ready, 0 time passed, LIBCOMM_CLOSED aborted,
// -1 failure.
int wait_fd(SerialState* s, short events, int64_t deadline, short* revents)
{
    // A positive result carries the event bits that poll() reported; the other outcomes are told
    // apart below.
    int r = libcomm_poll_fd(s->fd, events, &s->abort, deadline);
    if (r > 0) {
        *revents = static_cast<short>(r);
        return 1;
    }
    if (r == LIBCOMM_POLL_TIME_PASSED)
        return 0;
    return r == LIBCOMM_POLL_ABORTED ? LIBCOMM_CLOSED : -1;
}

// Returns whatever one read() delivers, up to the capacity, without trying to fill the buffer.
// *size holds the capacity on entry and the count on return; a result of 0 can come with *size 0.
int serial_read(void* state, unsigned char* buffer, int* size)
{
    auto* s = static_cast<SerialState*>(state);
    if (!size)
        return -1;
    int capacity = *size;
    *size = 0;
    if (capacity <= 0 || !buffer || s->fd < 0)
        return -1;
    if (aborted(s))
        return LIBCOMM_CLOSED;
    // Fixed once, so interrupted reads and early wake-ups do not lengthen the wait.
    int64_t deadline = now_ms() + read_wait_ms;
    for (;;) {
        ssize_t n = read(s->fd, buffer, static_cast<std::size_t>(capacity));
        if (n >= 0) {
            *size = static_cast<int>(n);
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return -1;
        short revents = 0;
        int r = wait_fd(s, POLLIN, deadline, &revents);
        if (r == 0)
            return LIBCOMM_TIMEOUT;
        if (r < 0)
            return r;
        // POLLHUP is not tested: the loop goes back to read(), which can still deliver bytes
        // queued before the hang-up.
        if (revents & (POLLERR | POLLNVAL))
            return -1;
    }
}

// Writes until all bytes are handed to the kernel, the budget ends, or the line fails. *written
// gives the accepted count for every outcome of the loop, so after a timeout the caller knows
// where to resume. Accepted bytes may still be in the output queue.
int serial_write(void* state, const void* bytes, int length, int* written, int budget)
{
    const auto* data = static_cast<const unsigned char*>(bytes);
    auto* s = static_cast<SerialState*>(state);
    if (written)
        *written = 0;
    if (length < 0 || budget < 0 || (!data && length != 0) || s->fd < 0)
        return -1;
    if (aborted(s))
        return LIBCOMM_CLOSED;
    if (length == 0)
        return 0;
    int64_t deadline = now_ms() + budget;
    int sent = 0;
    int result = 0;
    while (sent < length) {
        // Continues after the accepted part: if 64 of 100 bytes were taken, the next call offers
        // the 36 from offset 64.
        ssize_t n = ::write(s->fd, data + sent, static_cast<std::size_t>(length - sent));
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN and a count of 0 both mean that there is no room now, and go on to the wait
        // below.
        if (n < 0 && errno != EAGAIN) {
            result = -1;
            break;
        }
        short revents = 0;
        int r = wait_fd(s, POLLOUT, deadline, &revents);
        if (r == 0) {
            result = LIBCOMM_TIMEOUT;
            break;
        }
        // An abort during the wait arrives here as LIBCOMM_CLOSED and is passed on as it is.
        if (r < 0) {
            result = r;
            break;
        }
        if (revents & (POLLERR | POLLNVAL)) {
            result = -1;
            break;
        }
    }
    if (written)
        *written = sent;
    return result;
}

// Does not touch the port: it filters the result of the last serial_wait.
int serial_test(void* state, int mask, int* pipe)
{
    auto* s = static_cast<SerialState*>(state);
    if (pipe)
        *pipe = 0;
    return mask & s->readiness;
}

int serial_arm(void* state, int interest)
{
    static_cast<SerialState*>(state)->interest = interest;
    return 0;
}

// Returns -1 only for bad arguments. Otherwise it returns 0 with the outcome in readiness, and
// every break out of the loop ends as LIBCOMM_READY_CLOSED.
int serial_wait(void** state, int one, int wait_ms)
{
    if (one != 1 || !state || !*state || wait_ms < 0)
        return -1;
    auto* s = static_cast<SerialState*>(*state);
    s->readiness = 0;
    const bool want_in = (s->interest & LIBCOMM_READY_READ) != 0;
    const bool want_out = (s->interest & LIBCOMM_READY_TX_EMPTY) != 0;
    const int64_t deadline = now_ms() + wait_ms;
    while (!aborted(s)) {
        if (s->fd < 0 || line_error(s))
            break;
        // Nothing is armed, so the call returns at once with readiness 0, after the abort and line
        // error checks.
        if (!want_in && !want_out)
            return 0;
        bool out_empty = false;
        // The end of this round's wait, while deadline ends the whole call. With output still
        // queued and 50 ms left, a round lasts at most 10 ms. With the output drained and input
        // wanted too, it ends immediately, so poll() only checks whether both can be reported
        // together.
        int64_t until = deadline;
        if (want_out) {
            int queued = 0;
            // Asks how many bytes are still in the output queue; 0 counts as drained.
            if (ioctl(s->fd, TIOCOUTQ, &queued) != 0)
                break;
            out_empty = queued == 0;
            if (out_empty && !want_in) {
                s->readiness = LIBCOMM_READY_TX_EMPTY;
                return 0;
            }
            // Nothing wakes poll() when the transmitter drains, so look again soon.
            until = out_empty ? now_ms() : std::min<int64_t>(deadline, now_ms() + tx_empty_slice_ms);
        }
        // poll() answers at once when input is already queued: one call per ready wait.
        short revents = 0;
        // With no events requested, poll() still reports hang-ups and errors.
        int r = wait_fd(s, want_in ? POLLIN : 0, until, &revents);
        if (r < 0)
            break;
        if (r == 1 && (revents & (POLLHUP | POLLERR | POLLNVAL))) {
            // A hang-up (the far side of a pty closed, the adapter unplugged) ends the
            // line once what arrived before it has been read; poll() keeps saying
            // readable after it, so the queue decides.
            int queued = 0;
            // If the far side closed with 12 bytes unread, this reports readable; once they are
            // read the count is 0 and the next wait reports closed.
            if (!want_in || ioctl(s->fd, TIOCINQ, &queued) != 0 || queued <= 0)
                break;
            s->readiness = LIBCOMM_READY_READ | (out_empty ? LIBCOMM_READY_TX_EMPTY : 0);
            return 0;
        }
        if (r == 1 && want_in && (revents & POLLIN)) {
            s->readiness = LIBCOMM_READY_READ | (out_empty ? LIBCOMM_READY_TX_EMPTY : 0);
            return 0;
        }
        // Input was not ready, so the drained output is reported alone.
        if (out_empty) {
            s->readiness = LIBCOMM_READY_TX_EMPTY;
            return 0;
        }
        // Tested after the checks, so a wait of 0 ms still looks at the line once.
        if (now_ms() >= deadline) {
            s->readiness = LIBCOMM_READY_TIMEOUT;
            return 0;
        }
    }
    s->readiness = LIBCOMM_READY_CLOSED;
    return 0;
}

// The text lives inside the state, so the pointer is good only until serial_destroy; the next
// serial_connect overwrites it. It is empty when no failure was recorded.
const char* serial_connect_error_text(void* state)
{
    auto* s = static_cast<SerialState*>(state);
    return s ? s->error_text : nullptr;
}

// Checks every value before storing any, so a refused call keeps the earlier target. Settings take
// effect at the next serial_connect; an open port is not changed.
int serial_set_target(void* state, int handle, const char* path, int baud, int data_bits, int stop_bits, int parity,
                      int flow)
{
    auto* s = static_cast<SerialState*>(state);
    // The length must stay below LIBCOMM_SERIAL_PATH_SIZE to leave room for the NUL, so the
    // longest path has 95 bytes.
    if (!s || !path || !path[0] || std::strlen(path) >= LIBCOMM_SERIAL_PATH_SIZE || !valid_utf8(path))
        return -1;
    if (data_bits < 5 || data_bits > 8 || baud <= 0 || (stop_bits != 1 && stop_bits != 2))
        return -1;
    // Common UARTs send one and a half stop bits when two are asked for with 5 data bits.
    if (data_bits == 5 && stop_bits == 2)
        return -1;
    if (parity < 0 || parity > 2 || flow < 0 || flow > 1)
        return -1;
    s->handle = handle;
    std::snprintf(s->path, sizeof s->path, "%s", path);
    s->baud = baud;
    s->data_bits = data_bits;
    s->stop_bits = stop_bits;
    s->parity = parity;
    s->flow = flow;
    return 0;
}

// Filled by position, so the entries must follow the member order of libcomm_backend_ops, and each
// null holds the place of an operation this backend does not provide.
const libcomm_backend_ops serial_ops = {
    serial_create,
    serial_destroy,
    serial_connect,
    serial_abort,
    serial_read,
    serial_write,
    serial_test,
    serial_arm,
    serial_wait,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    serial_connect_error_text,
    nullptr,
};

const libcomm_serial_backend serial_backend = {&serial_ops, serial_set_target, libcomm_serial_listing};

}  // namespace

// Passes on a pointer to a table with static storage, which stays valid after this function
// returns.
LIBCOMM_REGISTER_BACKEND(serial_register)
{
    libcomm_register_serial_backend(&serial_backend);
}
