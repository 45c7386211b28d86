/*
 * Exercises reading and writing values by address on a live tree: reads with fallbacks, writes
 * that create what is missing, groups of settings and temporary overrides. Each test gets its own
 * Root from the fixture and works mainly under "/v". Setup steps are asserted, so a test stops at
 * the first one that fails, and outcomes are read back through the unchecked calls.
 */
#include "infra/tree/values.hpp"
#include "../tree_fixture.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/setting_groups.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

class Values : public TreeTest {
protected:
    // The base class has already built its Root by now, which matters because the calls take only
    // an address and find the live tree themselves.
    void SetUp() override { ASSERT_TRUE(unchecked::ensure_root_dir("v", true)); }
};

TEST_F(Values, ReadsFallBackOnAnyFailure) {
    EXPECT_EQ(unchecked::number_or(path("/v/missing"), 7.5), 7.5);
    ASSERT_TRUE(unchecked::mkvalue(path("/v/abc"), "abc", nullptr));
    EXPECT_EQ(unchecked::number_or(path("/v/abc"), 7.5), 7.5);
    EXPECT_EQ(unchecked::integer_or(path("/v/abc"), -1), -1);
    EXPECT_TRUE(unchecked::flag_or(path("/v/abc"), true));
    ASSERT_TRUE(unchecked::mkvalue(path("/v/n"), " 3.99\n", nullptr));
    // The same stored text serves both reads: the blanks around it are ignored, the integer read
    // cuts 3.99 to 3 and the number read keeps it whole.
    EXPECT_EQ(unchecked::integer_or(path("/v/n"), 0), 3);
    EXPECT_EQ(unchecked::number_or(path("/v/n"), 0), 3.99);
    ASSERT_TRUE(unchecked::mkvalue(path("/v/line"), "text\r\n\n", nullptr));
    EXPECT_EQ(unchecked::text_line_or(path("/v/line"), "x"), "text");
    // A directory has no text to give, so this read falls back too.
    EXPECT_EQ(unchecked::text_or(path("/v"), "dir"), "dir");
    const std::string_view names[] = {"none", "n", "abc"};
    EXPECT_EQ(first_number(path("/v"), names), 3.99);
    // The first name that exists decides. "none" was skipped above because it is missing, but
    // "abc" exists and is no number, so the search ends without trying "n".
    const std::string_view bad_first[] = {"abc", "n"};
    EXPECT_FALSE(first_number(path("/v"), bad_first).has_value());
}

TEST_F(Values, PutAndPublishWriteOrCreate) {
    ASSERT_TRUE(put(path("/v/p"), "1", nullptr));
    ASSERT_TRUE(put(path("/v/p"), "2", nullptr));
    EXPECT_EQ(unchecked::read(path("/v/p")).value(), "2");
    Meta note;
    note.caption = "described";
    ASSERT_TRUE(publish(path("/v/q"), "a", nullptr, note));
    EXPECT_EQ(unchecked::stat(path("/v/q")).caption, "described");
    Meta other;
    // Metadata counts only when the node is created; a later publish replaces the text and leaves
    // the caption alone.
    other.caption = "ignored";
    ASSERT_TRUE(publish(path("/v/q"), "b", nullptr, other));
    EXPECT_EQ(unchecked::stat(path("/v/q")).caption, "described");
    EXPECT_EQ(unchecked::read(path("/v/q")).value(), "b");
    // Only the last level is created, never a missing parent.
    EXPECT_EQ(error_of(put(path("/v/none/deeper"), "x", nullptr)), "no such node: '/v' has no 'none'");
}

TEST_F(Values, ConcurrentPublishersLeaveOneNode) {
    for (int round = 0; round < 50; ++round) {
        // A new address each round makes both threads compete to create the node, not just to
        // write it.
        path address = path("/v") / ("race" + std::to_string(round));
        infra::Result<void> results[2];
        // Each thread fills its own slot and is joined before the slots are read, so no lock is
        // needed.
        std::thread a([&] {
            Meta note;
            note.caption = "a";
            results[0] = publish(address, "from a", nullptr, note);
        });
        std::thread b([&] {
            Meta note;
            note.caption = "b";
            results[1] = publish(address, "from b", nullptr, note);
        });
        a.join();
        b.join();
        EXPECT_TRUE(results[0]) << results[0].error();
        EXPECT_TRUE(results[1]) << results[1].error();
        // Either thread may win, so only the caption is checked, and it must be one of the two in
        // full.
        std::string caption = unchecked::stat(address).caption;
        EXPECT_TRUE(caption == "a" || caption == "b");
    }
}

const Setting group_settings[] = {
    {"speed", "12.5", "Speed", "how fast", "", ""},
    {"on", "yes", "On", "whether", "", ""},
    {"name", "unit", "Name", "what", "", ""},
};

TEST_F(Values, SettingGroupsPublishCopyAndReadDefaults) {
    Owner owner("settings-test");
    // Publishing creates "/v/src" itself, whereas the copy below needs its destination to exist.
    ASSERT_TRUE(publish_settings(path("/v/src"), &owner, group_settings));
    EXPECT_EQ(unchecked::read(path("/v/src/speed")).value(), "12.5");
    // The default is kept beside the value, so it can still be read after the value changes.
    EXPECT_EQ(unchecked::stat(path("/v/src/speed")).extra.at("settings.default"), "12.5");
    // Differs from the default, so the copy shows whether it took the current value or the
    // declared one.
    ASSERT_TRUE(unchecked::write(path("/v/src/name"), "changed"));
    EXPECT_EQ(error_of(copy_settings(path("/v/dst"), path("/v/src"), nullptr, group_settings)),
              "no such node: '/v' has no 'dst'");
    ASSERT_TRUE(unchecked::mkdir(path("/v/dst"), nullptr));
    ASSERT_TRUE(copy_settings(path("/v/dst"), path("/v/src"), nullptr, group_settings));
    EXPECT_EQ(unchecked::read(path("/v/dst/name")).value(), "changed");
    // The source has none of these settings, and the copy still succeeds.
    EXPECT_TRUE(copy_settings(path("/v/dst"), path("/"), nullptr, group_settings));

    // Nothing exists at this address, so the answers come from the declared defaults. A fallback
    // passed by the caller goes before the declared default, and an undeclared number reads as 0.
    SettingGroup group{path("/v/empty"), group_settings};
    EXPECT_EQ(group.number("speed"), 12.5);
    EXPECT_TRUE(group.flag("on"));
    EXPECT_EQ(group.text("name"), "unit");
    EXPECT_EQ(group.text("name", "given"), "given");
    EXPECT_EQ(group.number("unknown"), 0);
    EXPECT_EQ(declared_default(group_settings, "on"), "yes");
    EXPECT_EQ(declared_default(group_settings, "off"), "");
}

TEST_F(Values, OverrideRestoresOnlyItsOwnChange) {
    ASSERT_TRUE(unchecked::mkvalue(path("/v/o"), "before", nullptr));
    {
        // The value already has this text, so there is no change to apply.
        ValueOverride same(path("/v/o"), "before");
        EXPECT_FALSE(same.applied());
    }
    {
        // The value is put back by the destructor at the end of the block.
        ValueOverride temp(path("/v/o"), "during");
        EXPECT_TRUE(temp.armed());
        EXPECT_EQ(unchecked::read(path("/v/o")).value(), "during");
    }
    EXPECT_EQ(unchecked::read(path("/v/o")).value(), "before");
    {
        ValueOverride temp(path("/v/o"), "during");
        // The destructor finds a text that is not its own and leaves it, so a newer write is not
        // lost.
        ASSERT_TRUE(unchecked::write(path("/v/o"), "someone else"));
    }
    EXPECT_EQ(unchecked::read(path("/v/o")).value(), "someone else");
    {
        ValueOverride missing(path("/v/none"), "x");
        EXPECT_FALSE(missing.applied());
    }
}

}  // namespace
}  // namespace infra
