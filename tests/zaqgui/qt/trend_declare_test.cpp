// The trend view's control values: made once with their defaults, described every time.
#include "zaqgui/trend/trend_controls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"

namespace trend_declare_test {

// Checks the trend view's controls through the tree: each test builds a root holding "tv", calls
// declareTrendControls on a base path, then reads values and descriptions back. A row here holds
// what one control must show afterwards, and the first test walks the rows against /tv/view/ctrl.
// Two more tests cover a repeated call, which may mend descriptions but not overwrite values, and
// a base that is absent. The ctrl directory has to exist before the call.
struct Expected {
    const char* name;
    const char* text;
    const char* caption;
    const char* unit;
    const char* choices;
};

const Expected expected_controls[] = {
    {"points", "600", "Readings kept", "", ""}, {"lanes", "0", "Lanes", "", "0 1"},
    {"right", "", "Second axis", "", ""},       {"mode", "scroll", "Mode", "", "scroll scale"},
    {"follow", "1", "Live", "", "0 1"},         {"auto-y", "1", "Auto Y", "", "0 1"},
    {"span", "600", "Window", "s", ""},
};

TEST(TrendDeclare, EveryControlIsMadeWithItsDefaultAndDescribedInTheTrendSection) {
    infra::Root root;
    ASSERT_TRUE(infra::unchecked::ensure_root_dir("tv", true));
    ASSERT_TRUE(infra::unchecked::mkdirp("/tv/view/ctrl", nullptr, true));
    zaqgui::declareTrendControls("/tv/view");
    // The count catches a control that was added to the view but not to the table, which the loop
    // below would pass over.
    EXPECT_EQ(infra::unchecked::list_names("/tv/view/ctrl").size(), 7u);
    for (const Expected& e : expected_controls) {
        const infra::path control = infra::path("/tv/view/ctrl") / e.name;
        // "right" has an empty default, so the fallback is the word "missing": an absent control
        // and an empty one then give different results.
        EXPECT_EQ(infra::unchecked::read(control).value_or("missing"), e.text) << e.name;
        const infra::Meta meta = infra::unchecked::stat(control);
        EXPECT_EQ(meta.caption, e.caption) << e.name;
        EXPECT_FALSE(meta.hint.empty()) << e.name;
        EXPECT_EQ(meta.section, "Trend") << e.name;
        EXPECT_EQ(meta.unit, e.unit) << e.name;
        const auto choices = meta.extra.find("settings.choices");
        EXPECT_EQ(choices == meta.extra.end() ? "" : choices->second, e.choices) << e.name;
    }
    EXPECT_EQ(infra::unchecked::stat("/tv/view/ctrl/follow").hint, "1 shows the newest readings; dragging X writes 0");
    EXPECT_EQ(infra::unchecked::stat("/tv/view/ctrl/span").hint, "Scroll's window width");
}

TEST(TrendDeclare, DeclaringAgainKeepsWrittenValuesAndRestoresTheDescriptions) {
    infra::Root root;
    ASSERT_TRUE(infra::unchecked::ensure_root_dir("tv", true));
    ASSERT_TRUE(infra::unchecked::mkdirp("/tv/view/ctrl", nullptr, true));
    zaqgui::declareTrendControls("/tv/view");
    const infra::Meta described = infra::unchecked::stat("/tv/view/ctrl/mode");
    ASSERT_TRUE(infra::unchecked::write("/tv/view/ctrl/mode", "scale"));
    ASSERT_TRUE(infra::unchecked::write("/tv/view/ctrl/follow", "0"));
    // Setting this description replaces the whole of span's, with a caption and no section, so the
    // second call has to bring back both "Window" and "Trend".
    infra::Meta stale;
    stale.caption = "old";
    ASSERT_TRUE(infra::unchecked::set_meta("/tv/view/ctrl/span", stale));
    zaqgui::declareTrendControls("/tv/view");
    EXPECT_EQ(infra::unchecked::read("/tv/view/ctrl/mode").value_or(""), "scale");
    EXPECT_EQ(infra::unchecked::read("/tv/view/ctrl/follow").value_or(""), "0");
    EXPECT_EQ(infra::unchecked::stat("/tv/view/ctrl/mode").caption, described.caption);
    EXPECT_EQ(infra::unchecked::stat("/tv/view/ctrl/mode").extra, described.extra);
    EXPECT_EQ(infra::unchecked::stat("/tv/view/ctrl/span").caption, "Window");
    EXPECT_EQ(infra::unchecked::stat("/tv/view/ctrl/span").section, "Trend");
}

TEST(TrendDeclare, ABaseThatDoesNotExistGetsNothingAndNothingFails) {
    infra::Root root;
    ASSERT_TRUE(infra::unchecked::ensure_root_dir("tv", true));
    // The base is not created beforehand, and the call must not create it as a side effect.
    zaqgui::declareTrendControls("/tv/missing");
    EXPECT_FALSE(infra::exists("/tv/missing"));
    EXPECT_FALSE(infra::exists("/tv/missing/ctrl/mode"));
}

}  // namespace trend_declare_test
