/*
 * Exercises the path-based operations on a live tree: status queries, reads and writes, removal
 * and replacement, listing and recursive walking. Each test starts from the small tree under /t
 * that SetUp builds and reaches nodes by address, so name lookup, mounts and the refusal texts are
 * covered together. Changes go through the unchecked functions, several of which take an owner,
 * with null where nobody owns the node. The later tests add mounts, a wire device and a directory
 * inside itself to see where listing and walking stop.
 */
#include "infra/tree/ops.hpp"
#include "../tree_fixture.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"

#include <gtest/gtest.h>

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

class Ops : public TreeTest {
protected:
    // The parent has to exist before its children. A failed ASSERT here makes the test framework
    // skip the test body, so no test runs on a half-built tree. The value's four characters are
    // what the size check relies on.
    void SetUp() override {
        ASSERT_TRUE(unchecked::ensure_root_dir("t", true));
        ASSERT_TRUE(unchecked::mkvalue(path("/t/v"), "text", nullptr));
        ASSERT_TRUE(unchecked::mkdir(path("/t/d"), nullptr));
    }
};

TEST_F(Ops, StatusOfMissingAndPresentNodes) {
    NodeStatus missing = status(path("/t/missing"));
    // A missing node is an answer here and not an error: its kind is none and its access is the
    // default. Setting access on the same address does fail, as the last check shows.
    EXPECT_EQ(missing.kind, NodeKind::none);
    EXPECT_EQ(missing.access, Access{});
    Access strict;
    strict.set(AccessOp::read, Privilege::root);
    ASSERT_TRUE(unchecked::set_access(path("/t/d"), strict));
    NodeStatus dir = status(path("/t/d"));
    EXPECT_EQ(dir.kind, NodeKind::directory);
    EXPECT_EQ(dir.access, strict);
    EXPECT_TRUE(exists(path("/t/d")));  // no access check at this level
    EXPECT_TRUE(is_value(path("/t/v")));
    EXPECT_FALSE(is_stream(path("/t/v")));
    EXPECT_TRUE(is_stream(path("/tty/system/out")));
    EXPECT_EQ(size(path("/t/v")), 4u);
    EXPECT_FALSE(size(path("/t/missing")).has_value());
    EXPECT_FALSE(is_executable(path("/t/v")));
    EXPECT_EQ(error_of(unchecked::set_access(path("/t/missing"), strict)), "no such node: '/t' has no 'missing'");
}

TEST_F(Ops, ReadsAndWritesPassTextsThrough) {
    // A missing node and an unreadable one both come back as empty text. Callers that need to tell
    // them apart have to use read, which gives a different error for each.
    EXPECT_EQ(unchecked::read_or_empty(path("/t/missing")), "");
    EXPECT_EQ(unchecked::read_or_empty(path("/t/d")), "");
    EXPECT_EQ(error_of(unchecked::read(path("/t/d"))), "not readable");
    EXPECT_EQ(error_of(unchecked::read(path("/t/missing"))), "no such node: '/t' has no 'missing'");
    ASSERT_TRUE(unchecked::write(path("/t/v"), "new"));
    ASSERT_TRUE(unchecked::append(path("/t/v"), "er"));
    EXPECT_EQ(unchecked::read(path("/t/v")).value(), "newer");
    EXPECT_EQ(error_of(unchecked::write(path("/t/d"), "x")), "not writable");
    // Opening gives a pointer rather than a result, so a value, which has no stream to read, is
    // reported as null.
    EXPECT_EQ(unchecked::open_reader(path("/t/v"), false), nullptr);
    EXPECT_EQ(error_of(unchecked::reset_stream(path("/t/v"))), "stream reset is not supported here");
}

TEST_F(Ops, RemovalAndReplacementThroughTheParent) {
    EXPECT_EQ(error_of(unchecked::rm(path("/"))), "the root cannot be removed");
    EXPECT_EQ(error_of(unchecked::remove(path("/"))), "the root cannot be removed");
    EXPECT_EQ(error_of(unchecked::replace(path("/"), 0, std::make_shared<MemValue>(), nullptr)),
              "the root cannot be replaced");
    // Both the address and the replacement are unacceptable here, and the answer shows that the
    // null replacement is checked before the root.
    EXPECT_EQ(error_of(unchecked::replace(path("/"), 0, nullptr, nullptr)), "nothing to replace with");
    ASSERT_TRUE(unchecked::mkvalue(path("/t/d/inner"), "x", nullptr));
    // rm refuses a directory that still has children, while remove takes the whole subtree with
    // it.
    EXPECT_EQ(error_of(unchecked::rm(path("/t/d"))), "it is not empty — use -r to remove the whole subtree");
    EXPECT_TRUE(unchecked::remove(path("/t/d")));
    EXPECT_FALSE(exists(path("/t/d")));
    EXPECT_EQ(error_of(unchecked::rm(path("/runtime/id"))), "this is part of the namespace's own structure");

    Owner owner("replacer");
    auto replacement = std::make_shared<MemValue>("second");
    // The number is the identity the caller believes is at the address. It does not match, so
    // nothing may be changed: the owner must not count the node and the replacement's slot must
    // stay at -1, which leaves it free for the second attempt.
    EXPECT_EQ(error_of(unchecked::replace(path("/t/v"), 12345, replacement, &owner)),
              "the node changed — resolve it again before replacing");
    EXPECT_EQ(owner.state()->live_count(), 0u);
    EXPECT_EQ(replacement->owner_slot(), -1);
    // Reads the current identity, so the next replace matches and the owner takes on one live
    // node.
    std::uint64_t seen = unchecked::stat(path("/t/v")).id;
    ASSERT_TRUE(unchecked::replace(path("/t/v"), seen, replacement, &owner));
    EXPECT_EQ(unchecked::read(path("/t/v")).value(), "second");
    EXPECT_EQ(owner.state()->live_count(), 1u);
}

TEST_F(Ops, ListingIncludesMountsInTheChildsPlace) {
    ASSERT_TRUE(unchecked::mkvalue(path("/t/z"), "last", nullptr));
    auto mounted = std::make_shared<MemDir>();
    // This mount covers an existing child and is listed in that child's position. The next one has
    // no child beneath it, so it comes after the directory's own entries, even though "extra"
    // would sort before "v".
    mount(path("/t/v"), mounted);
    mount(path("/t/extra"), std::make_shared<testing::WireDir>());
    std::vector<directory_entry> entries;
    for (directory_iterator it(path("/t")); !it.at_end(); ++it) entries.push_back(*it);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].address.str(), "/t/d");
    EXPECT_EQ(entries[1].address.str(), "/t/v");
    EXPECT_EQ(entries[1].kind, NodeKind::directory);  // the mounted directory, not the value
    EXPECT_EQ(entries[2].address.str(), "/t/z");
    EXPECT_EQ(entries[2].size, 4u);
    EXPECT_EQ(entries[3].address.str(), "/t/extra");
    EXPECT_TRUE(entries[3].wire);
    EXPECT_FALSE(entries[3].size.has_value());
    // A value, a missing node and an empty directory all give an empty list of names. The
    // iterator's error is what tells a node that cannot be listed from one with nothing in it.
    EXPECT_EQ(unchecked::list_names(path("/t/z")), std::vector<std::string>{});
    EXPECT_EQ(unchecked::list_names(path("/t/missing")), std::vector<std::string>{});
    EXPECT_EQ(unchecked::list_names(path("/t/d")), std::vector<std::string>{});
    EXPECT_EQ(directory_iterator(path("/t/z")).error, "this node is not a directory");
}

TEST_F(Ops, RecursiveWalkSkipsWireDevicesAndSelfContainingDirectories) {
    ASSERT_TRUE(unchecked::mkdirp(path("/t/d/e"), nullptr, true));
    ASSERT_TRUE(unchecked::mkvalue(path("/t/d/e/leaf"), "1", nullptr));
    ASSERT_TRUE(unchecked::insert(path("/t/dev"), std::make_shared<testing::WireDir>(), nullptr));
    // A directory hung inside itself.
    auto e = resolve(path("/t/d/e"))->node;
    ASSERT_TRUE(e->insert("again", e));
    std::vector<std::string> walked;
    recursive_directory_iterator it(path("/t"));
    for (; !it.at_end(); it.advance()) walked.push_back(it->address.str());
    // A directory comes before its contents, and siblings come in name order.
    const std::vector<std::string> expected = {"/t/d", "/t/d/e", "/t/d/e/again", "/t/d/e/leaf", "/t/dev", "/t/v"};
    EXPECT_EQ(walked, expected);
    // Skipped means not entered: both addresses also appear among the walked ones. Entering
    // "again" would lead back into the same directory without end.
    ASSERT_EQ(it.skipped.size(), 2u);
    EXPECT_EQ(it.skipped[0].address.str(), "/t/d/e/again");
    EXPECT_EQ(it.skipped[1].address.str(), "/t/dev");
    EXPECT_EQ(it.skipped[1].reason, "reaches a device over the wire");
    // Takes the self-reference out, so the directory is not left containing itself.
    ASSERT_TRUE(e->retract("again"));

    // The rule holds for the starting point too: the walk is over at once, and the device itself
    // is recorded as the skipped entry.
    recursive_directory_iterator on_device(path("/t/dev"));
    EXPECT_TRUE(on_device.at_end());
    ASSERT_EQ(on_device.skipped.size(), 1u);
    EXPECT_EQ(on_device.skipped[0].reason, "reaches a device over the wire");
}

}  // namespace
}  // namespace infra
