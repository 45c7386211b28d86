// Broadcast and multicast need interfaces other than loopback. Each test runs
// its body in a child process inside network and user namespaces of its own,
// where lo is up and carries the addresses the test asks for; nothing outside
// the child is touched, and no privilege is needed where user namespaces are on.
#include "namespace.hpp"
#include "recorder.hpp"

#include "libcomm/libcomm.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace netns;

// A UDP port free inside the namespace, chosen by the system.
int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The address stays zero, which is INADDR_ANY, so the port is free on every address of the
    // namespace and not just on loopback. Ports belong to a network namespace, so this must be
    // called inside the test body.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

std::string text_of(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The defaulted comparison orders by data, then sender, then destination. std::multiset needs that
// order, and the equality that comes with it lets whole sets be compared.
struct Datagram {
    std::string data;
    std::string from;
    std::string to;  // the destination address the datagram carried
    friend auto operator<=>(const Datagram&, const Datagram&) = default;
    // GoogleTest uses this to print the datagrams of a failed comparison.
    friend std::ostream& operator<<(std::ostream& out, const Datagram& d) {
        return out << d.data << " from " << d.from << " to " << d.to;
    }
};

// A plain socket beside the library's, bound to the same port, that also
// reports where each datagram was sent to.
class Witness {
public:
    // With a group the socket also joins it, on the interface whose address is via, so the two
    // arguments go together. The checks here are EXPECT because a constructor cannot use ASSERT,
    // which returns from its function.
    explicit Witness(int port, const char* group = nullptr, const char* via = nullptr) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Has to be set before bind. On Linux two UDP sockets can share a port this way if both
        // set the option, and each of them then gets its own copy of a broadcast or multicast
        // datagram.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Makes the kernel attach the destination address to each datagram, which receive reads
        // from the control data.
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        if (group) {
            ip_mreq m{};
            inet_pton(AF_INET, group, &m.imr_multiaddr);
            inet_pton(AF_INET, via, &m.imr_interface);
            EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0) << std::strerror(errno);
        }
    }
    ~Witness() { close(fd_); }
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;

    // Up to count datagrams, waiting at most 5 s for each; then a short
    // look for any that should not have come.
    std::multiset<Datagram> take(std::size_t count) {
        // A multiset ignores the order of arrival but keeps duplicates, so a datagram sent twice
        // fails the comparison.
        std::multiset<Datagram> got;
        while (got.size() < count && receive(5000, got)) {}
        // Surplus datagrams go into the result as well, so that they show up in the caller's
        // comparison. Each one starts a new wait of 50 ms.
        while (receive(50, got)) {}
        return got;
    }

private:
    // Adds one datagram to got. A timeout or an error gives false, which ends the loop in take.
    bool receive(int ms, std::multiset<Datagram>& got) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        char data[256];
        char control[256];
        sockaddr_in from{};
        iovec io{data, sizeof data};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        // recvmsg overwrites this length with the size it used, so the header is built anew for
        // each call.
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &m, 0);
        if (n < 0) return false;
        // The destination starts empty, so a datagram that came without packet information matches
        // no expected entry.
        Datagram d{std::string(data, static_cast<std::size_t>(n)), text_of(from.sin_addr), ""};
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                // Copied out because the control data need not be aligned for the structure.
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                d.to = text_of(info.ipi_addr);
            }
        got.insert(std::move(d));
        return true;
    }

    int fd_ = -1;
};

// Records the data events of a connection with the source the library reports.
struct Heard {
    std::mutex mutex;
    std::multiset<std::pair<std::string, std::string>> datagrams;  // (data, source address)

    void attach(Recorder& recorder) {
        // The handler holds a pointer to this object, which must therefore stay alive for as long
        // as the connection delivers events.
        recorder.on_event = [this](const Recorded& e) {
            if (e.kind == LIBCOMM_EVENT_DATA) {
                libcomm_source source{};
                EXPECT_EQ(libcomm_source_info(e.handle, &source), 0);
                std::lock_guard lock(mutex);
                datagrams.emplace(e.data, source.address);
            }
            return 0;
        };
    }
    // Returns a copy, so the caller can compare it without the lock while more events arrive.
    std::multiset<std::pair<std::string, std::string>> taken() {
        std::lock_guard lock(mutex);
        return datagrams;
    }
};

// Collects what a datagram service hands its callback.
struct Service {
    // The state is static because the test passes no user pointer to the service. Each test has to
    // clear got before it starts listening.
    static inline std::mutex mutex;
    static inline std::vector<std::string> got;
    static int callback(const void* data, int length, void*) {
        std::lock_guard lock(mutex);
        // The length is needed, as the bytes are not taken to end in a null.
        got.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(length));
        return 0;
    }
    // Returns once count messages are there, or after 5 s with whatever came, so a shortfall shows
    // in the caller's comparison. It does not look for surplus messages; the Witness does that.
    static std::vector<std::string> wait_for(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            {
                // The lock ends with this block, before the sleep, so the callback can add
                // messages in the meantime.
                std::lock_guard lock(mutex);
                if (got.size() >= count || std::chrono::steady_clock::now() > deadline) return got;
            }
            std::this_thread::sleep_for(2ms);
        }
    }
};

TEST(NetNamespace, BroadcastWriteReachesEachDirectedAddressOnce) {
    // A failed ASSERT in here only leaves the lambda; the child then counts the failures and
    // reports them by its exit status. The library is started inside the body because sockets
    // belong to the namespace they are made in.
    in_namespace({{first_net, second_net}, false}, [] {
        ASSERT_EQ(libcomm_init(), 0);
        const int port = free_udp_port();
        // Bound before anything is sent, so it cannot miss a datagram.
        Witness witness(port);
        Recorder recorder;
        Heard heard;
        heard.attach(recorder);
        int handle = 0;
        // Without an address after the port, a write goes to the broadcast address of each
        // network, here two.
        const std::string conn = "BCST/" + std::to_string(port);
        ASSERT_EQ(libcomm_open(&handle, conn.c_str(), Recorder::callback, 1500, 1000, &recorder), 0);
        ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));

        int written = 0;
        EXPECT_EQ(libcomm_write_default(handle, "all", 3, &written, 1000), 0);
        // The length of the message, 3, although two datagrams went out.
        EXPECT_EQ(written, 3);
        const std::multiset<Datagram> expected = {{"all", "10.77.0.1", "10.77.0.255"},
                                                  {"all", "10.78.0.1", "10.78.0.255"}};
        EXPECT_EQ(witness.take(2), expected);
        // The connection hears its own broadcasts, with their senders.
        ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATA, 2));
        const std::multiset<std::pair<std::string, std::string>> heard_expected = {{"all", "10.77.0.1"},
                                                                                   {"all", "10.78.0.1"}};
        EXPECT_EQ(heard.taken(), heard_expected);
        EXPECT_EQ(libcomm_close(handle), 0);
        EXPECT_EQ(libcomm_shutdown(), 0);
    });
}

TEST(NetNamespace, BroadcastServiceHearsOneShotAndConnectionSends) {
    in_namespace({{first_net}, false}, [] {
        ASSERT_EQ(libcomm_init(), 0);
        const int port = free_udp_port();
        Witness witness(port);
        // Cleared before the service starts, while no callback can be adding to it.
        Service::got.clear();
        ASSERT_EQ(libcomm_broadcast_listen(port, Service::callback, nullptr), 0);

        // No address: the host's own directed broadcast addresses.
        EXPECT_EQ(libcomm_broadcast_send("one", 3, nullptr, port), 0);
        EXPECT_EQ(libcomm_broadcast_send("two", 3, "10.77.0.255", port), 0);
        Recorder recorder;
        int handle = 0;
        const std::string conn = "BCST/" + std::to_string(port) + "/10.77.0.255";
        // Opens on the port the service is listening on, so the service, the connection and the
        // witness all share it.
        ASSERT_EQ(libcomm_open(&handle, conn.c_str(), Recorder::callback, 1500, 1000, &recorder), 0);
        ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
        int written = 0;
        EXPECT_EQ(libcomm_write_default(handle, "three", 5, &written, 1000), 0);

        auto got = Service::wait_for(3);
        // Compared without regard to order, since the three messages come from different sockets.
        EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
                  (std::multiset<std::string>{"one", "two", "three"}));
        const std::multiset<Datagram> expected = {{"one", "10.77.0.1", "10.77.0.255"},
                                                  {"two", "10.77.0.1", "10.77.0.255"},
                                                  {"three", "10.77.0.1", "10.77.0.255"}};
        // One datagram for each send. With a single network the send without an address comes to
        // the same as the one that names 10.77.0.255.
        EXPECT_EQ(witness.take(3), expected);
        EXPECT_EQ(libcomm_close(handle), 0);
        EXPECT_EQ(libcomm_broadcast_unlisten(), 0);
        EXPECT_EQ(libcomm_shutdown(), 0);
    });
}

TEST(NetNamespace, MulticastJoinsAndSendsOnEveryInterface) {
    in_namespace({{first_net, second_net}, false}, [] {
        ASSERT_EQ(libcomm_init(), 0);
        const char* group = "239.255.7.7";
        const int port = free_udp_port();
        // One membership is enough for every copy: lo:1 and lo:2 are labels on the one device lo,
        // and a membership belongs to the device.
        Witness witness(port, group, "10.77.0.1");
        Recorder recorder;
        Heard heard;
        heard.attach(recorder);
        int handle = 0;
        const std::string conn = std::string("MCST/") + group + "/" + std::to_string(port) + "/1";
        ASSERT_EQ(libcomm_open(&handle, conn.c_str(), Recorder::callback, 1500, 1000, &recorder), 0);
        ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN)) << "open failed";

        int written = 0;
        EXPECT_EQ(libcomm_write_default(handle, "grp", 3, &written, 1000), 0);
        // Again the length of the message and not 3 * 3, though three copies are sent.
        EXPECT_EQ(written, 3);
        // One copy through each interface, each sent from that interface's address, and
        // one on loopback for the peers kept to this machine.
        const std::multiset<Datagram> expected = {
            {"grp", "10.77.0.1", group}, {"grp", "10.78.0.1", group}, {"grp", "127.0.0.1", group}};
        EXPECT_EQ(witness.take(3), expected);
        ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATA, 3));
        const std::multiset<std::pair<std::string, std::string>> heard_expected = {
            {"grp", "10.77.0.1"}, {"grp", "10.78.0.1"}, {"grp", "127.0.0.1"}};
        EXPECT_EQ(heard.taken(), heard_expected);
        EXPECT_EQ(libcomm_close(handle), 0);

        // The receive service and the one-shot send on another port.
        const int service_port = free_udp_port();
        // The connection above is closed, and the service gets a port of its own, so none of the
        // earlier copies can be counted here.
        Service::got.clear();
        ASSERT_EQ(libcomm_multicast_listen(group, service_port, Service::callback, nullptr), 0);
        // The service runs once at a time, even for the same group and port.
        EXPECT_EQ(libcomm_multicast_listen(group, service_port, Service::callback, nullptr), -1);
        EXPECT_EQ(libcomm_multicast_send(group, service_port, "once", 4, 1), 0);
        // The same three copies as for the connection: one for each network and one on loopback.
        // They are equal, so their order does not matter.
        EXPECT_EQ(Service::wait_for(3), (std::vector<std::string>{"once", "once", "once"}));
        EXPECT_EQ(libcomm_multicast_unlisten(), 0);
        EXPECT_EQ(libcomm_shutdown(), 0);
    });
}

TEST(NetNamespace, MulticastWithOnlyLoopbackJoinsOnLoopback) {
    struct Case {
        bool route;
        int outcome;
    };
    // The group is joined on lo itself, so no route for the groups is needed.
    for (const Case c : {Case{true, LIBCOMM_EVENT_OPEN}, Case{false, LIBCOMM_EVENT_OPEN}}) {
        // Names the case in a failure message, as both cases run the same body.
        SCOPED_TRACE(c.route ? "with a multicast route" : "without a route");
        // The second round is a second namespace call of this test. Its child goes through the
        // loop too, passes over the first call and runs the body only for its own. No aliases are
        // asked for, so lo has just its loopback address. The body runs before in_namespace
        // returns, which makes the capture by reference valid.
        in_namespace({{}, c.route}, [&] {
            ASSERT_EQ(libcomm_init(), 0);
            const int port = free_udp_port();
            Recorder recorder;
            Heard heard;
            heard.attach(recorder);
            int handle = 0;
            const std::string conn = "MCST/239.255.7.8/" + std::to_string(port);
            ASSERT_EQ(libcomm_open(&handle, conn.c_str(), Recorder::callback, 1500, 1000, &recorder), 0);
            ASSERT_TRUE(recorder.wait_for(c.outcome)) << recorder.kinds().size();
            // The outcome must also be the first event, so nothing may be reported ahead of it.
            EXPECT_EQ(recorder.kinds().front(), c.outcome);
            if (c.outcome == LIBCOMM_EVENT_OPEN) {
                int written = 0;
                EXPECT_EQ(libcomm_write_default(handle, "lo", 2, &written, 1000), 0);
                ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATA));
                // The sender's address is the kernel's choice here: lo has none of link scope.
                EXPECT_EQ(heard.taken().size(), 1u);
                // taken returns a temporary copy, which lives until the comparison is done.
                EXPECT_EQ(heard.taken().begin()->first, "lo");
            }
            libcomm_close(handle);
            EXPECT_EQ(libcomm_shutdown(), 0);
        });
    }
}

}  // namespace
