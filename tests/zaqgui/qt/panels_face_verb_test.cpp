// A panel kind's description publishes the kind's own create verb beside its "info",
// "for" and "priority", and that verb takes the panel argument grammar.

#include <gtest/gtest.h>

#include <memory>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "tests/infra/capture.hpp"
#include "zaqgui/panels/faces.hpp"

namespace {

TEST(PanelsFaceVerb, DescribingAFacePublishesItsCreateVerb) {
    auto root = std::make_unique<infra::Root>();
    infra::Owner owner("face-verb-test");
    ASSERT_TRUE(infra::unchecked::mkdir("/mnt/mem/probe-face", nullptr));
    zaqgui::describeFace("/mnt/mem/probe-face", owner, {"Probe", "A probe face", "tool: 1", 0});
    ASSERT_TRUE(infra::is_executable("/mnt/mem/probe-face/bin/create"));
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/probe-face/info").value_or(""), "A probe face");

    // Its grammar: without an id it says how it is used; a relative --under is refused.
    auto sink = std::make_shared<infra::testing::Capture>();
    infra::ExecContext context;
    context.out = std::make_shared<infra::Out>(sink);
    context.run = std::make_shared<infra::InterruptFlag>();
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    auto verb = infra::resolve("/mnt/mem/probe-face/bin/create");
    ASSERT_TRUE(verb) << verb.error();
    auto bare = (*verb)->invoke(context, {"create"});
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, 1);
    EXPECT_NE(sink->take().find("usage: "), std::string::npos);
    auto under = (*verb)->invoke(context, {"create", "one", "--under", "a/b"});
    ASSERT_FALSE(under);
    EXPECT_EQ(under.error(), "an instance's name is one word, not a path");

    // The standalone views describe themselves the same way: each kind has its verb.
    infra::publish_kind_roots();
    for (const char* kind : {"view/trend", "view/lines", "view/table"})
        EXPECT_TRUE(infra::is_executable(infra::path("/panels/registered") / kind / "bin/create")) << kind;
}

}  // namespace
