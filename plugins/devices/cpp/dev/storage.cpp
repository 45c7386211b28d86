/*
 * Presents a FileStore as a tree of directory and file nodes that fetch from the device on demand.
 * make_storage_root builds the root with an empty device path; each directory lists its path
 * through the store, makes child nodes and keeps them in the CachingDir cache. All nodes of one
 * storage share the store and one StoreLevel, so an access change on one applies to all. Listings
 * and whole-file writes also leave a size in each file node, which read_into later holds against
 * the device's current size. Changes go to the device first and reach the cache only when the
 * device accepted them.
 */
#include "plugins/devices/cpp/dev/storage.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "infra/tree/dir.hpp"
#include "infra/tree/printable.hpp"

namespace dev {

namespace {

constexpr std::uint64_t largest_file = 9223372036854775806u;  // 2^63 - 2

// One per mounted storage: the single access rule of all its nodes, and the nodes to
// tell when it changes. It holds them weakly, so it keeps none alive.
class StoreLevel {
public:
    // The rule is null until the first set_access, and a default Access stands in for it. Readers
    // take no mutex; they see either the old rule or the new one, whole.
    infra::Access access() const {
        auto rule = rule_.load(std::memory_order_acquire);
        return rule ? *rule : infra::Access{};
    }

    // Swaps the rule and gathers the living nodes under the mutex, then notifies them after it is
    // released. The mutex is not recursive, so a touch_metadata that led back to add or set_access
    // would deadlock if it ran inside the lock.
    void set_access(infra::Access access) {
        auto rule = std::make_shared<const infra::Access>(access);
        std::vector<std::shared_ptr<infra::Node>> live;
        {
            std::lock_guard lock(mutex_);
            // An unchanged rule notifies nobody.
            if (this->access() == access) return;
            drop_expired();
            live.reserve(nodes_.size());
            for (const auto& weak : nodes_)
                if (auto node = weak.lock()) live.push_back(std::move(node));
            rule_.store(std::move(rule), std::memory_order_release);
        }
        for (const auto& node : live) node->touch_metadata();
    }

    void add(const std::shared_ptr<infra::Node>& node) {
        std::lock_guard lock(mutex_);
        // Pruned on each addition, so nodes dropped from the caches do not pile up here.
        drop_expired();
        nodes_.push_back(node);
    }

private:
    void drop_expired() {
        std::erase_if(nodes_, [](const std::weak_ptr<infra::Node>& weak) { return weak.expired(); });
    }

    std::atomic<std::shared_ptr<const infra::Access>> rule_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<infra::Node>> nodes_;
};

// One device file. Its content is never kept, only the last known size, so each read goes to the
// store.
class StoredFile final : public infra::Node {
public:
    StoredFile(std::shared_ptr<FileStore> store, std::string path, std::shared_ptr<StoreLevel> level,
               std::optional<std::uint64_t> size)
        : store_(std::move(store)), path_(std::move(path)), level_(std::move(level)), recorded_size_(size) {
        wire_ = true;
    }

    infra::NodeKind kind() const override { return infra::NodeKind::value; }

    // Asks the device for the size, then collects that many bytes in windows. A file of 150000
    // bytes is asked for as 65536, 65536 and 18928 when each answer is full; a shorter answer just
    // moves the next offset less far.
    infra::Result<std::string> read() override {
        const std::uint64_t size = INFRA_TRY(store_->stat(path_));
        if (size > largest_file) return infra::fail("the device file is too large for memory");
        std::string content;
        // What the device declares is not trusted with memory before the bytes come.
        content.reserve(static_cast<std::size_t>(std::min(size, storage_reserve_limit)));
        while (content.size() < size) {
            const std::uint64_t want = std::min<std::uint64_t>(size - content.size(), storage_window);
            const std::string got = INFRA_TRY(store_->read(path_, content.size(), want));
            // Without this an empty answer would repeat the same request forever.
            if (got.empty()) return infra::fail("the device file ended before its declared size");
            // Extra bytes would shift the offset of the next request and push the content past the
            // declared size.
            if (got.size() > want) return infra::fail("the device returned more bytes than requested");
            content += got;
        }
        return content;
    }

    // Reads one piece for a caller that copies in steps. Unlike read it accepts no short answer:
    // the store must give exactly the bytes asked for.
    infra::Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset) override {
        if (buffer.empty()) return 0;
        const std::uint64_t size = INFRA_TRY(store_->stat(path_));
        {
            std::lock_guard lock(mutex_);
            // Keeps a copy from mixing two states of a file whose size changed between its pieces.
            // With no recorded size, as after write_at, the check is skipped.
            if (recorded_size_ && *recorded_size_ != size)
                return infra::fail("the device file changed since listing: list it again before copying");
        }
        // Also keeps the subtraction below from wrapping. With size 100, offset 90 and a 64-byte
        // buffer, 10 bytes are asked for.
        if (offset >= size) return 0;
        const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), size - offset);
        const std::string got = INFRA_TRY(store_->read(path_, offset, want));
        if (got.size() != want) return infra::fail("the device file read did not match its declared size");
        std::memcpy(buffer.data(), got.data(), got.size());
        return got.size();
    }

    infra::Result<void> write(std::string_view content) override {
        auto written = store_->write_file(path_, content);
        // After a failed write the file's length is unknown, so the old size is forgotten instead
        // of kept.
        record(written ? std::optional<std::uint64_t>(content.size()) : std::nullopt);
        return written;
    }

    infra::Result<void> write_at(std::uint64_t offset, std::string_view bytes) override {
        auto written = store_->write(path_, offset, bytes);
        // A write at an offset may have lengthened the file, and the store does not say, so the
        // size is unknown until the next listing.
        record(std::nullopt);
        return written;
    }

    bool is_block() const override { return store_->is_block(); }

    std::optional<std::uint64_t> size() const override {
        std::lock_guard lock(mutex_);
        return recorded_size_;
    }

    infra::Access access() const override { return level_->access(); }
    void set_access(infra::Access access) override { level_->set_access(access); }

    // Called by the owning directory as well as by the writes here, hence the lock.
    void record(std::optional<std::uint64_t> size) {
        std::lock_guard lock(mutex_);
        recorded_size_ = size;
    }

private:
    std::shared_ptr<FileStore> store_;
    std::string path_;
    std::shared_ptr<StoreLevel> level_;
    mutable std::mutex mutex_;
    std::optional<std::uint64_t> recorded_size_;
};

// One device directory. Its mutex guards the cache and listed_ together and stays held during the
// device calls, so operations on the same directory run one after another.
class StoredDir final : public infra::CachingDir {
public:
    StoredDir(std::shared_ptr<FileStore> store, std::string path, std::shared_ptr<StoreLevel> level)
        : store_(std::move(store)), path_(std::move(path)), level_(std::move(level)) {
        wire_ = true;
    }

    infra::Result<std::shared_ptr<infra::Node>> lookup(std::string_view name) override {
        std::lock_guard lock(mutex_);
        return CachingDir::lookup(name);
    }

    infra::Result<std::vector<infra::ChildEntry>> list() override {
        std::lock_guard lock(mutex_);
        return CachingDir::list();
    }

    infra::Result<std::shared_ptr<infra::Node>> create(std::string_view name, infra::NodeKind kind) override {
        std::lock_guard lock(mutex_);
        const std::string child = join_device_path(path_, name);
        const bool directory = kind == infra::NodeKind::directory;
        // A new file is made by writing it empty. A refusal returns here, before the cache or
        // listed_ has changed.
        INFRA_TRY(directory ? store_->make_directory(child) : store_->write_file(child, {}));
        return made(name, directory, child, 0);
    }

    infra::Result<std::shared_ptr<infra::Node>> create_value(std::string_view name, std::string_view content) override {
        std::lock_guard lock(mutex_);
        const std::string child = join_device_path(path_, name);
        INFRA_TRY(store_->write_file(child, content));
        return made(name, false, child, content.size());
    }

    infra::Result<void> remove(std::string_view name) override {
        std::lock_guard lock(mutex_);
        const std::string child = join_device_path(path_, name);
        // The store's remove must be told whether the name is a directory, and a fresh listing
        // answers that for the device as it is now, not as it was cached.
        const auto entries = INFRA_TRY(store_->list(path_));
        auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
        if (entry == entries.end())
            return infra::fail("no such file or directory on the instrument: {}", infra::in_quotes(child));
        INFRA_TRY(store_->remove(child, entry->directory));
        forget(name);
        listed_.erase(std::string(name));
        return {};
    }

    // Compares and removes under one hold of the mutex, so no other call on this node can replace
    // the child in between; remove locks it a second time, which the recursive mutex allows.
    infra::Result<void> remove_if_same(std::string_view name, const std::shared_ptr<infra::Node>& expected,
                                       bool) override {
        std::lock_guard lock(mutex_);
        if (!expected || cached(name) != expected) return infra::fail("the node changed — resolve it again");
        return remove(name);
    }

    infra::Access access() const override { return level_->access(); }
    void set_access(infra::Access access) override { level_->set_access(access); }

    // Finding one name lists the whole directory; the listing fills the cache, and the child is
    // then taken from there.
    infra::Result<std::shared_ptr<infra::Node>> load(std::string_view name) override {
        INFRA_TRY(load_list());
        if (auto child = cached(name)) return child;
        return infra::fail(std::string());  // the resolver words "not found"
    }

    // The only place where device listings enter the cache.
    infra::Result<std::vector<std::string>> load_list() override {
        const auto entries = INFRA_TRY(store_->list(path_));
        std::set<std::string> names;
        // The whole listing is checked before anything is changed, so a bad one leaves the cache
        // as it was. A name such as "a/b" would read as two path segments. The explicit length 3
        // makes the zero byte part of the search set.
        for (const auto& entry : entries) {
            const std::string& n = entry.name;
            if (n.empty() || n == "." || n == ".." ||
                n.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || !names.insert(n).second)
                return infra::fail("the device listing contains an invalid or duplicate name");
        }
        // Names listed last time but absent now lose their nodes.
        for (const auto& gone : listed_)
            if (!names.contains(gone)) forget(gone);
        for (const auto& entry : entries) {
            auto child = cached(entry.name);
            // A name that turned from file to directory, or back, needs a node of the other type.
            // Otherwise the cached node stays, so those who hold it keep the same one.
            if (child && (child->kind() == infra::NodeKind::directory) != entry.directory) {
                forget(entry.name);
                child = nullptr;
            }
            if (!child)
                child = remember(entry.name,
                                 make_node(entry.directory, join_device_path(path_, entry.name), entry.size),
                                 std::nullopt);
            // Reused nodes get the new size too, or none if the store gave none; listing again is
            // thus what lets read_into accept a changed file.
            if (auto* file = dynamic_cast<StoredFile*>(child.get())) file->record(entry.size);
        }
        listed_ = names;
        return std::vector<std::string>(names.begin(), names.end());
    }

    // A child with this storage's provider and level, registered with the level.
    std::shared_ptr<infra::Node> make_node(bool directory, std::string path, std::optional<std::uint64_t> size) {
        std::shared_ptr<infra::Node> node;
        if (directory)
            node = std::make_shared<StoredDir>(store_, std::move(path), level_);
        else
            node = std::make_shared<StoredFile>(store_, std::move(path), level_, size);
        level_->add(node);
        return node;
    }

private:
    // After a creation on the device: the name is listed and the cache holds a node for it.
    std::shared_ptr<infra::Node> made(std::string_view name, bool directory, std::string path, std::uint64_t size) {
        // Entered here because load_list forgets only names found in listed_; without it a file
        // created here and later deleted on the device would keep its node.
        listed_.insert(std::string(name));
        auto child = remember(name, make_node(directory, std::move(path), size), std::nullopt);
        // Has no effect for a directory, where the cast gives null.
        if (auto* file = dynamic_cast<StoredFile*>(child.get())) file->record(size);
        return child;
    }

    std::shared_ptr<FileStore> store_;
    std::string path_;
    std::shared_ptr<StoreLevel> level_;
    std::recursive_mutex mutex_;  // a look-up lists the directory while holding it
    std::set<std::string> listed_;
};

}  // namespace

// A directory that already ends in a separator gets no second one: "/" and "a" give "/a".
std::string join_device_path(std::string_view directory, std::string_view name) {
    if (directory.empty()) return std::string(name);
    if (directory.ends_with(':') || directory.ends_with('/')) return fmt::format("{}{}", directory, name);
    return fmt::format("{}/{}", directory, name);
}

std::shared_ptr<infra::Node> make_storage_root(std::shared_ptr<FileStore> store) {
    auto level = std::make_shared<StoreLevel>();
    auto root = std::make_shared<StoredDir>(std::move(store), std::string(), level);
    // The root does not pass through make_node, so it is added by hand; otherwise an access change
    // would not notify it.
    level->add(root);
    return root;
}

}  // namespace dev
