/*
 * Tests the in-memory directory with its fixed and managed variants, and the caching directory
 * that loads its children from a store. The in-memory tests edit a directory and compare the
 * returned error, what a later lookup or listing finds, and the created and deleted events a
 * watcher collects. The caching tests drive a small store whose knobs make a load fail, come back
 * empty, go stale or be invalidated midway. Nodes are mostly compared by pointer or id, since
 * replacing, removing and caching all depend on identity. The threaded tests join their workers
 * before reading the results.
 */
#include "infra/tree/dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "../tree_fixture.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value.hpp"

namespace {

using infra::Event;
using infra::NodeKind;
namespace kind = infra::event_kind;

using infra::testing::error_of;

// Every event a directory raises, as "kind name child_id".
struct DirEvents {
    std::vector<std::tuple<std::int32_t, std::string, std::uint64_t>> seen;
    // Members are destroyed in reverse order, so the watch goes before the list its callback
    // writes to. The callback holds this, so the struct must stay where it was built.
    infra::Watch watch;
    explicit DirEvents(infra::Node& dir)
        : watch(dir.add_watch([this](const Event& e) { seen.emplace_back(e.kind, std::string(e.name), e.child_id); },
                              {})) {}
};

TEST(MemDir, LookupListAndAbsentNames) {
    auto dir = std::make_shared<infra::MemDir>();
    EXPECT_EQ(error_of(dir->lookup("missing")), "");
    auto b = dir->create_value("b", "2").value();
    auto a = dir->create("a", NodeKind::directory).value();
    auto ab = dir->create_value("ab", "").value();
    EXPECT_EQ(dir->lookup("b").value(), b);
    auto listed = dir->list().value();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "a");  // byte-wise order, prefixes first
    EXPECT_EQ(listed[1].name, "ab");
    EXPECT_EQ(listed[2].name, "b");
    EXPECT_EQ(a->kind(), NodeKind::directory);
    EXPECT_EQ(b->read().value(), "2");
    // Text given at creation is the starting state and does not count as a write, so the revision
    // is still 0.
    EXPECT_EQ(b->revision(), 0u);
    EXPECT_EQ(dir->child("ab"), ab);
    // child gives a null pointer for an absent name, where lookup gives a failed result.
    EXPECT_EQ(dir->child("zz"), nullptr);
}

// A large directory finds its children through a hash index beside the ordered listing:
// growing past it and shrinking back, with replacements and removals on the way, every
// lookup and listing agrees with a plain ordered map of the same edits.
TEST(MemDir, ALargeDirectoryListsInOrderAndFindsEveryChildAsItGrowsAndShrinks) {
    auto dir = std::make_shared<infra::MemDir>();
    std::map<std::string, std::shared_ptr<infra::Node>> model;
    // The fixed seed yields the same names and picks on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // Only 400 names are possible, so at least 200 of the 600 creations below must meet a name
    // already taken.
    auto name = [&] { return "n" + std::to_string(random() % 400); };
    auto agree = [&](const char* step) {
        auto listed = dir->list().value();
        // The sizes must match before the walk, because the loop steps through the model beside
        // the listing and would run past its end if the listing were longer.
        ASSERT_EQ(listed.size(), model.size()) << step;
        auto it = model.begin();
        for (const auto& entry : listed) {
            // The model orders its keys byte by byte, so n10 comes before n2, and the listing has
            // to do the same.
            EXPECT_EQ(entry.name, it->first) << step;
            EXPECT_EQ(entry.node, it->second) << step;
            ++it;
        }
        // Asks for all possible names, present or not, so that an index entry left behind by a
        // removal would show up as well as a lost one.
        for (int i = 0; i < 400; ++i) {
            const std::string n = "n" + std::to_string(i);
            auto found = dir->lookup(n);
            auto expected = model.find(n);
            if (expected == model.end())
                EXPECT_FALSE(found) << step << " " << n;
            else
                EXPECT_EQ(found.value_or(nullptr), expected->second) << step << " " << n;
        }
    };
    for (int i = 0; i < 600; ++i) {  // past the index, with names taken again
        const std::string n = name();
        auto made = dir->create_value(n, std::to_string(i));
        // This check has to come before the model is updated; afterwards the model would contain
        // the name in either case.
        EXPECT_EQ(made.has_value(), !model.contains(n)) << n;
        if (made) model[n] = *made;
    }
    agree("grown");
    for (int i = 0; i < 50; ++i) {  // replaced in place: the index keeps pointing at the entry
        auto it = std::next(model.begin(), static_cast<long>(random() % model.size()));
        auto node = std::make_shared<infra::MemValue>("replaced");
        // replace wants the id of the node now under the name, and the model supplies it because
        // it holds the same nodes.
        ASSERT_TRUE(dir->replace(it->first, it->second->id(), node)) << it->first;
        it->second = node;
    }
    agree("replaced");
    while (model.size() > 5) {  // below where the index is dropped
        auto it = std::next(model.begin(), static_cast<long>(random() % model.size()));
        ASSERT_TRUE(dir->remove(it->first)) << it->first;
        model.erase(it);
    }
    agree("shrunk");
    for (int i = 0; i < 200; ++i) {  // and past it again
        const std::string n = name();
        std::shared_ptr<infra::Node> node = std::make_shared<infra::MemValue>("again");
        // put_child overwrites a name already in use, unlike create_value, so the model is
        // assigned without a condition.
        dir->put_child(n, node);
        model[n] = node;
    }
    agree("grown again");
}

TEST(MemDir, CreateRefusesKindsThatAreNotMadeByName) {
    auto dir = std::make_shared<infra::MemDir>();
    DirEvents events(*dir);
    const std::pair<NodeKind, const char*> cases[] = {
        {NodeKind::stream, "a stream is made by its producer, not by name"},
        {NodeKind::link, "a link is made by naming its target, not by kind"},
        {NodeKind::region, "a region is made by `mkregion`, which is where its size comes from"},
        {NodeKind::none, "unknown kind"},
        {static_cast<NodeKind>(77), "unknown kind"},
    };
    for (auto [k, text] : cases) EXPECT_EQ(error_of(dir->create("x", k)), text);
    // A refused creation leaves no trace, neither a child nor an event.
    EXPECT_TRUE(dir->list().value().empty());
    EXPECT_TRUE(events.seen.empty());
}

TEST(MemDir, InsertAdoptAndTheirEvents) {
    auto dir = std::make_shared<infra::MemDir>();
    DirEvents events(*dir);
    auto first = std::make_shared<infra::MemValue>("1");
    auto second = std::make_shared<infra::MemValue>("2");
    ASSERT_TRUE(dir->insert("n", first));
    EXPECT_EQ(error_of(dir->insert("n", second)), "already exists — adopt_over replaces on purpose");
    EXPECT_EQ(error_of(dir->insert("", second)), "a node needs a name");
    // The lengths are spelled out because a view built from the bare literal would end at the
    // first NUL: "a\0b" would become the valid name "a".
    for (std::string_view name :
         {std::string_view("a\0b", 3), std::string_view("\0", 1), std::string_view("a/b"), std::string_view("/")}) {
        EXPECT_EQ(error_of(dir->insert(name, second)), "a node name cannot hold a NUL byte or \"/\"") << name;
        EXPECT_EQ(error_of(dir->adopt(name, second)), "a node name cannot hold a NUL byte or \"/\"") << name;
        EXPECT_EQ(error_of(dir->create_value(name, "x")), "a node name cannot hold a NUL byte or \"/\"") << name;
        EXPECT_EQ(error_of(dir->create(name, NodeKind::directory)), "a node name cannot hold a NUL byte or \"/\"")
            << name;
    }
    // A name that would print as something else: C0, DEL and C1, raw or as UTF-8 writes it.
    for (std::string_view name :
         {std::string_view("a\nprivilege"), std::string_view("cr\r"), std::string_view("\x1b[31mred"),
          std::string_view("del\x7f"), std::string_view("csi\xc2\x9b"), std::string_view("raw\x9b"),
          std::string_view("tab\t")}) {
        EXPECT_EQ(error_of(dir->insert(name, second)), "a name cannot hold control characters") << name;
        EXPECT_EQ(error_of(dir->adopt(name, second)), "a name cannot hold control characters") << name;
        EXPECT_EQ(error_of(dir->create_value(name, "x")), "a name cannot hold control characters") << name;
        EXPECT_EQ(error_of(dir->make_link(name, "/x")), "a name cannot hold control characters") << name;
    }
    // These characters contain bytes of 0x80 and above, and one of them, 0x82, would be a C1
    // control if it stood alone. The test for control characters therefore has to read whole UTF-8
    // sequences and not single bytes.
    EXPECT_TRUE(std::make_shared<infra::MemDir>()->insert("caf\xc3\xa9 \xe2\x82\xac", second))
        << "other UTF-8 and spaces stay names";
    EXPECT_EQ(error_of(dir->insert("m", nullptr)), "nothing to insert");
    EXPECT_EQ(error_of(dir->adopt("m", nullptr)), "nothing to adopt");
    EXPECT_EQ(dir->lookup("n").value(), first);
    ASSERT_TRUE(dir->adopt("n", second));
    EXPECT_EQ(dir->lookup("n").value(), second);
    using E = std::tuple<std::int32_t, std::string, std::uint64_t>;
    // One insert and one adopt give three events, and the refused calls between them give none.
    // The deletion is reported before the creation, so a watcher does not see two nodes under one
    // name.
    EXPECT_EQ(events.seen, (std::vector<E>{{kind::created, "n", first->id()},
                                           {kind::deleted, "n", first->id()},
                                           {kind::created, "n", second->id()}}));
    events.seen.clear();
    ASSERT_TRUE(dir->adopt("n", second));  // re-adopting the same node still reports both
    EXPECT_EQ(events.seen.size(), 2u);
    EXPECT_EQ(events.seen, (std::vector<E>{{kind::deleted, "n", second->id()}, {kind::created, "n", second->id()}}));
}

// replace works as a compare and swap: the caller passes the id it last saw, and the new node goes
// in only if that id is still under the name. An absent name and a different id get the same
// answer, since both mean the caller's view is out of date.
TEST(MemDir, ReplaceIsIdentityChecked) {
    auto dir = std::make_shared<infra::MemDir>();
    auto old = dir->create_value("v", "old").value();
    DirEvents events(*dir);
    auto fresh = std::make_shared<infra::MemValue>("new");
    EXPECT_EQ(error_of(dir->replace("absent", old->id(), fresh)),
              "the node changed — resolve it again before replacing");
    EXPECT_EQ(error_of(dir->replace("v", old->id() + 1000, fresh)),
              "the node changed — resolve it again before replacing");
    EXPECT_EQ(error_of(dir->replace("v", old->id(), nullptr)), "nothing to replace with");
    // Replacing a node by itself succeeds but raises no event, unlike adopt, which reports a
    // deletion and a creation even for the same node.
    EXPECT_EQ(dir->replace("v", old->id(), old).value(), old);
    EXPECT_TRUE(events.seen.empty());
    EXPECT_EQ(dir->replace("v", old->id(), fresh).value(), fresh);
    using E = std::tuple<std::int32_t, std::string, std::uint64_t>;
    EXPECT_EQ(events.seen, (std::vector<E>{{kind::deleted, "v", old->id()}, {kind::created, "v", fresh->id()}}));
}

TEST(MemDir, RemovalRefusesNonEmptyDirectoriesUnlessWholeSubtree) {
    auto dir = std::make_shared<infra::MemDir>();
    auto sub = dir->create("sub", NodeKind::directory).value();
    auto grandchild = sub->create_value("g", "x").value();
    (void)dir->create("empty", NodeKind::directory).value();
    (void)dir->create_value("v", "").value();
    DirEvents events(*dir);

    EXPECT_EQ(error_of(dir->remove("sub")), "it is not empty — use -r to remove the whole subtree");
    EXPECT_EQ(error_of(dir->remove("absent")), "there is no such node");
    EXPECT_EQ(error_of(dir->remove_entry("absent")), "there is no such node");
    // A null expected node matches nothing here, whereas retract takes null to mean whichever node
    // is there.
    EXPECT_EQ(error_of(dir->remove_if_same("sub", nullptr, true)), "there is no such node");
    // The flag for whole subtrees does not lift the identity check: sub is present, but it is not
    // the node the caller named.
    EXPECT_EQ(error_of(dir->remove_if_same("sub", grandchild, true)), "the node changed — try removing it again");
    EXPECT_TRUE(events.seen.empty());

    EXPECT_TRUE(dir->remove("empty"));
    EXPECT_TRUE(dir->remove("v"));
    ASSERT_TRUE(dir->remove_if_same("sub", sub, true));
    // Three removals give three events. The grandchild that went with sub adds none to this
    // directory's watcher.
    EXPECT_EQ(events.seen.size(), 3u);
    EXPECT_EQ(sub->lookup("g").value(), grandchild);  // the subtree lives on through other references
    EXPECT_TRUE(dir->list().value().empty());
}

TEST(MemDir, RemoveEntryUnlinksWithoutEmptinessTest) {
    auto dir = std::make_shared<infra::MemDir>();
    auto sub = dir->create("sub", NodeKind::directory).value();
    (void)sub->create_value("g", "x");
    // Plain remove would refuse sub because it holds g; remove_entry only takes the name away.
    EXPECT_TRUE(dir->remove_entry("sub"));
    EXPECT_EQ(error_of(dir->lookup("sub")), "");
}

TEST(MemDir, RetractWithAnExpectedNode) {
    auto dir = std::make_shared<infra::MemDir>();
    auto v = dir->create_value("v", "").value();
    auto other = std::make_shared<infra::MemValue>();
    // A mismatch leaves the entry in place and reports false, so code can withdraw its own node
    // without taking out one that has since replaced it.
    EXPECT_FALSE(dir->retract("v", other));
    EXPECT_EQ(dir->lookup("v").value(), v);
    EXPECT_FALSE(dir->retract("absent"));
    EXPECT_TRUE(dir->retract("v", nullptr));
    EXPECT_FALSE(dir->retract("v"));
}

// A directory of another family, listing whatever it was given.
class ForeignDir : public infra::Node {
public:
    infra::NodeKind kind() const override { return NodeKind::directory; }
    // A failure text, when set, wins over the entries, so one object can play a directory that
    // cannot be read and then one that can.
    infra::Result<std::vector<infra::ChildEntry>> list() override {
        if (!failure.empty()) return infra::fail(failure);
        return entries;
    }
    std::vector<infra::ChildEntry> entries;
    std::string failure;
};

TEST(MemDir, ForeignChildDirectoriesAreListedForTheEmptinessTest) {
    auto dir = std::make_shared<infra::MemDir>();
    auto foreign = std::make_shared<ForeignDir>();
    ASSERT_TRUE(dir->insert("f", foreign));
    foreign->failure = "the store is offline — try again";
    // If the listing fails, the directory cannot be shown to be empty, so remove refuses and
    // passes the reason on unchanged.
    EXPECT_EQ(error_of(dir->remove("f")), "the store is offline — try again");
    foreign->failure.clear();
    foreign->entries.push_back({"x", std::make_shared<infra::MemValue>()});
    EXPECT_EQ(error_of(dir->remove("f")), "it is not empty — use -r to remove the whole subtree");
    // The entry x is still listed, but a removal of the whole subtree does not depend on
    // emptiness.
    EXPECT_TRUE(dir->remove_if_same("f", foreign, true));
}

// The calls fall into two groups. Creating, linking and removing are refused with the directory's
// own text, while insert, adopt, replace and retract, which code uses to maintain the structure,
// still work.
TEST(FixedAndManagedDirs, RefuseUsersButServeCode) {
    auto fixed = std::make_shared<infra::FixedDir>();
    auto managed = std::make_shared<infra::ManagedDir>("devices appear here when they are found");
    for (auto [dir, text] :
         {std::pair<infra::MemDir*, std::string>{fixed.get(), "this is part of the namespace's own structure"},
          {managed.get(), "devices appear here when they are found"}}) {
        auto v = std::make_shared<infra::MemValue>();
        ASSERT_TRUE(dir->insert("v", v));
        EXPECT_EQ(error_of(dir->create("a", NodeKind::value)), text);
        EXPECT_EQ(error_of(dir->create_value("a", "")), text);
        EXPECT_EQ(error_of(dir->make_link("a", "/")), text);
        EXPECT_EQ(error_of(dir->remove("v")), text);
        // Even the right node together with the whole-subtree flag does not get past the refusal.
        EXPECT_EQ(error_of(dir->remove_if_same("v", v, true)), text);
        EXPECT_EQ(error_of(dir->remove_entry("v")), text);
        auto w = std::make_shared<infra::MemValue>();
        EXPECT_TRUE(dir->adopt("w", w));
        EXPECT_TRUE(dir->replace("w", w->id(), std::make_shared<infra::MemValue>()));
        EXPECT_TRUE(dir->retract("v"));
    }
}

// The makers return plain pointers that own nothing; the directory's reference keeps each node
// alive while it is hung.
TEST(MemDir, MakersHangWithEventsAndReturnTheNode) {
    auto root = std::make_shared<infra::MemDir>();
    DirEvents events(*root);
    infra::MemDir* m = infra::make_mem_dir(*root, "mem");
    infra::FixedDir* f = infra::make_fixed_dir(*root, "fixed");
    infra::MemValue* v = infra::make_mem_value(*root, "v", "text");
    EXPECT_EQ(root->lookup("mem").value().get(), m);
    EXPECT_EQ(root->lookup("fixed").value().get(), f);
    EXPECT_EQ(v->read().value(), "text");
    EXPECT_EQ(v->revision(), 0u);
    // The name v is taken, so the maker replaces the node. The pointer v still refers to the old
    // one and is not used again.
    infra::make_mem_value(*root, "v", "again");
    // The three makers above raised one creation each, and the replacement added a deletion and a
    // creation: five in all, with the deletion at index 3.
    EXPECT_EQ(events.seen.size(), 5u);
    EXPECT_EQ(std::get<0>(events.seen[3]), kind::deleted);
}

TEST(MemDir, MakeLinkKeepsTheTargetTextExactly) {
    auto dir = std::make_shared<infra::MemDir>();
    // The directory stores the text without tidying it: the leading .. parts and the double slash
    // come back as they were given.
    auto link = dir->make_link("l", "../../x//y").value();
    EXPECT_EQ(link->kind(), NodeKind::link);
    EXPECT_EQ(link->read().value(), "../../x//y");
}

TEST(MemDir, ChildrenTakeTheDirectorysOwnerAndDroppedSlotsAreForgotten) {
    infra::Owner owner("test");
    auto root = std::make_shared<infra::MemDir>();
    auto dir = owner.publish_dir(*root, "d").value();
    ASSERT_EQ(dir->owner(), owner.state());

    // A child without an owner takes the directory's, but gets no slot of its own, which -1 shows.
    auto loose = dir->create_value("loose", "").value();
    EXPECT_EQ(loose->owner(), owner.state());
    EXPECT_EQ(loose->owner_slot(), -1);

    infra::Owner other("other");
    auto published = other.publish_value(*dir, "kept", "x").value();
    EXPECT_EQ(published->owner(), other.state());  // an owned node keeps its owner
    EXPECT_EQ(other.state()->live_count(), 1u);
    EXPECT_TRUE(dir->remove("kept"));
    // Removing the entry frees the slot at the node's own owner, although the directory belongs to
    // another. The node still names that owner afterwards, so only the slot is given up.
    EXPECT_EQ(other.state()->live_count(), 0u);
    EXPECT_EQ(published->owner_slot(), -1);
    EXPECT_EQ(published->owner(), other.state());
}

TEST(MemDir, ConcurrentEditsKeepEveryNameExactlyOnce) {
    auto dir = std::make_shared<infra::MemDir>();
    std::atomic<int> created{0}, deleted{0};
    auto w = dir->add_watch(
        [&](const Event& e) {
            if (e.kind == kind::created) created.fetch_add(1);
            if (e.kind == kind::deleted) deleted.fetch_add(1);
        },
        {});
    constexpr int threads = 4, names = 300;
    std::atomic<int> wins{0};
    // Runs the same body on all threads and joins them before returning, so the removals start
    // only after the last creation has finished.
    auto race = [&](auto body) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back(body);
        for (auto& t : pool) t.join();
    };
    race([&] {
        for (int i = 0; i < names; ++i) {
            // Four threads try each of the 300 names, 1200 attempts in all, and exactly one
            // attempt per name may win. Listing in between makes readers run against the edits.
            if (dir->create_value("n" + std::to_string(i), "")) wins.fetch_add(1);
            (void)dir->list();
        }
    });
    race([&] {
        // All four threads go for the same 150 even names, so most of these calls find the name
        // gone and their results are ignored. The event count shows that each name was deleted
        // once.
        for (int i = 0; i < names; i += 2) (void)dir->remove("n" + std::to_string(i));
    });
    EXPECT_EQ(wins.load(), names);
    EXPECT_EQ(created.load(), names);
    EXPECT_EQ(deleted.load(), names / 2);
    EXPECT_EQ(dir->list().value().size(), static_cast<std::size_t>(names / 2));
}

// A store of names behind a backed directory, with knobs for the races.
class Store : public infra::CachingDir {
public:
    std::vector<std::string> names;
    std::map<std::string, std::string> failures;
    std::set<std::string> absent;
    std::set<std::string> stale;
    // Runs inside load before its outcome is decided, so a test can change the store or forget a
    // name while the load is under way.
    std::function<void(std::string_view)> during_load;
    std::atomic<int> loads{0};

    // Gives one of three outcomes: an error for a name in failures, a null pointer for one in
    // absent, and otherwise a new node. Because each successful load makes a new node, comparing
    // pointers tells a reload from a cached answer.
    infra::Result<std::shared_ptr<infra::Node>> load(std::string_view name) override {
        loads.fetch_add(1);
        if (during_load) during_load(name);
        if (auto it = failures.find(std::string(name)); it != failures.end()) return std::unexpected(it->second);
        if (absent.contains(std::string(name))) return std::shared_ptr<infra::Node>();
        return std::make_shared<infra::MemValue>(std::string(name));
    }
    infra::Result<std::vector<std::string>> load_list() override { return names; }
    bool still_valid(std::string_view name) override { return !stale.contains(std::string(name)); }
};

TEST(CachingDir, LoadsOnceThenServesTheCache) {
    auto store = std::make_shared<Store>();
    auto a = store->lookup("a").value();
    EXPECT_EQ(store->lookup("a").value(), a);
    // Two lookups and a single load: the second was served from the cache.
    EXPECT_EQ(store->loads.load(), 1);
    EXPECT_EQ(store->cached("a"), a);
    store->absent.insert("gone");
    EXPECT_EQ(error_of(store->lookup("gone")), "");
    store->failures["bad"] = "the card does not answer — reseat it";
    EXPECT_EQ(error_of(store->lookup("bad")), "the card does not answer — reseat it");
    EXPECT_EQ(error_of(store->lookup(std::string_view("a\0b", 3))), "a name cannot contain a NUL byte — rename it");
}

TEST(CachingDir, ListingSortsDropsRepeatsAndSkipsVanishedEntries) {
    auto store = std::make_shared<Store>();
    // The repeated b is listed once and a comes first. The load of c returns a null pointer, so it
    // is left out and two entries remain.
    store->names = {"b", "a", "b", "c"};
    store->absent.insert("c");  // listed, then gone before its lookup
    auto listed = store->list().value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "a");
    EXPECT_EQ(listed[1].name, "b");

    store->failures["b"] = "unreadable";
    // Drops whatever node the first listing left in the cache, so that the next one has to load b
    // and meets the failure.
    store->forget("b");
    // A child that vanished is skipped, but one that fails to load fails the whole listing, with
    // its name put before the reason.
    EXPECT_EQ(error_of(store->list()), "b: unreadable");
}

TEST(CachingDir, StaleEntriesAreReloadedAndReplaced) {
    auto store = std::make_shared<Store>();
    auto first = store->lookup("x").value();
    store->stale.insert("x");
    // The mark is cleared during the reload; otherwise still_valid would go on rejecting the new
    // node as well.
    store->during_load = [&](std::string_view) { store->stale.clear(); };
    auto second = store->lookup("x").value();
    EXPECT_NE(first, second);
    EXPECT_EQ(store->cached("x"), second);
}

TEST(CachingDir, AForgetDuringALoadMakesTheLookupLoadAgain) {
    auto store = std::make_shared<Store>();
    std::vector<std::shared_ptr<infra::Node>> loaded;
    int round = 0;
    store->during_load = [&](std::string_view name) {
        // Only the first load is disturbed. Its result is out of date before it can be cached, so
        // the lookup loads once more, which makes two loads, and returns the node that stays
        // cached.
        if (round++ == 0) store->forget(name);  // invalidates what this load will produce
    };
    auto node = store->lookup("x").value();
    EXPECT_EQ(store->loads.load(), 2);
    EXPECT_EQ(store->cached("x"), node);
}

TEST(CachingDir, RememberKeepsTheFirstNodeAndHonoursGenerations) {
    auto store = std::make_shared<Store>();
    auto a = std::make_shared<infra::MemValue>();
    auto b = std::make_shared<infra::MemValue>();
    EXPECT_EQ(store->remember("n", nullptr, std::nullopt), nullptr);
    EXPECT_EQ(store->remember("n", a, std::nullopt), a);
    // The node already cached wins over a later one, so callers must go on with the returned node
    // and not with the one they passed in.
    EXPECT_EQ(store->remember("n", b, std::nullopt), a);
    const auto g = store->generation();
    store->forget("other");
    // Forgetting any name moves the generation on, so a node tied to the earlier one is refused
    // even though m itself was not touched. Passing nullopt skips this check.
    EXPECT_EQ(store->remember("m", b, g), nullptr);
    // Only the node that is really cached can be forgotten this way, so b, which lost to a above,
    // changes nothing.
    EXPECT_FALSE(store->forget_if_same("n", b));
    EXPECT_TRUE(store->forget_if_same("n", a));
    EXPECT_EQ(store->cached("n"), nullptr);
    store->remember("p", a, std::nullopt);
    store->forget_all();
    EXPECT_EQ(store->cached("p"), nullptr);
}

TEST(CachingDir, CachedChildrenTakeTheDirectorysOwner) {
    infra::Owner owner("store");
    auto root = std::make_shared<infra::MemDir>();
    auto store = std::make_shared<Store>();
    ASSERT_TRUE(owner.publish(*root, "s", store));
    infra::Owner stranger("stranger");
    auto node = std::make_shared<infra::MemValue>();
    node->set_owner(stranger.state(), 4);
    store->remember("n", node, std::nullopt);
    // Unlike the in-memory directory, which leaves an owned node with its owner, the cache hands
    // the node over to its own owner and clears the slot number.
    EXPECT_EQ(node->owner(), owner.state());
    EXPECT_EQ(node->owner_slot(), -1);
}

TEST(CachingDir, ConcurrentLookupsOfOneNameAgreeOnOneNode) {
    auto store = std::make_shared<Store>();
    constexpr int threads = 8;
    std::vector<std::shared_ptr<infra::Node>> got(threads);
    std::vector<std::thread> pool;
    // Each thread writes only its own element of a vector sized beforehand, so no lock is needed.
    // Several threads may load at once and make different nodes, but all of them must be given the
    // same one.
    for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { got[t] = store->lookup("same").value(); });
    for (auto& t : pool) t.join();
    for (auto& n : got) EXPECT_EQ(n, got[0]);
}

}  // namespace
