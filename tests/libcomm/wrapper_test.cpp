/*
 * Exercises the libcomm C++ layer against a running library: error texts, connection strings,
 * event delivery, context lifetime, deadline writes and USB hotplug registration. The fixture
 * starts the runtime, listens on a loopback TCP port and accepts the connections that the tests
 * open, so bytes sent on an accepted socket travel through dispatch_event to the handler held by
 * the context. Seen records those events under a mutex, and a test waits on it before looking at
 * them. The runtime is shared by the whole process, and a second libcomm_init while it runs
 * returns -1, so a test that starts it also shuts it down.
 */
#include "fake_backend.hpp"
#include "loopback.hpp"

#include "libcomm/backend.h"
#include "libcomm/libcomm.hpp"
#include "tests/infra/eventually.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Known codes map to fixed texts, while a number outside the table is put into the text itself, so
// 6 and -7 can still be told apart in a log.
TEST(Error, TextsFollowTheCode) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {{LIBCOMM_FAILED, "connection error"},
                          {LIBCOMM_TIMEOUT, "connection timeout"},
                          {LIBCOMM_CLOSED, "connection lost"},
                          {LIBCOMM_PARTIAL, "operation partially completed"},
                          {LIBCOMM_UNAVAILABLE, "backend capability is unavailable"},
                          {6, "error 6"},
                          {-7, "error -7"}};
    for (const auto& c : cases) {
        libcomm::Error e(c.code);
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_EQ(e.code(), c.code);
    }
    // An error made from words keeps them unchanged and takes LIBCOMM_FAILED as its code, so a
    // caller that tests codes sees a failure here too.
    libcomm::Error text("own words");
    EXPECT_EQ(text.code(), LIBCOMM_FAILED);
    EXPECT_STREQ(text.what(), "own words");
}

TEST(Formatters, StringForms) {
    // The final -1 leaves no trace in the result, which ends with the 3000 before it.
    EXPECT_EQ(libcomm::format_net("10.0.0.1", 5025, 3000, -1), "NETW/10.0.0.1/5025/3000");
    // Refusal is an empty string and not an exception, so a caller has to test the result before
    // opening it.
    EXPECT_EQ(libcomm::format_net(std::string(128, '1'), 1, 1, -1), "");
    EXPECT_EQ(libcomm::format_net(std::string("10.0.0.1\0x", 10), 1, 1, -1), "");
    // The order in the string differs from the order of the arguments: 7936 is passed last but
    // stands before the name.
    EXPECT_EQ(libcomm::format_bt("00:11:22:33:44:55", 1, "1234", 500, "Meter", 7936),
              "BLTH/00:11:22:33:44:55/1/1234/500/7936/Meter");
    // One argument out of range empties the whole result, instead of being cut or clamped: here 17
    // characters, then -1, then a name of 64 characters.
    EXPECT_EQ(libcomm::format_bt("00:11:22:33:44:55", 1, "12345678901234567", 500, "M", 0), "");
    EXPECT_EQ(libcomm::format_bt("00:11:22:33:44:55", 1, "1", -1, "M", 0), "");
    EXPECT_EQ(libcomm::format_bt("00:11:22:33:44:55", 1, "1", 1, std::string(64, 'n'), 0), "");
}

TEST(Listing, SerialCapacityIsChecked) {
    // Caught by hand because both the text and the code are checked, which EXPECT_THROW alone
    // can't do. 65537 is one above the upper bound, and the -1 further down one below the lower.
    try {
        libcomm::list_serial_ports(65537);
        FAIL() << "no exception";
    } catch (const libcomm::Error& e) {
        EXPECT_STREQ(e.what(), "device listing capacity must be 0..65536");
        EXPECT_EQ(e.code(), -1);
    }
    EXPECT_THROW(libcomm::list_serial_ports(-1), libcomm::Error);
}

// Gives a test a started runtime and a TCP listener to connect to. The fixture owns the listener
// and the accepted sockets and closes them before the runtime goes down.
class Wrapper : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(libcomm_init(), 0);
        int port = 0;
        // listen_loopback fills in port, so the connection string can be built only after this
        // call.
        listener_ = tavrin_test::listen_loopback(port, 8);
        conn_ = "NETW/127.0.0.1/" + std::to_string(port) + "/2000";
    }
    void TearDown() override {
        for (int fd : peers_) close(fd);
        close(listener_);
        libcomm_shutdown();
    }

    // Opens a connection the way the C interface sees it: a raw context pointer with the on_open
    // and on_close hooks beside it, through which the context counts and pins its connections. It
    // then accepts the other end, so that peer() is the socket facing the returned handle.
    int open(const std::shared_ptr<libcomm::Connection::Context>& context) {
        int handle = 0;
        // EXPECT and not ASSERT, since the ASSERT macros return without a value and this method
        // returns an int.
        EXPECT_EQ(libcomm_open_ex(&handle, conn_.c_str(), libcomm::dispatch_event, 1024, 1000, context.get(),
                                  libcomm::Connection::Context::on_open, libcomm::Connection::Context::on_close),
                  0);
        // The wait is bounded to 5 s, so a connection that never arrives fails the test instead of
        // hanging it in accept4. On a timeout no peer is added.
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 5000) == 1) peers_.push_back(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        return handle;
    }

    // The socket accepted last; at least one open must have been accepted before, because back()
    // needs a non-empty vector.
    int peer() const { return peers_.back(); }

    std::string conn_;
    int listener_ = -1;
    std::vector<int> peers_;
};

// Collects events from the handler for the test's thread. events and data run in parallel: data[i]
// holds a copy of the bytes of events[i], whose own data member is just a pointer. Hold the mutex
// when reading either one.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<libcomm::Event> events;
    std::vector<std::string> data;

    void add(const libcomm::Event& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
        // An event without data adds an empty string, whatever its size says, which keeps the two
        // vectors in step.
        data.emplace_back(reinterpret_cast<const char*>(e.data), e.data ? static_cast<std::size_t>(e.size) : 0u);
        changed.notify_all();
    }
    // Counts what has been recorded so far, so an event that came before the call satisfies it at
    // once. The count is cumulative: to wait for a second data event, ask for 2. Returns false
    // after 5 s.
    bool wait_kind(int kind, int count = 1) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] {
            int n = 0;
            for (auto& e : events) n += e.kind == kind;
            return n >= count;
        });
    }
};

TEST_F(Wrapper, HandlerResultsDecideWhetherTheConnectionGoesOn) {
    struct Case {
        int result;
        bool throws;
        bool stops;
    };
    // The results 2 and 0 let the connection go on; 1 ends it, and so does an exception, even
    // though that case's result is 0.
    const Case cases[] = {{2, false, false}, {0, false, false}, {1, false, true}, {0, true, true}};
    for (const auto& c : cases) {
        Seen seen;
        auto context = libcomm::Connection::Context::create([&](const libcomm::Event& e) {
            seen.add(e);
            if (e.kind == LIBCOMM_EVENT_DATA) {
                if (c.throws) throw std::runtime_error("handler failed");
                return c.result;
            }
            // Other events answer 0, so that the outcome depends on the data event alone.
            return 0;
        });
        int handle = open(context);
        ASSERT_TRUE(seen.wait_kind(LIBCOMM_EVENT_OPEN));
        EXPECT_EQ(libcomm_wait_open(handle, 1000), 0);  // dispatch confirms the open
        EXPECT_EQ(context->handle.load(), handle);
        ASSERT_EQ(send(peer(), "abc", 3, 0), 3);
        ASSERT_TRUE(seen.wait_kind(LIBCOMM_EVENT_DATA));
        if (c.stops) {
            EXPECT_TRUE(seen.wait_kind(LIBCOMM_EVENT_CLOSED)) << c.result;
        } else {
            // Staying open produces no event to wait for, so a wrong stop gets 30 ms to show
            // before the state is read.
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(libcomm_state(handle), LIBCOMM_STATE_OPEN) << c.result;
        }
        {
            std::lock_guard lock(seen.mutex);
            // Index 0 is the open event, already awaited before the send, so the data event stands
            // at index 1.
            EXPECT_EQ(seen.data[1], "abc");
            EXPECT_EQ(seen.events[1].handle, handle);
            EXPECT_FALSE(seen.events[1].has_source);  // TCP has no source record
        }
        // The handler refers to seen and c of this round, so the context's connections are closed
        // before both go out of scope.
        libcomm_close_owned(context.get());
    }
}

// The source a datagram came from reaches the handler; a stream's events carry none (above).
TEST_F(Wrapper, DatagramsCarryTheirSourceToTheHandler) {
    Seen seen;
    auto context = libcomm::Connection::Context::create([&](const libcomm::Event& e) {
        seen.add(e);
        return 0;
    });
    const int port = tavrin_test::free_port(SOCK_DGRAM);
    const std::string conn = "BCST/" + std::to_string(port) + "/127.0.0.1";
    int handle = 0;
    // Opened directly, since the fixture's open() would wait on the TCP listener for a peer that a
    // datagram connection doesn't bring.
    ASSERT_EQ(libcomm_open_ex(&handle, conn.c_str(), libcomm::dispatch_event, 64, 1000, context.get(),
                              libcomm::Connection::Context::on_open, libcomm::Connection::Context::on_close),
              0);
    ASSERT_TRUE(seen.wait_kind(LIBCOMM_EVENT_OPEN));
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const char* text : {"one", "two"}) {
        ASSERT_EQ(::sendto(sender, text, 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
        // Waiting between the sends keeps them in order; as wait_kind counts from the start, "one"
        // needs 1 and "two" needs 2.
        ASSERT_TRUE(seen.wait_kind(LIBCOMM_EVENT_DATA, text[0] == 'o' ? 1 : 2));
    }
    // The sender was never bound, so the system gave it a port at the first sendto. Its name can
    // be asked for only after that.
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ASSERT_EQ(::getsockname(sender, reinterpret_cast<sockaddr*>(&from), &size), 0);
    {
        std::lock_guard lock(seen.mutex);
        int datagrams = 0;
        for (const auto& e : seen.events) {
            if (e.kind != LIBCOMM_EVENT_DATA) continue;
            ++datagrams;
            EXPECT_TRUE(e.has_source);
            EXPECT_STREQ(e.source.address, "127.0.0.1");
            EXPECT_EQ(e.source.port, ntohs(from.sin_port));
        }
        EXPECT_EQ(datagrams, 2);
    }
    ::close(sender);
    libcomm_close_owned(context.get());
}

TEST_F(Wrapper, ContextOutlivesItsOwnerWhileTheLibraryCanReport) {
    std::atomic<int> events{0};
    auto context = libcomm::Connection::Context::create([&](const libcomm::Event&) {
        ++events;
        return 0;
    });
    // Watches the context without keeping it alive, so expired() tells when the last owner has
    // gone.
    std::weak_ptr<libcomm::Connection::Context> watch = context;
    int handle = open(context);
    EXPECT_EQ(context->connections(), 1);
    context.reset();
    EXPECT_FALSE(watch.expired());  // pinned by its connection
    // The connection's hold must be gone by the time the close returns, because expired() is
    // checked right after it with no wait.
    ASSERT_EQ(libcomm_close(handle), 0);
    EXPECT_TRUE(watch.expired());
    EXPECT_GE(events.load(), 1);
}

// Both connections are opened around the Connection object, through its context alone; its
// destructor has to close them both. The test's own shared pointer keeps the context readable
// afterwards.
TEST_F(Wrapper, ConnectionDestructorClosesTheContextsConnections) {
    auto context = libcomm::Connection::Context::create([](const libcomm::Event&) { return 0; });
    int first, second;
    {
        libcomm::Connection connection(conn_, 1024, 1000, context);
        first = open(connection.context());
        second = open(connection.context());
        // A second open doesn't replace the stored handle: it stays the first one while
        // connections() counts two.
        EXPECT_EQ(context->handle.load(), first);
        EXPECT_EQ(context->connections(), 2);
    }
    EXPECT_EQ(libcomm_state(first), LIBCOMM_STATE_NONE);
    EXPECT_EQ(libcomm_state(second), LIBCOMM_STATE_NONE);
    EXPECT_EQ(context->handle.load(), 0);
    EXPECT_EQ(context->connections(), 0);
}

TEST_F(Wrapper, WriteUntilTakesItsBudgetFromTheDeadline) {
    Seen seen;
    auto context = libcomm::Connection::Context::create([&](const libcomm::Event& e) {
        seen.add(e);
        return 0;
    });
    int handle = open(context);
    ASSERT_TRUE(seen.wait_kind(LIBCOMM_EVENT_OPEN));
    const std::byte bytes[4] = {std::byte{'d'}, std::byte{'a'}, std::byte{'t'}, std::byte{'a'}};
    auto now = std::chrono::steady_clock::now();

    // A deadline already past gives a timeout with no byte written, rather than a write with no
    // wait.
    auto late = libcomm::write_until(handle, 0, bytes, now - 1ms, {});
    EXPECT_EQ(late.code, LIBCOMM_TIMEOUT);
    EXPECT_EQ(late.written, 0);
    // Thirty days are 2,592,000,000 ms, more than a 32-bit int can hold (2,147,483,647). So far a
    // deadline is refused with -1.
    auto far = libcomm::write_until(handle, 0, bytes, now + std::chrono::hours(24 * 30), {});
    EXPECT_EQ(far.code, -1);
    std::stop_source stopped;
    stopped.request_stop();
    // A stop requested before the call ends it with LIBCOMM_CLOSED; stop_requested tells this
    // apart from a connection that was lost.
    auto stop = libcomm::write_until(handle, 0, bytes, now + 1s, stopped.get_token());
    EXPECT_EQ(stop.code, LIBCOMM_CLOSED);
    EXPECT_TRUE(stop.stop_requested);
    // Handle 0 and a second argument of -1 are refused with the same -1 as the far deadline.
    EXPECT_EQ(libcomm::write_until(0, 0, bytes, now + 1s, {}).code, -1);
    EXPECT_EQ(libcomm::write_until(handle, -1, bytes, now + 1s, {}).code, -1);

    std::stop_source live;
    // The clock is read afresh, since the calls above have used up part of the time since now was
    // taken.
    auto ok = libcomm::write_until(handle, 0, bytes, std::chrono::steady_clock::now() + 1s, live.get_token());
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.written, 4);
    EXPECT_FALSE(ok.stop_requested);
    char got[4];
    // TCP may deliver the four bytes in pieces; MSG_WAITALL makes recv wait for them together.
    EXPECT_EQ(recv(peer(), got, 4, MSG_WAITALL), 4);
    EXPECT_EQ(libcomm_state(handle), LIBCOMM_STATE_OPEN);  // nothing above stopped the connection
    libcomm_close_owned(context.get());
}

TEST(LibComm, UsbHotplugRegistrationRules) {
    // The owner never stops the runtime it started; the test does, so that the
    // next test (or the next repetition) can start it again.
    struct StopRuntime {
        // Declared before owner and therefore destroyed after it, so the shutdown comes last. As a
        // destructor it also runs when an ASSERT or the skip below leaves the test early.
        ~StopRuntime() { libcomm_shutdown(); }
    } stop_runtime;
    libcomm::LibComm owner;
    EXPECT_EQ(libcomm_init(), -1);  // the owner holds the running runtime
    try {
        owner.set_usb_hotplug({});
        FAIL();
    } catch (const libcomm::Error& e) {
        EXPECT_STREQ(e.what(), "hotplug callback is empty");
    }

    // From inside a library callback.
    fake::Script script;
    std::string inside;
    // The callback is handed over as a plain function pointer and can't capture, so what it needs
    // travels through the user pointer.
    struct Ctx {
        libcomm::LibComm* owner;
        std::string* inside;
    } ctx{&owner, &inside};
    auto callback = [](int, int kind, const void*, int, void* user) -> int {
        auto* c = static_cast<Ctx*>(user);
        if (LIBCOMM_EVENT_KIND(kind) == LIBCOMM_EVENT_OPEN) {
            // The exception is caught here, because the caller of this function is the library's C
            // interface; its text goes out through inside.
            try {
                c->owner->set_usb_hotplug([] { return 0; });
            } catch (const libcomm::Error& e) {
                *c->inside = e.what();
            }
            // A result of 1 ends the connection, which is what the wait for state 0 below relies
            // on.
            return 1;
        }
        return 0;
    };
    int handle = 0;
    ASSERT_EQ(libcomm_open_backend(&handle, fake::stream(), fake::setup, &script, callback, 64, 1000, &ctx), 0);
    (void)infra::testing::eventually([&] { return libcomm_state(handle) == 0; }, 1s);
    libcomm_close(handle);
    // Compared after the close, since the callback is what fills the string.
    EXPECT_EQ(inside, "configure hotplug from an external owner");

    // What follows expects registration to fail for want of a backend, so it makes sense only
    // where none is present.
    if (libcomm_usb_backend_get()) GTEST_SKIP() << "a USB backend is present; its own tests cover registration";
    try {
        owner.set_usb_hotplug([] { return 0; });
        FAIL();
    } catch (const libcomm::Error& e) {
        EXPECT_EQ(e.code(), LIBCOMM_UNAVAILABLE);
        EXPECT_STREQ(e.what(), "backend capability is unavailable");
    }
}

}  // namespace
