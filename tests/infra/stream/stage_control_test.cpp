/*
 * Checks how stage nodes are built in the tree and read back through infra::StageControl. The
 * fixture supplies a /st root and an empty /st/source; the tests then create stages, write raw
 * text under ctrl or src, and compare what the control reports. Expected failures are checked by
 * their error text as well as by the false result.
 */
#include "infra/stream/stage_control.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"

namespace {

// GoogleTest builds a new fixture object for each test, and a fatal failure in SetUp keeps the
// test body from running, so the bodies can rely on /st/source being there.
struct Stage : ::testing::Test {
    infra::Root root;
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::ensure_root_dir("st", true));
        ASSERT_TRUE(infra::unchecked::mkvalue("/st/source", "", nullptr));
    }
};

TEST_F(Stage, CreateMakesTheStageNodesAndRefusesAnExistingAddress) {
    auto made = infra::StageControl::create(nullptr, "/st/view", "trend");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->str(), "/st/view");
    EXPECT_EQ(*infra::unchecked::read("/st/view/kind"), "trend\n");
    EXPECT_TRUE(infra::is_dir("/st/view/src"));
    EXPECT_TRUE(infra::is_dir("/st/view/ctrl"));
    auto meta = infra::unchecked::stat("/st/view");
    EXPECT_EQ(meta.caption, "view");
    EXPECT_EQ(meta.section, "panels");
    auto again = infra::StageControl::create(nullptr, "/st/view", "lines");
    ASSERT_FALSE(again);
    // The expected text comes from a plain mkdir on the same address, which must itself fail here,
    // so the test pins the two errors as equal without fixing their wording.
    EXPECT_EQ(again.error(), infra::unchecked::mkdir("/st/view", nullptr).error());
    EXPECT_EQ(*infra::unchecked::read("/st/view/kind"), "trend\n");
}

TEST_F(Stage, PanelLinksItsSourceAndPublishesItsControls) {
    ASSERT_TRUE(infra::unchecked::mkdir("/st/panel", nullptr));
    ASSERT_TRUE(infra::unchecked::mkdir("/st/panel/src", nullptr));  // an existing src is kept
    ASSERT_TRUE(infra::StageControl::create_panel(nullptr, "/st/panel", "/st/source"));
    infra::StageControl control(infra::path("/st/panel"));
    auto inputs = control.inputs(8);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].str(), "/st/source");
    EXPECT_EQ(*infra::unchecked::read("/st/panel/ctrl/points"), "4096");
    EXPECT_FALSE(control.paused());
    EXPECT_EQ(infra::unchecked::stat("/st/panel").caption, "Panel panel");
    auto points = infra::unchecked::stat("/st/panel/ctrl/points");
    EXPECT_EQ(points.caption, "Samples kept");
    EXPECT_EQ(points.hint, "how much of the trace to hold — a window, not a history");
    EXPECT_EQ(infra::unchecked::stat("/st/panel/ctrl/paused").hint, "1 stops pulling; the ring goes on filling");
    auto twice = infra::StageControl::create_panel(nullptr, "/st/panel", "/st/source");
    ASSERT_FALSE(twice);
    // The error has to lead with the source path, not the panel path.
    EXPECT_TRUE(twice.error().starts_with("/st/source: ")) << twice.error();
}

TEST_F(Stage, ControlReadsFallBackAndClampPoints) {
    ASSERT_TRUE(infra::StageControl::create(nullptr, "/st/v", "lines"));
    // This one object serves the whole test, so its reads must follow the nodes as they change,
    // not values kept from construction.
    infra::StageControl control(infra::path("/st/v"));
    EXPECT_EQ(control.points(100, 2), 100u);  // no ctrl/points yet
    // The minimum applies to the fallback too: with no node, a fallback of 1 is raised to 2.
    EXPECT_EQ(control.points(1, 2), 2u);
    struct Case {
        const char* text;
        std::uint64_t expected;
    };
    // Numbers are clamped, so -5 gives the minimum 2 and the largest signed 64-bit value gives
    // max_view_points, while text that is no number gives the fallback 100.
    for (auto c : {Case{"1", 2}, Case{"500", 500}, Case{"-5", 2}, Case{"-9223372036854775808", 2},
                   Case{"9223372036854775807", infra::max_view_points}, Case{"junk", 100}}) {
        (void)infra::unchecked::rm("/st/v/ctrl/points");
        ASSERT_TRUE(infra::unchecked::mkvalue("/st/v/ctrl/points", c.text, nullptr));
        EXPECT_EQ(control.points(100, 2), c.expected) << c.text;
    }
    for (const char* yes : {"on", "yes", "true", "1"}) {
        (void)infra::unchecked::rm("/st/v/ctrl/paused");
        ASSERT_TRUE(infra::unchecked::mkvalue("/st/v/ctrl/paused", yes, nullptr));
        EXPECT_TRUE(control.paused()) << yes;
    }
    EXPECT_EQ(control.redraw(), 0u);
    // 4294967301 is 2^32 + 5, so keeping the low 32 bits leaves 5.
    ASSERT_TRUE(infra::unchecked::mkvalue("/st/v/ctrl/redraw", "4294967301", nullptr));
    EXPECT_EQ(control.redraw(), 5u);  // the low 32 bits
    EXPECT_EQ(infra::StageControl(infra::path("/")).redraw(), 0u);
}

TEST_F(Stage, InputsEndAtTheFirstMissingNumber) {
    ASSERT_TRUE(infra::StageControl::create(nullptr, "/st/s", "tabs"));
    ASSERT_TRUE(infra::unchecked::symlink("/st/source", "/st/s/src/0", nullptr));
    // Number 1 is left out on purpose: the scan takes 0, stops at the gap and never reaches 2,
    // although the limit of 8 would allow it.
    ASSERT_TRUE(infra::unchecked::mkvalue("/st/s/src/2", "", nullptr));
    auto inputs = infra::stage_inputs("/st/s", 8);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].str(), "/st/source");
}

}  // namespace
