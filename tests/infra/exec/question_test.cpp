/*
 * Drives ask() from both ends: a caller blocks on a question while a front end handler, a second
 * thread or a raised interrupt ends it. While it is pending, the question shows as a directory
 * under the session's own, and writing the answer or cancel node there finishes the same Question
 * object the handler receives. The first outcome stands, later attempts are refused, and the
 * directory is gone once ask() returns or throws. The QuestionAnswers tests use a Question
 * directly, without a tree or a session.
 */
#include "infra/exec/question.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "../tree_fixture.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"

namespace infra {
namespace {

using namespace std::chrono_literals;
using testing::error_of;

// Gives each test a live session directory and a context with no handler and no interactive flag
// set. A test must set one of the two before ask() will publish anything.
class Ask : public testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unchecked::mkdirp(path("/tty/t"), nullptr, true));
        context.session = "/tty/t";
        context.run = std::make_shared<InterruptFlag>();
    }

    // The address of the one pending question's directory, once it is there.
    static std::string wait_for_question() {
        // Sleeps at least 1 ms per round, so it gives up after five seconds or more and returns an
        // empty string. Taking the first name is enough because a session holds one question at a
        // time.
        for (int i = 0; i < 5000; ++i) {
            auto ids = unchecked::list_names(path("/tty/t/question"));
            if (!ids.empty()) return "/tty/t/question/" + ids.front();
            std::this_thread::sleep_for(1ms);
        }
        return {};
    }

    ExecContext context;
};

TEST_F(Ask, NobodyToAnswerPublishesNothing) {
    EXPECT_EQ(error_of(ask(context, {"name?", {}, "", ""})), "no one can answer here");
    EXPECT_FALSE(exists(path("/tty/t/question")));
}

TEST_F(Ask, ASessionMustBeLive) {
    context.interactive = true;
    // The interactive flag gets past the "no one can answer here" refusal, so the missing session
    // is what stops both calls.
    for (std::string_view session : {"/tty/none", ""}) {
        context.session = session;
        EXPECT_EQ(error_of(ask(context, {"name?", {}, "", ""})), "a question needs a live session") << session;
    }
}

TEST_F(Ask, TheDirectoryShowsTheQuestionAndAnAnswerWrittenThereReturns) {
    std::string seen_dir;
    int answer_events = 0;
    context.frontend.ask = [&](std::shared_ptr<Question> question) {
        seen_dir = wait_for_question();
        const std::string d = seen_dir;
        // The id node repeats the last part of the address: for a directory ending in /question/7
        // it must read 7.
        EXPECT_EQ(unchecked::read(path(d + "/id")).value(), d.substr(d.rfind('/') + 1));
        EXPECT_EQ(unchecked::read(path(d + "/text")).value(), "which port?");
        EXPECT_EQ(unchecked::read(path(d + "/type")).value(), "choice");
        EXPECT_EQ(unchecked::read(path(d + "/initial")).value(), "2");
        EXPECT_EQ(unchecked::read(path(d + "/display")).value(), "plain");
        // Choices are numbered from 1, so the third one, ttyS2, sits at choices/3 and the initial
        // "2" means ttyS1.
        EXPECT_EQ(unchecked::list_names(path(d + "/choices")), (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(unchecked::read(path(d + "/choices/3")).value(), "ttyS2");
        EXPECT_TRUE(unchecked::stat(path(d + "/text")).readonly);
        EXPECT_TRUE(unchecked::stat(path(d + "/choices/1")).readonly);
        EXPECT_EQ(error_of(unchecked::read(path(d + "/answer"))), "not readable");
        EXPECT_EQ(error_of(unchecked::read(path(d + "/cancel"))), "not readable");
        auto answer = resolve(path(d + "/answer"));
        // The answer node refuses reads, yet a watcher on it still gets the written text as event
        // data.
        Watch watch = answer->node->add_watch(
            [&](const Event& e) {
                EXPECT_EQ(e.data, "3");
                ++answer_events;
            },
            WatchFilter{});
        EXPECT_TRUE(unchecked::write(path(d + "/answer"), "3"));
        // The write itself finishes the question; it is already closed while the handler is still
        // running.
        EXPECT_FALSE(question->is_open());
    };
    auto got = ask(context, {"which port?", {"ttyS0", "ttyS1", "ttyS2"}, "2", "plain"});
    // On failure the error text appears in angle brackets in the test output. value_or evaluates
    // its argument even on success, so error() is asked for only when there is no value.
    EXPECT_EQ(got.value_or("<" + (got ? std::string() : got.error()) + ">"), "3");
    EXPECT_EQ(answer_events, 1);
    EXPECT_FALSE(seen_dir.empty());
    EXPECT_FALSE(exists(path("/tty/t/question")));
}

TEST(QuestionAnswers, ChoiceNumbersAreChecked) {
    // A null refusal marks an accepted answer. Signs, blanks and trailing letters are refused, and
    // a number too long for an integer gets the same message as one out of range.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "answer with a displayed choice number"},
        {"4", "answer with a displayed choice number"},
        {"2x", "answer with a displayed choice number"},
        {"+2", "answer with a displayed choice number"},
        {" 2", "answer with a displayed choice number"},
        {"99999999999999999999999", "answer with a displayed choice number"},
        {"2", nullptr},
        {"02", nullptr},
        {"", nullptr},  // the initial answer, "3"
    };
    for (auto [text, refusal] : cases) {
        Question question({"pick", {"a", "b", "c"}, "3", ""});
        auto done = question.answer(text);
        if (refusal) {
            EXPECT_EQ(error_of(done), refusal) << text;
            EXPECT_TRUE(question.is_open()) << text;
        } else {
            EXPECT_TRUE(done) << text;
            // An accepted number comes back as typed, so "02" stays "02" and is not turned into
            // "2". Only the empty text is replaced, by the initial "3".
            EXPECT_EQ(question.wait(nullptr).value(), *text ? text : "3");
        }
    }
}

TEST(QuestionAnswers, TextAnswersAreBoundedAndEmptyMeansInitial) {
    Question empty({"name?", {}, "anonymous", ""});
    ASSERT_TRUE(empty.answer(""));
    EXPECT_EQ(empty.wait(nullptr).value(), "anonymous");

    Question big({"name?", {}, "", ""});
    // The limit is inclusive: 65537 bytes are refused and leave the question open, 65536 are
    // accepted.
    EXPECT_EQ(error_of(big.answer(std::string(max_answer_bytes + 1, 'x'))), "answer exceeds 65536 bytes");
    EXPECT_TRUE(big.is_open());
    ASSERT_TRUE(big.answer(std::string(max_answer_bytes, 'x')));
    EXPECT_EQ(big.wait(nullptr).value().size(), max_answer_bytes);
    EXPECT_EQ(error_of(big.answer("again")), "this question has already finished");
    EXPECT_EQ(error_of(big.cancel("late")), "this question has already finished");
    // Waiting again gives the same answer, so the refused late calls changed nothing.
    EXPECT_EQ(big.wait(nullptr).value().size(), max_answer_bytes);
}

TEST_F(Ask, CancelTakesOnlyOne) {
    context.frontend.ask = [&](std::shared_ptr<Question> question) {
        const std::string d = wait_for_question();
        // A wrong word on the cancel node is refused without ending the question, so the "1" that
        // follows still counts.
        EXPECT_EQ(error_of(unchecked::write(path(d + "/cancel"), "yes")), "write 1 to cancel this question");
        EXPECT_TRUE(question->is_open());
        EXPECT_TRUE(unchecked::write(path(d + "/cancel"), "1"));
        EXPECT_EQ(error_of(unchecked::write(path(d + "/answer"), "late")), "this question has already finished");
    };
    EXPECT_EQ(error_of(ask(context, {"name?", {}, "", ""})), "cancelled");
}

TEST_F(Ask, TheFirstAnswerStands) {
    context.frontend.ask = [&](std::shared_ptr<Question> question) {
        EXPECT_TRUE(question->answer("first"));
        EXPECT_EQ(error_of(question->answer("second")), "this question has already finished");
    };
    EXPECT_EQ(ask(context, {"name?", {}, "", ""}).value(), "first");
}

TEST_F(Ask, AnInterruptEndsTheWait) {
    std::shared_ptr<Question> kept;
    // The handler returns without answering, which leaves ask() waiting until the interrupt
    // arrives.
    context.frontend.ask = [&](std::shared_ptr<Question> question) { kept = question; };
    std::thread interrupter([&] {
        (void)wait_for_question();
        raise_interrupt(*context.run);
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(ask(context, {"name?", {}, "", ""})), "interrupted");
    interrupter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_TRUE(kept);
    EXPECT_EQ(error_of(kept->answer("late")), "this question has already finished");
    EXPECT_FALSE(exists(path("/tty/t/question")));
}

TEST_F(Ask, OneQuestionPerSessionAtATime) {
    context.frontend.ask = [&](std::shared_ptr<Question> question) {
        ExecContext other;
        other.session = "/tty/t";
        other.interactive = true;
        // Asked from inside the first question's handler, while its directory still exists. The
        // refusal must leave that first question open, as the answer below shows.
        EXPECT_EQ(error_of(ask(other, {"second?", {}, "", ""})),
                  "/tty/t/question: already exists — adopt_over replaces on purpose");
        EXPECT_TRUE(question->answer("done"));
    };
    EXPECT_EQ(ask(context, {"first?", {}, "", ""}).value(), "done");
    // The first question's directory went away when ask() returned, so the same session can ask
    // again.
    context.frontend.ask = [](std::shared_ptr<Question> question) { (void)question->answer("again"); };
    EXPECT_EQ(ask(context, {"next?", {}, "", ""}).value(), "again");
}

TEST_F(Ask, AnInteractiveContextWithoutAHandlerIsAnsweredThroughTheNode) {
    context.interactive = true;
    // The interactive flag alone is enough to publish. The answer has to come from another thread
    // because ask() blocks this one.
    std::thread person([] {
        const std::string d = wait_for_question();
        EXPECT_TRUE(unchecked::write(path(d + "/answer"), "typed"));
    });
    EXPECT_EQ(ask(context, {"name?", {}, "", ""}).value(), "typed");
    person.join();
}

TEST_F(Ask, AThrowingHandlerStillClosesTheQuestion) {
    std::shared_ptr<Question> kept;
    context.frontend.ask = [&](std::shared_ptr<Question> question) {
        kept = question;
        throw std::runtime_error("front end gone");
    };
    // The exception passes through ask() to its caller, but the question is closed on the way out.
    // A holder of the shared pointer then gets "question closed" from wait() instead of blocking.
    EXPECT_THROW((void)ask(context, {"name?", {}, "", ""}), std::runtime_error);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->is_open());
    EXPECT_EQ(kept->wait(nullptr).error(), "question closed");
    EXPECT_FALSE(exists(path("/tty/t/question")));
}

}  // namespace
}  // namespace infra
