/*
 * Checks which route choose() takes to put a list of choices before someone, and what index or
 * error text comes back. The fixture builds a context with a session directory, an interrupt flag,
 * presentation cells and an in-memory screen. Each test then plugs in the front-end callbacks it
 * needs, calls choose() and looks at the result, the prompts and the last text written. Typed
 * answers and question defaults count from 1, while the index passed in and returned counts from
 * 0, so many expected pairs differ by one.
 */
#include "infra/exec/choose.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../tree_fixture.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/exec/question.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"

namespace infra {
namespace {

const std::vector<std::string> ports{"ttyS0", "ttyS1", "ttyS2"};

class Choose : public testing::TreeTest {
protected:
    void SetUp() override {
        // The directory named by context.session has to exist: the headings test lists the open
        // question under /tty/c/question.
        ASSERT_TRUE(unchecked::mkdirp(path("/tty/c"), nullptr, true));
        context.session = "/tty/c";
        // Two tests dereference this flag from inside a callback to raise an interrupt while
        // choose() is waiting, so it must not be null.
        context.run = std::make_shared<InterruptFlag>();
        // Both presentation settings are shared cells, which lets a test store a new value between
        // two calls on the same context.
        context.presentation.dialog = std::make_shared<std::atomic<Dialog>>(Dialog::ui);
        context.presentation.draw = std::make_shared<std::atomic<Draw>>(Draw::cursor);
        // Reading the screen gives only the latest text written, not a transcript. The exact
        // comparisons below depend on that.
        screen = std::make_shared<MemValue>();
        context.out = std::make_shared<Out>(screen);
    }

    // A person who types the given line (or ends input with nothing), then ends input.
    void types(std::optional<std::string> line) {
        // The queue sits behind a shared_ptr so that copies of the callback drain the same input,
        // and so that a non-mutable lambda can pop from it.
        auto left = std::make_shared<std::deque<std::optional<std::string>>>();
        left->push_back(std::move(line));
        context.frontend.read_line = [this, left](std::string_view prompt) -> std::optional<std::string> {
            prompts.emplace_back(prompt);
            // An empty queue means end of input, so each call to types() is good for a single
            // answer.
            if (left->empty()) return std::nullopt;
            auto next = std::move(left->front());
            left->pop_front();
            return next;
        };
    }

    ExecContext context;
    std::shared_ptr<MemValue> screen;
    std::vector<std::string> prompts;
};

// A reader with a valid-looking answer is present, so the refusal can only come from the empty
// list. The empty prompts show that the reader was not consulted.
TEST_F(Choose, NothingToChooseFromWhateverTheContext) {
    types("1");
    std::string error;
    EXPECT_FALSE(choose(context, "port", {}, 0, {}, &error));
    EXPECT_EQ(error, "nothing to choose from");
    EXPECT_TRUE(prompts.empty());
}

TEST_F(Choose, NoOneCanAnswerAContextWithoutReaderDialogOrQuestions) {
    std::string error;
    EXPECT_FALSE(choose(context, "port", ports, 0, {}, &error));
    EXPECT_EQ(error, "no one can answer here");
}

TEST_F(Choose, TheNumberedListPrintsThenReadsANumber) {
    // The default index is 1, so an empty line gives 1. "3" and "03" both give 2, since leading
    // zeros are accepted, while signs, surrounding blanks, 0 and 4 (one past the three ports) are
    // not answers.
    const std::pair<std::optional<std::string>, std::optional<std::size_t>> cases[] = {
        {"", 1},
        {"3", 2},
        {"03", 2},
        {"0", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"4", std::nullopt},
        {"x", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [line, index] : cases) {
        types(line);
        // types() replaces the reader but leaves earlier prompts in place, so the count below
        // needs a fresh start for each row.
        prompts.clear();
        std::string error;
        EXPECT_EQ(choose(context, "Port", ports, 1, {}, &error), index) << line.value_or("<end>");
        if (!index) {
            EXPECT_EQ(error, "cancelled") << line.value_or("<end>");
        }
        // An answer the list does not know asks again; here input then ends.
        EXPECT_EQ(prompts.size(), line && !index ? 2u : 1u) << line.value_or("<end>");
    }
    // The last row ends input at its first prompt, so nothing was written after the list and the
    // screen still holds it whole.
    EXPECT_EQ(screen->read().value(),
              "\033[1mPort\033[0m\n  \033[92m1)\033[0m ttyS0\n  \033[92m2)\033[0m ttyS1\n  \033[92m3)\033[0m ttyS2\n");
    // The default index 1 is shown to the person as 2.
    EXPECT_EQ(prompts.front(), "[2]: ");
}

// The reader records the screen at the moment of each read. The first snapshot precedes any
// answer, the second follows "9" and the third follows "x"; "3" then gives index 2 and ends the
// exchange.
TEST_F(Choose, AMistypedAnswerIsToldAndAskedAgain) {
    auto left = std::make_shared<std::deque<std::string>>(std::deque<std::string>{"9", "x", "3"});
    std::vector<std::string> shown;
    context.frontend.read_line = [&, left](std::string_view) -> std::optional<std::string> {
        shown.push_back(screen->read().value());
        if (left->empty()) return std::nullopt;
        auto next = left->front();
        left->pop_front();
        return next;
    };
    EXPECT_EQ(choose(context, "Port", ports, 0, {}, nullptr), 2u);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1], "\033[93m'9' is not one of 1 to 3\033[0m\n");
    EXPECT_EQ(shown[2], "\033[93m'x' is not one of 1 to 3\033[0m\n");
}

// This reader never ends input and keeps returning an unknown answer. If choose() did not look at
// the interrupt flag before asking again, the test would loop forever.
TEST_F(Choose, AnInterruptLeavesTheListInsteadOfAskingAgain) {
    context.frontend.read_line = [&](std::string_view) -> std::optional<std::string> {
        raise_interrupt(*context.run);
        return std::string("x");
    };
    std::string error;
    EXPECT_FALSE(choose(context, "Port", ports, 0, {}, &error));
    EXPECT_EQ(error, "cancelled");
}

// Index 7 lies outside the three ports, so the default falls back to index 0, prompted as 1.
TEST_F(Choose, ADefaultPastTheEndIsTheFirst) {
    types("");
    EXPECT_EQ(choose_numbered(context, "Port", ports, 7), 0U);
    EXPECT_EQ(prompts.back(), "[1]: ");
}

TEST_F(Choose, AWindowWithADialogChooserAsksThroughIt) {
    context.frontend.kind = infra::Frontend::graphical;
    // 99 is neither the index passed in nor a valid one, so the 0 checked later must have been set
    // by the callback. It also shows that the default of 5 was reduced to 0 before the dialog saw
    // it.
    std::size_t offered = 99;
    context.frontend.choose_dialog = [&](std::string_view title, const std::vector<std::string>& choices,
                                         std::size_t initial,
                                         std::span<const ChoiceHeading>) -> std::optional<std::size_t> {
        EXPECT_EQ(title, "Port");
        EXPECT_EQ(choices, ports);
        offered = initial;
        return 2;
    };
    // This line stays unread during the dialog call and is consumed by the next choose(), whose
    // override asks for the numbered list.
    types("1");
    EXPECT_EQ(choose(context, "Port", ports, 5), 2U);
    EXPECT_EQ(offered, 0U);
    EXPECT_TRUE(prompts.empty());

    // With cli on the session, or as the override, the list is numbered instead.
    EXPECT_EQ(choose(context, "Port", ports, 0, {Dialog::cli, std::nullopt}), 0U);
    // The earlier line is used up. Without a new one the reader would report end of input and
    // choose() would return nothing.
    types("1");
    context.presentation.dialog->store(Dialog::cli);
    EXPECT_EQ(choose(context, "Port", ports, 0), 0U);
    // prompts was not cleared in between, so the two numbered calls add up to 2.
    EXPECT_EQ(prompts.size(), 2U);
}

// The draw cell says cursor, but no cursor_handler is set, so the typed "2" is read from the
// numbered list and gives index 1.
TEST_F(Choose, ATerminalWithoutACursorHandlerShowsThePlainList) {
    context.frontend.kind = infra::Frontend::terminal;
    types("2");
    EXPECT_EQ(choose(context, "Port", ports, 0), 1U);
    EXPECT_EQ(prompts.size(), 1U);
}

TEST_F(Choose, WhoAnswersQuestionsGetsAChoiceQuestion) {
    std::string display, initial, type;
    // The callback answers before it returns, so choose() must cope with a question that is
    // already settled when it starts to wait. The default index 2 travels as the string "3".
    context.frontend.ask = [&](std::shared_ptr<Question> question) {
        display = question->display;
        initial = question->initial;
        EXPECT_EQ(question->text, "Port");
        EXPECT_EQ(question->choices, ports);
        EXPECT_TRUE(question->answer(""));  // the default
    };
    EXPECT_EQ(choose(context, "Port", ports, 2), 2U);
    EXPECT_EQ(initial, "3");
    EXPECT_EQ(display, "cursor");  // no front end has spoken, and the session draws with a cursor

    context.frontend.ask = [](std::shared_ptr<Question> question) { (void)question->cancel("cancelled"); };
    std::string error;
    EXPECT_FALSE(choose(context, "Port", ports, 0, {}, &error));
    EXPECT_EQ(error, "cancelled");

    // The question is neither answered nor cancelled here, so the raised flag alone has to end the
    // wait. This route reports "interrupted", whereas the numbered list reports "cancelled".
    context.frontend.ask = [&](std::shared_ptr<Question>) { raise_interrupt(*context.run); };
    EXPECT_FALSE(choose(context, "Port", ports, 0, {}, &error));
    EXPECT_EQ(error, "interrupted");
}

TEST_F(Choose, TheDisplayHintFollowsTheFrontAndThePresentation) {
    // The body is irrelevant, as the rows only vary whether a reader is set. display is filled in
    // by ask alone, so each row also shows that ask is preferred to a dialog or cursor reader.
    auto dialog = [](std::string_view, const std::vector<std::string>&, std::size_t,
                     std::span<const ChoiceHeading>) -> std::optional<std::size_t> { return 0; };
    struct Case {
        Frontend::Kind front;
        Dialog dialog;
        Draw draw;
        bool has_dialog;
        bool has_cursor;
        PresentationOverride override_;
        const char* display;
    };
    // An override beats the cell it covers: with Dialog::cli the graphical rows drop from "dialog"
    // to whatever draw says, and a Draw::plain override beats a cursor cell. A terminal reports
    // "cursor" even without a cursor handler, because the hint is for whoever answers the
    // question.
    const Case cases[] = {
        {Frontend::graphical, Dialog::ui, Draw::plain, true, false, {}, "dialog"},
        {Frontend::graphical, Dialog::ui, Draw::plain, true, false, {Dialog::cli, std::nullopt}, "plain"},
        {Frontend::graphical, Dialog::ui, Draw::cursor, true, false, {Dialog::cli, std::nullopt}, "cursor"},
        {Frontend::graphical, Dialog::ui, Draw::plain, false, false, {}, "plain"},
        {Frontend::terminal, Dialog::ui, Draw::cursor, false, false, {}, "cursor"},
        {Frontend::terminal, Dialog::ui, Draw::cursor, false, true, {std::nullopt, Draw::plain}, "plain"},
        {Frontend::terminal, Dialog::cli, Draw::cursor, false, true, {}, "cursor"},
        {Frontend::none, Dialog::ui, Draw::plain, true, true, {}, "plain"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n++);
        context.frontend.kind = c.front;
        context.presentation.dialog->store(c.dialog);
        context.presentation.draw->store(c.draw);
        context.frontend.choose_dialog = c.has_dialog ? ChoiceReader(dialog) : ChoiceReader();
        context.frontend.cursor_handler = c.has_cursor ? ChoiceReader(dialog) : ChoiceReader();
        std::string display;
        context.frontend.ask = [&](std::shared_ptr<Question> question) {
            display = question->display;
            (void)question->answer("1");
        };
        EXPECT_EQ(choose(context, "Port", ports, 0, c.override_), 0U);
        EXPECT_EQ(display, c.display);
    }
}

// A sectioned menu reaches every form with its headings beside the choices, which stay the
// fields alone: the dialog, the cursor menu and a question, whose node names each section.
TEST_F(Choose, EveryFormGetsTheHeadingsAndOffersOnlyTheChoices) {
    // A heading's number is the index of the choice it stands before, so Sensor precedes index 2,
    // ttyS2.
    const std::vector<ChoiceHeading> headings{{0, "Motor"}, {2, "Sensor"}};
    std::vector<std::string> offered;
    std::vector<ChoiceHeading> given;
    auto reader = [&](std::string_view, const std::vector<std::string>& choices, std::size_t,
                      std::span<const ChoiceHeading> shown) -> std::optional<std::size_t> {
        offered = choices;
        given.assign(shown.begin(), shown.end());
        return 1;
    };
    struct Case {
        const char* what;
        Frontend::Kind front;
        bool dialog;
        bool cursor;
        bool question;
    } cases[] = {
        {"dialog", Frontend::graphical, true, false, false},
        {"cursor menu", Frontend::terminal, false, true, false},
        {"question", Frontend::none, false, false, true},
    };
    for (const Case& c : cases) {
        offered.clear();
        given.clear();
        context.frontend.kind = c.front;
        context.frontend.choose_dialog = c.dialog ? ChoiceReader(reader) : ChoiceReader();
        context.frontend.cursor_handler = c.cursor ? ChoiceReader(reader) : ChoiceReader();
        std::string section;
        // A callback left over from another row would take the question away from the dialog or
        // cursor reader under test.
        context.frontend.ask = {};
        if (c.question) {
            context.frontend.ask = [&](std::shared_ptr<Question> question) {
                offered = question->choices;
                given = question->headings;
                // The node is read while the question is still open. Its headings are named by the
                // number shown to the person, so index 2 is found under "3". If there is not
                // exactly one question, section stays empty and the check below fails.
                auto asked = unchecked::list_names(path("/tty/c/question"));
                if (asked.size() == 1)
                    section = unchecked::read(path("/tty/c/question") / asked[0] / "headings" / "3").value_or("");
                (void)question->answer("2");
            };
        }
        EXPECT_EQ(choose(context, "Params", ports, 0, {}, nullptr, headings), 1U) << c.what;
        EXPECT_EQ(offered, ports) << c.what;
        EXPECT_EQ(given, headings) << c.what;
        if (c.question) {
            EXPECT_EQ(section, "Sensor") << c.what;
        }
    }
}

TEST(ChoiceStyle, WordsAndDecisions) {
    EXPECT_STREQ(choice_style_name(ChoiceStyle::dialog), "dialog");
    EXPECT_STREQ(choice_style_name(ChoiceStyle::cursor), "cursor");
    // A value outside the enumeration falls back to "plain" rather than a null or stray pointer.
    EXPECT_STREQ(choice_style_name(static_cast<ChoiceStyle>(9)), "plain");
    ExecContext bare;  // no front end has attached yet
    EXPECT_EQ(choice_style(bare), ChoiceStyle::plain);
    bare.frontend.kind = infra::Frontend::terminal;
    // The handler is never called here; that one is set is enough to make the style cursor.
    bare.frontend.cursor_handler = [](std::string_view, const std::vector<std::string>&, std::size_t,
                                      std::span<const ChoiceHeading>) { return std::optional<std::size_t>(); };
    EXPECT_EQ(choice_style(bare), ChoiceStyle::cursor);  // a context without cells starts at ui and cursor
}

}  // namespace
}  // namespace infra
