/*
 * Checks how the words of a panel's create verb become a PanelArgs record: placement, id, device
 * and wiring. The fixture keeps one tree with two neighbouring nodes, and its parse helper adds
 * the verb's name and a base directory before calling parsePanelArgs. The early tests look at
 * accepted words, refusals and the way back from record to words; the last one reaches the parser
 * through a registered kind's verb, where a failed parse is an error and a missing window is a
 * status.
 */
#include "zaqgui/panels/panel_args.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "infra/exec/exec_context.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "tests/infra/capture.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/views.hpp"

namespace {

using Words = std::vector<std::string>;

std::string placement(const zaqgui::PanelArgs& args) { return zaqgui::howWord(args.how); }

class PanelArgs : public ::testing::Test {
protected:
    // m1 is the base that parse uses by default; m2 is there so that the device word ../m2 names
    // an existing node, since a device that does not exist is refused.
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/dev/m1", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/dev/m2", nullptr, true));
    }
    // parsePanelArgs expects the verb's own name as the first word, so it is put in here and the
    // tests list what follows it. words is taken by value, so the caller's list stays as it was.
    static infra::Result<zaqgui::PanelArgs> parse(Words words, std::string_view base = "/mnt/mem/dev/m1") {
        words.insert(words.begin(), "create");
        return zaqgui::parsePanelArgs(words, base);
    }
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

// A placement flag wins by its rank, not by its position. Tab, dialog and modal each beat window,
// and exclusive beats the rest together; a written --tab therefore matters, although tab is also
// what no flag gives.
TEST_F(PanelArgs, PlacementFollowsAFixedPrecedenceWhateverTheOrder) {
    struct Case {
        Words flags;
        const char* how;
    };
    const Case cases[] = {
        {{}, "tab"},
        {{"--window"}, "window"},
        {{"--dialog"}, "dialog"},
        {{"--modal"}, "modal"},
        {{"--exclusive"}, "exclusive"},
        {{"--window", "--tab"}, "tab"},
        {{"--tab", "--window"}, "tab"},
        {{"--modal", "--window"}, "modal"},
        {{"--window", "--modal"}, "modal"},
        {{"--dialog", "--exclusive"}, "exclusive"},
        {{"--exclusive", "--dialog"}, "exclusive"},
        {{"--window", "--dialog"}, "dialog"},
        {{"--window", "--window"}, "window"},
        {{"--exclusive", "--modal", "--tab", "--dialog", "--window"}, "exclusive"},
    };
    for (const Case& c : cases) {
        // The flags before the words, among them and after them mean the same.
        for (int where = 0; where < 3; ++where) {
            // Built anew each round because the insertion changes it: where 0 puts the flags
            // before t1, 1 between t1 and ../m2, and 2 after both.
            Words words = {"t1", "../m2"};
            words.insert(words.begin() + where, c.flags.begin(), c.flags.end());
            auto parsed = parse(words);
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(placement(*parsed), c.how) << ::testing::PrintToString(words);
            EXPECT_EQ(parsed->id, "t1");
            EXPECT_EQ(parsed->device.str(), "/mnt/mem/dev/m2");
        }
    }
}

TEST_F(PanelArgs, WordsResolveAgainstTheBaseExceptUnder) {
    // Both spellings of --src add to one list in order, while --into keeps a single path. From
    // /mnt/mem/dev/m1 the word ../out gives /mnt/mem/dev/out; p2 stays a bare word because it is a
    // name, not a path.
    auto parsed = parse({"t1", "--src", "a", "--src=/b", "--into", "../out", "--into", "/second", "--under", "p2"});
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->wiring.sources.size(), 2u);
    EXPECT_EQ(parsed->wiring.sources[0].str(), "/mnt/mem/dev/m1/a") << "sources need not exist";
    EXPECT_EQ(parsed->wiring.sources[1].str(), "/b");
    EXPECT_EQ(parsed->wiring.into.str(), "/mnt/mem/dev/out") << "the first --into stands";
    EXPECT_EQ(parsed->wiring.under, "p2");
    // No second positional word was given, and root is how the record says that there is no
    // device.
    EXPECT_TRUE(parsed->device.is_root());

    auto bare = parse({"view/trend"});
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->id, "view/trend");
    EXPECT_TRUE(bare->wiring.sources.empty());
    EXPECT_TRUE(bare->wiring.into.is_root());
    EXPECT_TRUE(bare->wiring.under.empty());

    auto ended = parse({"--window", "--", "--t1"});
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->id, "--t1") << "after a lone -- every word is positional";
    EXPECT_EQ(placement(*ended), "window");
    ASSERT_FALSE(parse({"--", "t1", "--src"})) << "--src is the device word there, and names no node";
}

TEST_F(PanelArgs, RefusalsComeInTheirOrderWithTheirTexts) {
    struct Case {
        Words words;
        std::string error;
    };
    const std::string count = "expected a panel kind/id and at most one device";
    // In the second row a is used up as the value of --src, which leaves no positional word to be
    // the id. The last row has three positional words as well as an unknown option, and the option
    // is reported first.
    const Case cases[] = {
        {{}, count},
        {{"--window", "--src", "a"}, count},
        {{"a", "b", "c"}, count},
        {{"t1", "nowhere"}, "/mnt/mem/dev/m1/nowhere: no such node"},
        {{"t1", "--under", "../p2"}, "an instance's name is one word, not a path"},
        {{"t1", "--under=a/b"}, "an instance's name is one word, not a path"},
        {{"t1", "--under", ".."}, "an instance's name is one word, not a path"},
        {{"t1", "--under="}, "an instance's name is one word, not a path"},
        {{"t1", "--window=yes"}, "--window: takes no value"},
        {{"t1", "--src"}, "--src needs a value — say `--src <value>`, or `--src=<value>` if it begins with a dash"},
        {{"a", "b", "c", "--frob"}, ""},
    };
    for (const Case& c : cases) {
        auto parsed = parse(c.words);
        ASSERT_FALSE(parsed) << ::testing::PrintToString(c.words);
        if (!c.error.empty())
            EXPECT_EQ(parsed.error(), c.error) << ::testing::PrintToString(c.words);
        else
            EXPECT_NE(parsed.error().find("--frob: no such option"), std::string::npos) << parsed.error();
    }
}

// Every parse is also a line: its words, quoted back, parse to the same record.
TEST_F(PanelArgs, ARecordWrittenBackAsWordsParsesTheSame) {
    // The word x y has a space and must stay one word. The relative ../m2, x y and r come back as
    // absolute paths, which is why the second parse can use another base.
    const Words lines[] = {{"t1", "../m2", "--modal", "--src", "x y", "--src=/z", "--into", "r"},
                           {"--exclusive", "k", "--under", "p"}};
    for (const Words& words : lines) {
        auto first = parse(words);
        ASSERT_TRUE(first) << first.error();
        Words again = {first->id};
        if (!first->device.is_root()) again.push_back(first->device.str());
        again.push_back(std::string("--") + zaqgui::howWord(first->how));
        for (const auto& source : first->wiring.sources) again.push_back("--src=" + source.str());
        if (!first->wiring.into.is_root()) again.push_back("--into=" + first->wiring.into.str());
        if (!first->wiring.under.empty()) again.push_back("--under=" + first->wiring.under);
        auto second = parse(again, "/elsewhere");
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(second->id, first->id);
        EXPECT_EQ(second->device, first->device);
        EXPECT_EQ(second->how, first->how);
        EXPECT_EQ(second->wiring.sources, first->wiring.sources);
        EXPECT_EQ(second->wiring.into, first->wiring.into);
        EXPECT_EQ(second->wiring.under, first->wiring.under);
    }
}

void panel_args_define(const infra::path& registration, infra::Owner& owner) {
    zaqgui::describeFaceVerb(registration, owner);
}

infra::Result<std::shared_ptr<void>> panel_args_make(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                     const std::vector<std::string>&) {
    return std::make_shared<zaqgui::NodePanel>(at, &owner);
}

// This program has no Qt application: the verb still explains itself and parses, then
// says that there is no window, and leaves nothing behind.
TEST_F(PanelArgs, TheCreateVerbWithoutAGuiExplainsAndRefuses) {
    // The kind's name becomes part of the verb's path: test/argsview under /panels gives
    // /panels/registered/test/argsview/bin/create. Publishing comes before the lookup below.
    infra::register_kind({"/panels", "test/argsview", &panel_args_define, &panel_args_make});
    infra::publish_kind_roots();
    const infra::path verb = "/panels/registered/test/argsview/bin/create";
    ASSERT_TRUE(infra::is_executable(verb));
    EXPECT_NE(infra::unchecked::read(verb).value_or("").find("instantiate this panel as /panels/live/<id>"),
              std::string::npos);

    auto sink = std::make_shared<infra::testing::Capture>();
    infra::ExecContext ctx;
    ctx.out = std::make_shared<infra::Out>(sink);
    *ctx.cwd = "/mnt/mem/dev/m1";
    auto node = infra::resolve(verb);
    ASSERT_TRUE(node);

    // The verb's name alone gets the help: the call succeeds with status 1 and the usage goes to
    // ctx.out.
    auto usage = (*node)->invoke(ctx, {"create"});
    ASSERT_TRUE(usage);
    EXPECT_EQ(*usage, 1);
    const std::string said = sink->take();
    EXPECT_NE(said.find("usage: /panels/registered/test/argsview/bin/create <id> [device]"), std::string::npos) << said;
    EXPECT_LT(said.find("usage:"), said.find("the CALLER names the instance, so it knows the address it made\n"))
        << said;

    auto refused = (*node)->invoke(ctx, {"create", "t1", "nowhere"});
    ASSERT_FALSE(refused) << "a parse error is the verb's error, not a status";
    EXPECT_EQ(refused.error(), "/mnt/mem/dev/m1/nowhere: no such node");

    // These words parse, since ../m2 exists from the cwd set above, so the verb gets as far as
    // opening. That failure is a status of 1 with its text in ctx.out, unlike the parse error
    // before it.
    for (const char* how : {"--window", "--dialog", "--tab"}) {
        auto none = (*node)->invoke(ctx, {"create", "t1", "../m2", how});
        ASSERT_TRUE(none) << none.error();
        EXPECT_EQ(*none, 1) << how;
        EXPECT_NE(sink->take().find("there is no window to open — this build has no Qt application running"),
                  std::string::npos)
            << how;
    }
    auto widget = zaqgui::createPanelWidget("test/argsview", "/mnt/mem/dev/m1", nullptr);
    ASSERT_FALSE(widget);
    EXPECT_EQ(widget.error(), "there is no window to open — this build has no Qt application running");
    EXPECT_TRUE(infra::unchecked::list_names("/panels/live").empty());
}

}  // namespace
