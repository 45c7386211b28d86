/*
 * Draws hex session ids from the kernel's random source and reads private files into strings. Both
 * functions loop over system calls that may deliver less than asked, and retry when a signal
 * interrupts one. A file is opened first and checked through its descriptor afterwards, which
 * closes on every way out.
 */
#include "plugins/mcp/cpp/mcp/platform.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace mcp {

namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string random_session_id() {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the system's random source failed; no MCP session id can be drawn");
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    id.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // High half first: 0xa7 gives 'a' and then '7'.
        id.push_back(digits[byte >> 4]);
        id.push_back(digits[byte & 15]);
    }
    return id;
}

std::expected<std::string, PrivateFileError> read_private_file(const std::string& file, std::size_t most) {
    // The checks below look at this descriptor and not at the path again, so the file that is
    // checked is the file that is read, even if the path is replaced in between.
    Descriptor opened{::open(file.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (opened.fd < 0) return std::unexpected(PrivateFileError::unopenable);
    struct stat status {};
    if (::fstat(opened.fd, &status) != 0) return std::unexpected(PrivateFileError::unopenable);
    // Mode 0600 leaves 0 under the mask and passes; 0640 leaves 040 and is refused.
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        return std::unexpected(PrivateFileError::not_private);
    std::string text(most, '\0');
    std::size_t filled = 0;
    while (filled < most) {
        ssize_t got = ::read(opened.fd, text.data() + filled, most - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PrivateFileError::unopenable);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

}  // namespace mcp
