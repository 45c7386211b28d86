/*
 * Exercises the bridge between worker threads, which block in terminal calls, and the GUI thread,
 * where the widget and the dialogs live. The test body is the GUI thread: it starts a blocking
 * call with std::async, lets the event loop run until the widget shows the request, and then
 * supplies the input through the bridge. Waiting on a future while its request still needs the
 * loop would block the very thread the worker is waiting for. Closing the bridge releases the
 * calls that wait and makes later ones end at once.
 */
#include "plugins/console/cpp/qt/repl_session.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/question.hpp"
#include "plugins/console/cpp/qt/choose_dialog.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"
#include "tests/zaqgui/support/soon.hpp"

namespace {

using namespace std::chrono_literals;

// Answers a modal dialog of type D whenever one shows: on a loaded machine a single shot
// can fire before the dialog exists. The dialog runs its own event loop, where the timer fires.
template <typename D, typename F>
std::unique_ptr<QTimer> answer_dialogs(F answer) {
    auto timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, [answer] {
        // With no modal widget, or one of another type, the cast gives null and the timer tries
        // again on its next tick.
        if (auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget())) answer(dialog);
    });
    // The timer repeats until its owner is destroyed. A test drops one answerer before it starts
    // the next, or the first could answer a dialog meant for the second.
    timer->start(10);
    return timer;
}

// Closes the bridge when a test leaves, before its futures go, so no worker is still
// waiting for the GUI thread that waits for it.
struct ReleaseWorkers {
    console::ReplSession& bridge;
    ~ReleaseWorkers() { bridge.close(); }
};

class ReplSessionTest : public ::testing::Test {
protected:
    console::ConsoleWidget widget;
    infra::InterruptFlag run;
    // Keeps pointers to the widget and the flag, so both are declared before it and destroyed
    // after it.
    console::ReplSession bridge{&widget, &run};
    console::TermIo io = bridge.io();
};

TEST_F(ReplSessionTest, CommandsAreTakenOnlyAtTheMainPrompt) {
    auto busy = "the session is busy or answering a question; finish or cancel that operation first";
    EXPECT_EQ(bridge.submit_command("ls").error(), busy);  // nobody reads

    // read_command is the main prompt, the one place where submit_command is accepted. The
    // read_line call further down also shows a prompt, yet commands are refused there and
    // submit_input has to answer it.
    auto command = std::async(std::launch::async, [&] { return io.read_command("> "); });
    ASSERT_SOON(widget.inputActive(), 10000);
    EXPECT_EQ(widget.prompt(), "> ");
    EXPECT_TRUE(bridge.submit_command(QString::fromUtf8("ls \xc3\xa9")).has_value());
    EXPECT_EQ(bridge.submit_command("again").error(), busy);  // one line is waiting already
    EXPECT_EQ(command.get(), "ls \xc3\xa9");

    auto plain = std::async(std::launch::async, [&] { return io.frontend.read_line(">> "); });
    ASSERT_SOON(widget.prompt() == ">> ", 10000);
    EXPECT_EQ(bridge.submit_command("ls").error(), busy);
    bridge.submit_input("typed");
    EXPECT_EQ(plain.get(), "typed");

    bridge.submit_input("dropped");  // nobody waits
    bridge.close();
    EXPECT_EQ(io.frontend.read_line("> "), std::nullopt);
    EXPECT_EQ(bridge.submit_command("ls").error(), "the console is closing");
}

TEST_F(ReplSessionTest, OutputIsQueuedToTheWidget) {
    // Even from the GUI thread the text is queued, so the document stays empty until the event
    // loop runs.
    io.write("hello\n");
    EXPECT_EQ(widget.document()->toPlainText(), "");
    ASSERT_SOON(widget.document()->toPlainText() == "hello\n", 10000);
}

TEST_F(ReplSessionTest, KeysArriveInOrderAndCloseDropsThem) {
    auto keys = io.frontend.open_keys();
    ASSERT_TRUE(keys);
    ASSERT_SOON(widget.keyMode(), 10000);
    // An argument of 0 polls without waiting, -1 waits without limit, and a positive one limits
    // the wait.
    EXPECT_EQ(keys->next(0), std::nullopt);
    bridge.push_key("up");
    bridge.push_key("q");
    EXPECT_EQ(keys->next(0), "up");
    EXPECT_EQ(keys->next(-1), "q");
    EXPECT_EQ(keys->columns(), widget.gridCols.load());

    auto waiting = std::async(std::launch::async, [&] { return keys->next(5); });
    // Gives the other thread time to start waiting, so the key arrives during the wait. The result
    // would be the same if the key came first.
    std::this_thread::sleep_for(20ms);
    bridge.push_key("enter");
    EXPECT_EQ(waiting.get(), "enter");

    bridge.push_key("left");
    keys.reset();  // closing drops what was queued and leaves the alternate screen
    ASSERT_SOON(!widget.keyMode(), 10000);
    bridge.push_key("right");
    auto again = io.frontend.open_keys();
    // Neither "left", queued before the reader closed, nor "right", pushed while there was no
    // reader, may reach the new one.
    EXPECT_EQ(again->next(0), std::nullopt);

    auto blocked = std::async(std::launch::async, [&] { return again->next(-1); });
    std::this_thread::sleep_for(20ms);
    bridge.close();
    // Closing wakes a reader that waits without limit and gives it "eof". Later reads return the
    // same, even after another key is pushed.
    EXPECT_EQ(blocked.get(), "eof");
    bridge.push_key("x");
    EXPECT_EQ(again->next(0), "eof");
    EXPECT_EQ(again->rows(), 0u);
}

TEST_F(ReplSessionTest, ChoiceComesFromTheDialogOrEndsWithClosing) {
    auto accepting = answer_dialogs<console::ChooseDialog>([](auto* dialog) { dialog->accept(); });
    auto picked = std::async(std::launch::async, [&] {
        // The dialog starts at index 1 and is accepted unchanged, so the result is 1. These
        // indexes count from 0, unlike the numbers that answer a question.
        return io.frontend.choose_dialog("pick", {"a", "b", "c"}, 1, {});
    });
    // Declared after the future so that it is destroyed first. The future's destructor waits for
    // its thread, which would hang if an assertion left the test while the dialog call was
    // pending.
    ReleaseWorkers release{bridge};
    ASSERT_SOON(picked.wait_for(0s) == std::future_status::ready, 10000);
    EXPECT_EQ(picked.get(), 1u);
    accepting.reset();

    auto rejecting = answer_dialogs<console::ChooseDialog>([](auto* dialog) { dialog->reject(); });
    picked = std::async(std::launch::async, [&] { return io.frontend.choose_dialog("pick", {"a"}, 0, {}); });
    ASSERT_SOON(picked.wait_for(0s) == std::future_status::ready, 10000);
    EXPECT_EQ(picked.get(), std::nullopt);
    rejecting.reset();

    picked = std::async(std::launch::async, [&] { return io.frontend.choose_dialog("pick", {"a", "b"}, 1, {}); });
    std::this_thread::sleep_for(20ms);
    bridge.close();  // the dialog never ran; the queued call goes with the widget
    // Waits directly, without running the event loop: close alone must release the worker.
    ASSERT_EQ(picked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(picked.get(), std::nullopt);
}

std::shared_ptr<infra::Question> make_question(std::string text, std::vector<std::string> choices, std::string initial,
                                               std::string display) {
    return std::make_shared<infra::Question>(
        infra::QuestionSpec{std::move(text), std::move(choices), std::move(initial), std::move(display)});
}

std::string outcome(infra::Question& question) {
    auto got = question.wait(nullptr);
    return got ? *got : "error: " + got.error();
}

TEST_F(ReplSessionTest, TypingAtThePromptAnswersTheInlineQuestion) {
    ASSERT_TRUE(io.frontend.ask);
    auto question = make_question("Pick", {"a", "b"}, "", "plain");
    // ask blocks until the question is settled, so it runs on its own thread and the future shows
    // when it has returned.
    auto shown = std::async(std::launch::async, [&] { io.frontend.ask(question); });
    ASSERT_SOON(widget.inputActive(), 10000);
    EXPECT_EQ(widget.prompt(), "");

    // There are two choices, so 7 is out of range. The question is asked again with "[]: " as its
    // prompt, the empty brackets standing for the empty initial answer.
    bridge.submit_input("7");  // refused: the question stays and asks again
    ASSERT_SOON(widget.prompt() == "[]: ", 10000);
    EXPECT_TRUE(widget.transcript()->toPlainText().contains("answer with a displayed choice number\n"));
    EXPECT_TRUE(question->is_open());

    bridge.submit_input("2");
    ASSERT_SOON(shown.wait_for(0s) == std::future_status::ready, 10000);
    EXPECT_EQ(outcome(*question), "2");
    ASSERT_SOON(!widget.inputActive(), 10000);  // the input line ended with the question

    auto read = std::async(std::launch::async, [&] { return io.frontend.read_line("> "); });
    ASSERT_SOON(widget.inputActive(), 10000);
    bridge.submit_input("ls");  // no question any more: a plain line again
    EXPECT_EQ(read.get(), "ls");
}

TEST_F(ReplSessionTest, DialogGoesWhenTheQuestionIsAnsweredElsewhere) {
    auto question = make_question("Name?", {}, "", "dialog");
    auto shown = std::async(std::launch::async, [&] { io.frontend.ask(question); });
    ASSERT_SOON(widget.findChild<QInputDialog*>() != nullptr, 10000);
    ASSERT_TRUE(question->answer("from an agent"));
    // The worker can return before the dialog is gone, since the removal happens on the GUI
    // thread; the next line waits for that separately.
    ASSERT_SOON(shown.wait_for(0s) == std::future_status::ready, 10000);
    ASSERT_SOON(widget.findChild<QInputDialog*>() == nullptr, 10000);
    EXPECT_EQ(outcome(*question), "from an agent");
    EXPECT_FALSE(widget.inputActive());
}

TEST_F(ReplSessionTest, ClosingOrInterruptingEndsAPresentedQuestion) {
    auto question = make_question("Name?", {}, "", "plain");
    auto shown = std::async(std::launch::async, [&] { io.frontend.ask(question); });
    ASSERT_SOON(widget.inputActive(), 10000);
    run.raised = true;
    ASSERT_SOON(shown.wait_for(0s) == std::future_status::ready, 10000);
    EXPECT_EQ(outcome(*question), "error: interrupted");
    // Lowered again, or the next question would be interrupted as well.
    run.raised = false;

    question = make_question("Again?", {}, "", "plain");
    shown = std::async(std::launch::async, [&] { io.frontend.ask(question); });
    // Waits for the new prompt text and not just for active input, which could still belong to the
    // previous question.
    ASSERT_SOON(widget.prompt() == "Again? ", 10000);
    bridge.close();
    // Blocks the GUI thread, which works because the bridge is already closed and the worker needs
    // nothing more from it.
    shown.get();
    EXPECT_EQ(outcome(*question), "error: console closed");

    question = make_question("Later?", {}, "", "plain");
    io.frontend.ask(question);  // after closing nobody would see it
    EXPECT_EQ(outcome(*question), "error: console closed");
}

// Without an interrupt flag the bridge leaves ask unset, so callers have to test it before
// calling.
TEST(ReplSessionWithoutRun, CannotPresentQuestions) {
    console::ConsoleWidget widget;
    console::ReplSession bridge{&widget, nullptr};
    EXPECT_FALSE(bridge.io().frontend.ask);
}

TEST_F(ReplSessionTest, HiddenLinesComeFromAPasswordDialog) {
    // Starts at a value that is no echo mode, so the later comparison also fails if no dialog was
    // ever seen.
    std::atomic<int> echo{-1};
    auto typing = answer_dialogs<QInputDialog>([&](QInputDialog* dialog) {
        echo = dialog->textEchoMode();
        dialog->setTextValue("1234");
        dialog->accept();
    });
    auto pin = std::async(std::launch::async, [&] { return io.frontend.read_secret("PIN: "); });
    ReleaseWorkers release{bridge};
    ASSERT_SOON(pin.wait_for(0s) == std::future_status::ready, 10000);
    EXPECT_EQ(pin.get(), "1234");
    EXPECT_EQ(echo.load(), QLineEdit::Password);
    typing.reset();

    auto rejecting = answer_dialogs<QInputDialog>([](QInputDialog* dialog) { dialog->reject(); });
    pin = std::async(std::launch::async, [&] { return io.frontend.read_secret("PIN: "); });
    ASSERT_SOON(pin.wait_for(0s) == std::future_status::ready, 10000);
    // A rejected dialog gives no value, which differs from an empty line that was accepted.
    EXPECT_EQ(pin.get(), std::nullopt);
}

}  // namespace
