/*
 * Checks the privilege levels, the setting that picks the starting level, and the leases a node
 * can carry. Words are parsed into three levels, and the setting accepts fewer words than the
 * parser knows. Leases hang on a node but count only as long as the token they were made with is
 * alive.
 */
#include "infra/tree/privilege.hpp"

#include <gtest/gtest.h>

#include <ranges>
#include <string_view>

#include "../tree_fixture.hpp"
#include "infra/exec/holds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"

namespace infra {
namespace {

using testing::TreeTest;

// Several words map to one level, and privilege_name gives back a single name for each. The match
// is on the whole word with its case: "Factory", " root" and "root\n" are not levels.
TEST(Privilege, WordsParseExactlyAndNamesAreCanonical) {
    struct Case {
        const char* word;
        std::optional<Privilege> level;
    };
    const Case cases[] = {
        {"root", Privilege::root},
        {"superuser", Privilege::root},
        {"factory", Privilege::root},
        {"poweruser", Privilege::poweruser},
        {"service", Privilege::poweruser},
        {"user", Privilege::user},
        {"operator", Privilege::user},
        {"Factory", std::nullopt},
        {" root", std::nullopt},
        {"root\n", std::nullopt},
        {"admin", std::nullopt},
        {"0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_privilege(c.word), c.level) << '"' << c.word << '"';

    EXPECT_EQ(privilege_name(Privilege::root), "root");
    EXPECT_EQ(privilege_name(Privilege::poweruser), "poweruser");
    EXPECT_EQ(privilege_name(Privilege::user), "user");
    // A value outside the enumeration must still give a printable name.
    EXPECT_EQ(privilege_name(static_cast<Privilege>(5)), "?");
}

// A misspelt start level counts as the declared default, so the default must be a level,
// and so must every word the setting offers.
TEST(Privilege, TheStartSettingOffersOnlyLevels) {
    EXPECT_TRUE(parse_privilege(privilege_start_setting.default_value));
    EXPECT_NE(privilege_start_setting.choices.find(privilege_start_setting.default_value), std::string_view::npos);
    for (auto word : std::views::split(privilege_start_setting.choices, ' '))
        EXPECT_TRUE(parse_privilege(std::string_view(word))) << std::string_view(word);
}

class StartPrivilege : public TreeTest {};

TEST_F(StartPrivilege, FollowsTheSettingAndFallsBackToUser) {
    const path setting("/settings/privilege/start");
    EXPECT_EQ(start_privilege(), Privilege::user);  // the declared default
    const std::pair<const char*, Privilege> cases[] = {
        {"poweruser", Privilege::poweruser},
        {"root", Privilege::root},
        {"user", Privilege::user},
    };
    for (const auto& [text, level] : cases) {
        ASSERT_TRUE(unchecked::write(setting, text)) << text;
        EXPECT_EQ(start_privilege(), level) << '"' << text << '"';
    }
    // A word the setting does not list is refused and the level stays.
    for (const char* text : {"service", "Poweruser", ""}) {
        // "service" is refused although parse_privilege knows it, because the setting does not
        // list it. The level is still user since the loop above wrote that word last.
        EXPECT_FALSE(unchecked::write(setting, text)) << '"' << text << '"';
        EXPECT_EQ(start_privilege(), Privilege::user) << '"' << text << '"';
    }
    ASSERT_TRUE(unchecked::write(setting, "poweruser"));
    // Removed while it says "poweruser", so getting user afterwards shows the fallback and not a
    // leftover value.
    ASSERT_TRUE(unchecked::rm(setting));
    EXPECT_EQ(start_privilege(), Privilege::user);
}

TEST_F(StartPrivilege, LeasesCountOnlyWhileTheirHoldLives) {
    ASSERT_TRUE(unchecked::mkvalue(path("/mnt/mem/v"), "1", nullptr));
    auto node = resolve(path("/mnt/mem/v")).value().node;

    // The test holds the only strong reference; the lease must not keep the token alive, or the
    // reset below would not end the hold.
    auto token = std::make_shared<int>(0);
    auto lease = std::make_shared<Lease>(Lease{"/tty/1", "a script", token});
    // The result says whether the pointer on the node changed, not whether a lease is set now.
    EXPECT_FALSE(swap_lease(*node, nullptr));  // null over null
    EXPECT_TRUE(swap_lease(*node, lease));
    EXPECT_FALSE(swap_lease(*node, lease));  // the same pointer again
    EXPECT_EQ(lease_of(*node), lease);
    EXPECT_EQ(lease_at(path("/mnt/mem/v")), lease);

    token.reset();  // the hold ended; its lease still hangs on the node
    // The node's own accessor still returns the ended lease, so code that asks whether a lease is
    // in force has to use lease_of or lease_at, which give null for it.
    EXPECT_EQ(node->lease(), lease);
    EXPECT_EQ(lease_of(*node), nullptr);
    EXPECT_EQ(lease_at(path("/mnt/mem/v")), nullptr);
    EXPECT_EQ(lease_at(path("/mnt/mem/nothing")), nullptr);
}

}  // namespace
}  // namespace infra
