#pragma once
// Runs a test body in a child process inside network and user namespaces of its
// own, where lo is up and carries the addresses the test asks for; nothing outside
// the child is touched, and no privilege is needed where user namespaces are on.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace netns {

using namespace std::chrono_literals;

constexpr int skip_status = 77;

struct Alias {
    const char* label;
    const char* address;
    const char* mask;
    const char* broadcast;
};

struct Namespace {
    std::vector<Alias> aliases;
    bool multicast_route = false;
};

inline const Alias first_net{"lo:1", "10.77.0.1", "255.255.255.0", "10.77.0.255"};
inline const Alias second_net{"lo:2", "10.78.0.1", "255.255.255.0", "10.78.0.255"};

inline std::string why(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

inline bool write_file(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

inline void set_address(sockaddr* to, const char* text) {
    auto* in = reinterpret_cast<sockaddr_in*>(to);
    std::memset(in, 0, sizeof *in);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
}

// In the child: the namespaces and their interface; empty when all went well,
// else why the test cannot run here.
inline std::string enter_namespace(const Namespace& setup) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return why(
            "cannot make a user and network namespace here (user namespaces off or "
            "not permitted); unshare");
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return why("cannot map the user into the new namespace");

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return why("socket");
    std::string failed;
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) failed = why("reading the flags of lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (failed.empty() && ioctl(fd, SIOCSIFFLAGS, &request) != 0) failed = why("bringing lo up");
    for (const auto& alias : setup.aliases) {
        if (!failed.empty()) break;
        ifreq a{};
        std::strcpy(a.ifr_name, alias.label);
        set_address(&a.ifr_addr, alias.address);
        if (ioctl(fd, SIOCSIFADDR, &a) != 0) failed = why("adding an address to lo");
        set_address(&a.ifr_netmask, alias.mask);
        if (failed.empty() && ioctl(fd, SIOCSIFNETMASK, &a) != 0) failed = why("setting a netmask");
        set_address(&a.ifr_broadaddr, alias.broadcast);
        if (failed.empty() && ioctl(fd, SIOCSIFBRDADDR, &a) != 0) failed = why("setting a broadcast address");
    }
    if (failed.empty() && setup.multicast_route) {
        rtentry route{};
        set_address(&route.rt_dst, "224.0.0.0");
        set_address(&route.rt_genmask, "240.0.0.0");
        route.rt_flags = RTF_UP;
        char device[] = "lo";
        route.rt_dev = device;
        if (ioctl(fd, SIOCADDRT, &route) != 0) failed = why("adding the multicast route");
    }
    close(fd);
    return failed;
}

inline int failed_parts() {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed();
    return failed;
}

// Runs body in a child inside its own namespaces; the child's failures are
// printed by the child, and its exit status carries the verdict back.
inline void in_namespace(const Namespace& setup, const std::function<void()>& body) {
    int reason[2];
    ASSERT_EQ(pipe2(reason, O_CLOEXEC), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        close(reason[0]);
        std::string refused = enter_namespace(setup);
        if (!refused.empty()) {
            (void)!write(reason[1], refused.data(), refused.size());
            _exit(skip_status);
        }
        // Failures of the parent before the fork are not the child's.
        const int before = failed_parts();
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception: " << e.what();
        }
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(failed_parts() > before ? 1 : 0);
    }
    close(reason[1]);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        close(reason[0]);
        FAIL() << "the namespace child did not finish within 60 s";
    }
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(reason[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(reason[0]);
    if (WIFEXITED(status) && WEXITSTATUS(status) == skip_status) GTEST_SKIP() << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the namespace child failed (its failures are printed above)";
}

}  // namespace netns
