/*
 * Checks how a Lua script asks a person something, through ask, choose, asking, session,
 * questions, draw and keys. Each test first fills in the hooks of context.frontend (a line reader,
 * a dialog, a question handler or a key source), then evaluates Lua and compares the results as
 * tab-joined text. With no hook able to answer, a call returns nil and a reason instead of
 * waiting. The fixtures differ in the route an answer takes: lines read directly, questions put
 * through a live session, or keys read one at a time. Two tests raise an interrupt from a second
 * thread, because the script call blocks the test's own thread.
 */
#include <chrono>
#include <deque>
#include <thread>

#include "infra/exec/interrupt.hpp"
#include "infra/exec/keys.hpp"
#include "infra/exec/question.hpp"
#include "infra/tree/ops.hpp"

#include "lua_fixture.hpp"

namespace console::lua::testing {
namespace {

class Questions : public LuaTest {
protected:
    // A line reader that answers from a list; nothing left is the end of input.
    void answers(std::deque<std::string> lines) {
        // Replaces whatever is left of an earlier list. The reader captures this and takes from
        // pending on each call, so a test can call answers again to start afresh.
        pending = std::move(lines);
        context.frontend.read_line = [this](std::string_view prompt) -> std::optional<std::string> {
            prompts.emplace_back(prompt);
            if (pending.empty()) return std::nullopt;
            std::string line = pending.front();
            pending.pop_front();
            return line;
        };
    }
    std::deque<std::string> pending;
    // Holds each prompt the reader was given, in order, so back() is the one from the latest
    // question.
    std::vector<std::string> prompts;
};

TEST_F(Questions, AskReadsALineOrTellsNobodyIsThere) {
    // Runs before answers() installs a reader, which is why the refusal with its reason comes
    // back.
    EXPECT_EQ(eval("ask('name?')"), "nil\tno one can answer here");
    answers({"Ada"});
    EXPECT_EQ(eval("ask('name? ')"), "Ada");
    EXPECT_EQ(prompts.back(), "name? ");
    // The list is used up by now, so the reader reports end of input. That gives a single nil,
    // where having no reader gives nil and a reason; counting the results tells the two apart.
    EXPECT_EQ(eval("select('#', ask())"), "1");
    EXPECT_EQ(prompts.back(), "");
}

TEST_F(Questions, ChooseCountsFromOneAndPreselects) {
    // The empty list is refused first: no reader exists here either, yet the reason is about the
    // choices.
    EXPECT_EQ(eval("choose('t', {})"), "nil\tnothing to choose from");
    EXPECT_EQ(eval("choose('t', {'a'})"), "nil\tno one can answer here");
    // One empty line for each of the three starting values below, then "2" for the list with the
    // nil title. An empty line accepts the preselected choice. With three choices 0, 7 and -1 are
    // all out of range, and each one falls back to 1.
    answers({"", "", "", "2"});
    for (const char* initial : {"0", "7", "-1"})
        EXPECT_EQ(quiet(std::string("choose('t', {'a', 'b', 'c'}, ") + initial + ")"), "1") << initial;
    // Choices need not be strings: the number is accepted and the table is shown through its
    // __tostring, as the next check finds in the output.
    ASSERT_TRUE(run("picked = choose(nil, {1, setmetatable({}, {__tostring = function() return 'shown' end})})"));
    EXPECT_NE(out->joined().find("2)\033[0m shown"), std::string::npos);
    EXPECT_EQ(eval("picked"), "2");
    EXPECT_EQ(eval("choose('t', {'a'}, 1, 'loud')"), "nil\t'loud' is not one of `ui`, `cli`, `cursor`, `plain`");
}

TEST_F(Questions, ChooseAsksTheDialogInAWindow) {
    context.frontend.kind = infra::Frontend::graphical;
    std::vector<std::string> shown;
    // The dialog accepts whatever was preselected by returning initial, so the 2 given in Lua must
    // come back as 2. The title is appended after the choices, which is why back() finds it.
    context.frontend.choose_dialog = [&shown](std::string_view title, const std::vector<std::string>& choices,
                                              std::size_t initial,
                                              std::span<const infra::ChoiceHeading>) -> std::optional<std::size_t> {
        shown = choices;
        shown.emplace_back(title);
        return initial;
    };
    EXPECT_EQ(eval("choose('pick', {'x', 'y'}, 2)"), "2");
    EXPECT_EQ(shown.back(), "pick");
    // The three results are the way a choice would be put now, the display in force and the
    // drawing mode. A window with a dialog turns `ui` into "dialog"; the table in
    // AskingLastsForTheRun shows `cli` turning into "plain".
    EXPECT_EQ(eval("asking()"), "dialog\tui\tcursor");
    // Without a line reader the plain list gets no answer.
    EXPECT_EQ(eval("choose('pick', {'x', 'y'}, 2, 'cli')"), "nil\tcancelled");
}

TEST_F(Questions, AskingLastsForTheRun) {
    // Each row is a run of its own. The first sets `cli`, yet the second finds `ui` again, so a
    // setting ends with its run. The third sets and reads within one run and therefore sees
    // "plain".
    expect_results({
        {"asking('cli')", "plain\tcli\tcursor"},
        {"(select(2, asking()))", "ui"},
        {"(function() asking('plain') return select(3, asking()) end)()", "plain"},
        {"asking('loud')", "nil\t'loud' is not one of `ui`, `cli`, `cursor`, `plain`"},
    });
    // The setting of `plain` above must not leak into the drawing mode that the context holds.
    EXPECT_EQ(context.presentation.draw->load(), infra::Draw::cursor);
}

TEST_F(Questions, SessionQuestionsAndDraw) {
    EXPECT_EQ(eval("session()"), "nil");
    context.session = "/tty/x";
    EXPECT_EQ(eval("session()"), "/tty/x");
    EXPECT_EQ(eval("questions()"), "false");
    context.interactive = true;
    EXPECT_EQ(eval("questions()"), "true");
    // Drops earlier output so that writes[0] is the first draw. Lua's \27 is decimal and C++'s
    // \033 octal, both the escape byte, which draw must pass on unchanged.
    out->clear();
    ASSERT_TRUE(run("draw('\\27[2Jhi') draw('')"));
    ASSERT_EQ(out->writes.size(), 2u);
    EXPECT_EQ(out->writes[0], "\033[2Jhi");
    EXPECT_EQ(eval("keys()"), "nil");
}

// Questions put through the session, to a handler that answers (or not) at once.
class SessionQuestions : public LuaTest {
protected:
    // The handler settles the question before it returns, so the asking script must cope with an
    // answer that is there before it starts to wait. It reads reply at each question, which lets a
    // test change the answer between calls, and "<cancel>" stands for a refusal.
    void SetUp() override {
        live_session();
        context.frontend.ask = [this](std::shared_ptr<infra::Question> question) {
            asked.push_back(question);
            if (reply == "<cancel>")
                (void)question->cancel("cancelled");
            else
                (void)question->answer(reply);
        };
    }
    // Shares ownership, so a question's fields can still be checked after the script has finished
    // with it.
    std::vector<std::shared_ptr<infra::Question>> asked;
    std::string reply = "Ada";
};

TEST_F(SessionQuestions, AskPutsTheTextInitialAndDisplay) {
    EXPECT_EQ(eval("questions()"), "true");
    EXPECT_EQ(eval("ask('name?', 'Bob', 'cursor')"), "Ada");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]->text, "name?");
    EXPECT_EQ(asked[0]->initial, "Bob");
    EXPECT_EQ(asked[0]->display, "cursor");
    EXPECT_TRUE(asked[0]->choices.empty());
    // An empty answer is still an answer: the result is an empty string, not nil. Called without
    // arguments, ask sends an empty text and the display "plain", while choose defaults to
    // "cursor".
    reply = "";
    EXPECT_EQ(eval("ask()"), "");
    EXPECT_EQ(asked[1]->text, "");
    EXPECT_EQ(asked[1]->display, "plain");
    reply = "<cancel>";
    EXPECT_EQ(eval("ask('again?')"), "nil\tcancelled");
    // The question is gone from the session once answered.
    EXPECT_FALSE(infra::exists(infra::path(std::string(context.session) + "/question")));
}

TEST_F(SessionQuestions, ChooseAsksWithNumberedChoices) {
    // The session carries text both ways: the preselected 2 travels as "2" and the reply "3"
    // becomes choice 3. A nil preselection is sent as "1".
    reply = "3";
    EXPECT_EQ(eval("choose('pick', {'a', 'b', 'c'}, 2)"), "3");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]->text, "pick");
    EXPECT_EQ(asked[0]->choices, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(asked[0]->initial, "2");
    EXPECT_EQ(asked[0]->display, "cursor");
    EXPECT_EQ(eval("choose('pick', {'a', 'b', 'c'}, nil, 'plain')"), "3");
    EXPECT_EQ(asked[1]->initial, "1");
    EXPECT_EQ(asked[1]->display, "plain");
}

TEST_F(SessionQuestions, AnInterruptEndsTheWait) {
    // With no handler nobody settles the question, so only the interrupt raised after 30 ms can
    // end the wait.
    context.frontend.ask = nullptr;
    context.interactive = true;
    std::thread raiser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        infra::raise_interrupt(*context.run);
    });
    EXPECT_EQ(quiet("ask('still there?')"), "nil\tinterrupted");
    // Joined first, so that the raising thread is finished before the leftover interrupt is
    // consumed.
    raiser.join();
    infra::consume_interrupt(*context.run);
}

// Keys typed ahead, handed out one per call; counts how long each call was asked to wait.
class TypedKeys final : public infra::Keys {
public:
    explicit TypedKeys(std::deque<std::string> keys) : keys_(std::move(keys)) {}
    std::optional<std::string> next(double timeout_seconds) override {
        // Held through the sleep below as well. The tests read and change the members without it,
        // so they must do that only while no script is inside next.
        std::lock_guard lock(mutex_);
        ++calls;
        longest_wait = std::max(longest_wait, timeout_seconds);
        if (keys_.empty()) {
            // Waits out the full timeout as a real key source would, so a caller that polls does
            // not spin.
            std::this_thread::sleep_for(std::chrono::duration<double>(timeout_seconds));
            return std::nullopt;
        }
        std::string key = keys_.front();
        keys_.pop_front();
        return key;
    }
    std::uint64_t rows() override { return 24; }
    std::uint64_t columns() override { return 80; }

    std::mutex mutex_;
    std::deque<std::string> keys_;
    int calls = 0;
    double longest_wait = 0;
};

class Keys : public LuaTest {
protected:
    void SetUp() override {
        // Every call hands out the same source, so its use count shows whether Lua still holds on
        // to it.
        context.frontend.open_keys = [this]() -> std::shared_ptr<infra::Keys> {
            ++opened;
            return source;
        };
    }
    std::shared_ptr<TypedKeys> source = std::make_shared<TypedKeys>(std::deque<std::string>{"up", "q"});
    int opened = 0;
};

TEST_F(Keys, NextGivesTypedKeysThenTimesOut) {
    ASSERT_TRUE(run("k = keys()"));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(eval("k:next()"), "up");
    EXPECT_EQ(eval("k:next(0)"), "q");
    // Running out of time gives one nil with no reason, unlike an interrupt, which adds one.
    EXPECT_EQ(eval("select('#', k:next(0))"), "1");
    const int before = source->calls;
    EXPECT_EQ(eval("k:next(0)"), "nil");
    EXPECT_EQ(source->calls, before + 1);  // a zero timeout looks exactly once
    EXPECT_EQ(eval("k:size()"), "24\t80");
    // size() gives rows before columns, but the text form puts columns first.
    EXPECT_EQ(eval("tostring(k)"), "keys(80×24)");
    EXPECT_EQ(eval("getmetatable(k)"), "locked");
}

TEST_F(Keys, WaitsInShortSlicesAndStopsOnInterrupt) {
    source->keys_.clear();
    ASSERT_TRUE(run("k = keys()"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(eval("k:next(0.1)"), "nil");
    // Allows 5 ms less than the 100 ms asked for, to absorb timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    // No single wait on the source may exceed 20 ms. The long wait is cut into slices so that an
    // interrupt is noticed between them.
    EXPECT_LE(source->longest_wait, 0.02);
    std::thread raiser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        infra::raise_interrupt(*context.run);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(quiet("k:next()"), "nil\tinterrupted");
    raiser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Reporting the interrupt also clears it, so it does not stop the next call too.
    EXPECT_FALSE(context.run->raised.load());
}

TEST_F(Keys, TimeoutsMustBeFiniteAndInRange) {
    ASSERT_TRUE(run("k = keys()"));
    // The pattern picks the reason out of the parentheses of Lua's argument error. It is argument
    // 2 because k itself is the first.
    for (const char* bad : {"math.huge", "0/0", "2305843010"})
        EXPECT_EQ(eval(std::string("select(2, pcall(k.next, k, ") + bad + ")):match('#2 .*%((.*)%)')"),
                  "timeout must be finite and within the clock range")
            << bad;
    // Still "up", the first key: the refused calls took nothing from the source.
    EXPECT_EQ(eval("k:next(-1)"), "up");  // negative: no deadline
}

TEST_F(Keys, ClosingLetsTheKeySourceGo) {
    ASSERT_TRUE(run("k = keys()"));
    // One reference belongs to the fixture and one to the Lua object. A count of 1 below means Lua
    // has let go, whether by close (which may be repeated), by leaving a `<close>` scope or by
    // garbage collection.
    EXPECT_EQ(source.use_count(), 2);
    ASSERT_TRUE(run("k:close() k:close()"));
    EXPECT_EQ(source.use_count(), 1);
    EXPECT_EQ(eval("k:size()"), "0\t0");
    EXPECT_EQ(eval("tostring(k)"), "keys(0×0)");
    EXPECT_EQ(eval("select('#', k:next())"), "1");
    ASSERT_TRUE(run("do local k2 <close> = keys() end"));
    EXPECT_EQ(source.use_count(), 1);
    ASSERT_TRUE(run("keys() collectgarbage() collectgarbage()"));
    EXPECT_EQ(source.use_count(), 1);
}

TEST_F(Keys, NoKeysWithoutAKeySource) {
    // A hook that yields no source and a missing hook look the same to the script.
    context.frontend.open_keys = [] { return std::shared_ptr<infra::Keys>(); };
    EXPECT_EQ(eval("keys()"), "nil");
    context.frontend.open_keys = nullptr;
    EXPECT_EQ(eval("keys()"), "nil");
}

}  // namespace
}  // namespace console::lua::testing
