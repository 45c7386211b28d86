/*
 * Calls the panel functions in a program that never creates a QApplication and checks that they
 * return an error or report nothing active, and that /panels/live stays empty.
 */
#include <gtest/gtest.h>

#include <memory>

#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/panels/exclusive.hpp"
#include "zaqgui/panels/panel_create.hpp"
#include "zaqgui/panels/screenshot.hpp"

namespace {

// This program has no Qt application: every panel operation says so and makes nothing.
TEST(PanelsWithoutGui, OpeningSaysThereIsNoWindowAndLeavesNothing) {
    auto root = std::make_unique<infra::Root>();
    const std::string none = "there is no window to open — this build has no Qt application running";
    auto opened = zaqgui::createPanel("view/lines", "", "/", zaqgui::How::window, {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), none);
    auto asked = zaqgui::askPanelOf("view/lines", "", "/", {});
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), none);
    EXPECT_TRUE(infra::unchecked::list_names("/panels/live").empty());
    EXPECT_FALSE(zaqgui::Exclusive::active());
    // Even with a null widget the read comes back as an error, with the text for a GUI that is
    // shutting down instead of the one above.
    auto shot = zaqgui::makeScreenshot(nullptr)->read();
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(), "the GUI is shutting down; no screenshot was captured");
}

}  // namespace
