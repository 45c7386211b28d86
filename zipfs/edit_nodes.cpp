/*
 * Carries out edits of a ZIP workspace as changes to its EditTree entries. make_edit_node wraps an
 * entry in a directory or file node that holds the shared Working, the generation and the entry,
 * so nodes over one entry see the same state. A mutation locks the Working mutex, passes
 * check_editable, changes the entry and sets dirty, and raises its event and calls on_change only
 * after unlocking. File reads use the written bytes if there are some and otherwise go to the
 * archive's file. The inner steps throw through fail, and guarded turns that into a result at the
 * node methods.
 */
#include "zipfs/edit_nodes.hpp"

#include <chrono>
#include <cstring>

#include "infra/tree/value.hpp"
#include "zipfs/error.hpp"
#include "zipfs/names.hpp"
#include "zipfs/nodes.hpp"

namespace zipfs {

namespace {

constexpr std::string_view not_archivable =
    "zip: create only files or directories; links and executable nodes cannot be archived";

// Called after the mutex is released, so a callback may read the workspace through nodes that take
// the mutex themselves. The callback may be unset.
void changed(const Working& working) {
    if (working.on_change) working.on_change();
}

}  // namespace

// Each call makes a new node, even for an entry that already has one. Node identity therefore
// depends on the directory's cache, which unlink compares against.
std::shared_ptr<infra::Node> make_edit_node(const std::shared_ptr<Working>& working,
                                            const std::shared_ptr<EditGeneration>& generation,
                                            const std::shared_ptr<EditTree>& entry) {
    std::shared_ptr<infra::Node> node;
    if (entry->directory)
        node = std::make_shared<EditDir>(working, generation, entry);
    else
        node = std::make_shared<EditFile>(working, generation, entry);
    node->set_access(working->archive->access);
    return node;
}

namespace {

std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::shared_ptr<const EditData> make_edit_data(const Working& working, std::string_view bytes) {
    const Archive& archive = *working.archive;
    // Size is checked first, then the budget is charged, and only then are the bytes copied, so
    // refused content is never duplicated in memory.
    if (bytes.size() > archive.limits.entry_max) fail("edit exceeds entry-max");
    auto data = std::make_shared<EditData>();
    // This takes bytes but no open slot. The charge lives inside the data, so the bytes go back to
    // the budget when the last holder of the data lets go, which may be a reader that outlives the
    // next write.
    data->charge = charge(archive.budget, bytes.size(), false, archive.limits);
    data->bytes.assign(bytes);
    data->modified = seconds_now();
    return data;
}

std::shared_ptr<WorkValue> make_work_value(const std::shared_ptr<Working>& working, WorkValue::Getter getter,
                                           bool writable) {
    auto node = std::make_shared<WorkValue>(working, std::move(getter), writable);
    node->set_access(working->archive->access);
    return node;
}

// ---- directories ----------------------------------------------------------

std::shared_ptr<infra::Node> EditDir::create_entry(std::string_view name, bool directory, std::string_view content) {
    // A name the writer could not put in an archive would only fail at the next save.
    if (!is_one_safe_name(name) || !is_valid_utf8(name)) fail("choose one safe ZIP entry name");
    // Declared outside the locked block because the event below needs the node's id after the
    // mutex is released.
    std::shared_ptr<infra::Node> node;
    {
        std::lock_guard lock(working_->mutex);
        check_editable(*working_, *generation_, *entry_);
        if (children_of(*entry_).contains(std::string(name))) fail("entry already exists");
        // The root's branch has no parent, so an entry made in the root has depth 1. One made in
        // a/b passes the branches of b and a and gets depth 3.
        std::size_t depth = 1;
        for (const EditBranch* b = entry_->branch.get(); b->parent != nullptr; b = b->parent.get()) ++depth;
        if (depth > max_depth) fail("entry nesting exceeds 128 levels");
        // The count covers the whole generation, not this directory. With a limit of 100 the
        // hundredth entry is accepted and the next refused.
        if (generation_->entries >= working_->archive->limits.entries_max) fail("entries-max exceeded");
        auto tree = std::make_shared<EditTree>();
        tree->directory = directory;
        // A directory keeps its time in the entry; a file's time is set with its data, in
        // make_edit_data.
        if (directory) tree->modified = seconds_now();
        tree->branch = std::make_shared<EditBranch>();
        // The parent link is what the depth count above walks for entries made below this one.
        tree->branch->parent = entry_->branch;
        // This can still refuse the content, so it comes before the entry is inserted: on failure
        // the tree, the entry count and dirty stay as they were.
        if (!directory) tree->data = make_edit_data(*working_, content);
        node = make_edit_node(working_, generation_, tree);
        children_of(*entry_).emplace(std::string(name), std::move(tree));
        ++generation_->entries;
        working_->dirty = true;
        // Whatever the cache held under this name goes first, so a later checked removal compares
        // with the node returned here.
        forget(name);
        remember(name, node, std::nullopt);
    }
    raise_child(*this, infra::event_kind::created, name, node->id());
    changed(*working_);
    return node;
}

void EditDir::unlink(std::string_view name, bool recursive, const std::shared_ptr<infra::Node>& expected) {
    std::shared_ptr<infra::Node> was_cached;
    std::shared_ptr<EditTree> removed;  // released after the mutex, with its content
    {
        std::lock_guard lock(working_->mutex);
        check_editable(*working_, *generation_, *entry_);
        auto& children = children_of(*entry_);
        auto found = children.find(std::string(name));
        if (found == children.end()) fail("no such working entry");
        // count_entries includes the entry itself: a file or an empty directory gives 1, and
        // anything above that means there are children.
        if (!recursive && count_entries(*found->second) > 1) fail("directory is not empty; use recursive remove");
        was_cached = cached(name);
        // A null expected skips the check. Otherwise the very same node object must be cached, so
        // a name with no cached node is refused too.
        if (expected && expected != was_cached) fail("the node changed — resolve it again");
        // Moving the entry out leaves erase with an empty pointer to destroy, and keeps the
        // subtree alive until the lock is gone.
        removed = std::move(found->second);
        // Nodes still held for this entry share the branch, and branches below link up to it, so
        // one flag marks the whole subtree as removed.
        removed->branch->alive = false;
        // Counted from removed, since the map's pointer is now empty. A directory with three files
        // takes off 4, matching the one that create_entry adds for each entry.
        generation_->entries -= count_entries(*removed);
        children.erase(found);
        forget(name);
        working_->dirty = true;
    }
    // The event carries id 0 when no node was cached for the name.
    raise_child(*this, infra::event_kind::deleted, name, was_cached ? was_cached->id() : 0);
    changed(*working_);
}

infra::Result<std::shared_ptr<infra::Node>> EditDir::create(std::string_view name, infra::NodeKind kind) {
    if (kind != infra::NodeKind::directory && kind != infra::NodeKind::value) return infra::fail(not_archivable);
    return guarded([&]() -> infra::Result<std::shared_ptr<infra::Node>> {
        return create_entry(name, kind == infra::NodeKind::directory, {});
    });
}

infra::Result<std::shared_ptr<infra::Node>> EditDir::create_value(std::string_view name, std::string_view text) {
    return guarded([&]() -> infra::Result<std::shared_ptr<infra::Node>> { return create_entry(name, false, text); });
}

infra::Result<std::shared_ptr<infra::Node>> EditDir::make_link(std::string_view, std::string_view) {
    return infra::fail(not_archivable);
}

infra::Result<void> EditDir::remove(std::string_view name) {
    return guarded([&]() -> infra::Result<void> {
        unlink(name, false, nullptr);
        return {};
    });
}

infra::Result<void> EditDir::remove_if_same(std::string_view name, const std::shared_ptr<infra::Node>& expected,
                                            bool whole_subtree) {
    // unlink takes a null node as "do not check", so passing one on would turn a checked removal
    // into an unchecked one.
    if (!expected) return infra::fail("checked removal needs a node identity");
    return guarded([&]() -> infra::Result<void> {
        unlink(name, whole_subtree, expected);
        return {};
    });
}

infra::Result<void> EditDir::remove_entry(std::string_view name) {
    return guarded([&]() -> infra::Result<void> {
        unlink(name, true, nullptr);
        return {};
    });
}

infra::Result<std::shared_ptr<infra::Node>> EditDir::load(std::string_view name) {
    std::lock_guard lock(working_->mutex);
    auto& children = children_of(*entry_);
    auto found = children.find(std::string(name));
    // A missing name is a successful result holding a null node, not an error.
    if (found == children.end()) return std::shared_ptr<infra::Node>();
    return make_edit_node(working_, generation_, found->second);
}

infra::Result<std::vector<std::string>> EditDir::load_list() {
    std::lock_guard lock(working_->mutex);
    std::vector<std::string> names;
    const auto& children = children_of(*entry_);
    names.reserve(children.size());
    for (const auto& [name, child] : children) names.push_back(name);
    return names;
}

// ---- files ----------------------------------------------------------------

std::pair<std::shared_ptr<const EditData>, std::shared_ptr<infra::Node>> EditFile::content() const {
    // The archive's node is made on first need and kept in the entry, so the file nodes of one
    // entry share it. The returned pointers own what they point to: the caller can read without
    // the mutex, and a write meanwhile replaces the entry's data but not the bytes being read.
    std::lock_guard lock(working_->mutex);
    if (!entry_->archive_node && entry_->entry != nullptr)
        entry_->archive_node = make_file(entry_->archive, *entry_->entry);
    return {entry_->data, entry_->archive_node};
}

std::shared_ptr<File> EditFile::unchanged_original() const {
    auto [data, original] = content();
    return data ? nullptr : std::dynamic_pointer_cast<File>(original);
}

std::int64_t EditFile::written_at() const {
    auto [data, original] = content();
    return data ? data->modified : 0;
}

std::int64_t EditDir::modified() const {
    std::lock_guard lock(working_->mutex);
    return entry_->modified;
}

infra::Result<std::string> EditFile::read() {
    auto [data, original] = content();
    // Relies on an entry without data having an archive entry behind it. create_entry keeps to
    // this by giving a new file data even when the content is empty.
    if (!data) return original->read();
    if (data->bytes.size() > whole_read_limit) return infra::fail("zip: whole read exceeds 8 MiB; use cp or read_into");
    return data->bytes;
}

infra::Result<std::size_t> EditFile::read_into(std::span<std::byte> buffer, std::uint64_t offset) {
    auto [data, original] = content();
    if (!data) return original->read_into(buffer, offset);
    // Reading at or past the end gives 0 bytes, and the check keeps the subtraction below from
    // wrapping. With 10 bytes, offset 8 and a buffer of 16, n is 2.
    if (offset >= data->bytes.size()) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), data->bytes.size() - offset));
    std::memcpy(buffer.data(), data->bytes.data() + offset, n);
    return n;
}

std::optional<std::uint64_t> EditFile::size() const {
    auto [data, original] = content();
    if (data) return data->bytes.size();
    return original->size();
}

infra::Result<void> EditFile::write(std::string_view text) {
    return guarded([&]() -> infra::Result<void> {
        std::shared_ptr<const EditData> old;  // released after the mutex
        {
            std::lock_guard lock(working_->mutex);
            check_editable(*working_, *generation_, *entry_);
            // Built before the swap, so a refusal leaves the old content in place. Both versions
            // are charged for a moment: replacing 100 MiB with 100 MiB needs another 100 MiB of
            // free budget.
            auto fresh = make_edit_data(*working_, text);
            old = std::exchange(entry_->data, std::move(fresh));
            working_->dirty = true;
        }
        infra::raise_written(*this, text, std::nullopt);
        changed(*working_);
        return {};
    });
}

// ---- properties -----------------------------------------------------------

WorkValue::WorkValue(std::shared_ptr<Working> working, Getter getter, bool writable)
    : working_(std::move(working)), getter_(std::move(getter)), writable_(writable) {
    // The flag only tells others about the property; write checks writable_ itself.
    infra::Meta meta;
    meta.readonly = !writable;
    set_meta(std::move(meta));
}

infra::Result<std::string> WorkValue::read() {
    std::lock_guard lock(working_->mutex);
    // The getter runs with the mutex held, so it must work from the Working it is given and not go
    // through nodes that lock.
    return getter_(*working_);
}

infra::Result<void> WorkValue::write(std::string_view text) {
    if (!writable_) return infra::fail("zip: read-only workspace property");
    return guarded([&]() -> infra::Result<void> {
        {
            std::lock_guard lock(working_->mutex);
            // A property has no entry of its own, so the check is made against the current edit
            // generation and its root.
            check_editable(*working_, *working_->edit_generation, *working_->root);
            if (text != "store" && text != "deflate") fail("compression must be store or deflate");
            // Writing the value already set ends here, without marking the workspace dirty or
            // raising events.
            if (working_->compression == text) return {};
            working_->compression = text;
            working_->compression_set = true;
            working_->dirty = true;
        }
        infra::raise_written(*this, text, std::nullopt);
        changed(*working_);
        return {};
    });
}

}  // namespace zipfs
