#pragma once
// The host file calls the rest of infra needs, behind one small interface, so
// that no other file includes a platform header.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace infra::os {

// The largest piece handed to one host write call.
inline constexpr std::size_t max_write_piece = std::size_t{1} << 30;

// An open host file descriptor, closed exactly once.
class File {
public:
    File() noexcept = default;
    explicit File(int fd) noexcept : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes now and reports the host's verdict; closing a closed file is no error.
    std::error_code close() noexcept;

private:
    int fd_ = -1;
};

enum class Access { read_only, write_only, read_write };

// Creates a file that must not exist yet (any entry of that name refuses it).
std::expected<File, std::error_code> create_exclusive(const std::filesystem::path& path, Access access, unsigned mode);
// Opens an existing file; never creates one.
std::expected<File, std::error_code> open_existing(const std::filesystem::path& path, Access access);
// Opens for appending, creating the file when it is missing.
std::expected<File, std::error_code> open_append(const std::filesystem::path& path);
// Opens a plain file (never through a link) to read and write, made with the mode when missing.
std::expected<File, std::error_code> open_or_create(const std::filesystem::path& path, unsigned mode);

enum class LockTry { held, busy, failed };
// One try, without waiting, at the exclusive advisory lock of the open file; every open of
// the file, in this process or another, contends for it.
LockTry try_lock_exclusive(int fd) noexcept;

// The bytes of a text, as the write calls take them.
inline std::span<const std::byte> bytes_of(std::string_view text) noexcept {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Writes every byte at the current position in pieces of at most max_piece;
// answers the number of host write calls made.
std::expected<std::size_t, std::error_code> write_all(int fd, std::span<const std::byte> bytes,
                                                      std::size_t max_piece = max_write_piece);
// Writes the runs of bytes one after the other in as few host write calls as it takes
// (one, when the host takes them whole).
std::error_code write_gathered(int fd, std::span<const std::span<const std::byte>> pieces);
// Writes every byte at offset, in pieces of at most max_write_piece.
std::error_code pwrite_all(int fd, std::span<const std::byte> bytes, std::uint64_t offset);
// One positioned read (interrupted calls are retried): the count read, 0 at the end.
std::expected<std::size_t, std::error_code> pread_some(int fd, std::span<std::byte> buffer, std::uint64_t offset);
// Reads until the buffer is full or the file ends: the count read.
std::expected<std::size_t, std::error_code> pread_full(int fd, std::span<std::byte> buffer, std::uint64_t offset);

std::error_code sync(int fd);
// Flushes a directory's entries, so that a rename inside it survives power loss.
std::error_code sync_directory(const std::filesystem::path& directory);
// Sets the length; growing leaves a hole that takes no disk space where the
// file system allows it.
std::error_code set_length(int fd, std::int64_t length);

struct FileStatus {
    bool regular = false;
    std::uint64_t size = 0;
    std::uint64_t allocated = 0;  // bytes of disk actually taken
    // Which file this is and when its bytes last changed: replacing or rewriting a
    // file changes at least one of them.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t links = 0;  // names the file has; 0 once removed while open
};
std::expected<FileStatus, std::error_code> status(int fd);
std::expected<FileStatus, std::error_code> status(const std::filesystem::path& path);

// One-step renames; without replacing, an existing destination refuses the move.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Anonymous memory: never touches a disk.
std::expected<void*, std::error_code> map_anonymous(std::size_t length);
void unmap(void* base, std::size_t length) noexcept;

int process_id() noexcept;
// True only when no process with this id exists any more.
bool process_is_gone(int pid) noexcept;
// A plain file (not a link) that belongs to this process's user.
bool is_own_plain_file(const std::filesystem::path& path) noexcept;
// Whether this process may make entries in the directory and rename them there.
bool may_change_directory(const std::filesystem::path& directory) noexcept;
std::error_code last_error() noexcept;

}  // namespace infra::os
