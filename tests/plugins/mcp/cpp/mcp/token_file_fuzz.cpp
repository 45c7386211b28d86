// Fuzz target for the token file reader. The first byte picks the file's mode bits and
// the most the reader takes, the rest is the file: a private file is read back exactly,
// cut at the most; one that a group or others may touch is refused as not private, as is
// a directory or a FIFO, and none of them is ever waited on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugins/mcp/cpp/mcp/platform.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

const std::string& folder() {
    static const std::string made = [] {
        std::string pattern = "/tmp/tavrin-token-fuzz-XXXXXX";
        require(::mkdtemp(pattern.data()) != nullptr);
        return pattern;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::input(data, size);
    const unsigned pick = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
    const std::string_view content = bytes.empty() ? bytes : bytes.substr(1);
    constexpr mode_t modes[] = {0600, 0400, 0200, 0640, 0604, 0660, 0700, 0601};
    const mode_t mode = modes[pick % 8];
    const std::size_t most = (pick >> 3) * 16 + 1;  // 1 .. 497

    const std::string file = folder() + "/token";
    ::unlink(file.c_str());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    require(fd >= 0);
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        require(wrote > 0);
        done += static_cast<std::size_t>(wrote);
    }
    require(::fchmod(fd, mode) == 0 && ::close(fd) == 0);

    const auto read = mcp::read_private_file(file, most);
    if ((mode & 077) != 0) {
        require(!read && read.error() == mcp::PrivateFileError::not_private);
    } else if ((mode & 0400) == 0) {
        // Root reads what its mode forbids; anyone else cannot open it.
        require(::geteuid() == 0 ? read.has_value() : !read.has_value());
    } else {
        require(read.has_value() && *read == content.substr(0, most));
    }
    ::unlink(file.c_str());

    // A directory and a FIFO by that name are refused at once, whatever they hold.
    if (pick % 2 == 0) {
        require(::mkdir(file.c_str(), 0700) == 0);
        const auto dir = mcp::read_private_file(file, most);
        require(!dir.has_value());
        ::rmdir(file.c_str());
    } else {
        require(::mkfifo(file.c_str(), 0600) == 0);
        const auto fifo = mcp::read_private_file(file, most);
        require(!fifo && fifo.error() == mcp::PrivateFileError::not_private);
        ::unlink(file.c_str());
    }
    return 0;
}
