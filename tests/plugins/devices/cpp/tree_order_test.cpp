// The phases every tree is built and torn down in, as the whole stack up to the device
// layer registers them: one phase per rank, in the order the ranks are named.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "infra/tree/root.hpp"

namespace {

using infra::TreeRank;

TEST(TreeOrder, EveryLayerRegistersOnePhaseUnderItsOwnRankInTheNamedOrder) {
    const std::vector<TreeRank> named{TreeRank::system_session, TreeRank::declarations, TreeRank::plugins,
                                      TreeRank::settings,       TreeRank::tasks,        TreeRank::links,
                                      TreeRank::device_layer,   TreeRank::sink_owner,   TreeRank::stages};
    EXPECT_TRUE(std::ranges::is_sorted(named));
    EXPECT_EQ(std::ranges::adjacent_find(named), named.end());

    std::vector<TreeRank> registered = infra::tree_phase_ranks();
    EXPECT_EQ(std::ranges::adjacent_find(registered), registered.end()) << "two phases share a rank";
    // The stage tests' gate sits below every layer, to see the tree's very end.
    std::erase_if(registered, [](TreeRank rank) { return rank < TreeRank::system_session; });
    EXPECT_EQ(registered, named);
}

}  // namespace
