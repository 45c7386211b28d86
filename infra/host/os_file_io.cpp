/*
 * Wraps the POSIX calls on descriptors and paths so that a failure comes back as an error code
 * instead of through errno. File owns a descriptor, while the free functions borrow a bare one and
 * leave closing it to the caller. Opens, reads, writes, flushes and length changes are repeated
 * when a signal interrupts them, and the write helpers carry on after a short write until the
 * bytes are out. Anonymous memory is obtained and given back here too, as a pair that must agree
 * on how a length is rounded.
 */
#include "infra/host/os_file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace infra::os {

namespace {

int open_flags(Access access) {
    switch (access) {
    case Access::read_only: return O_RDONLY;
    case Access::write_only: return O_WRONLY;
    case Access::read_write: return O_RDWR;
    }
    return O_RDONLY;
}

// Adds close-on-exec to whatever the caller asks, so a program started later does not inherit the
// descriptor. The mode counts only when flags hold O_CREAT, and the umask is still taken off it.
std::expected<File, std::error_code> open_with(const std::filesystem::path& path, int flags, unsigned mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) return File(fd);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

FileStatus from_stat(const struct stat& st) {
    FileStatus out;
    out.regular = S_ISREG(st.st_mode);
    // A negative size would become a huge number in the cast, so it counts as 0.
    out.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    // st_blocks is in units of 512 bytes whatever block size the file system uses: 8 blocks are
    // 4096 bytes. For a sparse file this can be far below size.
    out.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512u;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.links = static_cast<std::uint64_t>(st.st_nlink);
    return out;
}

}  // namespace

// Has to be called right after the failed call, before anything else can overwrite errno.
std::error_code last_error() noexcept { return {errno, std::system_category()}; }

// Closes the descriptor held so far and drops that close's result. Without the self check, a move
// onto itself would close the descriptor it is meant to keep.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

// An error from this close is lost; a caller that needs the verdict calls close() first, after
// which this does nothing.
File::~File() { close(); }

int File::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// The descriptor is given up before the host call, so even a failed close leaves the object closed
// and a second call answers success. An interrupted close counts as done.
std::error_code File::close() noexcept {
    if (fd_ < 0) return {};
    int fd = release();
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
}

// O_CREAT with O_EXCL makes the check and the creation one step, so of two racing callers one gets
// the file and the other an error. A dangling link under the name refuses it too.
std::expected<File, std::error_code> create_exclusive(const std::filesystem::path& path, Access access, unsigned mode) {
    return open_with(path, open_flags(access) | O_CREAT | O_EXCL, mode);
}

std::expected<File, std::error_code> open_existing(const std::filesystem::path& path, Access access) {
    // Non-blocking, so that opening a FIFO never waits for its other end.
    return open_with(path, open_flags(access) | O_NONBLOCK, 0);
}

// With O_APPEND the host moves to the current end at each write, so bytes added by another writer
// in between are not overwritten.
std::expected<File, std::error_code> open_append(const std::filesystem::path& path) {
    return open_with(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
}

std::expected<File, std::error_code> open_or_create(const std::filesystem::path& path, unsigned mode) {
    return open_with(path, O_RDWR | O_CREAT | O_NOFOLLOW, mode);
}

// Busy means another open file holds the lock; failed covers other errors, such as a bad
// descriptor. The lock goes when the last descriptor of this open is closed.
LockTry try_lock_exclusive(int fd) noexcept {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockTry::held;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? LockTry::busy : LockTry::failed;
    }
}

// The count includes interrupted calls. 2.5 GiB in pieces of 1 GiB takes three calls if each is
// taken whole; an empty span takes none.
std::expected<std::size_t, std::error_code> write_all(int fd, std::span<const std::byte> bytes, std::size_t max_piece) {
    std::size_t calls = 0;
    while (!bytes.empty()) {
        std::size_t piece = std::min(bytes.size(), max_piece);
        ssize_t n = ::write(fd, bytes.data(), piece);
        ++calls;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // No progress on a non-empty piece would make the loop spin forever, so it ends as an I/O
        // error.
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return calls;
}

std::error_code write_gathered(int fd, std::span<const std::span<const std::byte>> pieces) {
    constexpr std::size_t most = 8;
    std::vector<std::span<const std::byte>> left(pieces.begin(), pieces.end());
    // An empty run left at the end would make writev return 0, which below counts as an I/O error
    // although all the bytes were written.
    std::erase_if(left, [](const auto& piece) { return piece.empty(); });
    std::size_t first = 0;
    while (first < left.size()) {
        iovec vectors[most];
        std::size_t count = 0, total = 0;
        // One call takes at most 8 runs and max_write_piece bytes; the run that crosses the byte
        // limit is clipped and its rest goes into the next call. Twenty short runs need three
        // calls: 8, 8 and 4.
        for (std::size_t k = first; k < left.size() && count < most && total < max_write_piece; ++k) {
            const std::size_t length = std::min(left[k].size(), max_write_piece - total);
            vectors[count++] = {const_cast<std::byte*>(left[k].data()), length};
            total += length;
        }
        ssize_t n = ::writev(fd, vectors, static_cast<int>(count));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        // Walks the written count over the runs. With runs of 3 and 5 bytes and 4 written, the
        // first is finished and the second keeps its last 4 bytes, where the next call resumes.
        for (auto done = static_cast<std::size_t>(n); done > 0;) {
            const std::size_t taken = std::min(done, left[first].size());
            left[first] = left[first].subspan(taken);
            done -= taken;
            if (left[first].empty()) ++first;
        }
    }
    return {};
}

// Leaves the descriptor's own position alone. On an error, earlier pieces may already be in the
// file, and the caller is not told how many.
std::error_code pwrite_all(int fd, std::span<const std::byte> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        std::size_t piece = std::min(bytes.size(), max_write_piece);
        ssize_t n = ::pwrite(fd, bytes.data(), piece, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<std::size_t, std::error_code> pread_some(int fd, std::span<std::byte> buffer, std::uint64_t offset) {
    std::size_t piece = std::min(buffer.size(), max_write_piece);
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), piece, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

// A count below the buffer's size means the file ended: 8 bytes asked at offset 6 of a 10-byte
// file give 4, then 0, and the answer is 4. An error after a partial read drops the count.
std::expected<std::size_t, std::error_code> pread_full(int fd, std::span<std::byte> buffer, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = pread_some(fd, buffer.subspan(done), offset + done);
        if (!n) return n;
        if (*n == 0) break;
        done += *n;
    }
    return done;
}

std::error_code sync(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return {};
        if (errno != EINTR) return last_error();
    }
}

std::error_code sync_directory(const std::filesystem::path& directory) {
    // A bare file name has an empty parent path, which stands for the current directory.
    auto dir = open_with(directory.empty() ? std::filesystem::path(".") : directory, O_RDONLY | O_DIRECTORY, 0);
    if (!dir) return dir.error();
    std::error_code ec = sync(dir->fd());
    // Some file systems cannot flush a directory at all; their renames are as durable as they get.
    if (ec == std::errc::invalid_argument) ec.clear();
    // The close runs in any case, but its error is reported only when the flush had none.
    if (auto closed = dir->close(); !ec) ec = closed;
    return ec;
}

std::error_code set_length(int fd, std::int64_t length) {
    // Region sizing passes -1 for a length that does not fit the signed type, and gets this error
    // back.
    if (length < 0) return std::make_error_code(std::errc::file_too_large);
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
        if (errno != EINTR) return last_error();
    }
}

std::expected<FileStatus, std::error_code> status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    return from_stat(st);
}

// Follows links, so a link is described by its target.
std::expected<FileStatus, std::error_code> status(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return from_stat(st);
}

std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only these two errors say that the flag is not supported; others, such as an existing
    // destination, are final.
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    // A file system without the no-replace flag: a hard link refuses an existing
    // name just as well, and the source name is dropped afterwards.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    ::unlink(from.c_str());
    return {};
}

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// What a mapping of length takes: whole pages, and from 2 MiB up whole huge pages where
// that adds at most an eighth, since only whole huge pages inside a mapping are used.
std::size_t mapped_length(std::size_t length) noexcept {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = (length + page - 1) / page * page;
    if (length < huge_page || length > SIZE_MAX / 2) return pages;
    const std::size_t huge = (length + huge_page - 1) / huge_page * huge_page;
    // 15 MiB becomes 16 MiB, as 1 MiB is within an eighth of it; 3 MiB would become 4 MiB, which
    // adds too much, so it stays at whole pages.
    return huge - length <= length / 8 ? huge : pages;
}

}  // namespace

std::expected<void*, std::error_code> map_anonymous(std::size_t length) {
    // A large region is mostly written whole (a zip's snapshot): in huge pages filling it
    // takes a fault every 2 MiB instead of every 4 KiB, and giving it back is as cheap.
    // So it starts on one. Where the kernel keeps no huge pages the advice is refused and
    // nothing changes.
    const std::size_t mapped = mapped_length(length);
    if (length < huge_page || length > SIZE_MAX / 2) {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return std::unexpected(last_error());
        return p;
    }
    // One huge page more than needed, so that an aligned start with the full length behind it
    // exists wherever the kernel places the mapping.
    void* wide = ::mmap(nullptr, mapped + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (wide == MAP_FAILED) return std::unexpected(last_error());
    const auto begin = reinterpret_cast<std::uintptr_t>(wide);
    const std::uintptr_t aligned = (begin + huge_page - 1) & ~std::uintptr_t{huge_page - 1};
    // The surplus goes back at both ends. A start 1 MiB past a boundary gives up 1 MiB in front
    // and 1 MiB behind; an aligned start gives up the whole 2 MiB behind.
    if (aligned > begin) ::munmap(wide, aligned - begin);
    if (const std::size_t after = huge_page - (aligned - begin); after > 0)
        ::munmap(reinterpret_cast<void*>(aligned + mapped), after);
    void* p = reinterpret_cast<void*>(aligned);
    (void)::madvise(p, mapped, MADV_HUGEPAGE);
    return p;
}

// Takes the length given to map_anonymous, not the rounded one: both sides round it through
// mapped_length, so changing that rule for one alone would leave pages mapped or unmap foreign
// ones.
void unmap(void* base, std::size_t length) noexcept {
    if (base != nullptr && length > 0) ::munmap(base, mapped_length(length));
}

int process_id() noexcept { return static_cast<int>(::getpid()); }

// Signal 0 only tests for existence. A process that may not be signalled gives EPERM and so counts
// as present; ids of 0 and below would address process groups and are answered with false.
bool process_is_gone(int pid) noexcept { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

bool is_own_plain_file(const std::filesystem::path& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// Making or renaming an entry needs both write and search permission on the directory. AT_EACCESS
// asks for the effective user, the one the later calls run as.
bool may_change_directory(const std::filesystem::path& directory) noexcept {
    const char* name = directory.empty() ? "." : directory.c_str();
    return ::faccessat(AT_FDCWD, name, W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace infra::os
