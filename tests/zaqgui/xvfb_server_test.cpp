// The private X server the window tests share: a program still making its connection when
// one of the test's tools comes and goes is served, not cut off.
#include "tests/zaqgui/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace {

using tavrin_test::XvfbServer;

// A connection to the display's socket that has not sent its setup yet: a program slowed
// at its start. -1 with the reason in `error` where none could be made.
int connect_without_setup(const std::string& display, std::string& error) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The abstract name, as libxcb tries first: the file of that name is not the server's
    // alone (a server of the same number ending in another test removes it).
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + display.substr(1);
    std::memcpy(at.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&at), length) != 0) {
        error = "no connection to @" + name + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the connection setup (little-endian, protocol 11.0, no authorization) and reads
// the first byte of the answer for at most 10 s: "success", or what came instead.
std::string finish_setup(int fd) {
    const std::array<unsigned char, 12> setup{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (::send(fd, setup.data(), setup.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(setup.size()))
        return std::string("the setup could not be sent: ") + std::strerror(errno);
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 10000) <= 0) return "no answer within 10 s";
    unsigned char first = 0;
    const ssize_t got = ::recv(fd, &first, 1, 0);
    if (got == 0) return "the server closed the connection";
    if (got < 0) return std::string("the answer could not be read: ") + std::strerror(errno);
    return first == 1 ? "success" : "refused (" + std::to_string(first) + ")";
}

TEST(XvfbServer, AProgramStillConnectingOutlivesAToolThatCameAndWent) {
    XvfbServer server;
    std::string error;
    ASSERT_TRUE(server.start(error, "320x200x24")) << error << " (scripts/setup installs Xvfb)";
    const int program = connect_without_setup(server.display(), error);
    ASSERT_GE(program, 0) << error;
    // The server takes connections in the order they came, so the program's is taken before
    // the tool's: when the tool, the only running client, leaves, the program is connecting.
    ASSERT_EQ(tavrin_test::run_tool({"xdotool", "getdisplaygeometry"}, server.display()).status, 0)
        << "xdotool is needed (scripts/setup installs it)";
    EXPECT_EQ(finish_setup(program), "success");
    ::close(program);
}

}  // namespace
