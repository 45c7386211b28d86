// The serial backend over a real pseudo terminal pair: the library holds the slave side,
// the test plays the instrument on the master side.
#include "recorder.hpp"

#include "libcomm/backends/serial.h"
#include "libcomm/libcomm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Closes its connection when the test leaves early, before the recorder it reports to goes.
struct Port {
    int handle;
    // Takes over the handle. Copying is deleted below because two owners would close the same
    // connection.
    explicit Port(int h) : handle(h) {}
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    // Runs after the explicit close in tests that reach their end, so the handle is then closed a
    // second time and the result is ignored. Declare the EventLog before the Port: locals are
    // destroyed in reverse order, and the callback writes to the log until the close is done.
    ~Port() { libcomm_close(handle); }
    operator int() const { return handle; }
};

// Each test gets a fresh pseudo terminal pair. The test owns the master descriptor, while the
// library gets just the slave's path, inside a connection string.
class SerialPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(libcomm_init(), 0);
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process,
        // where a hang-up could signal it.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        // The slave cannot be opened until grantpt and unlockpt have run on the master, so both
        // come before its name is handed out.
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        char name[128];
        ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
        slave = name;
    }
    void TearDown() override {
        // master is -1 when it could not be opened or when a test has closed it already to cause a
        // hang-up.
        if (master >= 0) close(master);
        libcomm_shutdown();
    }

    // Parity 0 is none, 1 odd and 2 even; flow 1 turns on RTS/CTS. expect_line checks these codes
    // against the termios flags.
    std::string conn(int baud = 115200, int bits = 8, int stop = 1, int parity = 0, int flow = 0) const {
        char out[LIBCOMM_TEXT_SIZE];
        EXPECT_EQ(libcomm_format_serial(out, slave.c_str(), baud, bits, stop, parity, flow), 0);
        return out;
    }

    // Result 0 means that the open was accepted, not that the port is open. Success or failure
    // arrives later as an event in r, so callers wait for LIBCOMM_EVENT_OPEN or
    // LIBCOMM_EVENT_OPEN_FAILED. The library keeps the address of r, which must outlive the
    // handle.
    int open_port(const std::string& text, EventLog& r) {
        int handle = 0;
        EXPECT_EQ(libcomm_open(&handle, text.c_str(), EventLog::callback, 4096, 100, &r), 0) << text;
        return handle;
    }

    // What the instrument side receives within a second.
    std::string read_master(std::size_t want) {
        std::string got;
        auto until = std::chrono::steady_clock::now() + 1s;
        while (got.size() < want && std::chrono::steady_clock::now() < until) {
            // Waiting in slices of 50 ms lets the loop look at the deadline again. On a timeout
            // the bytes so far are returned, and a read may also bring more than want, so callers
            // compare the whole string.
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[256];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // Opens the slave with a plain open(2) as an unprivileged process (a child that
    // drops to nobody when the test runs as root, who passes the kernel's exclusivity).
    // 0 when it opened, else the errno it got.
    int unprivileged_open_error() const {
        if (geteuid() != 0) {
            int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return errno;
            close(fd);
            return 0;
        }
        // Gives the slave to the unprivileged user, so that file permissions cannot be what stops
        // the child and a refusal comes from exclusive mode.
        if (chown(slave.c_str(), 65534, 65534) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            // The group goes first: once the user ID is dropped, the process may no longer change
            // its group.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(200);
            int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            // The exit status carries the answer: 0 for opened, otherwise the errno, with 200 for
            // a failed drop of privileges and 201 for an errno too large to pass on. _exit skips
            // the exit handlers and buffered output inherited from the test process.
            _exit(fd >= 0 ? 0 : (errno < 200 ? errno : 201));
        }
        int status = 0;
        // -1 stands for a child that could not be started, awaited or run to a normal exit. It
        // matches neither 0 nor an errno, so the caller's check fails.
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    int master = -1;
    std::string slave;
};

// One framing as the library takes it, followed by the termios speed and size constants it must
// turn into.
struct LineCase {
    int baud, bits, stop, parity, flow;
    speed_t speed;
    tcflag_t size;
};

// Together the rows cover the data sizes 5 to 8, the three parity codes, both stop bit counts and
// both flow settings.
const LineCase line_cases[] = {
    {115200, 8, 1, 0, 0, B115200, CS8},
    {9600, 7, 2, 2, 1, B9600, CS7},
    {300, 5, 1, 1, 0, B300, CS5},
    {4000000, 6, 2, 0, 1, B4000000, CS6},
};

// Raw mode and the framing asked for, whatever the terminal held before.
void expect_line(const termios& t, const LineCase& c, bool pty) {
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    // A pseudo terminal always reports eight bits without parity generation.
    if (!pty) {
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity != 0);
    }
    // Stop bits, odd parity and flow control are checked on a pseudo terminal too, since it keeps
    // these flags.
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop == 2);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == 1);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != 0);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.flow == 1);
    // CREAD turns the receiver on. CLOCAL makes the driver ignore the modem status lines, so a
    // cable without carrier detect does not hold up the port.
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    // Any of these left on would alter the stream: line buffering, echo, signals from control
    // bytes, swallowed XON and XOFF, or translated line ends.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP | INLCR | IGNCR | BRKINT | PARMRK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // With VMIN and VTIME both 0 a read returns at once with what is there, possibly nothing, so
    // timing has to come from outside the read.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(SerialLine, BuildsRawTermiosForEveryFraming) {
    for (const LineCase& c : line_cases) {
        SCOPED_TRACE(c.baud);
        termios t{};
        // Start from a cooked terminal with the opposite choices.
        t.c_iflag = ICRNL | IXON | IXOFF | ISTRIP | BRKINT;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        // Flags that a row does not ask for start out set, so the test fails if the function only
        // adds flags. The first row, for example, has to lose PARENB, PARODD, CSTOPB and CRTSCTS.
        t.c_cflag = CS8 | PARENB | PARODD | CSTOPB | CRTSCTS;
        t.c_cc[VMIN] = 1;
        ASSERT_EQ(libcomm_serial_make_termios(&t, c.baud, c.bits, c.stop, c.parity, c.flow), 0);
        expect_line(t, c, false);
    }
    termios t{};
    // 12345 baud has no termios speed constant, so this function refuses it, although a port can
    // still be opened at that rate. Nine data bits do not exist in termios.
    EXPECT_EQ(libcomm_serial_make_termios(&t, 12345, 8, 1, 0, 0), -1);
    EXPECT_EQ(libcomm_serial_make_termios(&t, 9600, 9, 1, 0, 0), -1);
}

TEST_F(SerialPty, AppliesLineSettingsToThePort) {
    // The rows share one slave, so each connection must be closed before the next row opens it
    // again.
    for (const LineCase& c : line_cases) {
        SCOPED_TRACE(conn(c.baud, c.bits, c.stop, c.parity, c.flow));
        EventLog r;
        // Modem lines cannot be set on a pty: the open goes on without them.
        Port h(open_port(conn(c.baud, c.bits, c.stop, c.parity, c.flow), r));
        ASSERT_TRUE(r.wait_for_kind(LIBCOMM_EVENT_OPEN)) << r.text;
        // The master reports the slave's settings.
        termios t{};
        // Reading through the master works because both ends of a pair share the line settings.
        ASSERT_EQ(tcgetattr(master, &t), 0);
        expect_line(t, c, true);
        EXPECT_EQ(libcomm_close(h), 0);
    }
}

TEST_F(SerialPty, SetsRatesOutsideTheSpeedTable) {
    // None of these rates has a speed constant, so the number itself is read back instead of a
    // termios code. Even parity is requested so that INPCK can show whether the framing was kept.
    for (int baud : {250000, 31250, 12345}) {
        SCOPED_TRACE(baud);
        EventLog r;
        Port h(open_port(conn(baud, 8, 1, 2, 0), r));
        ASSERT_TRUE(r.wait_for_kind(LIBCOMM_EVENT_OPEN)) << r.text;
        int input = 0, output = 0;
        ASSERT_EQ(libcomm_serial_get_rate(master, &input, &output), 0);
        EXPECT_EQ(input, baud);
        EXPECT_EQ(output, baud);
        termios t{};
        ASSERT_EQ(tcgetattr(master, &t), 0);
        EXPECT_TRUE(t.c_iflag & INPCK);  // the framing survived the rate change
        EXPECT_EQ(t.c_lflag & ICANON, 0u);
        EXPECT_EQ(libcomm_close(h), 0);
    }
}

TEST_F(SerialPty, MovesBytesBothWaysWithEventsInOrder) {
    EventLog r;
    Port h(open_port(conn(), r));
    ASSERT_TRUE(r.wait_for_kind(LIBCOMM_EVENT_OPEN)) << r.text;
    EXPECT_EQ(libcomm_state(h), LIBCOMM_STATE_OPEN);

    // Bytes that are not text survive raw mode unchanged: CR, NUL, ^C, XOFF.
    const std::string inbound("ping\r\n\0\x03\x13\xff", 10);
    // inbound is built with an explicit length of 10, because a plain literal would end at the NUL
    // after six bytes.
    ASSERT_EQ(write(master, inbound.data(), inbound.size()), static_cast<ssize_t>(inbound.size()));
    // Waits for a byte count, not an event count, since one write may arrive split over several
    // data events.
    ASSERT_TRUE(r.wait_until([&] { return r.data.size() >= inbound.size(); })) << r.data.size();
    EXPECT_EQ(r.data, inbound);

    // Output processing would turn the line feed into CR LF, and the last byte is XON, which flow
    // control would swallow.
    const std::string outbound("pong\n\r\x11", 7);
    int written = -1;
    EXPECT_EQ(libcomm_write(h, outbound.data(), static_cast<int>(outbound.size()), 0, &written, 1000), 0);
    EXPECT_EQ(written, static_cast<int>(outbound.size()));
    EXPECT_EQ(read_master(outbound.size()), outbound);

    // A larger block than one read takes, in order.
    std::string block(20000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so lost or
    // swapped bytes show in the comparison.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    {
        // Empties the log under its mutex, so that the sizes awaited below count from the start of
        // the block.
        std::lock_guard lock(r.mutex);
        r.data.clear();
    }
    std::size_t sent = 0;
    // Sends at most 1024 bytes and lets them arrive before sending more. The master is a blocking
    // descriptor, and a full terminal buffer would stall the test in write. Full writes take 20
    // rounds, the last one of 544 bytes.
    while (sent < block.size()) {
        ssize_t n = write(master, block.data() + sent, std::min<std::size_t>(1024, block.size() - sent));
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
        r.wait_until([&] { return r.data.size() >= sent; }, 1s);
    }
    ASSERT_TRUE(r.wait_until([&] { return r.data.size() >= block.size(); }));
    EXPECT_EQ(r.data, block);

    // The close comes before the checks, which expect the closed event to be in the log by the
    // time libcomm_close returns.
    EXPECT_EQ(libcomm_close(h), 0);
    std::lock_guard lock(r.mutex);
    ASSERT_GE(r.kinds.size(), 2u);
    EXPECT_EQ(r.kinds.front(), LIBCOMM_EVENT_OPEN);
    EXPECT_EQ(r.kinds.back(), LIBCOMM_EVENT_CLOSED);
    // Between the first and last event, both checked above, nothing but data and idle events may
    // appear.
    for (std::size_t i = 1; i + 1 < r.kinds.size(); ++i)
        EXPECT_TRUE(r.kinds[i] == LIBCOMM_EVENT_DATA || r.kinds[i] == LIBCOMM_EVENT_IDLE) << r.kinds[i];
    EXPECT_FALSE(r.has(LIBCOMM_EVENT_OPEN_FAILED));
}

TEST_F(SerialPty, HangUpOfTheFarSideEndsTheConnection) {
    EventLog r;
    Port h(open_port(conn(), r));
    ASSERT_TRUE(r.wait_for_kind(LIBCOMM_EVENT_OPEN)) << r.text;
    // The test holds the one master descriptor, so closing it hangs up the slave. Setting master
    // to -1 keeps TearDown from closing that number again, when it may belong to another file.
    close(master);
    master = -1;
    ASSERT_TRUE(r.wait_for_kind(LIBCOMM_EVENT_CLOSED));
    // After the closed event the handle has no state left, yet closing it still succeeds, which
    // the Port destructor relies on as well.
    EXPECT_EQ(libcomm_state(h), LIBCOMM_STATE_NONE);
    EXPECT_EQ(libcomm_close(h), 0);
}

TEST_F(SerialPty, SecondOpenOfTheSamePortIsRefused) {
    EventLog first, second;
    Port h1(open_port(conn(), first));
    ASSERT_TRUE(first.wait_for_kind(LIBCOMM_EVENT_OPEN)) << first.text;
    // The second open also yields a handle. The refusal comes as an event, and the handle is
    // closed like one that did open.
    Port h2(open_port(conn(), second));
    ASSERT_TRUE(second.wait_for_kind(LIBCOMM_EVENT_OPEN_FAILED));
    EXPECT_EQ(second.text,
              "serial port " + slave + ": the port is in use by another program; close it there and retry");
    EXPECT_EQ(libcomm_close(h2), 0);
    // The refused open left the first connection alone.
    EXPECT_EQ(libcomm_state(h1), LIBCOMM_STATE_OPEN);
    // Programs outside the library are kept out by the kernel's exclusive mode.
    EXPECT_EQ(unprivileged_open_error(), EBUSY);
    // The same probe gives EBUSY before this close and 0 after it, so the refusal came from the
    // connection and not from file permissions.
    EXPECT_EQ(libcomm_close(h1), 0);
    EXPECT_EQ(unprivileged_open_error(), 0);

    // Once released, the port opens again.
    EventLog third;
    Port h3(open_port(conn(), third));
    EXPECT_TRUE(third.wait_for_kind(LIBCOMM_EVENT_OPEN)) << third.text;
    EXPECT_EQ(libcomm_close(h3), 0);
}

TEST_F(SerialPty, RefusesWhatIsNotATerminalAndCreatesNothing) {
    char dir_pattern[] = "/tmp/libcomm-serial-XXXXXX";
    ASSERT_NE(mkdtemp(dir_pattern), nullptr);
    std::string dir = dir_pattern;
    std::string plain = dir + "/plain";
    {
        // An empty regular file: it can be opened like a port but is no terminal. Its size is
        // checked at the end to show that the attempt wrote nothing.
        int fd = open(plain.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    std::string missing = dir + "/missing";

    struct Case {
        std::string path;
        int baud;
        std::string text;
    };
    const Case cases[] = {
        {plain, 9600, "serial port " + plain + ": not a serial device; choose a terminal device such as /dev/ttyUSB0"},
        {missing, 9600, "serial port " + missing + ": no such device; check the port name and that it is plugged in"},
    };
    for (const Case& c : cases) {
        char text[LIBCOMM_TEXT_SIZE];
        ASSERT_EQ(libcomm_format_serial(text, c.path.c_str(), c.baud, 8, 1, 0, 0), 0);
        EventLog r;
        Port h(open_port(text, r));
        ASSERT_TRUE(r.wait_for_kind(LIBCOMM_EVENT_OPEN_FAILED)) << c.path;
        EXPECT_EQ(r.text, c.text);
        // A connection that did not open reports its failure and no closed event after it.
        EXPECT_FALSE(r.has(LIBCOMM_EVENT_CLOSED));
        EXPECT_EQ(libcomm_close(h), 0);
    }
    // The failed open must not have created the missing path as a plain file.
    struct stat st {};
    EXPECT_NE(stat(missing.c_str(), &st), 0);
    EXPECT_EQ(stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    unlink(plain.c_str());
    rmdir(dir.c_str());
}

TEST_F(SerialPty, RefusesLineSettingsThePortCannotTake) {
    // Unlike a port that fails to open, bad settings are refused by the call itself with -1. No
    // connection starts, so the log has to stay empty.
    int handle = 0;
    EventLog r;
    // Five data bits with two stop bits, and a bare path without a leading character.
    EXPECT_EQ(libcomm_open_serial(&handle, slave.c_str(), 9600, 5, 2, 0, 0, EventLog::callback, 64, 100, &r), -1);
    EXPECT_EQ(libcomm_open_serial(&handle, "", 9600, 8, 1, 0, 0, EventLog::callback, 64, 100, &r), -1);
    // A path of 96 characters is too long to be accepted.
    EXPECT_EQ(
        libcomm_open_serial(&handle, std::string(96, 'p').c_str(), 9600, 8, 1, 0, 0, EventLog::callback, 64, 100, &r),
        -1);
    // \xC3 begins a two-byte UTF-8 character that "(" cannot complete, so this path is not valid
    // text.
    EXPECT_EQ(libcomm_open_serial(&handle, "/dev/\xC3(", 9600, 8, 1, 0, 0, EventLog::callback, 64, 100, &r), -1);
    std::lock_guard lock(r.mutex);
    EXPECT_TRUE(r.kinds.empty());
}

}  // namespace
