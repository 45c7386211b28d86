#include "../tree_fixture.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

class OwnerPins : public TreeTest {
protected:
    void SetUp() override { ASSERT_TRUE(ensure_root_dir("inst", true)); }
};

TEST_F(OwnerPins, AHeldReferenceDelaysTheWithdrawalToItsRelease) {
    auto owner = std::make_unique<Owner>("device");
    ASSERT_TRUE(mkdir(path("/inst/dev"), owner.get()));
    ASSERT_TRUE(mkvalue(path("/inst/dev/field"), "42", owner.get()));
    auto first = resolve(path("/inst/dev/field"));
    auto second = resolve(path("/inst/dev"));
    ASSERT_TRUE(first && second);
    owner.reset();
    EXPECT_EQ(read(path("/inst/dev/field")).value(), "42");  // still resolvable while pinned
    first->reset();
    EXPECT_TRUE(exists(path("/inst/dev")));
    second->reset();
    EXPECT_FALSE(exists(path("/inst/dev")));
}

TEST_F(OwnerPins, ConcurrentResolutionsNeverSeeAHalfWithdrawnOwner) {
    constexpr int readers = 4;
    for (int round = 0; round < 20; ++round) {
        auto owner = std::make_unique<Owner>("racer");
        ASSERT_TRUE(mkdir(path("/inst/r"), owner.get()));
        ASSERT_TRUE(mkvalue(path("/inst/r/v"), "live", owner.get()));
        std::atomic<bool> go{false};
        std::atomic<int> good{0};
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < readers; ++t) {
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    auto found = resolve(path("/inst/r/v"));
                    if (!found) continue;  // withdrawn already: refused, never dangling
                    // While held, the owner cannot take the node away.
                    if (found->node->read().value_or("") == "live" && exists(path("/inst/r")))
                        ++good;
                    else
                        ++bad;
                }
            });
        }
        go = true;
        std::this_thread::yield();
        auto state = owner->state();
        owner.reset();
        for (auto& t : threads) t.join();
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(state->pins(), 0u);
        EXPECT_TRUE(state->withdrawn());
        EXPECT_FALSE(exists(path("/inst/r")));
        EXPECT_GE(good.load(), 0);
    }
}

}  // namespace
}  // namespace infra
