/*
 * Serves an open ZIP archive as a read-only tree: a mount answers a few fixed names, directories
 * walk the archive's level index, and files read the bytes that Archive::materialize returns.
 * Nodes are made when a load asks for them, and the make_ helpers give each one the archive's
 * access rule. Directories and files hold the archive by shared pointer, which keeps alive the
 * levels and entries they refer to. At the end, map turns a file into a region node through
 * File::map_region, for plain files and unchanged editable ones alike.
 */
#include "zipfs/nodes.hpp"

#include <cstring>

#include <fmt/format.h>

#include "infra/host/region_node.hpp"
#include "infra/tree/snapshot.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/edit_nodes.hpp"
#include "zipfs/error.hpp"

namespace zipfs {

namespace {

template <typename NodeType>
std::shared_ptr<NodeType> with_access(std::shared_ptr<NodeType> node, const infra::Access& access) {
    node->set_access(access);
    return node;
}

}  // namespace

std::shared_ptr<Mount> make_mount(std::shared_ptr<Archive> archive) {
    // Copied before the move below, after which the archive pointer is empty and its access rule
    // out of reach.
    const infra::Access access = archive->access;
    return with_access(std::make_shared<Mount>(std::move(archive)), access);
}

std::shared_ptr<Directory> make_directory(const std::shared_ptr<Archive>& archive, std::uint32_t level) {
    return with_access(std::make_shared<Directory>(archive, level), archive->access);
}

std::shared_ptr<File> make_file(const std::shared_ptr<Archive>& archive, const Entry& entry) {
    return with_access(std::make_shared<File>(archive, entry), archive->access);
}

std::shared_ptr<infra::Node> frozen_text(std::string text, infra::Access access) {
    auto frozen = infra::freeze(std::make_shared<infra::MemValue>(std::move(text)));
    return with_access(std::move(frozen).value(), access);
}

std::string read_whole(const infra::RegionView& view) {
    // An empty span means no direct bytes or a zero-length view; the latter passes through the
    // loop below without a read and yields an empty string.
    if (const auto bytes = view.bytes(); !bytes.empty())
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out(static_cast<std::size_t>(view.length()), '\0');
    auto target = std::as_writable_bytes(std::span(out));
    // A read may return less than asked, so each turn continues at done: for 100 bytes and a first
    // read of 60, the next asks for 40 bytes at offset 60.
    for (std::size_t done = 0; done < target.size();) {
        const std::size_t got = infra::must(view.read_at(target.subspan(done), done), "zip");
        // No progress before the target is full would loop forever, and returning would pass off
        // the zero fill as content, so it is an error.
        if (got == 0) fail("entry capture is incomplete");
        done += got;
    }
    return out;
}

// ---- the mount ------------------------------------------------------------

infra::Result<std::shared_ptr<infra::Node>> Mount::load(std::string_view name) {
    const Archive& a = *archive_;
    if (name == "files") return make_directory(archive_, 0);
    if (name == "state") return frozen_text(a.mmap ? "mmap" : "snapshot", a.access);
    if (name == "info")
        return frozen_text(fmt::format("file: {}\nentries: {}\nskipped: {}\naccess: read-only\nsource: {}", a.path,
                                       a.entries, a.skipped, a.mmap ? "immutable file mmap\n" : "private snapshot\n"),
                           a.access);
    return infra::fail("no such archive property");
}

infra::Result<std::vector<std::string>> Mount::load_list() {
    return std::vector<std::string>{"files", "info", "state"};
}

// ---- directories ----------------------------------------------------------

infra::Result<std::shared_ptr<infra::Node>> Directory::load(std::string_view name) {
    const std::uint32_t found = archive_->find_child(level(), name);
    // The sentinel has to be ruled out before the result is used as an index into levels.
    if (found == Level::none) return infra::fail("no such ZIP entry");
    const Level& child = archive_->levels[found];
    if (child.file) return make_file(archive_, archive_->entry_of(child));
    return make_directory(archive_, found);
}

infra::Result<std::vector<std::string>> Directory::load_list() {
    std::vector<std::string> names;
    const auto children = archive_->children_of(level());
    names.reserve(children.size());
    for (std::uint32_t child : children) names.emplace_back(archive_->name_of(archive_->levels[child]));
    return names;
}

// ---- files ----------------------------------------------------------------

infra::Meta File::meta() const {
    infra::Meta meta;
    meta.caption = archive_->name_of(*entry_);
    meta.readonly = true;
    meta.extra["zip.compression"] = compression_name(entry_->compression);
    return merged_meta(std::move(meta));
}

infra::Result<std::string> File::read() {
    // Tested before materialize, so an oversized entry is refused without producing its bytes.
    if (entry_->size > whole_read_limit) return infra::fail("zip: whole read exceeds 8 MiB; use read_into or cp");
    return guarded(
        [&]() -> infra::Result<std::string> { return read_whole(archive_->materialize(*entry_, {})->view); });
}

infra::Result<std::size_t> File::read_into(std::span<std::byte> buffer, std::uint64_t offset) {
    // Reading at or past the end is an ordinary end of file, zero bytes and no error. It also
    // keeps the subtraction below from wrapping.
    if (offset >= entry_->size || buffer.empty()) return 0;
    return guarded([&]() -> infra::Result<std::size_t> {
        const auto cached = archive_->materialize(*entry_, {});
        // For a 100-byte entry, offset 90 and a 64-byte buffer, this is min(64, 10) = 10.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), entry_->size - offset));
        std::size_t done = 0;
        while (done < wanted) {
            const std::size_t got = infra::must(
                cached->view.read_at(buffer.subspan(done, wanted - done), offset + done), "zip");
            // Unlike read_whole, an early end returns the count so far, so callers must use the
            // returned count.
            if (got == 0) break;
            done += got;
        }
        return done;
    });
}

infra::Result<std::shared_ptr<infra::Node>> File::map_region(const Interrupt& interrupted) {
    return guarded([&]() -> infra::Result<std::shared_ptr<infra::Node>> {
        const auto cached = archive_->materialize(*entry_, interrupted);
        auto region = INFRA_TRY(infra::view_from_pin(cached->view, shared_from_this()));
        std::shared_ptr<infra::RegionNode> node;
        // An invalid_argument from the constructor becomes a failed result with the same text.
        try {
            node = std::make_shared<infra::RegionNode>(std::move(region));
        } catch (const std::invalid_argument& e) {
            return infra::fail(e.what());
        }
        node->set_access(archive_->access);
        // The region starts from the file's metadata, less three keys that would otherwise be
        // carried from the file node onto a different node.
        infra::Meta meta = File::meta();
        meta.extra.erase("id");
        meta.extra.erase("revision");
        meta.extra.erase("metadata_revision");
        // The order decides: an entry with source_view set reports source-view whatever file_cache
        // says, and one with neither reports materialized.
        meta.extra["zip.storage"] = cached->source_view  ? "source-view"
                                    : cached->file_cache ? "file-cache"
                                                         : "materialized";
        meta.extra["zip.source"] = archive_->mmap ? "mmap" : "snapshot";
        // Region 0 stands for a source that is not pinned.
        meta.extra["zip.source-region"] = fmt::format("{}",
                                                      archive_->source.pinned() ? archive_->source.region_id() : 0);
        if (cached->source_view) meta.extra["zip.source-offset"] = fmt::format("{}", cached->source_offset);
        node->set_meta(std::move(meta));
        return node;
    });
}

infra::Result<std::shared_ptr<infra::Node>> map(infra::Node& node, const Interrupt& interrupted) {
    if (auto* file = dynamic_cast<File*>(&node)) return file->map_region(interrupted);
    if (auto* edited = dynamic_cast<EditFile*>(&node)) {
        // This is null once the entry has no matching archive file, and the edited bytes then have
        // to be saved before they can be mapped.
        auto original = edited->unchanged_original();
        if (!original) return infra::fail("zip: edited bytes are not an archive entry; save before mapping them");
        return original->map_region(interrupted);
    }
    return infra::fail("zip map needs a file from an open ZIP mount");
}

}  // namespace zipfs
