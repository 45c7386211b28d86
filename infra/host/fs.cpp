/*
 * Puts whole files on the host and guards small ones by a lock. A replacing write runs the
 * caller's writer into a temporary beside the destination, syncs and closes it, copies an existing
 * destination's permission bits, renames it over, syncs the directory, and lastly sweeps up
 * temporaries of dead processes. The plain new-file write shares the same filling step but writes
 * straight to its path without a sync. The locked file is instead changed in place, and take must
 * succeed before read or rewrite can.
 */
#include "infra/host/fs.hpp"

#include "infra/host/os_file_io.hpp"
#include "infra/tree/result.hpp"

#include <fmt/format.h>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

namespace infra {

namespace {

std::atomic<std::uint64_t> temporary_sequence{0};

enum class Flush { none, to_disk };

// created turns true the moment the file exists on the host, so a caller can
// clean up even when the writer throws something foreign.
std::expected<void, NewFileError> make_file(const std::filesystem::path& path, const HostFileWriter& writer,
                                            Flush flush, NewFileAccess access, bool& created) {
    auto file = os::create_exclusive(path, os::Access::write_only, access == NewFileAccess::owner_only ? 0600 : 0666);
    if (!file) return std::unexpected(NewFileError{false, file.error().message()});
    created = true;
    const int fd = file->fd();
    // The sink borrows the bare descriptor, so it works only while file above is open; a writer
    // must not keep it for later.
    HostFileSink sink = [fd](std::string_view chunk) -> infra::Result<void> {
        auto written = os::write_all(fd, os::bytes_of(chunk));
        if (!written) return std::unexpected(written.error().message());
        return {};
    };
    infra::Result<void> produced;
    try {
        produced = writer(sink);
    } catch (const std::exception& e) {
        produced = fail(e.what());
    }
    if (!produced) return std::unexpected(NewFileError{true, produced.error()});
    if (flush == Flush::to_disk) {
        if (auto ec = os::sync(fd)) return std::unexpected(NewFileError{true, ec.message()});
    }
    // Closing by hand rather than leaving it to the destructor lets an error the host reports only
    // at close count as a failed write.
    if (auto ec = file->close()) return std::unexpected(NewFileError{true, ec.message()});
    return {};
}

// The returned writer holds a view, not a copy, so the text must outlive the call that runs it.
HostFileWriter whole_text(std::string_view text) {
    return [text](const HostFileSink& sink) { return sink(text); };
}

// Removes the temporary name on every way out once it was created; after a
// successful move the name is gone and the removal does nothing.
struct TemporaryName {
    // A reference: the path must be declared before the guard so that it is still alive when the
    // guard removes it.
    const std::filesystem::path& path;
    bool created = false;
    ~TemporaryName() {
        if (!created) return;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

}  // namespace

// The process id tells processes apart, the sequence tells calls within one process apart, and the
// clock covers an id being used again later.
std::filesystem::path host_temporary_path(const std::filesystem::path& path) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const auto n = temporary_sequence.fetch_add(1, std::memory_order_relaxed);
    auto out = path;
    out += fmt::format(".part-{}-{}-{}", os::process_id(), ns, n);
    return out;
}

namespace {

// The process id in the name of a temporary beside a file called `name`.
std::optional<int> temporary_owner(std::string_view entry, std::string_view name) {
    if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(".part-")) return std::nullopt;
    // Six is the length of ".part-". For the name "a.txt", the entry "a.txt.part-812-5-0" leaves
    // "812-5-0", and the digits before the dash give 812.
    entry.remove_prefix(name.size() + 6);
    int pid = 0;
    auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    // A number that fills the rest of the name, or is not followed by a dash, does not fit the
    // pattern, and an id of zero or less is refused because it names no single process.
    if (ec != std::errc{} || end == entry.data() + entry.size() || *end != '-' || pid <= 0) return std::nullopt;
    return pid;
}

// The plain file at path, open to write, when it has names besides this one.
std::optional<os::File> linked_elsewhere(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow a link: the later rename replaces the link itself, so the
    // file it points to must not be emptied.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    auto opened = os::open_existing(path, os::Access::write_only);
    if (!opened) return std::nullopt;
    // Asked of the open descriptor, so the link count belongs to the very file that may be
    // emptied, whatever the path names by now.
    auto status = os::status(opened->fd());
    if (!status || !status->regular || status->links < 2) return std::nullopt;
    return std::move(*opened);
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    if (name.empty()) return;
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = temporary_owner(it->path().filename().native(), name);
        // Our own id is skipped because another thread may still be writing its temporary; the
        // cheap name test comes first, so the host is asked only about entries that match.
        if (!pid || *pid == os::process_id() || !os::process_is_gone(*pid) || !os::is_own_plain_file(it->path()))
            continue;
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
}

bool can_replace_host_file(const std::filesystem::path& path) noexcept {
    return os::may_change_directory(path.parent_path());
}

bool is_valid_host_name(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::expected<void, NewFileError> write_new_file(const std::filesystem::path& path, const HostFileWriter& writer) {
    bool created = false;
    return make_file(path, writer, Flush::none, NewFileAccess::umask, created);
}

std::expected<void, NewFileError> write_new_file(const std::filesystem::path& path, std::string_view text) {
    return write_new_file(path, whole_text(text));
}

infra::Result<void> write_host_file(const std::filesystem::path& path, const HostFileWriter& writer,
                                    ReplaceExisting replace, NewFileAccess access) {
    const auto temporary = host_temporary_path(path);
    TemporaryName guard{temporary};
    // guard.created is set inside make_file, so the guard removes a half-written temporary but
    // leaves alone a name that was never made.
    auto made = make_file(temporary, writer, Flush::to_disk, access, guard.created);
    if (!made) {
        if (!made.error().created)
            return std::unexpected("cannot create a temporary file beside the destination: " + made.error().message);
        return std::unexpected("writing the temporary file failed; the destination was retained: " +
                               made.error().message);
    }
    std::error_code ec;
    const auto destination = std::filesystem::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    if (!ec && std::filesystem::exists(destination)) {
        // Done before the move, so the new file never stands at path with bits other than the old
        // file's.
        std::filesystem::permissions(temporary, destination.permissions(), std::filesystem::perm_options::replace, ec);
        if (ec) return std::unexpected(ec.message());
    }
    // A file kept to its owner may hold secrets: another name of it would keep the old text
    // once ours leads to the new file, so what it holds is emptied when the new one is in.
    std::optional<os::File> old_copy;
    // Opened before the rename, since afterwards path leads to the new file and the old one could
    // no longer be reached by it.
    if (replace == ReplaceExisting::yes && access == NewFileAccess::owner_only) old_copy = linked_elsewhere(path);
    ec = replace == ReplaceExisting::yes ? os::rename_replace(temporary, path) : os::rename_no_replace(temporary, path);
    if (ec) return std::unexpected(ec.message());
    // Reached only once the new file is in place; emptying earlier would lose the old text if the
    // rename failed.
    if (old_copy) {
        if (auto emptied = os::set_length(old_copy->fd(), 0))
            return std::unexpected("the file was replaced, but another name still holds its old text: " +
                                   emptied.message());
    }
    // The new name is durable only once the directory holding it is on disk too.
    if (auto flushed = os::sync_directory(path.parent_path()))
        return std::unexpected("the file was replaced, but flushing its directory failed: " + flushed.message());
    // What a killed writer of this file left beside it goes with the next write.
    remove_stale_temporaries(path);
    return {};
}

infra::Result<void> write_host_file_atomic(const std::filesystem::path& path, std::string_view text) {
    return write_host_file(path, whole_text(text), ReplaceExisting::yes);
}

LockedHostFile::LockedHostFile() = default;

LockedHostFile::~LockedHostFile() { (void)os::File(fd_); }

LockedHostFile::Taken LockedHostFile::take(const std::filesystem::path& path, const std::function<bool()>& give_up,
                                           const std::function<void()>& waiting) {
    (void)os::File(std::exchange(fd_, -1));
    auto opened = os::open_or_create(path, 0600);
    if (!opened) return Taken::failed;
    bool told = false;
    for (;;) {
        switch (os::try_lock_exclusive(opened->fd())) {
        // release hands the descriptor to fd_, so opened no longer closes it on return; on the
        // other ways out opened closes it.
        case os::LockTry::held: fd_ = opened->release(); return Taken::held;
        case os::LockTry::failed: return Taken::failed;
        case os::LockTry::busy: break;
        }
        // waiting is told before give_up is first asked, so it hears of the busy lock even if the
        // caller gives up at once.
        if (!told && waiting) waiting();
        told = true;
        if (give_up && give_up()) return Taken::gave_up;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

infra::Result<std::string> LockedHostFile::read() const {
    if (fd_ < 0) return fail("the file is not held");
    std::string text(4096, '\0');
    auto got = os::pread_full(fd_, std::as_writable_bytes(std::span(text.data(), text.size())), 0);
    if (!got) return fail("cannot read the file: {}", got.error().message());
    text.resize(*got);
    return text;
}

infra::Result<void> LockedHostFile::rewrite(std::string_view text) {
    if (fd_ < 0) return fail("the file is not held");
    if (auto ec = os::pwrite_all(fd_, os::bytes_of(text), 0)) return fail("cannot write the file: {}", ec.message());
    if (auto ec = os::set_length(fd_, static_cast<std::int64_t>(text.size())))
        return fail("cannot write the file: {}", ec.message());
    if (auto ec = os::sync(fd_)) return fail("cannot write the file: {}", ec.message());
    return {};
}

}  // namespace infra
