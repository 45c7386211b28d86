/*
 * Tests writing text to tree addresses on behalf of an ExecContext, whose cwd anchors relative
 * addresses and whose privilege decides access. write_creating replaces the value at an address,
 * write_value appends to it, and both create the value if it is absent. create_at_endpoint instead
 * hands back the node, and holding that result delays the withdrawal of the node's owner. Setup
 * and checks use the unchecked functions, which take no context, so the rules under test do not
 * affect them.
 */
#include "infra/exec/context_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../tree_fixture.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/values.hpp"

namespace infra {
namespace {

using testing::error_of;

class ContextWrite : public testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unchecked::ensure_root_dir("w", true));
        // The tests start at user level, below the poweruser and root levels that the access rules
        // demand.
        context.privilege = std::make_shared<std::atomic<Privilege>>(Privilege::user);
    }
    ExecContext context;
};

TEST_F(ContextWrite, CreatesThenReplacesThenAppends) {
    ASSERT_TRUE(write_creating(context, "/w/x", "1"));
    EXPECT_EQ(unchecked::read(path("/w/x")).value(), "1");
    ASSERT_TRUE(write_creating(context, "/w/x", "2"));
    EXPECT_EQ(unchecked::read(path("/w/x")).value(), "2");
    // Appends: "2" is already there, so "3" makes it "23". On the absent /w/y the same call
    // creates the value.
    ASSERT_TRUE(write_value(context, "/w/x", "3"));
    EXPECT_EQ(unchecked::read(path("/w/x")).value(), "23");
    ASSERT_TRUE(write_value(context, "/w/y", "new"));
    EXPECT_EQ(unchecked::read(path("/w/y")).value(), "new");
}

TEST_F(ContextWrite, RelativeAddressesStartAtTheCurrentDirectory) {
    *context.cwd = "/w";
    ASSERT_TRUE(write_creating(context, "rel", "here"));
    ASSERT_TRUE(write_value(context, "./rel", "+"));
    EXPECT_EQ(unchecked::read(path("/w/rel")).value(), "here+");
    // Starts as true so that the check below proves the call itself cleared it for a node that
    // already existed.
    bool created = true;
    auto found = create_at_endpoint(context, "../w/rel", "unused", created);
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(created);
}

TEST_F(ContextWrite, RefusalsNameWhatWentWrong) {
    ASSERT_TRUE(unchecked::mkvalue(path("/w/plain"), "v", nullptr));
    // The link's target is never created, so the endpoint exists but cannot be resolved.
    ASSERT_TRUE(unchecked::symlink(path("/w/gone"), path("/w/dangling"), nullptr));
    // Both write functions must give the same message in each case. For a missing parent that is
    // the text resolve gives for the parent, so it is asked for here instead of being spelled out.
    const std::pair<const char*, std::string> cases[] = {
        {"/w/plain/x", "cannot create '/w/plain/x': initialized value creation is not supported here"},
        {"/w/dangling", "the existing endpoint could not be resolved; repair its link before writing"},
        {"/w/missing/x", error_of(resolve(path("/w/missing")))},
    };
    for (const auto& [address, message] : cases) {
        EXPECT_EQ(error_of(write_creating(context, address, "t")), message) << address;
        EXPECT_EQ(error_of(write_value(context, address, "t")), message) << address;
    }
    EXPECT_EQ(unchecked::read(path("/w/plain")).value(), "v");
}

TEST_F(ContextWrite, AccessIsCheckedBeforeAnythingIsMade) {
    ASSERT_TRUE(unchecked::mkdirp(path("/w/guarded"), nullptr, true));
    auto guarded = resolve(path("/w/guarded"));
    Access rule;
    rule.set(AccessOp::create, Privilege::poweruser);
    guarded->node->set_access(rule);
    std::string refusal = error_of(check_access(context, *guarded->node, AccessOp::create));
    // Without this check the comparison below could pass with both sides reporting success.
    ASSERT_NE(refusal, "<success>");
    EXPECT_EQ(error_of(write_creating(context, "/w/guarded/x", "t")), refusal);
    EXPECT_FALSE(exists(path("/w/guarded/x")));

    ASSERT_TRUE(unchecked::mkvalue(path("/w/locked"), "old", nullptr));
    auto locked = resolve(path("/w/locked"));
    // Creation is governed by the directory's rule above, while changing an existing value is
    // governed by the rule on the value's own node.
    Access no_write;
    no_write.set(AccessOp::write, Privilege::root);
    locked->node->set_access(no_write);
    EXPECT_EQ(error_of(write_value(context, "/w/locked", "t")),
              error_of(check_access(context, *locked->node, AccessOp::write)));
    EXPECT_EQ(unchecked::read(path("/w/locked")).value(), "old");

    // The level is read at each call, so raising it in the same context lets the creation that was
    // refused above go through.
    context.privilege->store(Privilege::root);
    EXPECT_TRUE(write_creating(context, "/w/guarded/x", "t"));
}

TEST_F(ContextWrite, ACreatedNodeIsPinnedWhileHeld) {
    auto owner = std::make_unique<Owner>("w");
    auto root_dir = resolve(path("/w"));
    ASSERT_TRUE(owner->publish_dir(*root_dir->node, "owned"));
    bool created = false;
    auto made = create_at_endpoint(context, "/w/owned/v", "t", created);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(created);
    // The call returns while the node is still held. The directory stays in the tree until the pin
    // is released, and then goes together with the value.
    owner.reset();  // closing waits for the pin
    EXPECT_TRUE(exists(path("/w/owned/v")));
    made->reset();
    EXPECT_FALSE(exists(path("/w/owned")));
}

TEST_F(ContextWrite, NothingIsHandedOutFromAClosingOwner) {
    auto owner = std::make_unique<Owner>("w");
    auto root_dir = resolve(path("/w"));
    ASSERT_TRUE(owner->publish_dir(*root_dir->node, "closing"));
    // With the owner destroyed but this pin held, /w/closing still resolves, so the write gets as
    // far as publishing and is refused there.
    auto pin = resolve(path("/w/closing"));  // keeps the owner from withdrawing
    ASSERT_TRUE(pin);
    owner.reset();
    EXPECT_EQ(error_of(write_creating(context, "/w/closing/v", "t")), "the new node owner closed during publication");
}

// Each round uses a fresh address, so the threads race to create the value as well as to append to
// it. The one that loses the creation must still append: "ab" and "ba" are both right, while a
// lone "a" or "b" would be a lost write.
TEST_F(ContextWrite, RacingAppendersBothLand) {
    for (int round = 0; round < 50; ++round) {
        std::string address = fmt::format("/w/race{}", round);
        std::string first, second;
        std::thread a([&] {
            // Each thread has its own context, so the tree is the only thing they contend for.
            ExecContext own;
            first = error_of(write_value(own, address, "a"));
        });
        std::thread b([&] {
            ExecContext own;
            second = error_of(write_value(own, address, "b"));
        });
        a.join();
        b.join();
        EXPECT_EQ(first, "<success>");
        EXPECT_EQ(second, "<success>");
        std::string value = unchecked::read(path(address)).value();
        EXPECT_TRUE(value == "ab" || value == "ba") << value;
    }
}

}  // namespace
}  // namespace infra
