/*
 * Checks the console widget as a terminal would be used: output and prompts go in, key presses are
 * sent, and the document, the input line and the lines handed over are compared. showPrompt opens
 * the input line, Return sends it to lineHandler and closes it, and the next line needs a new
 * prompt. Output that arrives meanwhile goes above the line being typed. A key handler, or a
 * program that switches to the alternate screen, changes this path, and the tests also cover the
 * way back.
 */
#include "plugins/console/cpp/qt/console_widget.hpp"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "infra/exec/exec_context.hpp"
#include "plugins/console/cpp/text/history.hpp"

namespace {

// While a prompt is open the last block is the input line, prompt included.
QString last_line(console::ConsoleWidget& w) { return w.document()->lastBlock().text(); }

// Gives each test a fresh widget of a fixed size. Every line the widget sends is added to lines,
// so an empty list proves that nothing was sent.
class ConsoleWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        widget.resize(640, 400);
        widget.lineHandler = [this](QString line) { lines << line; };
    }
    console::ConsoleWidget widget;
    QStringList lines;
};

TEST_F(ConsoleWidgetTest, OutputLandsAboveTheLineBeingTyped) {
    widget.appendOutput("banner\n");
    widget.showPrompt("> ");
    QTest::keyClicks(&widget, "ls");
    widget.appendOutput("tick\n");
    EXPECT_EQ(widget.document()->toPlainText(), "banner\ntick\n> ls");
    // The cursor must move along with the input line: two characters of prompt and two of "ls" put
    // it 4 past the start of the block.
    EXPECT_EQ(widget.textCursor().position(), widget.document()->lastBlock().position() + 4);

    widget.appendOutput("abc");  // no line feed: shares the line until the next redraw
    EXPECT_EQ(last_line(widget), "abc> ls");
    // Left puts the cursor between l and s, so x goes in there. The redraw also wipes the "abc"
    // that shared the line.
    QTest::keyClick(&widget, Qt::Key_Left);
    QTest::keyClick(&widget, 'x');
    EXPECT_EQ(last_line(widget), "> lxs");
    // The position counts from the start of the input, without the prompt.
    EXPECT_EQ(widget.inputPos(), 2);

    QTest::keyClick(&widget, Qt::Key_Return);
    EXPECT_EQ(lines, QStringList{"lxs"});
    EXPECT_FALSE(widget.inputActive());
    // Return ends the line in the transcript, so later output starts on an empty one.
    EXPECT_EQ(last_line(widget), "");
}

// The bar is kept apart from the document: neither showing it nor writing output beneath it may
// alter the other.
TEST_F(ConsoleWidgetTest, AProgressBarShowsAlongTheBottomUntilTakenAway) {
    EXPECT_FALSE(widget.progressShown());
    widget.showProgress("Copying ███░░  50%  1.0 MB of 2.0 MB");
    EXPECT_TRUE(widget.progressShown());
    EXPECT_EQ(widget.progressText(), "Copying ███░░  50%  1.0 MB of 2.0 MB");
    widget.appendOutput("half way\n");  // the transcript goes on beneath it
    EXPECT_EQ(widget.document()->toPlainText(), "half way\n");
    // An empty text is the way to take the bar down.
    widget.showProgress({});
    EXPECT_FALSE(widget.progressShown());
    EXPECT_EQ(widget.progressText(), "");
}

TEST_F(ConsoleWidgetTest, EditingKeysOnTheInputLine) {
    widget.showPrompt("> ");
    QTest::keyClicks(&widget, "abcd");
    // Home and Delete turn "abcd" into "bcd", then End and Backspace leave "bc".
    QTest::keyClick(&widget, Qt::Key_Home);
    QTest::keyClick(&widget, Qt::Key_Delete);
    QTest::keyClick(&widget, Qt::Key_End);
    QTest::keyClick(&widget, Qt::Key_Backspace);
    QTest::keyClick(&widget, Qt::Key_Right);  // already at the end
    EXPECT_EQ(widget.input(), "bc");
    EXPECT_EQ(widget.inputPos(), 2);
    QTest::keyClick(&widget, Qt::Key_Return);
    widget.showPrompt("> ");
    // The keypad's Enter works like Return, and an empty line is sent too, not swallowed.
    QTest::keyClick(&widget, Qt::Key_Enter);
    EXPECT_EQ(lines, (QStringList{"bc", ""}));
    EXPECT_EQ(widget.document()->toPlainText(), "> bc\n> \n");
}

TEST_F(ConsoleWidgetTest, UpAndDownBrowseTheHistory) {
    console::History history(10);
    history.add("a");
    history.add("b");
    widget.history = &history;
    widget.showPrompt("> ");
    QTest::keyClicks(&widget, "typed");
    // Going up stops at the oldest entry, hence "a" twice. Going down past the newest brings back
    // the unsent text.
    const QString steps[][2] = {{"up", "b"}, {"up", "a"}, {"up", "a"}, {"down", "b"}, {"down", "typed"}};
    for (const auto& step : steps) {
        QTest::keyClick(&widget, step[0] == "up" ? Qt::Key_Up : Qt::Key_Down);
        EXPECT_EQ(widget.input(), step[1]) << step[0].toStdString();
    }
    QTest::keyClick(&widget, Qt::Key_Up);
    QTest::keyClick(&widget, Qt::Key_Escape);  // keeps what is shown
    EXPECT_EQ(widget.input(), "b");
    EXPECT_EQ(last_line(widget), "> b");
}

TEST_F(ConsoleWidgetTest, TabInsertsTheCompletionOrListsTheCandidates) {
    std::vector<unsigned long long> cursors;
    // The first part is what goes in at the cursor, the second the list of candidates. The
    // completer captures answer by reference, so assigning to it below changes the next reply.
    console::Completion answer{"t ", {"cat*"}};
    widget.completer = [&](std::string_view, unsigned long long cursor) {
        cursors.push_back(cursor);
        return answer;
    };
    widget.showPrompt("> ");
    QTest::keyClicks(&widget, "ca");
    QTest::keyClick(&widget, Qt::Key_Tab);
    // The text to insert is put after "ca" as it stands, and the candidate "cat*" does not reach
    // the input.
    EXPECT_EQ(widget.input(), "cat ");

    answer = {"", {"alpha/", "beta"}};
    widget.showPrompt("> ");
    // The event is built by hand so that it can carry a character outside ASCII, which takes two
    // bytes in UTF-8.
    QKeyEvent accent(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("\xc3\xa9"));
    QApplication::sendEvent(&widget, &accent);
    QTest::keyClick(&widget, Qt::Key_Tab);
    EXPECT_EQ(cursors.back(), 2u);  // bytes, not characters
    // With nothing to insert, the candidates are listed on a line of their own and the prompt is
    // drawn again below with the input kept. The line of the earlier prompt is skipped by mid(1).
    EXPECT_EQ(widget.document()->toPlainText().split('\n').mid(1),
              (QStringList{"alpha/  beta", QString::fromUtf8("> \xc3\xa9")}));

    // A single candidate with nothing to insert means the word is complete, so no list is added
    // and the document keeps its three lines.
    answer = {"", {"one"}};
    QTest::keyClick(&widget, Qt::Key_Tab);
    EXPECT_EQ(widget.document()->blockCount(), 3);
}

TEST_F(ConsoleWidgetTest, PasteBecomesOneLineOfTheInput) {
    widget.showPrompt("> ");
    QTest::keyClicks(&widget, "xy");
    QTest::keyClick(&widget, Qt::Key_Left);
    // The line break becomes one space although it is two characters, the tab becomes a space and
    // the control character is dropped: "a b c" lands between x and y. No part of it may be sent
    // as a line.
    QApplication::clipboard()->setText("a\r\nb\tc\x01");
    QTest::keyClick(&widget, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(widget.input(), "xa b cy");
    EXPECT_TRUE(lines.isEmpty());

    // In key mode there is no line to paste into, so the input stays as it was.
    widget.setKeyHandler([](QString) {});
    QTest::keyClick(&widget, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(widget.input(), "xa b cy");
}

// With a key handler set, keys go to it by name, or as their text if they print, and do not edit
// the input, even with a prompt open.
TEST_F(ConsoleWidgetTest, KeyModeNamesEveryKey) {
    QStringList keys;
    widget.setKeyHandler([&](QString name) { keys << name; });
    widget.showPrompt("> ");
    QTest::keyClick(&widget, Qt::Key_Up);
    QTest::keyClick(&widget, Qt::Key_Escape);
    QTest::keyClick(&widget, Qt::Key_Tab);
    QTest::keyClick(&widget, Qt::Key_Return);
    QTest::keyClick(&widget, 'q');
    QTest::keyClick(&widget, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(&widget, Qt::Key_D, Qt::ControlModifier);
    QTest::keyClick(&widget, Qt::Key_Shift);  // no text: nothing is sent
    EXPECT_EQ(keys, (QStringList{"up", "esc", "tab", "enter", "q", "interrupt", "eof"}));
    EXPECT_EQ(widget.input(), "");
    // An empty function ends key mode.
    widget.setKeyHandler({});
    EXPECT_FALSE(widget.keyMode());
}

// Ctrl+C at a half-typed line throws it away and gives a fresh prompt; nothing is interrupted
// and Enter after it sends an empty line.
TEST_F(ConsoleWidgetTest, CtrlCThrowsAHalfTypedLineAway) {
    infra::InterruptFlag flag;
    widget.interruptTarget = &flag;
    widget.showPrompt("> ");
    QTest::keyClicks(&widget, "cat /runtime/produc");
    QTest::keyClick(&widget, Qt::Key_C, Qt::ControlModifier);
    EXPECT_FALSE(flag.raised.load());
    EXPECT_EQ(widget.input(), "");
    EXPECT_TRUE(widget.inputActive());
    // The discarded text stays in the transcript, marked ^C, and the widget draws the new prompt
    // itself without another showPrompt.
    EXPECT_TRUE(widget.document()->toPlainText().endsWith("> cat /runtime/produc^C\n> "))
        << widget.document()->toPlainText().toStdString();
    QTest::keyClick(&widget, Qt::Key_Return);
    // This is a list with one empty line in it, not an empty list: Return did send something.
    EXPECT_EQ(lines, QStringList{QString()});
    // At an empty prompt Ctrl+C stays an interrupt.
    widget.showPrompt("> ");
    QTest::keyClick(&widget, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(flag.raised.load());
}

TEST_F(ConsoleWidgetTest, CtrlCInterruptsOnlyWithoutASelection) {
    infra::InterruptFlag flag;
    widget.interruptTarget = &flag;
    widget.appendOutput("copy me\n");
    widget.showPrompt("> ");
    QTest::keyClick(&widget, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(flag.raised.load());
    EXPECT_EQ(flag.count.load(), 1u);

    // Lowered by hand, so that the next check sees only what the second Ctrl+C does.
    flag.raised = false;
    QTextCursor select(widget.document());
    // Selects the first four characters of the transcript, "copy".
    select.movePosition(QTextCursor::Right, QTextCursor::KeepAnchor, 4);
    widget.setTextCursor(select);
    // With input switched off, "zz" must neither reach the line nor undo the selection, while
    // copying goes on working.
    widget.inputEnabled = false;
    // Emptied first, so the text found afterwards can only come from this copy.
    QApplication::clipboard()->clear();
    QTest::keyClicks(&widget, "zz");
    QTest::keyClick(&widget, Qt::Key_C, Qt::ControlModifier);
    EXPECT_FALSE(flag.raised.load());
    EXPECT_EQ(QApplication::clipboard()->text(), "copy");
    EXPECT_EQ(widget.input(), "");
}

// Keys typed before the prompt comes (the start-up, a running line) are the prompts' input in
// their order, one line a prompt; an interrupt throws them away, as a terminal's does.
TEST_F(ConsoleWidgetTest, KeysTypedBeforeThePromptAreItsInput) {
    // The keys are edited while they wait: "lx", Backspace and "s /" make "ls /". Two lines end
    // with Return, "cd" does not, and nothing shows or is sent before a prompt comes.
    QTest::keyClicks(&widget, "lx");
    QTest::keyClick(&widget, Qt::Key_Backspace);
    QTest::keyClicks(&widget, "s /");
    QTest::keyClick(&widget, Qt::Key_Return);
    QTest::keyClicks(&widget, "pwd");
    QTest::keyClick(&widget, Qt::Key_Return);
    QTest::keyClicks(&widget, "cd");
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_EQ(widget.document()->toPlainText(), "");

    // The prompt takes the first waiting line and sends it within this same call, so the input is
    // closed again when it returns. The second line has to wait for the next prompt.
    widget.showPrompt("> ");
    EXPECT_EQ(lines, QStringList{"ls /"});
    EXPECT_FALSE(widget.inputActive());
    widget.appendOutput("bin/\n");
    widget.showPrompt("> ");
    EXPECT_EQ(lines, (QStringList{"ls /", "pwd"}));
    widget.showPrompt("> ");
    EXPECT_TRUE(widget.inputActive());
    // "cd" had no Return, so it becomes ordinary input that can still be edited.
    EXPECT_EQ(widget.input(), "cd");
    QTest::keyClick(&widget, Qt::Key_Return);
    EXPECT_EQ(lines, (QStringList{"ls /", "pwd", "cd"}));
    // Lines typed ahead appear behind their prompts as if typed there, in order with the output.
    EXPECT_EQ(widget.document()->toPlainText(), "> ls /\nbin/\n> pwd\n> cd\n");

    infra::InterruptFlag flag;
    widget.interruptTarget = &flag;
    QTest::keyClicks(&widget, "rm x");
    QTest::keyClick(&widget, Qt::Key_Return);
    // No prompt is open here, so Ctrl+C raises the flag and also drops "rm x", which had its
    // Return and would have run at the next prompt.
    QTest::keyClick(&widget, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(flag.raised.load());
    widget.showPrompt("> ");
    EXPECT_EQ(widget.input(), "");
    EXPECT_EQ(lines.size(), 3);
}

TEST_F(ConsoleWidgetTest, AlternateScreenSwitchesToTheGridAndBack) {
    widget.appendOutput("before\n");
    // The first sequence enters the alternate screen, the second moves to row 2, column 3. Both
    // count from one, so "hi" is found in rows[1] at index 2.
    widget.appendOutput("\x1b[?1049h\x1b[2;3Hhi");
    EXPECT_TRUE(widget.screenShown());
    EXPECT_EQ(widget.lineWrapMode(), QPlainTextEdit::NoWrap);
    // The grid is a document of its own, so the transcript stays untouched and comes back whole on
    // leaving.
    EXPECT_NE(widget.document(), widget.transcript());
    QStringList rows = widget.document()->toPlainText().split('\n');
    ASSERT_GE(rows.size(), 2);
    EXPECT_EQ(rows[1].trimmed(), "hi");
    EXPECT_EQ(rows[1].indexOf("hi"), 2);

    widget.appendOutput("\x1b[?1049l");
    EXPECT_FALSE(widget.screenShown());
    EXPECT_EQ(widget.document(), widget.transcript());
    EXPECT_EQ(widget.lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(widget.document()->toPlainText(), "before\n");
}

TEST_F(ConsoleWidgetTest, ResizingChangesTheGrid) {
    // A hidden widget gets its resize events only once shown, and the events must be processed
    // before the grid is read.
    widget.show();
    widget.resize(300, 200);
    QApplication::processEvents();
    auto small_cols = widget.gridCols.load();
    auto small_rows = widget.gridRows.load();
    widget.resize(900, 600);
    QApplication::processEvents();
    EXPECT_GT(widget.gridCols.load(), small_cols);
    EXPECT_GT(widget.gridRows.load(), small_rows);
    EXPECT_EQ(widget.screen.cols, widget.gridCols.load());
    // Even a window too small for one character keeps a grid of at least one cell, never zero.
    widget.resize(1, 1);
    QApplication::processEvents();
    EXPECT_GE(widget.gridCols.load(), 1u);
    EXPECT_GE(widget.gridRows.load(), 1u);
}

// The first echo completes the open prompt; the second finds none open and writes the prompt
// itself. Neither goes to lineHandler, as echoing shows a line without running it.
TEST_F(ConsoleWidgetTest, EchoShowsALineAsIfTyped) {
    widget.showPrompt("> ");
    widget.echoLine("ls");
    EXPECT_FALSE(widget.inputActive());
    widget.echoLine("pwd");
    EXPECT_EQ(widget.document()->toPlainText(), "> ls\n> pwd\n");
    EXPECT_TRUE(lines.isEmpty());
}

TEST_F(ConsoleWidgetTest, TranscriptKeepsABoundedNumberOfLines) {
    QString many;
    // Fifty lines over the limit force the oldest blocks out. The input line must still be found
    // after that, which typing "ok" checks.
    for (int i = 0; i < console::ConsoleWidget::transcript_block_limit + 50; ++i) many += "line\n";
    widget.appendOutput(many);
    widget.showPrompt("> ");
    EXPECT_LE(widget.document()->blockCount(), console::ConsoleWidget::transcript_block_limit);
    QTest::keyClicks(&widget, "ok");
    EXPECT_EQ(last_line(widget), "> ok");
}

}  // namespace
