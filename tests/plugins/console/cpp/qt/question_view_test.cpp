/*
 * Drives show_question directly on a console widget and checks what appears and how the question
 * ends. The display string picks the form: "dialog" opens a text or choice dialog that the view
 * keeps a pointer to, while the other strings used here put the question in the transcript and the
 * prompt. A test shows the question, acts on the dialog itself, and then reads the outcome from
 * the question, which is settled by then. remove_question_view takes the presentation down again
 * and leaves the view's dialog pointer null.
 */
#include "plugins/console/cpp/qt/question_view.hpp"

#include <memory>
#include <string>

#include <QInputDialog>
#include <QListWidget>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "infra/exec/question.hpp"
#include "plugins/console/cpp/qt/choose_dialog.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"

namespace {

// An empty choices list makes a text question and a filled one a choice question, whose answer is
// a row number in text form.
std::shared_ptr<infra::Question> ask(std::string text, std::vector<std::string> choices, std::string initial,
                                     std::string display) {
    return std::make_shared<infra::Question>(
        infra::QuestionSpec{std::move(text), std::move(choices), std::move(initial), std::move(display)});
}

// Folds both outcomes into one string, so a cancelled question compares as "error: cancelled".
// Settle the question before calling this: wait is called on the test's own thread, which is also
// the one that would answer.
std::string answer_of(infra::Question& question) {
    auto got = question.wait(nullptr);
    return got ? *got : "error: " + got.error();
}

class QuestionViewTest : public ::testing::Test {
protected:
    QString transcript() const { return widget.transcript()->toPlainText(); }

    console::ConsoleWidget widget;
    std::shared_ptr<console::QuestionView> view = std::make_shared<console::QuestionView>();
};

TEST_F(QuestionViewTest, TextDialogStartsAtTheInitialAnswerAndRejectingCancels) {
    auto question = ask("\033[1mName\033[0m of the unit?", {}, "k512", "dialog");
    console::show_question(&widget, question, view);
    // The cast gives null for a missing dialog and for one of another class, so the assertion
    // below covers both.
    auto* dialog = qobject_cast<QInputDialog*>(view->dialog.data());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), &widget);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->labelText(), "Name of the unit?");  // no escape sequences in a dialog
    EXPECT_EQ(dialog->textValue(), "k512");
    EXPECT_FALSE(view->inline_view);
    dialog->reject();
    // Rejecting settles the question within the call; no event loop has to run first.
    EXPECT_FALSE(question->is_open());
    EXPECT_EQ(answer_of(*question), "error: cancelled");

    console::remove_question_view(&widget, *view);
    EXPECT_TRUE(view->dialog.isNull());
}

TEST_F(QuestionViewTest, TextDialogAnswersWithWhatWasTyped) {
    auto question = ask("Name?", {}, "", "dialog");
    console::show_question(&widget, question, view);
    auto* dialog = qobject_cast<QInputDialog*>(view->dialog.data());
    ASSERT_NE(dialog, nullptr);
    // The two bytes of the accented letter become one QString character and must come back as the
    // same UTF-8 bytes.
    dialog->setTextValue(QString::fromUtf8("b\xc3\xa9ta"));
    dialog->accept();
    EXPECT_EQ(answer_of(*question), "b\xc3\xa9ta");
}

TEST_F(QuestionViewTest, ChoiceDialogStartsAtTheInitialRowAndAnswersTheRowNumber) {
    struct Case {
        const char* initial;
        int row;  // where the dialog starts
    };
    // Initial answers count from 1 and rows from 0, so "2" starts at row 1. Words, zero, negative
    // numbers and a number too large for a 32-bit int all fall back to row 0.
    const Case cases[] = {{"2", 1}, {"3", 2}, {"", 0}, {"two", 0}, {"99999999999", 0}, {"0", 0}, {"-4", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        auto question = ask("\033[36mPick\033[0m", {"\033[32mred\033[0m", "green", "blue"}, c.initial, "dialog");
        console::show_question(&widget, question, view);
        auto* dialog = qobject_cast<console::ChooseDialog*>(view->dialog.data());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Pick");
        auto* list = dialog->findChild<QListWidget*>();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->item(0)->text(), "red");
        EXPECT_EQ(list->currentRow(), c.row);
        // The selection is moved to the last row whatever the start was, so the answer "3" follows
        // the current row, counted from 1.
        list->setCurrentRow(2);
        dialog->accept();
        EXPECT_EQ(answer_of(*question), "3");
        // The next case reuses the same view, so this dialog has to be gone first.
        console::remove_question_view(&widget, *view);
        EXPECT_TRUE(view->dialog.isNull());
    }
}

TEST_F(QuestionViewTest, RejectedChoiceDialogCancels) {
    auto question = ask("Pick", {"a", "b"}, "", "dialog");
    console::show_question(&widget, question, view);
    ASSERT_TRUE(view->dialog);
    qobject_cast<QDialog*>(view->dialog.data())->reject();
    EXPECT_EQ(answer_of(*question), "error: cancelled");
}

TEST_F(QuestionViewTest, InlineChoiceDrawsTheMenuWithTheInitialEntryMarked) {
    struct Case {
        const char* initial;
        const char* marked;
        QString prompt;
    };
    // The marker and the prompt treat a bad initial answer differently: "x" matches no entry, so
    // the first one is marked, yet the prompt still shows "[x]: ". An empty initial answer also
    // marks the first entry but leaves the prompt empty.
    const Case cases[] = {
        {"", "1  red", ""}, {"1", "1  red", "[1]: "}, {"3", "3  blue", "[3]: "}, {"x", "1  red", "[x]: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        console::ConsoleWidget console;
        view = std::make_shared<console::QuestionView>();
        auto question = ask("Pick a colour", {"red", "green", "blue"}, c.initial, "cursor");
        console::show_question(&console, question, view);
        QString text = console.transcript()->toPlainText();
        EXPECT_TRUE(text.contains("Pick a colour")) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8("\xe2\x9d\xaf ") + c.marked)) << text.toStdString();
        // Exactly one entry may carry the marker.
        EXPECT_EQ(text.count(QString::fromUtf8("\xe2\x9d\xaf")), 1);
        EXPECT_TRUE(console.inputActive());
        EXPECT_EQ(console.prompt(), c.prompt);
        EXPECT_TRUE(view->inline_view);
        EXPECT_TRUE(view->dialog.isNull());
        console::remove_question_view(&console, *view);
        EXPECT_FALSE(console.inputActive());
    }
}

TEST_F(QuestionViewTest, InlineTextQuestionShowsTheInitialAnswerInThePrompt) {
    auto question = ask("Overwrite? ", {}, "yes", "plain");
    console::show_question(&widget, question, view);
    EXPECT_EQ(widget.prompt(), "Overwrite? [yes]: ");
    EXPECT_TRUE(view->inline_view);

    // A display string with no special meaning here is shown inline too.
    auto bare = ask("Name: ", {}, "", "anything");
    console::ConsoleWidget other;
    auto other_view = std::make_shared<console::QuestionView>();
    console::show_question(&other, bare, other_view);
    EXPECT_EQ(other.prompt(), "Name: ");
}

// A bare question text still reads as a prompt, so the answer never runs into it.
TEST_F(QuestionViewTest, InlineTextQuestionEndsAsAPrompt) {
    // Trailing spaces are dropped first, so the two after "(0..5)" do not end up before the colon.
    // Text ending in a colon or question mark then gets one space, and other text gets a colon and
    // a space. An initial answer goes in brackets before the colon, as in "Port [4004]: ", and an
    // empty text stays empty.
    const struct {
        const char* text;
        const char* initial;
        const char* prompt;
    } cases[] = {
        {"Host", "", "Host: "},
        {"Port", "4004", "Port [4004]: "},
        {"Name:", "", "Name: "},
        {"Continue?", "", "Continue? "},
        {"Value [V] (0..5)  ", "", "Value [V] (0..5): "},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        console::ConsoleWidget console;
        auto shown = std::make_shared<console::QuestionView>();
        console::show_question(&console, ask(c.text, {}, c.initial, "plain"), shown);
        EXPECT_EQ(console.prompt(), c.prompt) << c.text;
    }
}

TEST_F(QuestionViewTest, FinishedQuestionShowsNothing) {
    for (const char* display : {"dialog", "plain"}) {
        SCOPED_TRACE(display);
        auto question = ask("Pick", {"a", "b"}, "", display);
        ASSERT_TRUE(question->answer("2"));  // answered elsewhere before the view ran
        // The transcript is compared as a whole, so even a stray line break from a finished
        // question would show.
        QString before = transcript();
        console::show_question(&widget, question, view);
        EXPECT_TRUE(view->dialog.isNull());
        EXPECT_FALSE(view->inline_view);
        EXPECT_FALSE(widget.inputActive());
        EXPECT_EQ(transcript(), before);
    }
}

}  // namespace
