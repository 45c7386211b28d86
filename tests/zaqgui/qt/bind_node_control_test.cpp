// Node controls over a real tree: hidden until their src/0 leads somewhere, shown and
// hidden again as it is linked and unlinked, their settings under ctrl, and the node
// button and node progress built on them.
#include "zaqgui/bind/node_control.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <string>
#include <vector>

#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/bind/node_button.hpp"
#include "zaqgui/bind/node_progress.hpp"
#include "zaqgui/callbacks.hpp"

namespace {

using infra::path;

// Observes and shows itself whenever its node is there, as a form does.
class ObservingControl : public zaqgui::NodeControl {
public:
    // The first rebuild() is called here because a virtual call from the base constructor would
    // not reach this override.
    ObservingControl(infra::path node, infra::Owner* owner) : NodeControl(std::move(node), owner, "state") {
        rebuild();
    }
    void rebuild() override {
        ++rebuilds;
        // An unlinked slot reads as "/", so anything else means that src/0 leads somewhere.
        setAvailable(target(0).str() != "/");
    }
    int rebuilds = 0;
};

class NodeControlTest : public infra::testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/dev/actions"), nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/panel"), nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/dev/speed"), "5", nullptr));
        tavrin_test::make_verb(path("/mnt/mem/dev/actions/start-motor"), "— start the motor");
    }
    static void link(const char* target, const char* at) {
        ASSERT_TRUE(infra::unchecked::symlink(path(target), path(at), nullptr));
    }

    // Controls are locals of the tests and are destroyed before this member, so the pointer they
    // receive outlives them.
    infra::Owner owner{"node-control-test"};
};

TEST_F(NodeControlTest, AvailabilityFollowsTheLinkAndIsAnnouncedOncePerChange) {
    ObservingControl control(path("/mnt/mem/panel/state"), &owner);
    QSignalSpy announced(&control, &zaqgui::NodeControl::availabilityChanged);
    EXPECT_TRUE(control.isHidden());
    EXPECT_FALSE(control.isAvailable());
    // The third argument of the base constructor ends up in the kind node, followed by a newline.
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/panel/state/kind")).value_or(""), "state\n");
    EXPECT_EQ(control.target(0).str(), "/");

    link("/mnt/mem/dev/speed", "/mnt/mem/panel/state/src/0");
    ASSERT_SOON(control.isAvailable(), 5000);
    EXPECT_FALSE(control.isHidden());
    EXPECT_EQ(control.target(0).str(), "/mnt/mem/dev/speed");
    EXPECT_EQ(control.target(1).str(), "/");
    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/panel/state/src/0")));
    ASSERT_SOON(!control.isAvailable(), 5000);
    EXPECT_TRUE(control.isHidden());
    link("/mnt/mem/dev/speed", "/mnt/mem/panel/state/src/0");
    ASSERT_SOON(control.isAvailable(), 5000);
    // One announcement for each real change: linked, unlinked, linked again. The spy was connected
    // after construction, when the control was already unavailable.
    ASSERT_SOON_EQ(announced.count(), 3, 5000);
    EXPECT_EQ(announced[0][0].toBool(), true);
    EXPECT_EQ(announced[1][0].toBool(), false);
    EXPECT_EQ(announced[2][0].toBool(), true);
    // Setting the state it already has must announce nothing, so the count stays at 3. rebuild()
    // depends on this, as it calls setAvailable() every time.
    control.setAvailable(true);
    EXPECT_EQ(announced.count(), 3);

    // A control made again for the surviving stage binds to it at once.
    ObservingControl again(path("/mnt/mem/panel/state"), &owner);
    // No waiting: the link is still in place, and the constructor's own rebuild() finds it.
    EXPECT_TRUE(again.isAvailable());
}

TEST_F(NodeControlTest, SettingsAreReadTrimmedAndPublishedOnce) {
    ObservingControl control(path("/mnt/mem/panel/c"), &owner);
    control.publishNode("label", "first", "Label", "what it says");
    EXPECT_EQ(infra::unchecked::stat(path("/mnt/mem/panel/c/ctrl/label")).caption, "Label");
    EXPECT_EQ(infra::unchecked::stat(path("/mnt/mem/panel/c/ctrl/label")).section, "panels");
    // Publishing a name that already exists changes neither its value nor its hint, so a setting
    // made earlier survives a control that publishes its default again.
    control.publishNode("label", "second", "Other", "other");
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/panel/c/ctrl/label")).value(), "first");
    EXPECT_EQ(infra::unchecked::stat(path("/mnt/mem/panel/c/ctrl/label")).hint, "what it says");

    struct Case {
        const char* value;
        std::string text;
    } cases[] = {{"7\r\n", "7"}, {"", "fallback"}, {"   ", ""}, {"a b  \n", "a b"}};
    // An empty value gives the fallback, but a blank one does not: "   " is there and trims to
    // nothing. Line ends and trailing blanks go, while the blank inside "a b" stays.
    for (const auto& c : cases) {
        ASSERT_TRUE(infra::put(path("/mnt/mem/panel/c/ctrl/x"), c.value, nullptr));
        EXPECT_EQ(control.ctrlText("x", "fallback"), c.text) << '"' << c.value << '"';
    }
    EXPECT_EQ(control.ctrlText("missing", "fallback"), "fallback");
    // The label comes from the last part of the path, with the hyphen turned into a blank and the
    // first letter made a capital.
    EXPECT_EQ(zaqgui::NodeControl::labelOf(path("/mnt/mem/motor-speed")), "Motor speed");
    // Whole words are compared, not beginnings: speed_max contains the word speed, while "spee" is
    // just part of one.
    EXPECT_TRUE(zaqgui::NodeControl::nameMatches(path("/a/speed_max"), {"speed"}));
    EXPECT_FALSE(zaqgui::NodeControl::nameMatches(path("/a/speed_max"), {"spee"}));
    // Two steps up from /a/b ends at the root, from /a/b/c at /a.
    EXPECT_EQ(zaqgui::NodeControl::grandparentOf(path("/a/b")).str(), "/");
    EXPECT_EQ(zaqgui::NodeControl::grandparentOf(path("/a/b/c")).str(), "/a");
}

TEST_F(NodeControlTest, AButtonTakesItsLabelOrTheVerbsCaptionAndRuns) {
    std::vector<std::string> lines;
    auto token = zaqgui::setCommandDispatcher([&](const std::string& line) -> infra::Result<void> {
        lines.push_back(line);
        return {};
    });
    zaqgui::NodeButton plain(path("/mnt/mem/panel/go"), &owner, QString());
    EXPECT_TRUE(plain.isHidden());
    link("/mnt/mem/dev/actions/start-motor", "/mnt/mem/panel/go/src/0");
    ASSERT_SOON(plain.isAvailable(), 5000);
    // With an empty label the text follows the linked verb: start-motor reads "Start motor".
    EXPECT_EQ(plain.text(), "Start motor");
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/panel/go/ctrl/args"), "--fast now"));
    QSignalSpy ran(&plain, &zaqgui::NodeControl::ran);
    QTest::mouseClick(plain.button(), Qt::LeftButton);
    // The arguments are appended as they stand, so "--fast now" remains two words and is not
    // quoted as one.
    EXPECT_EQ(lines, std::vector<std::string>{"/mnt/mem/dev/actions/start-motor --fast now"});
    ASSERT_SOON_EQ(ran.count(), 1, 5000);

    // A written label shows at the binding's next refresh; a new button keeps the stored one.
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/panel/go/ctrl/label"), "Go"));
    plain.rebuild();
    EXPECT_EQ(plain.text(), "Go");
    zaqgui::NodeButton again(path("/mnt/mem/panel/go"), &owner, "Ignored");
    // The label given to the constructor is a default. ctrl/label already holds "Go" from the
    // first button, so "Ignored" is not used.
    EXPECT_EQ(again.text(), "Go");
    EXPECT_TRUE(again.isAvailable());
    // The dispatcher refers to the local `lines`, so it has to be cleared before the test returns.
    zaqgui::detail::commandDispatcher().clear(token);
}

TEST_F(NodeControlTest, ProgressShowsWhileItsTaskRuns) {
    // A task is a directory: the progress control is linked to it as a whole and reads its text
    // from what and its bar from percent.
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/task"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/task/what"), "copying", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/task/percent"), "40", nullptr));
    zaqgui::NodeProgress bare(path("/mnt/mem/panel/p1"), &owner, QString());
    // Without a label the layout holds two items; a label adds a third, placed first.
    EXPECT_EQ(bare.layout()->count(), 2);
    zaqgui::NodeProgress progress(path("/mnt/mem/panel/p2"), &owner, "Copy");
    ASSERT_EQ(progress.layout()->count(), 3);
    EXPECT_EQ(qobject_cast<QLabel*>(progress.layout()->itemAt(0)->widget())->text(), "Copy");
    EXPECT_EQ(progress.textLabel()->minimumWidth(), 190);
    EXPECT_EQ(progress.bar()->minimumWidth(), 160);
    // Equal minimum and maximum give the bar a fixed width of 160, so it does not resize with the
    // text.
    EXPECT_EQ(progress.bar()->maximumWidth(), 160);
    EXPECT_FALSE(progress.bar()->isTextVisible());
    EXPECT_FALSE(progress.isShown());

    link("/mnt/mem/task", "/mnt/mem/panel/p2/src/0");
    ASSERT_SOON(progress.isShown(), 5000);
    EXPECT_TRUE(progress.isAvailable());
    EXPECT_EQ(progress.bar()->value(), 40);
    // Looks for the word within the text rather than for equality, so the control may add to what
    // the task says.
    EXPECT_NE(progress.text().indexOf("copying"), -1);
    // The task's nodes stay as they are; removing the link alone is enough to end the display.
    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/panel/p2/src/0")));
    ASSERT_SOON(!progress.isShown(), 5000);
    EXPECT_FALSE(progress.isAvailable());
}

}  // namespace
