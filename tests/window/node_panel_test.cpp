// A panel handle made by the generic maker without a Qt application: the maker refuses with
// the front end's own words and leaves no live panel behind.
#include <gtest/gtest.h>

#include <QWidget>

#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/make_kind.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace {

class AboutWidget : public QWidget {
public:
    explicit AboutWidget(const infra::path&) {}
};

TEST(NodePanelOf, WithoutAQtApplicationTheMakerRefusesAndNothingStays) {
    auto root = std::make_unique<infra::Root>();
    infra::register_kind({"/panels", "test/about", nullptr, &infra::make_kind<zaqgui::NodePanelOf<AboutWidget>>});
    ASSERT_TRUE(infra::unchecked::mkdirp("/panels", nullptr, true));
    infra::publish_kind_roots();
    std::string id = "one";
    auto made = infra::make_instance("/panels", "test/about", id, infra::path("/"), {});
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("there is no window to open — this build has no Qt application running"),
              std::string::npos)
        << made.error();
    EXPECT_EQ(zaqgui::findPanel(infra::path("/panels/live/one")), nullptr);
    EXPECT_FALSE(infra::exists("/panels/live/one"));
}

}  // namespace
