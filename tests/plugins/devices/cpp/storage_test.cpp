/*
 * Drives the node tree that dev::make_storage_root builds over a FileStore, with a store in memory
 * playing the instrument. A test walks to a node by names, acts on it, then compares the node's
 * answer with what the store recorded: listings and stats counted, windows read, changes in order.
 * The store's contents and the tree's cached nodes are separate states, so an edit to a listing
 * shows in the tree only once a directory is listed again, while reads of a file go to the store.
 * Hence many tests fetch nodes first, alter the store second and list last.
 */
#include "plugins/devices/cpp/dev/storage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "infra/tree/dir.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"

namespace {

using Entry = dev::FileStore::Entry;
using namespace std::literals;

// An instrument's storage in memory: the listings it gives, the files it holds and
// what was asked of it.
class FakeStore : public dev::FileStore {
public:
    // Paths are the device's own, with the empty string for the level that holds the volumes. The
    // count rises before the search, so a failed listing counts as traffic too.
    infra::Result<std::vector<Entry>> list(std::string_view path) override {
        std::lock_guard lock(mutex);
        ++lists;
        auto found = listings.find(std::string(path));
        if (found == listings.end()) return infra::fail("no such directory on the device");
        return found->second;
    }
    infra::Result<std::uint64_t> stat(std::string_view path) override {
        std::lock_guard lock(mutex);
        ++stats;
        // A declared size wins over the real content, whatever the path, so a test can announce a
        // size that the reads then fail to honour.
        if (declared) return *declared;
        auto found = files.find(std::string(path));
        if (found == files.end()) return infra::fail("no such file on the device");
        return found->second.size();
    }
    infra::Result<std::string> read(std::string_view path, std::uint64_t offset, std::uint64_t count) override {
        std::lock_guard lock(mutex);
        // Recorded before anything can fail, so refused and odd answers leave their window here as
        // well.
        reads.push_back({offset, count});
        // The callback runs with the mutex held and must not call back into the store, since
        // std::mutex cannot be locked twice by one thread.
        if (answer) return answer(offset, count);
        auto found = files.find(std::string(path));
        if (found == files.end()) return infra::fail("no such file on the device");
        // At or past the end the answer is empty, not an error; without this line substr would
        // throw for an offset beyond the size.
        if (offset >= found->second.size()) return std::string();
        return found->second.substr(offset, count);
    }
    infra::Result<void> write_file(std::string_view path, std::string_view data) override {
        std::lock_guard lock(mutex);
        // The refusal comes before both the file and the record are touched, so a refused change
        // leaves no trace.
        if (refuse_changes) return infra::fail("the card is write-protected");
        files[std::string(path)] = std::string(data);
        changes.push_back("write " + std::string(path));
        return {};
    }
    infra::Result<void> write(std::string_view path, std::uint64_t offset, std::string_view data) override {
        std::lock_guard lock(mutex);
        if (refuse_changes) return infra::fail("the card is write-protected");
        // Overwrites in place and keeps the tail: "xy" at 2 in "12345678" gives "12xy5678".
        files[std::string(path)].replace(offset, data.size(), data);
        changes.push_back("write-at " + std::string(path));
        return {};
    }
    // Only records the request, with the kind the caller believed in. Listings and files stay as
    // they were, so a test that wants the entry gone must also set a new listing.
    infra::Result<void> remove(std::string_view path, bool directory) override {
        std::lock_guard lock(mutex);
        changes.push_back((directory ? "rmdir " : "rm ") + std::string(path));
        return {};
    }
    infra::Result<void> make_directory(std::string_view path) override {
        std::lock_guard lock(mutex);
        if (refuse_changes) return infra::fail("the card is write-protected");
        changes.push_back("mkdir " + std::string(path));
        return {};
    }
    bool is_block() const override { return block; }

    void set_listing(const std::string& path, std::vector<Entry> entries) {
        std::lock_guard lock(mutex);
        listings[path] = std::move(entries);
    }

    // Guards the members below against calls from several threads. The tests set and read them
    // directly, without the lock, only while no other thread is running.
    std::mutex mutex;
    std::map<std::string, std::vector<Entry>> listings;
    std::map<std::string, std::string> files;
    std::optional<std::uint64_t> declared;
    // When set, it answers every read in place of the files map, and the path is not looked at.
    std::function<infra::Result<std::string>(std::uint64_t, std::uint64_t)> answer;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
    std::vector<std::string> changes;
    int lists = 0;
    int stats = 0;
    bool refuse_changes = false;
    bool block = true;
};

// A failed listing gives no names, the same as an empty directory, so comparing with a non-empty
// expectation catches the failure.
std::vector<std::string> names_of(const infra::Result<std::vector<infra::ChildEntry>>& entries) {
    std::vector<std::string> names;
    if (entries)
        for (const auto& e : *entries) names.push_back(e.name);
    return names;
}

class StorageTest : public ::testing::Test {
protected:
    // The sizes in these listings agree with the contents in files, which the window reads depend
    // on. Volume "1:" is named but has no listing of its own, so listing it would fail.
    StorageTest() {
        store->set_listing("", {{"0:", true, {}}, {"1:", true, {}}});
        store->set_listing("0:", {{"params", true, {}}, {"a.bin", false, 3}});
        store->set_listing("0:params", {{"gpp", false, 5}});
        store->files = {{"0:a.bin", "abc"}, {"0:params/gpp", "12345"}};
    }
    // The node at the path of names below the root.
    std::shared_ptr<infra::Node> at(std::initializer_list<std::string_view> names) {
        // Each step is a lookup, so the first walk may list the directories on its way and later
        // ones are served from the cache. A missing name gives null, which callers that
        // dereference at once must rule out.
        std::shared_ptr<infra::Node> node = root;
        for (auto name : names) {
            auto found = node->lookup(name);
            if (!found) return nullptr;
            node = *found;
        }
        return node;
    }
    // Must stay above root, which is built from it: members are initialised in declaration order.
    // The listings are filled in the constructor body, after the root already exists.
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<infra::Node> root = dev::make_storage_root(store);
};

TEST(StoragePaths, ChildPathsJoinAsTheDeviceWritesThem) {
    // No slash is put after a volume's colon or after a slash already there: "0:" and "params"
    // give "0:params", while "0:params" and "gpp" give "0:params/gpp".
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"", "0:", "0:"}, {"0:", "params", "0:params"}, {"0:params", "gpp", "0:params/gpp"}, {"0:a/", "b", "0:a/b"}};
    for (auto [dir, name, joined] : cases) EXPECT_EQ(dev::join_device_path(dir, name), joined);
}

TEST_F(StorageTest, ListingsMakeCachedNodesOfEachKind) {
    EXPECT_EQ(names_of(root->list()), (std::vector<std::string>{"0:", "1:"}));
    // The store gives params first; the node's listing comes out in name order.
    EXPECT_EQ(names_of(at({"0:"})->list()), (std::vector<std::string>{"a.bin", "params"}));
    const int listed = store->lists;
    auto file = at({"0:", "a.bin"});
    ASSERT_TRUE(file);
    EXPECT_EQ(store->lists, listed);  // cached: no device traffic
    EXPECT_EQ(file->kind(), infra::NodeKind::value);
    EXPECT_EQ(file->size(), 3u);
    EXPECT_EQ(at({"0:", "params"})->kind(), infra::NodeKind::directory);
    EXPECT_EQ(*at({"0:", "params", "gpp"})->read(), "12345");  // "0:params/gpp" on the device
    for (const auto& node : {root, at({"0:"}), file}) {
        EXPECT_TRUE(node->is_wire());
        EXPECT_FALSE(node->walkable());
    }
}

TEST_F(StorageTest, ListingsFollowTheDevice) {
    // All three nodes are fetched before the store changes, so the cache holds the old entries
    // when the new listing arrives.
    auto volume = at({"0:"});
    auto held = at({"0:", "a.bin"});
    auto params = at({"0:", "params"});
    store->files.erase("0:a.bin");
    store->set_listing("0:", {{"params", false, 9}, {"new", false, 1}});
    EXPECT_EQ(names_of(volume->list()), (std::vector<std::string>{"new", "params"}));
    // A changed kind brings a new node instead of altering the old one. Holding params keeps the
    // old node alive, so its address cannot be reused and the comparison means something.
    EXPECT_NE(at({"0:", "params"}), params);
    EXPECT_EQ(at({"0:", "params"})->kind(), infra::NodeKind::value);  // a directory became a file
    EXPECT_EQ(at({"0:", "params"})->size(), 9u);
    EXPECT_EQ(held->read().error(), "no such file on the device");  // a held node asks the device anyway

    const int listed = store->lists;
    auto absent = volume->lookup("a.bin");
    EXPECT_FALSE(absent);
    EXPECT_EQ(absent.error(), "");  // the resolver words it
    // A name missing from the cache costs exactly one fresh listing before it is reported absent.
    EXPECT_EQ(store->lists, listed + 1);
}

TEST_F(StorageTest, ABadListingFailsWholeAndKeepsTheCache) {
    auto volume = at({"0:"});
    auto file = at({"0:", "a.bin"});
    // The last name is valid by itself and fails as a duplicate of the entry listed before it. The
    // sv suffix keeps the embedded zero byte; a plain literal would end at "a".
    const std::string_view bad[] = {"..", ".", "", "a/b", "a\\b", "a\0b"sv, "a.bin"};
    for (auto name : bad) {
        // A good entry goes ahead of the bad one, to show that nothing of a refused listing is
        // taken over.
        store->set_listing("0:", {{"a.bin", false, 3}, {std::string(name), false, 1}});
        auto listed = volume->list();
        EXPECT_EQ(listed.error(), "the device listing contains an invalid or duplicate name") << name;
        EXPECT_EQ(at({"0:", "a.bin"}), file);
        EXPECT_EQ(file->size(), 3u);
    }
    store->set_listing("0:", {{"a.bin", false, 4}});
    EXPECT_EQ(names_of(volume->list()), std::vector<std::string>{"a.bin"});
    // Same name and same kind, so the node already handed out stays and only its recorded size
    // moves, from 3 to 4.
    EXPECT_EQ(at({"0:", "a.bin"}), file);
    EXPECT_EQ(file->size(), 4u);  // the listing's size
}

TEST_F(StorageTest, CreationGoesToTheDeviceFirst) {
    auto volume = at({"0:"});
    auto dir = volume->create("logs", infra::NodeKind::directory);
    ASSERT_TRUE(dir);
    EXPECT_EQ((*dir)->kind(), infra::NodeKind::directory);
    auto empty = volume->create("e.txt", infra::NodeKind::value);
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->size(), 0u);
    // Taken so the check below can show that the new node's size came from the data written,
    // without asking the device.
    const int stats = store->stats;
    auto made = volume->create_value("v.txt", "abc");
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->size(), 3u);
    EXPECT_EQ(store->stats, stats);
    // Creating an empty value is itself a write, of no bytes, so the file exists on the device at
    // once.
    EXPECT_EQ(store->changes, (std::vector<std::string>{"mkdir 0:logs", "write 0:e.txt", "write 0:v.txt"}));
    EXPECT_EQ(store->files["0:v.txt"], "abc");
    EXPECT_EQ(at({"0:", "v.txt"}), *made);  // cached without a listing

    store->refuse_changes = true;
    EXPECT_EQ(volume->create("no", infra::NodeKind::directory).error(), "the card is write-protected");
    EXPECT_EQ(volume->create_value("no", "x").error(), "the card is write-protected");
    // The refused names left no node behind: the lookup finds nothing cached, lists again and
    // misses.
    EXPECT_EQ(volume->lookup("no").error(), "");
}

TEST_F(StorageTest, WholeFileReadsComeInWindows) {
    // The listing still says 3 bytes, so reading all 150000 shows that a whole read goes by the
    // device's stat and not by the recorded size. The last window is the remainder, 18928 bytes.
    store->files["0:a.bin"] = std::string(150000, 'q');
    auto file = at({"0:", "a.bin"});
    EXPECT_EQ(file->read()->size(), 150000u);
    EXPECT_EQ(store->reads, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                {0, 65536}, {65536, 65536}, {131072, 150000 - 131072}}));
    store->reads.clear();
    // A short answer is kept and the next window starts after it.
    store->answer = [](std::uint64_t offset, std::uint64_t count) {
        return infra::Result<std::string>(std::string(std::min<std::uint64_t>(count, 1000), char('a' + offset % 7)));
    };
    // With at most 1000 bytes an answer, the reads start at 0, 1000 and 2000 and ask for 2500,
    // 1500 and 500.
    store->declared = 2500;
    EXPECT_EQ(file->read()->size(), 2500u);
    EXPECT_EQ(store->reads.size(), 3u);
    EXPECT_EQ(store->reads[1], (std::pair<std::uint64_t, std::uint64_t>{1000, 1500}));

    const std::pair<std::uint64_t, std::string> refusals[] = {
        {std::uint64_t{1} << 62, "the device file ended before its declared size"},  // nothing reserved up front
        {9223372036854775807u, "the device file is too large for memory"},
    };
    // An empty answer before the declared end must stop the read, or it would ask for the same
    // window for ever. The larger size is refused with a different text, for its size alone.
    store->answer = [](std::uint64_t, std::uint64_t) { return infra::Result<std::string>(""); };
    for (const auto& [size, text] : refusals) {
        store->declared = size;
        EXPECT_EQ(file->read().error(), text);
    }
    store->declared = 10;
    store->answer = [](std::uint64_t, std::uint64_t count) {
        // One byte more than asked, 11 for a window of 10, fails the read rather than being cut to
        // fit.
        return infra::Result<std::string>(std::string(count + 1, 'x'));
    };
    EXPECT_EQ(file->read().error(), "the device returned more bytes than requested");
    store->answer = [](std::uint64_t, std::uint64_t) {
        return infra::Result<std::string>(infra::fail("the card was pulled"));
    };
    EXPECT_EQ(file->read().error(), "the card was pulled");
}

TEST_F(StorageTest, WindowReadsCheckTheListedSize) {
    auto volume = at({"0:"});
    auto file = at({"0:", "a.bin"});
    std::array<std::byte, 8> buffer{};
    const int stats = store->stats;
    // An empty buffer is answered before the device is asked for anything, as the unchanged stat
    // count shows.
    EXPECT_EQ(file->read_into(std::span<std::byte>(), 0), 0u);
    EXPECT_EQ(store->stats, stats);
    // From offset 1 of "abc" only two bytes remain, so the answer is shorter than the buffer;
    // offset 3 is the end and gives 0.
    EXPECT_EQ(file->read_into(buffer, 1), 2u);
    EXPECT_EQ(static_cast<char>(buffer[0]), 'b');
    EXPECT_EQ(file->read_into(buffer, 3), 0u);

    store->files["0:a.bin"] = "abcdef";  // grew on the device since the listing
    EXPECT_EQ(file->read_into(buffer, 0).error(),
              "the device file changed since listing: list it again before copying");
    store->set_listing("0:", {{"params", true, {}}, {"a.bin", false, 6}});
    // Listing again records the new size 6 on the node already held, after which the same read
    // passes.
    ASSERT_TRUE(volume->list());
    EXPECT_EQ(file->read_into(buffer, 0), 6u);
    store->answer = [](std::uint64_t, std::uint64_t) { return infra::Result<std::string>("ab"); };
    // Unlike a whole read, a window does not carry on after a short answer: two bytes where six
    // were due is an error.
    EXPECT_EQ(file->read_into(buffer, 0).error(), "the device file read did not match its declared size");
}

TEST_F(StorageTest, WritesKeepTheRecordedSizeOnlyWhenTheyReplaceTheWholeFile) {
    auto file = at({"0:", "a.bin"});
    ASSERT_TRUE(file->write("12345678"));
    EXPECT_EQ(file->size(), 8u);
    EXPECT_EQ(store->files["0:a.bin"], "12345678");
    ASSERT_TRUE(file->write_at(2, "xy"));
    // After a write at an offset the recorded size is dropped, not worked out from offset and
    // length, so the size is unknown until something records it again.
    EXPECT_EQ(file->size(), std::nullopt);
    std::array<std::byte, 16> buffer{};
    EXPECT_EQ(file->read_into(buffer, 0), 8u);  // nothing recorded: no check against it
    store->refuse_changes = true;
    EXPECT_EQ(file->write("1").error(), "the card is write-protected");
    // The refused write must not record its own length, 1, since the file on the device did not
    // change.
    EXPECT_EQ(file->size(), std::nullopt);
    EXPECT_TRUE(file->is_block());
    store->block = false;
    EXPECT_FALSE(file->is_block());
}

TEST_F(StorageTest, RemovalAsksAFreshListing) {
    auto volume = at({"0:"});
    auto params = at({"0:", "params"});
    // The caller gives only a name; that params is a directory comes from the listing, and decides
    // between "rmdir" and "rm".
    ASSERT_TRUE(volume->remove("params"));
    EXPECT_EQ(store->changes, std::vector<std::string>{"rmdir 0:params"});
    store->set_listing("0:", {{"a.bin", false, 3}});
    EXPECT_EQ(volume->remove("params").error(), "no such file or directory on the instrument: '0:params'");
    auto file = at({"0:", "a.bin"});
    // A null expected node counts as a mismatch, not as permission to remove whatever is there.
    EXPECT_EQ(volume->remove_if_same("a.bin", nullptr, false).error(), "the node changed — resolve it again");
    store->set_listing("0:", {{"a.bin", true, {}}});
    ASSERT_TRUE(volume->list());  // replaced by a directory of the same name
    // The held file node no longer matches the entry of that name, so a removal meant for the file
    // cannot take the directory that replaced it.
    EXPECT_EQ(volume->remove_if_same("a.bin", file, false).error(), "the node changed — resolve it again");
    ASSERT_TRUE(volume->remove_if_same("a.bin", at({"0:", "a.bin"}), true));
    EXPECT_EQ(store->changes.back(), "rmdir 0:a.bin");
    // The cache is asked directly because the store's listing still names a.bin, and a lookup
    // could bring it back from there.
    EXPECT_EQ(dynamic_cast<infra::CachingDir&>(*volume).cached("a.bin"), nullptr);
}

TEST_F(StorageTest, OneAccessRuleForTheWholeStorage) {
    auto file = at({"0:", "a.bin"});
    auto volume = at({"0:"});
    std::atomic<int> events{0};
    // Counts only metadata events, as the comparison adds 1 or 0. The watch sits on the root,
    // while the rule is set on a file two levels below.
    auto watch = root->add_watch([&](const infra::Event& e) { events += e.kind == infra::event_kind::metadata; }, {});
    const auto before = std::array{root->metadata_revision(), volume->metadata_revision(), file->metadata_revision()};
    infra::Access rule;
    rule.set(infra::AccessOp::read, infra::Privilege::poweruser);
    file->set_access(rule);
    EXPECT_EQ(root->access(), rule);
    EXPECT_EQ(volume->access(), rule);
    EXPECT_EQ(at({"0:", "params"})->access(), rule);
    // Every node's revision moves by one, yet the root's watcher hears a single event for the
    // whole storage.
    EXPECT_EQ(root->metadata_revision(), before[0] + 1);
    EXPECT_EQ(volume->metadata_revision(), before[1] + 1);
    EXPECT_EQ(file->metadata_revision(), before[2] + 1);
    EXPECT_EQ(events, 1);
    root->set_access(rule);  // the same rule: nothing happens
    EXPECT_EQ(file->metadata_revision(), before[2] + 1);
    EXPECT_EQ(events, 1);
}

TEST_F(StorageTest, ConcurrentListingsAndReadsSeeOneCache) {
    auto volume = at({"0:"});
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Threads count failures in an atomic, and the test judges the sum once all have
                // joined.
                if (!volume->list()) ++failures;
                auto file = volume->lookup("a.bin");
                if (!file || *(*file)->read() != "abc") ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    // Four threads with 50 rounds each make 200 whole reads. Three bytes fit one window, so each
    // is a single device read, and contents are never served from the cache.
    EXPECT_EQ(store->reads.size(), 200u);
}

}  // namespace
