/*
 * Presents host directories and files as nodes. A directory guards its cached children with one
 * lock; making an entry checks mode, name and absence, creates it on the host, loads it back as a
 * node, and announces it after unlocking, and removal follows a similar path. A file node keeps no
 * content: reads and writes go to the host path anew, except for appends through a descriptor the
 * caller keeps. Writers take the file node's own lock and announce the change once it is released.
 */
#include "infra/host/os_dir.hpp"

#include "infra/host/os_file_io.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"

#include <fmt/format.h>
#include <array>
#include <limits>
#include <optional>
#include <system_error>

namespace infra {

namespace fs = std::filesystem;

namespace {

constexpr const char* read_only_refusal = "the host filesystem is served read-only";
constexpr std::uint64_t largest_offset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Directory or value for what the namespace can show; none for devices, sockets,
// pipes and entries whose status cannot be read. A dangling link is a value.
std::optional<NodeKind> classify(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (!ec) {
        if (fs::is_directory(st)) return NodeKind::directory;
        if (fs::is_regular_file(st)) return NodeKind::value;
        return std::nullopt;
    }
    if (st.type() == fs::file_type::not_found) {
        std::error_code link_ec;
        if (fs::is_symlink(fs::symlink_status(p, link_ec)) && !link_ec) return NodeKind::value;
    }
    return std::nullopt;
}

// Looks at the entry itself, so a link that leads nowhere still counts as a name in use.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && fs::exists(st);
}

void announce(Node& node, std::int32_t kind, std::string_view name, std::uint64_t child_id) {
    Event event;
    event.kind = kind;
    event.name = name;
    event.child_id = child_id;
    node.notify(event);
}

}  // namespace

// ---- directories ----------------------------------------------------------

OsDir::OsDir(fs::path host_path, HostMode mode) : host_path_(std::move(host_path)), mode_(mode) {}

OsDir::~OsDir() = default;

fs::path OsDir::child_path(std::string_view name) const { return host_path_ / fs::path(std::string(name)); }

Result<std::shared_ptr<Node>> OsDir::lookup(std::string_view name) {
    std::lock_guard lock(lock_);
    return CachingDir::lookup(name);
}

Result<std::vector<ChildEntry>> OsDir::list() {
    std::lock_guard lock(lock_);
    return CachingDir::list();
}

Result<std::shared_ptr<Node>> OsDir::load(std::string_view name) {
    // A name the host cannot hold gets the same answer as one that is simply absent, whereas an
    // entry that is there but cannot be shown gets a message.
    if (!is_valid_host_name(name)) return std::unexpected(std::string());
    const auto child = child_path(name);
    if (entry_exists(child)) {
        const auto kind = classify(child);
        if (!kind) return fail("this host entry is not a regular file or directory");
        if (*kind == NodeKind::directory) return std::make_shared<OsDir>(child, mode_);
        return std::make_shared<OsFile>(child, mode_);
    }
    // entry_exists answers false for any error, so the status is asked again to tell a refused
    // look from a missing entry.
    std::error_code ec;
    (void)fs::symlink_status(child, ec);
    if (ec == std::errc::permission_denied) return fail("permission denied");
    return std::unexpected(std::string());
}

Result<std::vector<std::string>> OsDir::load_list() {
    std::error_code ec;
    fs::directory_iterator it(host_path_, ec);
    if (ec) return std::unexpected(ec.message());
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto name = it->path().filename().string();
        if (name.empty()) continue;
        // Devices, sockets and pipes have no node; they are left out rather than
        // making the whole directory unlistable.
        if (!classify(it->path())) continue;
        names.push_back(std::move(name));
    }
    // A failed increment can leave the iterator at the end, so the error is looked at again here;
    // a cut-short list would otherwise pass for a whole one.
    if (ec) return std::unexpected(ec.message());
    return names;
}

// A cached node stays good only while the host entry has its kind: a file replaced by a directory
// of the same name makes the answer false. With nothing cached, an entry that can be shown is
// enough.
bool OsDir::still_valid(std::string_view name) {
    const auto kind = classify(child_path(name));
    if (!kind) return false;
    if (auto node = cached(name)) return node->kind() == *kind;
    return true;
}

Result<std::shared_ptr<Node>> OsDir::create(std::string_view name, NodeKind kind) { return make_entry(name, kind, {}); }

Result<std::shared_ptr<Node>> OsDir::create_value(std::string_view name, std::string_view text) {
    return make_entry(name, NodeKind::value, text);
}

// Called with the lock held and the entry already on the host. Remembering the node happens under
// the lock, but the lock is let go before the announcement, so what listeners do does not hold up
// the directory. On failure the caller's lock object releases it, and the new entry stays on the
// host.
Result<std::shared_ptr<Node>> OsDir::publish_made(std::string_view name, std::unique_lock<std::recursive_mutex>& lock,
                                                  const char* not_found) {
    auto made = load(name);
    if (!made || !*made) return fail(not_found);
    auto kept = remember(name, std::move(*made), std::nullopt);
    lock.unlock();
    announce(*this, event_kind::created, name, kept->id());
    return kept;
}

Result<std::shared_ptr<Node>> OsDir::make_entry(std::string_view name, NodeKind kind, std::string_view text) {
    std::unique_lock lock(lock_);
    if (!writable()) return fail(read_only_refusal);
    if (!is_valid_host_name(name)) return fail("that is not a name this directory can hold");
    if (has_control(name)) return fail(control_name_refusal);
    const auto child = child_path(name);
    if (entry_exists(child)) return fail("there is already something of that name");
    if (kind == NodeKind::directory) {
        std::error_code ec;
        // create_directory answers false without an error when the directory is already there,
        // which can happen if another process made it after the check above.
        const bool made = fs::create_directory(child, ec);
        if (ec) return std::unexpected(ec.message());
        if (!made) return fail("it could not be created");
    } else if (kind == NodeKind::value) {
        // The file is made exclusively, so one that appears after the check above is an error and
        // is not overwritten. A partial file stays, and the message says which case it was.
        if (auto made = write_new_file(child, text); !made) {
            if (!made.error().created) return std::unexpected("it could not be created: " + made.error().message);
            return std::unexpected("the file was created but its initial contents could not be completed: " +
                                   made.error().message);
        }
    } else {
        return fail("only a file or a directory can be made on the host filesystem");
    }
    return publish_made(name, lock, "it was made and then could not be found — the host disagreed");
}

Result<std::shared_ptr<Node>> OsDir::create_file(std::string_view name, const HostFileWriter& writer) {
    std::unique_lock lock(lock_);  // held while the writer runs
    if (!writable()) return fail(read_only_refusal);
    if (!is_valid_host_name(name)) return fail("that is not a name this directory can hold");
    if (has_control(name)) return fail(control_name_refusal);
    const auto child = child_path(name);
    if (entry_exists(child)) return fail("there is already something of that name");
    INFRA_TRY(write_host_file(child, writer, ReplaceExisting::no));
    return publish_made(name, lock, "published file could not be found");
}

Result<void> OsDir::remove(std::string_view name) { return remove_entry_checked(name, nullptr); }

Result<void> OsDir::remove_if_same(std::string_view name, const std::shared_ptr<Node>& expected, bool) {
    if (!expected) return fail("checked removal needs a node identity");
    return remove_entry_checked(name, &expected);
}

// A null expected removes by name alone. Otherwise the lookup and the removal happen under one
// lock, so no other call on this directory can swap the cached node in between; the node itself
// must match, not merely the name.
Result<void> OsDir::remove_entry_checked(std::string_view name, const std::shared_ptr<Node>* expected) {
    std::unique_lock lock(lock_);
    if (expected) {
        auto current = CachingDir::lookup(name);
        if (!current || current->get() != expected->get()) return fail("the node changed — resolve it again");
    }
    if (!writable()) return fail(read_only_refusal);
    if (!is_valid_host_name(name)) return fail("that is not a name this directory holds");
    const auto child = child_path(name);
    if (!entry_exists(child)) return fail("there is nothing of that name");
    std::error_code ec;
    // A directory goes only when empty: a host subtree is never removed whole.
    const bool removed = fs::remove(child, ec);
    if (removed && !ec) {
        // Taken before the name is forgotten, because the event needs its id; a child that was not
        // cached is announced with id 0.
        auto was = cached(name);
        forget(name);
        lock.unlock();
        announce(*this, event_kind::deleted, name, was ? was->id() : 0);
        return {};
    }
    if (ec) return std::unexpected(ec.message());
    return fail("it could not be removed — a directory must be empty");
}

// ---- files ----------------------------------------------------------------

OsFile::OsFile(fs::path host_path, HostMode mode) : host_path_(std::move(host_path)), mode_(mode) {}

OsFile::~OsFile() = default;

void OsFile::announce_written() {
    Event event;
    event.kind = event_kind::written;
    notify(event);
}

Result<bool> OsFile::same_as(const Node& other) const {
    if (&other == this) return true;
    const auto* file = dynamic_cast<const OsFile*>(&other);
    if (!file) return false;
    std::error_code ec;
    // Both must exist: the library answers false, not an error, when only one does.
    for (const auto* p : {&host_path_, &file->host_path_}) {
        (void)fs::status(*p, ec);
        if (ec) return std::unexpected("cannot compare source and destination files: " + ec.message());
    }
    // Compares the files behind the paths, so two hard links, or a link and its target, count as
    // the same.
    const bool same = fs::equivalent(host_path_, file->host_path_, ec);
    if (ec) return std::unexpected("cannot compare source and destination files: " + ec.message());
    return same;
}

Result<std::string> OsFile::read() {
    auto file = os::open_existing(host_path_, os::Access::read_only);
    if (!file) return fail("cannot open it for reading");
    // Read to the end rather than trusting the size: files under /proc report 0.
    auto too_big = [](std::uint64_t bytes) {
        return fail("{} byte(s) — too big to read as a value; use a window, or `cp` it to a file", bytes);
    };
    std::string out;
    // The size only refuses early and reserves room; if it cannot be had, reading goes on. The
    // limit is tested again for each chunk because the file may hold more than it reported.
    if (auto st = os::status(file->fd())) {
        if (st->size > host_file_value_limit) return too_big(st->size);
        out.reserve(static_cast<std::size_t>(st->size));
    }
    std::array<std::byte, 64 * 1024> chunk;
    for (;;) {
        auto n = os::pread_some(file->fd(), chunk, out.size());
        if (!n) return fail("reading it failed part way through");
        if (*n == 0) break;
        if (out.size() + *n > host_file_value_limit) return too_big(out.size() + *n);
        out.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    return out;
}

Result<std::size_t> OsFile::read_into(std::span<std::byte> buffer, std::uint64_t offset) {
    if (buffer.empty()) return 0;
    if (offset > largest_offset || buffer.size() > largest_offset)
        return fail("the requested file window is too large");
    auto file = os::open_existing(host_path_, os::Access::read_only);
    if (!file) return fail("cannot open it for reading");
    // No file reaches past the largest offset, so the window is cut there.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), largest_offset - offset));
    // With the offset 10 below the largest and a 64-byte buffer, 10 bytes are asked for; a file
    // ending sooner gives a smaller count.
    auto n = os::pread_full(file->fd(), buffer.first(room), offset);
    if (!n) return fail("reading it failed part way through");
    return *n;
}

Result<void> OsFile::write(std::string_view text) {
    if (!writable()) return fail(read_only_refusal);
    {
        std::lock_guard lock(write_lock_);
        INFRA_TRY(write_host_file_atomic(host_path_, text));
    }
    // Outside the braces, so the write lock is free by the time listeners hear of the change.
    announce_written();
    return {};
}

Result<void> OsFile::write_at(std::uint64_t offset, std::string_view bytes) {
    if (!writable()) return fail(read_only_refusal);
    // The offset is tested first, so the subtraction cannot wrap; adding offset and size instead
    // could overflow and let a bad range through.
    if (offset > largest_offset || bytes.size() > largest_offset - offset)
        return fail("the requested file offset is too large");
    {
        std::lock_guard lock(write_lock_);
        auto file = os::open_existing(host_path_, os::Access::read_write);
        if (!file) return fail("cannot open it for positional writing");
        // pwrite_all answers an error code, true on failure, while write_all in append answers a
        // value that is true on success. After a failed write the explicit close is skipped and
        // the destructor closes the file.
        if (os::pwrite_all(file->fd(), os::bytes_of(bytes), offset) || file->close())
            return fail("positional writing failed part way through");
    }
    announce_written();
    return {};
}

Result<void> OsFile::append(std::string_view text) {
    if (!writable()) return fail(read_only_refusal);
    {
        std::lock_guard lock(write_lock_);
        auto file = os::open_append(host_path_);
        if (!file) return fail("it could not be opened for appending");
        if (!os::write_all(file->fd(), os::bytes_of(text)) || file->close())
            return fail("writing it failed part way through");
    }
    announce_written();
    return {};
}

// The caller owns kept and passes the same one each time: the first call opens it, later calls
// reuse it, and a failed write leaves it open. It must belong to this node, since the path is not
// looked at again while it is open.
Result<void> OsFile::append_kept(os::File& kept, std::span<const std::string_view> pieces) {
    if (!writable()) return fail(read_only_refusal);
    {
        std::lock_guard lock(write_lock_);
        if (!kept.is_open()) {
            auto file = os::open_append(host_path_);
            if (!file) return fail("it could not be opened for appending");
            kept = std::move(*file);
        }
        std::array<std::span<const std::byte>, 4> bytes;
        if (pieces.size() > bytes.size()) return fail("an append takes at most four pieces");
        for (std::size_t i = 0; i < pieces.size(); ++i) bytes[i] = os::bytes_of(pieces[i]);
        if (os::write_gathered(kept.fd(), std::span(bytes).first(pieces.size())))
            return fail("writing it failed part way through");
    }
    announce_written();
    return {};
}

// Asked of the host at each call, as other processes can change the file; something that is not a
// regular file has no size to give.
std::optional<std::uint64_t> OsFile::size() const {
    auto st = os::status(host_path_);
    if (!st || !st->regular) return std::nullopt;
    return st->size;
}

}  // namespace infra
