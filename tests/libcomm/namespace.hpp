#pragma once
// Runs a test body in a child process inside network and user namespaces of its
// own, where lo is up and carries the addresses the test asks for; nothing outside
// the child is touched, and no privilege is needed where user namespaces are on.
// The child is this program started again to run the one test: only a process with a
// single thread may make a user namespace, and a forked child of a threaded program, or
// of any under ThreadSanitizer (whose runtime starts its thread in every forked child),
// has more.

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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace netns {

using namespace std::chrono_literals;

constexpr int skip_status = 77;
// Not 0: a child that ended its test without reaching its call ran no body.
constexpr int passed_status = 76;
// Names the child's test and which of its namespace calls the child is for, and the
// descriptor it says a refusal on.
constexpr const char* child_variable = "TAVRIN_NETNS_CHILD";
constexpr const char* reason_variable = "TAVRIN_NETNS_REASON_FD";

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

inline std::string current_test() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(test->test_suite_name()) + "." + test->name();
}

// Which namespace call of the running test this is, from 0: a test may make several.
inline int call_of_test(const std::string& test) {
    static std::string counted;
    static int calls = 0;
    if (counted != test) {
        counted = test;
        calls = 0;
    }
    return calls++;
}

// In the child started for this call: the namespaces, then the body, then the verdict as
// the exit status; the child never returns to the test.
[[noreturn]] inline void run_as_child(const Namespace& setup, const std::function<void()>& body) {
    const std::string refused = enter_namespace(setup);
    if (!refused.empty()) {
        const char* fd = std::getenv(reason_variable);
        if (fd) (void)!write(std::atoi(fd), refused.data(), refused.size());
        _exit(skip_status);
    }
    const int before = failed_parts();
    try {
        body();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "exception: " << e.what();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(failed_parts() > before ? 1 : passed_status);
}

// Runs body in a child inside its own namespaces; the child's failures are
// printed by the child, and its exit status carries the verdict back.
inline void in_namespace(const Namespace& setup, const std::function<void()>& body) {
    const std::string test = current_test();
    const std::string call = test + "#" + std::to_string(call_of_test(test));
    if (const char* wanted = std::getenv(child_variable)) {
        // The child runs the calls before its own as the parent did, without a body.
        if (call == wanted) run_as_child(setup, body);
        return;
    }
    char program[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    ASSERT_GT(length, 0) << why("readlink /proc/self/exe");
    program[length] = '\0';
    int reason[2];
    ASSERT_EQ(pipe2(reason, O_CLOEXEC), 0);
    // All the child's words are made before the fork: between fork and exec a child of a
    // threaded program may only make system calls.
    const std::string filter = "--gtest_filter=" + test;
    std::vector<std::string> words{program, filter};
    std::vector<std::string> environment;
    for (char** each = environ; *each; ++each)
        if (std::strncmp(*each, child_variable, std::strlen(child_variable)) != 0 &&
            std::strncmp(*each, reason_variable, std::strlen(reason_variable)) != 0)
            environment.emplace_back(*each);
    environment.push_back(std::string(child_variable) + "=" + call);
    environment.push_back(std::string(reason_variable) + "=" + std::to_string(reason[1]));
    std::vector<char*> argv, envp;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        close(reason[0]);
        // The refusal's end stays open across the exec.
        fcntl(reason[1], F_SETFD, 0);
        execve(program, argv.data(), envp.data());
        _exit(127);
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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == passed_status)
        << "the namespace child failed with status " << status << " (its failures are printed above)";
}

}  // namespace netns
