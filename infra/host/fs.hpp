#pragma once
// Writing whole host files so that no reader ever sees half of one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "infra/tree/result.hpp"

namespace infra {

// Takes one chunk of the file being made; valid only during the writer call it was given to.
using HostFileSink = std::function<infra::Result<void>(std::string_view)>;
// Produces a file's bytes by calling the sink any number of times, in order.
using HostFileWriter = std::function<infra::Result<void>(const HostFileSink&)>;

struct NewFileError {
    bool created = false;  // the file exists on the host, possibly partial
    std::string message;
};

// Makes the file at path, which must not exist yet, and fills it through the writer.
// Never deletes what it made: a partial file stays when created is true.
std::expected<void, NewFileError> write_new_file(const std::filesystem::path& path, const HostFileWriter& writer);
std::expected<void, NewFileError> write_new_file(const std::filesystem::path& path, std::string_view text);

enum class ReplaceExisting : bool { no = false, yes = true };
// Who may read a file made new: as the process's umask allows, or its owner alone.
enum class NewFileAccess { umask, owner_only };

// Writes through a temporary file beside path, flushed to disk, then moved over
// path in one step and the directory flushed, so that after a crash path holds the
// old or the new bytes whole; an existing file keeps its permission bits. Without
// replacing, an existing path refuses the move and nothing is overwritten.
infra::Result<void> write_host_file(const std::filesystem::path& path, const HostFileWriter& writer,
                                    ReplaceExisting replace, NewFileAccess access = NewFileAccess::umask);
infra::Result<void> write_host_file_atomic(const std::filesystem::path& path, std::string_view text);

// The temporary name beside path: "<name>.part-<pid>-<steady ns>-<sequence>".
std::filesystem::path host_temporary_path(const std::filesystem::path& path);
// Removes the temporaries beside path that a process which is gone left behind (it
// was killed between writing and moving); those of live processes, of other users
// and anything not a plain file stay.
void remove_stale_temporaries(const std::filesystem::path& path);
// Whether a write_host_file of path could make its temporary and move it in: the
// directory holding path lets this process create and rename there.
bool can_replace_host_file(const std::filesystem::path& path) noexcept;

// A small host file read and rewritten in place while its exclusive advisory lock is held,
// the lock every process takes on that file (a file replaced by a rename would not share it).
class LockedHostFile {
public:
    enum class Taken { held, gave_up, failed };

    LockedHostFile();
    ~LockedHostFile();  // lets go of the lock
    LockedHostFile(const LockedHostFile&) = delete;
    LockedHostFile& operator=(const LockedHostFile&) = delete;

    // Opens the file (made, owner-only, when missing) and waits for its lock in steps of a
    // few milliseconds, asking `give_up` between them; `waiting` is told once, when another
    // holds it.
    Taken take(const std::filesystem::path& path, const std::function<bool()>& give_up,
               const std::function<void()>& waiting);
    // Its first 4 KiB.
    infra::Result<std::string> read() const;
    // The text at its start, then the file cut to its length and flushed: a write cut off
    // half way leaves the old text's end behind the new one, never an empty file.
    infra::Result<void> rewrite(std::string_view text);

private:
    int fd_ = -1;
};

// Whether a node name can name an entry of a host directory.
bool is_valid_host_name(std::string_view name) noexcept;

}  // namespace infra
