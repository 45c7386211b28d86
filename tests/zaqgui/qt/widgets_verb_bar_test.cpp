// The verb bar over a real tree: one button per entry of a directory in listing order,
// packed at the left; a rebuild that keeps unchanged buttons and remakes changed ones; and
// a click that hands the entry's quoted address to the command dispatcher, with a refusal
// left in the button's tooltip.
#include "zaqgui/widgets/verb_bar.hpp"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/callbacks.hpp"

namespace {

using infra::path;

// The tree root is a member, so it stands before SetUp makes the first node. The dispatcher and
// the verbs capture the fixture, which keeps what they report.
class VerbBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/dev/bin"), nullptr, true));
        verb("/mnt/mem/dev/bin/on", "switch the drive on");
        verb("/mnt/mem/dev/bin/off", "");
        // Each line is kept before the refusal is looked at, so a refused click still shows in
        // `lines`.
        dispatcher = zaqgui::setCommandDispatcher([this](const std::string& line) -> infra::Result<void> {
            lines.push_back(line);
            if (refusal) return std::unexpected(*refusal);
            return {};
        });
    }
    // The installed function captures this fixture, so it has to go before the fixture does.
    void TearDown() override { zaqgui::setCommandDispatcher({}); }

    // The body only counts its runs, so a bar that ran an entry itself would show up in
    // `ran_directly`.
    void verb(const char* at, const char* hint) {
        auto node = std::make_shared<infra::VerbNode>(
            "", [this](infra::ExecContext&, const std::vector<std::string>&) -> infra::Result<int> {
                ++ran_directly;
                return 0;
            });
        ASSERT_TRUE(infra::unchecked::insert(path(at), node, nullptr));
        infra::Meta meta;
        meta.hint = hint;
        ASSERT_TRUE(infra::unchecked::set_meta(path(at), meta));
    }
    static std::vector<std::string> texts(const zaqgui::VerbBar& bar) {
        std::vector<std::string> out;
        for (QPushButton* button : bar.buttons()) out.push_back(button->text().toStdString());
        return out;
    }
    // Unchecked: holds only while the bar's layout is a QHBoxLayout, whose stretch factors the
    // tests read.
    static QHBoxLayout* layout(const zaqgui::VerbBar& bar) { return static_cast<QHBoxLayout*>(bar.layout()); }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::uint64_t dispatcher = 0;
    std::vector<std::string> lines;
    // Empty means each line is taken; a text is returned as the error.
    std::optional<std::string> refusal;
    int ran_directly = 0;
};

TEST_F(VerbBarTest, OneButtonPerEntryInListingOrderPackedAtTheLeft) {
    zaqgui::VerbBar bar(path("/mnt/mem/dev/bin"));
    // SetUp makes "on" first, yet "off" leads: the listing goes by name, not by the order of
    // making.
    EXPECT_EQ(texts(bar), (std::vector<std::string>{"off", "on"}));
    // Two buttons and the stretch make three items, so the stretch is at index 2.
    ASSERT_EQ(layout(bar)->count(), 3);
    EXPECT_NE(layout(bar)->itemAt(2)->spacerItem(), nullptr) << "a stretch after the last button";
    EXPECT_EQ(layout(bar)->stretch(2), 1);
    EXPECT_EQ(layout(bar)->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(bar.buttons()[1]->toolTip(), "switch the drive on");
    EXPECT_TRUE(bar.buttons()[0]->toolTip().isEmpty()) << "no hint, no tooltip";

    // The first path does not exist and the second is a verb, not a directory.
    for (const char* missing : {"/mnt/mem/dev/nothing", "/mnt/mem/dev/bin/on"}) {
        zaqgui::VerbBar empty{path(missing)};
        EXPECT_TRUE(empty.buttons().empty()) << missing;
        EXPECT_EQ(layout(empty)->count(), 0) << missing << ": no buttons and no stretch";
    }
}

TEST_F(VerbBarTest, RebuildKeepsUnchangedButtonsAndRemakesChangedOnes) {
    zaqgui::VerbBar bar(path("/mnt/mem/dev/bin"));
    // A QPointer turns null when its button is deleted, which tells a kept button from a remade
    // one without touching freed memory.
    QPointer<QPushButton> off = bar.buttons()[0];
    infra::Meta meta;
    meta.hint = "a new hint";
    // Only the metadata changes and the names stay off, on, so the rebuild has nothing to remake.
    ASSERT_TRUE(infra::unchecked::set_meta(path("/mnt/mem/dev/bin/off"), meta));
    bar.rebuild();
    ASSERT_EQ(bar.buttons().size(), 2u);
    EXPECT_EQ(bar.buttons()[0], off.data()) << "the very same button";
    EXPECT_TRUE(off->toolTip().isEmpty()) << "hints are not re-read while the entries stay";

    // A third name changes the list, so even the untouched "off" gets a new button, which then
    // reads the hint set above.
    verb("/mnt/mem/dev/bin/brake", "");
    bar.rebuild();
    EXPECT_TRUE(off.isNull()) << "the old buttons are deleted at once";
    EXPECT_EQ(texts(bar), (std::vector<std::string>{"brake", "off", "on"}));
    EXPECT_EQ(bar.buttons()[1]->toolTip(), "a new hint");
    EXPECT_EQ(layout(bar)->count(), 4);

    // The entries go first, then the directory, so the last rebuild meets a path that is gone.
    // Unlike a bar built on such a path, which has 0 layout items, this one keeps its stretch.
    for (const std::string& name : infra::unchecked::list_names(path("/mnt/mem/dev/bin")))
        ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/dev/bin") / name));
    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/dev/bin")));
    bar.rebuild();
    EXPECT_TRUE(bar.buttons().empty());
    EXPECT_EQ(layout(bar)->count(), 1) << "the stretch stays after a rebuild to nothing";
}

// At root a click does not run a verb a user put in the folder, as a bare word would not;
// the tooltip says why.
TEST_F(VerbBarTest, AtRootAClickRunsNoVerbAUserMade) {
    // The tree is handed a pointer to this level, so it must live until the earlier maker is back.
    // Only "planted" is made under it; "on" and "off" date from SetUp.
    const std::atomic<infra::Privilege> user{infra::Privilege::user};
    const auto* before = infra::swap_current_maker(&user);
    verb("/mnt/mem/dev/bin/planted", "");
    infra::swap_current_maker(before);
    // This value puts the console's session at root, the level the click is judged against.
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/tty/0/ctrl"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/tty/0/ctrl/privilege"), "root", nullptr));
    zaqgui::VerbBar bar(path("/mnt/mem/dev/bin"));
    // The planted verb still gets its button; the refusal comes at the click, before the
    // dispatcher sees a line.
    ASSERT_EQ(texts(bar), (std::vector<std::string>{"off", "on", "planted"}));
    for (QPushButton* button : bar.buttons()) button->click();
    EXPECT_EQ(lines, (std::vector<std::string>{"/mnt/mem/dev/bin/off", "/mnt/mem/dev/bin/on"}));
    EXPECT_EQ(bar.buttons()[2]->toolTip().toStdString(),
              "skipped /mnt/mem/dev/bin/planted: made at user level — a session at root runs only what the program "
              "or its own level made");
}

TEST_F(VerbBarTest, AClickHandsTheQuotedEntryToTheDispatcherNeverRunningItItself) {
    // The space in this name is what calls for quotes; the three other addresses are handed over
    // bare.
    verb("/mnt/mem/dev/bin/go slow", "creep");
    // A plain value gets a button too, and its click goes to the dispatcher like a verb's.
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/dev/bin/note"), "not a verb", nullptr));
    zaqgui::VerbBar bar(path("/mnt/mem/dev/bin"));
    ASSERT_EQ(texts(bar), (std::vector<std::string>{"go slow", "note", "off", "on"}));
    for (QPushButton* button : bar.buttons()) button->click();
    EXPECT_EQ(lines, (std::vector<std::string>{"\"/mnt/mem/dev/bin/go slow\"", "/mnt/mem/dev/bin/note",
                                               "/mnt/mem/dev/bin/off", "/mnt/mem/dev/bin/on"}));
    EXPECT_EQ(ran_directly, 0) << "the console's session runs it, not the bar";

    // A refused line leaves its reason as the tooltip until a click is taken again.
    refusal = "the console is busy; wait for the command to finish";
    // The reason replaces the hint "creep", which the next accepted click puts back.
    bar.buttons()[0]->click();
    EXPECT_EQ(bar.buttons()[0]->toolTip().toStdString(), *refusal);
    refusal.reset();
    bar.buttons()[0]->click();
    EXPECT_EQ(bar.buttons()[0]->toolTip(), "creep");

    // With no dispatcher set, the bar supplies the reason itself.
    zaqgui::setCommandDispatcher({});
    bar.buttons()[2]->click();
    EXPECT_EQ(bar.buttons()[2]->toolTip(), "no command dispatcher is available");
}

}  // namespace
