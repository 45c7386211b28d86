#include <deque>

#include "lua_fixture.hpp"

namespace console::lua::testing {
namespace {

class Questions : public LuaTest {
protected:
    // A line reader that answers from a list; nothing left is the end of input.
    void answers(std::deque<std::string> lines) {
        pending = std::move(lines);
        context.read_line = [this](std::string_view prompt) -> std::optional<std::string> {
            prompts.emplace_back(prompt);
            if (pending.empty()) return std::nullopt;
            std::string line = pending.front();
            pending.pop_front();
            return line;
        };
    }
    std::deque<std::string> pending;
    std::vector<std::string> prompts;
};

TEST_F(Questions, AskReadsALineOrTellsNobodyIsThere) {
    EXPECT_EQ(eval("ask('name?')"), "nil\tno one can answer here");
    answers({"Ada"});
    EXPECT_EQ(eval("ask('name? ')"), "Ada");
    EXPECT_EQ(prompts.back(), "name? ");
    EXPECT_EQ(eval("select('#', ask())"), "1");
    EXPECT_EQ(prompts.back(), "");
}

TEST_F(Questions, ChooseCountsFromOneAndPreselects) {
    EXPECT_EQ(eval("choose('t', {})"), "nil\tnothing to choose from");
    EXPECT_EQ(eval("choose('t', {'a'})"), "nil\tno one can answer here");
    answers({"", "", "", "2"});
    for (const char* initial : {"0", "7", "-1"})
        EXPECT_EQ(quiet(std::string("choose('t', {'a', 'b', 'c'}, ") + initial + ")"), "1") << initial;
    ASSERT_TRUE(run("picked = choose(nil, {1, setmetatable({}, {__tostring = function() return 'shown' end})})"));
    EXPECT_NE(out->joined().find("2) shown"), std::string::npos);
    EXPECT_EQ(eval("picked"), "2");
    EXPECT_EQ(eval("choose('t', {'a'}, 1, 'loud')"), "nil\t'loud' is not one of `ui`, `cli`, `cursor`, `plain`");
}

TEST_F(Questions, ChooseAsksTheDialogInAWindow) {
    context.front = 2;
    std::vector<std::string> shown;
    context.choose_dialog = [&shown](std::string_view title, const std::vector<std::string>& choices,
                                     std::size_t initial) -> std::optional<std::size_t> {
        shown = choices;
        shown.emplace_back(title);
        return initial;
    };
    EXPECT_EQ(eval("choose('pick', {'x', 'y'}, 2)"), "2");
    EXPECT_EQ(shown.back(), "pick");
    EXPECT_EQ(eval("asking()"), "dialog\tui\tcursor");
    EXPECT_EQ(eval("choose('pick', {'x', 'y'}, 2, 'cli')"), "nil\tno one can answer here");
}

TEST_F(Questions, AskingLastsForTheRun) {
    EXPECT_EQ(eval("asking('cli')"), "plain\tcli\tcursor");
    EXPECT_EQ(eval("(select(2, asking()))"), "ui");
    EXPECT_EQ(eval("(function() asking('plain') return select(3, asking()) end)()"), "plain");
    EXPECT_EQ(eval("asking('loud')"), "nil\t'loud' is not one of `ui`, `cli`, `cursor`, `plain`");
    EXPECT_EQ(context.presentation.draw->load(), infra::Draw::cursor);
}

TEST_F(Questions, SessionQuestionsAndDraw) {
    EXPECT_EQ(eval("session()"), "nil");
    context.session = "/tty/x";
    EXPECT_EQ(eval("session()"), "/tty/x");
    EXPECT_EQ(eval("questions()"), "false");
    context.interactive = true;
    EXPECT_EQ(eval("questions()"), "true");
    out->clear();
    ASSERT_TRUE(run("draw('\\27[2Jhi') draw('')"));
    ASSERT_EQ(out->writes.size(), 2u);
    EXPECT_EQ(out->writes[0], "\033[2Jhi");
    EXPECT_EQ(eval("keys()"), "nil");
}

}  // namespace
}  // namespace console::lua::testing
