/*
 * Walks a directory node depth first and streams it as a ZIP through libarchive into a sink
 * supplied by the caller. write_archive sets up the budget-charging output, the library handle and
 * the walk; the walk then emits a header, the data and an end for each file, and the library hands
 * finished bytes back through a callback that charges them and passes them on. Failures in the
 * walk leave through fail, whose callers rely on it not returning, while a failure inside the
 * callback is stored and picked up after the library call returns. The tree is checked as it is
 * walked, so the sink may already hold part of an archive when an error comes back.
 */
#include "zipfs/writer.hpp"

#include <chrono>
#include <exception>
#include <span>
#include <vector>

#include "infra/host/os_file_io.hpp"
#include "infra/host/region_node.hpp"
#include "infra/tree/result.hpp"
#include "zipfs/edit_nodes.hpp"
#include "zipfs/error.hpp"
#include "zipfs/libarchive.hpp"
#include "zipfs/names.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/reader.hpp"
#include "zipfs/thread_locale.hpp"

namespace zipfs {

namespace {

constexpr std::string_view interrupted_text = "create interrupted; destination not created";

// Stricter than the library needs: ARCHIVE_WARN also ends the write, since only ARCHIVE_OK passes.
void check_write(archive* a, int status) {
    if (status == ARCHIVE_OK) return;
    const char* text = libarchive().archive_error_string(a);
    fail(text != nullptr && *text != '\0' ? text : "ZIP write failed");
}

// Where the library's output goes; every byte is reserved in the budget while the write lasts.
// A refused block is not reported to the library as a failed write: libarchive 3.6.2 leaks
// its client state when a write callback fails. The block is dropped, the refusal kept, and
// the walk reports it after the library call, in the words the library would have used.
struct Output {
    const Sink& sink;
    std::shared_ptr<Budget> budget;
    std::uint64_t source_max = 0;
    std::uint64_t total_max = 0;
    // Counts bytes the sink accepted and becomes the result of write_archive; reserved counts
    // bytes charged, so it runs ahead when the sink fails.
    std::uint64_t written = 0;
    std::uint64_t reserved = 0;
    // The first refusal sticks: once set, write_output drops later blocks without charging them or
    // calling the sink.
    std::optional<std::string> refused;

    // Runs on success and during unwinding alike, so the charge ends with the write however it
    // ends.
    ~Output() {
        if (reserved > 0) budget->give_back(reserved, 0);
    }

    // The sink is called outside the budget mutex, so a slow disk stalls no other charge.
    infra::Result<void> take(std::string_view block) {
        {
            std::lock_guard lock(budget->mutex);
            // The min keeps the unsigned subtraction from wrapping. With source_max 100 and
            // written 90, a block of 10 passes and one of 11 is refused.
            if (block.size() > source_max - std::min(written, source_max))
                return infra::fail("zip: created ZIP exceeds source-max");
            // The test for room and the charge below share one lock, so two concurrent writes
            // cannot both claim the same remaining room.
            if (!budget->room_locked(block.size(), total_max)) return infra::fail("zip: created ZIP exceeds total-max");
            budget->bytes += block.size();
            reserved += block.size();
        }
        // A failing sink returns from here with the block charged but not counted as written; the
        // destructor gives the charge back.
        INFRA_TRY(sink(block));
        written += block.size();
        return {};
    }

    // After a library call that wrote a header, finished an entry or closed the archive.
    void check() const {
        if (refused) fail(*refused);
    }
};

// Reports the full length even for a dropped block, so callers must look at refused and not trust
// the library's status alone. Exceptions are turned into a refusal here because they must not
// unwind through the library's C frames.
la_ssize_t write_output(archive*, void* client, const void* buffer, size_t length) {
    auto& output = *static_cast<Output*>(client);
    if (output.refused) return static_cast<la_ssize_t>(length);
    try {
        auto taken = output.take(std::string_view(static_cast<const char*>(buffer), length));
        if (!taken) output.refused = std::move(taken.error());
    } catch (const std::exception& e) {
        output.refused = e.what();
    }
    return static_cast<la_ssize_t>(length);
}

struct Writer {
    archive* handle = libarchive().archive_write_new();
    ~Writer() {
        if (handle != nullptr) libarchive().archive_write_free(handle);
    }
};

struct WriterHeader {
    archive_entry* handle = libarchive().archive_entry_new();
    ~WriterHeader() {
        if (handle != nullptr) libarchive().archive_entry_free(handle);
    }
};

// What an entry keeps from where it came from: its time and, for one taken over
// unchanged from an archive, how it was compressed there.
struct Stamp {
    std::int64_t modified = 0;  // seconds since the epoch; 0 for now
    std::string compression;    // "store" or "deflate"; empty for the archive's own
};

// Tries the most specific source first: an archive file, then an edited file, then directories,
// then a host file. An edited file whose original is unchanged takes that original's time and
// method; once changed it has its own write time and no method of its own.
Stamp stamp_of(infra::Node& node) {
    auto from_entry = [](const File& file) {
        const Entry& entry = file.entry();
        Stamp stamp{.modified = file.archive()->levels[entry.level].modified, .compression = {}};
        // An unknown method leaves the text empty, so the entry falls back to the archive's own
        // compression.
        if (entry.compression != Compression::unknown) stamp.compression = compression_name(entry.compression);
        return stamp;
    };
    if (auto* file = dynamic_cast<File*>(&node)) return from_entry(*file);
    if (auto* edited = dynamic_cast<EditFile*>(&node)) {
        if (auto original = edited->unchanged_original()) return from_entry(*original);
        return {.modified = edited->written_at(), .compression = {}};
    }
    if (auto* dir = dynamic_cast<Directory*>(&node)) return {.modified = dir->level().modified, .compression = {}};
    if (auto* dir = dynamic_cast<EditDir*>(&node)) return {.modified = dir->modified(), .compression = {}};
    if (std::string host = node.host_file(); !host.empty())
        if (auto status = infra::os::status(std::filesystem::path(host)))
            return {.modified = status->modified_ns / 1'000'000'000, .compression = {}};
    return {};
}

// State of one pass over the tree. It holds references and pointers to objects owned by
// write_archive or its caller, so it must not outlive that call.
struct Walk {
    const Interrupt& interrupted;
    const AccessCheck& allowed;
    std::uint64_t entries = 0;
    Limits limits;
    std::uint64_t expanded = 0;
    archive* writer = nullptr;
    const Output* output = nullptr;
    std::string compression;  // the archive's own; an entry may keep another
    EntryMethods methods = EntryMethods::kept;
    std::string current;  // what the writer is set to now
    // Taken once, so entries without a time of their own share the same one.
    std::int64_t started = 0;
    // Ids on the path from the root to the directory being listed, not of everything visited: a
    // directory reached twice as a sibling is written twice, and only one inside itself is a
    // cycle.
    std::vector<std::uint64_t> directories;
    std::vector<std::byte> buffer = std::vector<std::byte>(block_size);

    void stop_if_interrupted() const {
        if (interrupted && interrupted()) fail(interrupted_text);
    }

    // The declared size of a value or region, counted against the limits.
    std::uint64_t file_size(std::optional<std::uint64_t> size, const std::string& path) {
        if (!size || *size > limits.entry_max) fail("file size unknown or exceeds entry-max: " + path);
        // Compares by subtraction so that a huge declared size cannot overflow the sum. With
        // total_max 1000 and expanded 900, a size of 100 passes and 101 fails.
        if (limits.total_max < expanded || limits.total_max - expanded < *size)
            fail("expanded input exceeds total-max");
        expanded += *size;
        return *size;
    }

    void write_header(const std::string& path, bool directory, std::uint64_t size, const Stamp& stamp) {
        WriterHeader header;
        if (header.handle == nullptr) fail("cannot allocate ZIP header");
        // The trailing slash marks a directory entry in a ZIP.
        libarchive().archive_entry_set_pathname_utf8(header.handle, directory ? (path + "/").c_str() : path.c_str());
        libarchive().archive_entry_set_filetype(header.handle, directory ? AE_IFDIR : AE_IFREG);
        libarchive().archive_entry_set_perm(header.handle, directory ? 0755 : 0644);
        libarchive().archive_entry_set_size(header.handle, static_cast<la_int64_t>(size));
        libarchive().archive_entry_set_mtime(header.handle, stamp.modified > 0 ? stamp.modified : started, 0);
        // The method is the writer's for the headers that follow.
        const std::string& wanted = stamp.compression.empty() || methods == EntryMethods::as_given ? compression
                                                                                                   : stamp.compression;
        // In a deflate archive, a kept "store" file switches the writer to store, and the next
        // file without a method switches it back. Directories leave the setting alone.
        if (!directory && wanted != current) {
            check_write(writer, wanted == "store" ? libarchive().archive_write_zip_set_compression_store(writer)
                                                  : libarchive().archive_write_zip_set_compression_deflate(writer));
            current = wanted;
        }
        check_write(writer, libarchive().archive_write_header(writer, header.handle));
        // A refused block still gives ARCHIVE_OK above, so the refusal has to be asked for
        // separately.
        output->check();
    }

    void finish_entry() {
        check_write(writer, libarchive().archive_write_finish_entry(writer));
        output->check();
    }

    // Copies exactly size bytes, in windows of at most block_size; short reads are fine because
    // offset advances by what arrived. A size of block_size + 10 takes at least two reads, and a
    // size of 0 takes none.
    void write_data(infra::Node& node, const infra::RegionView* view, std::uint64_t size, const std::string& path) {
        for (std::uint64_t offset = 0; offset < size;) {
            stop_if_interrupted();
            const auto window = std::span(buffer).first(
                static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, block_size)));
            auto got = view != nullptr ? view->read_at(window, offset) : node.read_into(window, offset);
            if (!got) fail(path + ": " + got.error());
            // No bytes before the declared size means the source shrank; more than the window
            // would make the write below run past the buffer.
            if (*got == 0 || *got > window.size()) fail("source changed or ended: " + path);
            const la_ssize_t put = libarchive().archive_write_data(writer, window.data(), *got);
            if (put < 0 || static_cast<std::size_t>(put) != *got || output->refused)
                fail("cannot write complete ZIP entry: " + path);
            offset += *got;
        }
    }

    void write_children(infra::Node& dir, const std::string& path, std::size_t depth) {
        // Checked before listing, so a directory that contains itself stops here rather than
        // recursing until max_depth.
        if (std::find(directories.begin(), directories.end(), dir.id()) != directories.end())
            fail("source directory cycle");
        directories.push_back(dir.id());
        auto children = dir.list();
        if (!children) fail(children.error());
        for (const infra::ChildEntry& child : *children) {
            // The name is joined into a slash-separated path and given to a setter that expects
            // UTF-8, so it is checked first. The message escapes it because its bytes may not be
            // printable.
            if (!is_one_safe_name(child.name) || !is_valid_utf8(child.name))
                fail("unsafe ZIP entry name: " + escape_bytes(child.name));
            if (!child.node) fail("source changed or ended: " + child.name);
            // The root's empty path adds no leading slash: child "a" becomes "a", and its child
            // "b" becomes "a/b".
            write_entries(*child.node, path.empty() ? child.name : path + "/" + child.name, depth + 1);
        }
        directories.pop_back();
    }

    // Handles one node and recurses through write_children. The root comes in with an empty path,
    // so it gets no entry and is not counted against entries_max.
    void write_entries(infra::Node& node, const std::string& path, std::size_t depth) {
        stop_if_interrupted();
        if (depth > max_depth) fail("source directory is too deep");
        const infra::NodeKind kind = node.kind();
        if (node.is_wire() || node.executable() ||
            (kind != infra::NodeKind::value && kind != infra::NodeKind::directory && kind != infra::NodeKind::region))
            fail("source contains a link, stream, executable or wire node: " + path);
        // Asked for each node, the root included, before it is listed or read.
        if (auto ok = allowed(node); !ok) fail(ok.error());
        if (!path.empty() && ++entries > limits.entries_max) fail("entries-max exceeded");
        if (kind == infra::NodeKind::directory) {
            if (!path.empty()) {
                write_header(path, true, 0, stamp_of(node));
                finish_entry();
            }
            write_children(node, path, depth);
            return;
        }
        // A region is pinned for the whole entry, so its bytes cannot change under the write.
        std::optional<infra::RegionView> pinned;
        std::optional<std::uint64_t> declared;
        if (auto* region_node = dynamic_cast<infra::RegionNode*>(&node)) {
            const infra::RegionStatus status = region_node->region()->status();
            auto view = region_node->region()->view({status.region_id, status.generation}, 0);
            if (!view) fail(path + ": " + view.error());
            declared = view->length();
            pinned = std::move(*view);
        } else {
            declared = node.size();
        }
        // Limits are applied before the header goes out, so a file that is too large leaves no
        // entry behind it.
        const std::uint64_t size = file_size(declared, path);
        write_header(path, false, size, stamp_of(node));
        write_data(node, pinned ? &*pinned : nullptr, size, path);
        // write_data stops at the declared size, so growth during the copy shows only by asking
        // again.
        const auto again = pinned ? std::optional(pinned->length()) : node.size();
        if (!again || *again != size) fail("source size changed: " + path);
        finish_entry();
    }
};

}  // namespace

// Returns the number of bytes the sink accepted.
infra::Result<std::uint64_t> write_archive(infra::Node& source, std::shared_ptr<Budget> budget, Limits limits,
                                           bool store, const AccessCheck& allowed, const Interrupt& interrupted,
                                           const Sink& sink, EntryMethods methods) {
    return guarded([&]() -> infra::Result<std::uint64_t> {
        if (source.kind() != infra::NodeKind::directory) fail("create needs a source directory");
        ThreadUtf8Locale locale;
        {
            std::lock_guard lock(budget->mutex);
            if (budget->bytes > limits.total_max) fail(total_max_reached);
        }
        // Must be declared before the writer: archive_write_free closes an archive still open,
        // which can call write_output again, so the output has to be destroyed last.
        Output output{.sink = sink,
                      .budget = budget,
                      .source_max = limits.source_max,
                      .total_max = limits.total_max,
                      .written = 0,
                      .reserved = 0,
                      .refused = {}};
        Writer writer;
        if (writer.handle == nullptr) fail("cannot allocate ZIP writer");
        archive* a = writer.handle;
        check_write(a, libarchive().archive_write_set_format_zip(a));
        check_write(a,
                    libarchive().archive_write_set_format_option(a, "zip", "compression", store ? "store" : "deflate"));
        // Zero turns off blocking, so output is not gathered into fixed-size blocks and the end is
        // not padded.
        check_write(a, libarchive().archive_write_set_bytes_per_block(a, 0));
        // There is no open, close or free callback, so the library only borrows the output, which
        // stays on this stack frame.
        check_write(a, libarchive().archive_write_open2(a, &output, nullptr, &write_output, nullptr, nullptr));
        output.check();
        // current starts equal to compression because the format option above already set the
        // writer to that method.
        Walk walk{.interrupted = interrupted,
                  .allowed = allowed,
                  .limits = limits,
                  .writer = a,
                  .output = &output,
                  .compression = store ? "store" : "deflate",
                  .methods = methods,
                  .current = store ? "store" : "deflate",
                  .started = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count(),
                  .directories = {}};
        walk.write_entries(source, {}, 0);
        // Last chance to stop before the central directory is written.
        walk.stop_if_interrupted();
        // Closed explicitly so that errors in writing the central directory are reported; written
        // is final only after this.
        check_write(a, libarchive().archive_write_close(a));
        output.check();
        return output.written;
    });
}

// Collects the blocks in a string. The budget charge ends when write_archive returns, so the
// returned string is no longer counted there; on failure the partial string is discarded.
infra::Result<std::string> create(infra::Node& source, std::shared_ptr<Budget> budget, Limits limits, bool store,
                                  const AccessCheck& allowed, const Interrupt& interrupted, EntryMethods methods) {
    std::string archive;
    const Sink append = [&archive](std::string_view block) -> infra::Result<void> {
        archive.append(block);
        return {};
    };
    INFRA_TRY(write_archive(source, std::move(budget), limits, store, allowed, interrupted, append, methods));
    return archive;
}

}  // namespace zipfs
