// The node state control: hidden until its stage links something, then the state line of
// what it links, following the nodes as they change.
#include "zaqgui/bind/node_state.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/widgets/state_line.hpp"

namespace {

using infra::path;

// The control's own path gets a stage with a kind node and a src directory. The device node it
// shows lives elsewhere and is reached only through the link put at src/0.
TEST(NodeState, ShowsTheStateLineOfWhatItsStageLinks) {
    auto root = std::make_unique<infra::Root>();
    infra::Owner owner("node-state-test");
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/dev"), nullptr, true));
    infra::Meta meta;
    meta.caption = "Mode";
    // Both lists are keyed by the node's raw text, so writing "1" moves the style from idle to ok.
    meta.extra["schema.values"] = "0=Idle 1=Run";
    meta.extra["schema.styles"] = "0=idle 1=ok";
    ASSERT_TRUE(infra::publish(path("/mnt/mem/dev/mode"), "0", nullptr, meta));

    zaqgui::NodeState state(path("/mnt/mem/panel-state"), &owner);
    EXPECT_EQ(infra::unchecked::read_or_empty(path("/mnt/mem/panel-state/kind")), "state\n");
    // Nothing is at src/0 yet, so the control counts as unavailable and hides itself.
    EXPECT_FALSE(state.isAvailable());
    EXPECT_TRUE(state.isHidden());
    QLabel* label = state.label();
    EXPECT_EQ(label->textFormat(), Qt::RichText);
    EXPECT_EQ(label->minimumWidth(), 210);
    EXPECT_EQ(label->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(state.layout()->contentsMargins(), QMargins(0, 0, 0, 0));

    ASSERT_TRUE(infra::unchecked::symlink(path("/mnt/mem/dev/mode"), path("/mnt/mem/panel-state/src/0"), nullptr));
    ASSERT_SOON(state.isAvailable(), 5000);
    EXPECT_FALSE(state.isHidden());
    ASSERT_SOON_EQ(label->text(), zaqgui::stateHtml({path("/mnt/mem/dev/mode")}), 5000);
    // The old text is kept so the wait below can tell when the write has reached the label. The
    // write returns before the label has to follow.
    const QString idle = label->text();
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/dev/mode"), "1"));
    ASSERT_SOON(label->text() != idle, 5000);
    EXPECT_EQ(label->text(), zaqgui::stateHtml({path("/mnt/mem/dev/mode")}));
    // Style ok of value 1 is what gives this green.
    EXPECT_TRUE(label->text().contains("#4caf50")) << label->text().toStdString();

    // Only the link goes. The device node still stands, so hiding depends on src/0 alone.
    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/panel-state/src/0")));
    ASSERT_SOON(!state.isAvailable(), 5000);
    EXPECT_TRUE(state.isHidden());
}

}  // namespace
