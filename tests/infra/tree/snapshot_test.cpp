/*
 * Checks the deep copies of a node tree: freeze makes an immutable one, draft makes a writable one
 * from a frozen one, and snapshot_values flattens a frozen one into a map. Apart from the last
 * test, the nodes are used directly, with no Root, because these functions take nodes and not
 * addresses.
 */
#include "infra/tree/snapshot.hpp"
#include "../tree_fixture.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

#include <gtest/gtest.h>

namespace infra {
namespace {

using testing::error_of;

// Builds a = "1", d/b = "2" and an empty directory e, fresh on each call so that a test may alter
// it. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
std::shared_ptr<MemDir> sample_tree() {
    auto top = std::make_shared<MemDir>();
    EXPECT_TRUE(top->create_value("a", "1"));
    auto d = std::make_shared<MemDir>();
    EXPECT_TRUE(d->create_value("b", "2"));
    EXPECT_TRUE(top->insert("d", d));
    EXPECT_TRUE(top->insert("e", std::make_shared<MemDir>()));
    return top;
}

TEST(Snapshot, FreezesValuesAndDirectories) {
    auto frozen = freeze(sample_tree());
    ASSERT_TRUE(frozen) << frozen.error();
    auto a = (*frozen)->lookup("a");
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->read().value(), "1");
    EXPECT_EQ((*a)->revision(), 0u);
    EXPECT_EQ((*a)->size(), 1u);
    EXPECT_EQ(error_of((*a)->write("x")), "not writable");
    EXPECT_TRUE(node_info(**a).readonly);
    EXPECT_EQ(error_of((*frozen)->lookup("nothing")), "no such snapshot field");
}

TEST(Snapshot, RefusalsNameThePathDown) {
    auto top = sample_tree();
    auto d = top->lookup("d").value();
    ASSERT_TRUE(d->make_link("l", "x"));
    // Each level puts its name in front of the error from below, so the message reads as the way
    // down to the node. A refusal of the starting node itself has no prefix.
    EXPECT_EQ(error_of(freeze(top)), "d: l: a value snapshot cannot contain links or executable nodes");
    EXPECT_EQ(error_of(freeze(d->lookup("l").value())), "a value snapshot cannot contain links or executable nodes");
    auto with_stream = std::make_shared<MemDir>();
    ASSERT_TRUE(with_stream->insert("s", std::make_shared<StreamNode>(4)));
    EXPECT_EQ(error_of(freeze(with_stream)), "s: a value snapshot cannot contain streams or regions");
    // A null node is refused with the same message as a link; it does not crash.
    EXPECT_EQ(error_of(freeze(nullptr)), "a value snapshot cannot contain links or executable nodes");
}

TEST(Snapshot, ADirectoryHoldingItselfIsRefusedNotCopiedForever) {
    auto top = sample_tree();
    auto d = top->lookup("d").value();
    // Makes a loop of top, d and top again, which a plain recursive copy would follow without end.
    ASSERT_TRUE(d->insert("loop", top));
    EXPECT_EQ(error_of(freeze(top)), "d: loop: a value snapshot cannot contain a directory that holds itself");
    // Breaks the loop before the next case, which needs a tree that can be copied.
    ASSERT_TRUE(d->retract("loop"));
    // The same directory in two places is not a cycle.
    ASSERT_TRUE(top->insert("twice", d));
    EXPECT_TRUE(freeze(top));
}

TEST(Snapshot, DuplicateNamesFirstWinsAndDraftsAreEditable) {
    auto one = std::make_shared<detail::FrozenValue>("first");
    auto two = std::make_shared<detail::FrozenValue>("second");
    // The second x is dropped without an error, and an empty name is a valid key.
    auto dir = detail::make_frozen_dir({{"x", one}, {"x", two}, {"", two}});
    EXPECT_EQ(dir->lookup("x").value(), one);
    EXPECT_EQ(dir->lookup("").value(), two);

    auto frozen = freeze(sample_tree()).value();
    auto edited = draft(frozen);
    ASSERT_TRUE(edited) << edited.error();
    auto a = (*edited)->lookup("a").value();
    EXPECT_TRUE(a->write("changed"));
    // The write above succeeded, yet the copy still reports itself readonly: a draft keeps the
    // flag from the frozen tree.
    EXPECT_TRUE(node_info(*a).readonly);
    EXPECT_TRUE(std::dynamic_pointer_cast<MemDir>(*edited));
    const char* refusal = "retain a published immutable result before drafting changes";
    // A draft starts from a frozen directory. A lone frozen value is refused, and so is an
    // ordinary directory that was never frozen.
    EXPECT_EQ(error_of(draft(one)), refusal);
    EXPECT_EQ(error_of(draft(sample_tree())), refusal);
    auto editable = detail::snapshot(sample_tree(), false).value();
    EXPECT_FALSE(node_info(*editable->lookup("a").value()).readonly);
}

TEST(Snapshot, ValuesFlattenAFrozenTree) {
    Root root;
    ASSERT_TRUE(unchecked::insert(path("/scripts/frozen"), freeze(sample_tree()).value(), nullptr));
    auto values = snapshot_values(path("/scripts/frozen"), {});
    ASSERT_TRUE(values) << values.error();
    // Keys are paths relative to the directory asked for. The empty directory e holds no value and
    // so leaves no entry.
    EXPECT_EQ(*values, (std::map<std::string, std::string>{{"a", "1"}, {"d/b", "2"}}));
    EXPECT_EQ(error_of(snapshot_values(path("/scripts"), {})), "this directory is not a published immutable result");
    EXPECT_EQ(error_of(snapshot_values(path("/scripts/none"), {})), "no such node: '/scripts' has no 'none'");
    // A check run on the nodes as they are read. An error from it ends the whole call and comes
    // back unchanged, so no partial map is returned. A node whose read fails counts as empty text
    // here and passes.
    auto refuse_b = [](Node& node) -> infra::Result<void> {
        if (node.read().value_or("") == "2") return infra::fail("you may not read this");
        return {};
    };
    EXPECT_EQ(error_of(snapshot_values(path("/scripts/frozen"), refuse_b)), "you may not read this");
}

}  // namespace
}  // namespace infra
