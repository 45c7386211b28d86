/*
 * Acts as a terminal on top of a read-only text editor: keys change input_ and inputPos_, and the
 * last block is redrawn from them. Output passes through screen, which returns text for the
 * transcript or, while the alternate screen is on, fills a grid shown in a second document.
 * showPrompt() opens the input line, Enter closes it and calls lineHandler, and text typed in
 * between waits in typedAhead_ for the next prompt. While keyHandler is set, it gets the keys by
 * name instead.
 */
#include "plugins/console/cpp/qt/console_widget.hpp"

#include "plugins/console/cpp/qt/qt_control_host.hpp"

#include <fmt/format.h>

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/tree/node.hpp"
#include "plugins/console/cpp/qt/ansi_format.hpp"
#include "plugins/console/cpp/qt/utf8.hpp"
#include "plugins/console/cpp/text/history.hpp"

namespace console {

namespace {

// Half of a surrogate pair counts as unprintable here, so insertFromMimeData() admits surrogates
// by a test of its own.
bool printable(QChar c) {
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned: return false;
    default: return true;
    }
}

// QPlainTextEdit requires this layout class of a document passed to setDocument(), so it is
// installed before the document is used.
QTextDocument* make_document(QObject* parent, const QFont& font) {
    auto* document = new QTextDocument(parent);
    document->setDocumentLayout(new QPlainTextDocumentLayout(document));
    document->setDefaultFont(font);
    return document;
}

// The two Ctrl keys are matched first, as their text would be a control character. Other unlisted
// keys give their typed text, which is empty for a bare modifier; keyPressEvent() drops empty
// names.
QString key_name(const QKeyEvent* event) {
    bool ctrl = event->modifiers() & Qt::ControlModifier;
    if (ctrl && event->key() == Qt::Key_C) return QStringLiteral("interrupt");
    if (ctrl && event->key() == Qt::Key_D) return QStringLiteral("eof");
    switch (event->key()) {
    case Qt::Key_Escape: return QStringLiteral("esc");
    case Qt::Key_Tab: return QStringLiteral("tab");
    case Qt::Key_Backspace: return QStringLiteral("backspace");
    case Qt::Key_Return:
    case Qt::Key_Enter: return QStringLiteral("enter");
    case Qt::Key_Delete: return QStringLiteral("delete");
    case Qt::Key_Home: return QStringLiteral("home");
    case Qt::Key_End: return QStringLiteral("end");
    case Qt::Key_Left: return QStringLiteral("left");
    case Qt::Key_Up: return QStringLiteral("up");
    case Qt::Key_Right: return QStringLiteral("right");
    case Qt::Key_Down: return QStringLiteral("down");
    default: return event->text();
    }
}

}  // namespace

ConsoleWidget::ConsoleWidget(QWidget* parent) : QPlainTextEdit(parent) {
    // A starting size of 24 rows and 80 columns, which stays in force if updateGridSize() gets no
    // usable font measures.
    screen.resize(24, 80);
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    transcript_ = make_document(this, font());
    // With no undo history and a limit on blocks, a long session's output cannot grow without
    // bound; Qt drops the oldest blocks first.
    transcript_->setUndoRedoEnabled(false);
    transcript_->setMaximumBlockCount(transcript_block_limit);
    setDocument(transcript_);
    updateGridSize();
    // A child widget laid over the text, so progress does not become part of the transcript.
    progress_ = new QLabel(this);
    progress_->setObjectName(QStringLiteral("console-progress"));
    progress_->setFont(font());
    progress_->setAutoFillBackground(true);
    progress_->hide();
}

void ConsoleWidget::showProgress(const QString& text) {
    progress_->setText(text);
    progress_->setVisible(!text.isEmpty());
    placeProgress();
}

// isHidden() reflects the label's own state; isVisible() would also be false while the window
// around it is not shown.
QString ConsoleWidget::progressText() const { return progress_->isHidden() ? QString() : progress_->text(); }

bool ConsoleWidget::progressShown() const { return !progress_->isHidden(); }

void ConsoleWidget::placeProgress() {
    const QRect area = viewport()->geometry();
    const int height = progress_->sizeHint().height();
    // bottom() is the last pixel row inside the rectangle, hence the + 1: with a top of 0, a
    // height of 100 and a label of 20, the label starts at 99 - 20 + 1 = 80.
    progress_->setGeometry(area.left(), area.bottom() - height + 1, area.width(), height);
}

ConsoleWidget::~ConsoleWidget() = default;

// Relies on the prompt and the input being the last block while a line is open. If that block
// begins at 100 and the prompt has 2 characters, the input begins at 102.
int ConsoleWidget::inputStart() const { return transcript_->lastBlock().position() + static_cast<int>(prompt_.size()); }

void ConsoleWidget::scrollToBottom() { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); }

void ConsoleWidget::appendOutput(const QString& text) {
    std::string shown = screen.feed(utf8(text));
    // The chunk just fed may have switched the alternate screen on or off, so the view follows
    // before anything is drawn.
    if (screen.alternate != screenShown_) {
        if (screen.alternate)
            enterScreen();
        else
            leaveScreen();
    }
    if (screenShown_) {
        renderScreen();
        return;
    }
    if (shown.empty()) return;
    QTextCursor cursor(transcript_);
    cursor.movePosition(QTextCursor::End);
    // While a line is open, output goes in ahead of its block, so the prompt and input stay last,
    // as inputStart() and redrawInput() expect.
    if (inputActive_) cursor.movePosition(QTextCursor::StartOfBlock);
    insert_ansi(cursor, shown);
    scrollToBottom();
}

void ConsoleWidget::showPrompt(const QString& prompt) {
    prompt_ = prompt;
    input_.clear();
    inputPos_ = 0;
    inputActive_ = true;
    QTextCursor cursor(transcript_);
    cursor.movePosition(QTextCursor::End);
    // Output that ended without a newline still occupies the last block. The prompt needs a block
    // of its own, as redrawInput() replaces the whole of it.
    if (!cursor.block().text().isEmpty()) cursor.insertBlock();
    // The plain format keeps the prompt from taking on the colour of the output before it.
    cursor.insertText(prompt_, QTextCharFormat());
    scrollToBottom();
    placeCursor();
    // Comes last, with the input line fully set up, because a replayed Enter calls lineHandler
    // from within this call.
    replayTypedAhead();
}

// As a terminal keeps what is typed before the program reads it: the characters and the Enter
// of a line, typed before the prompt came, are the prompt's input in their order.
bool ConsoleWidget::keepTypedAhead(const QKeyEvent& event) {
    const int key = event.key();
    // Apart from printable text, just Enter and Backspace are kept; for other keys, such as
    // arrows, the false result lets the editor handle them.
    const bool line_key = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Backspace;
    const QString text = event.text();
    if (!line_key && (text.isEmpty() || !printable(text.front()))) return false;
    typedAhead_.push_back({key, event.modifiers(), text});
    return true;
}

void ConsoleWidget::replayTypedAhead() {
    // An Enter ends the input: what follows it waits for the prompt after.
    while (inputActive_ && !keyHandler && !typedAhead_.empty()) {
        const TypedKey typed = typedAhead_.front();
        // Removed before it is handled, since an Enter can lead back here through lineHandler and
        // showPrompt() and would otherwise be replayed twice.
        typedAhead_.erase(typedAhead_.begin());
        QKeyEvent again(QEvent::KeyPress, typed.key, typed.modifiers, typed.text);
        keyPressEvent(&again);
    }
}

void ConsoleWidget::endInputLine() {
    if (!inputActive_) return;
    inputActive_ = false;
    QTextCursor cursor(transcript_);
    cursor.movePosition(QTextCursor::End);
    // Opens an empty block, so the output that follows starts below the typed line.
    cursor.insertBlock();
}

// Shows a line that was not typed here. With a prompt open it replaces whatever has been typed and
// closes the line without calling lineHandler; otherwise it is printed behind the last prompt.
void ConsoleWidget::echoLine(const QString& line) {
    if (inputActive_) {
        input_ = line;
        inputPos_ = static_cast<int>(input_.size());
        redrawInput();
        endInputLine();
        return;
    }
    appendOutput(prompt_.isEmpty() ? line + "\n" : prompt_ + line + "\n");
}

void ConsoleWidget::setKeyHandler(std::function<void(QString)> handler) { keyHandler = std::move(handler); }

void ConsoleWidget::placeCursor() {
    // A cursor belongs to one document, so a transcript cursor cannot be set while the screen
    // document is shown.
    if (screenShown_) return;
    QTextCursor cursor(transcript_);
    // characterCount() includes the final block separator, so the last valid position is one less.
    cursor.setPosition(std::min(inputStart() + inputPos_, transcript_->characterCount() - 1));
    setTextCursor(cursor);
    ensureCursorVisible();
}

void ConsoleWidget::redrawInput() {
    QTextCursor cursor(transcript_);
    cursor.movePosition(QTextCursor::End);
    // This selection takes in the separator before the block as well, so the removal joins the
    // line to the one above and a new block has to be inserted. The first block has no such
    // separator, which is why that is noted before the text goes.
    cursor.select(QTextCursor::BlockUnderCursor);
    bool first = cursor.block() == transcript_->firstBlock();
    cursor.removeSelectedText();
    if (!first) cursor.insertBlock();
    cursor.insertText(prompt_ + input_, QTextCharFormat());
    scrollToBottom();
    placeCursor();
}

void ConsoleWidget::complete() {
    if (!completer) return;
    std::string line = utf8(input_);
    // The completer counts UTF-8 bytes and inputPos_ counts UTF-16 units, so the part left of the
    // cursor is converted and measured: behind a single "é" inputPos_ is 1 and the offset passed
    // is 2.
    auto cursor = static_cast<unsigned long long>(utf8(input_.left(inputPos_)).size());
    Completion result = completer(line, cursor);
    if (!result.insert.empty()) {
        QString insert = from_utf8(result.insert);
        input_.insert(inputPos_, insert);
        inputPos_ += static_cast<int>(insert.size());
        redrawInput();
        return;
    }
    // A single candidate with nothing left to insert is not worth a list.
    if (result.shown.size() < 2) return;
    std::string list;
    for (const auto& label : result.shown) {
        if (!list.empty()) list += "  ";
        list += label;
    }
    // The list is inserted directly before the open input line, so without this newline it would
    // run into the prompt.
    list += '\n';
    appendOutput(from_utf8(list));
}

void ConsoleWidget::enterScreen() {
    if (screenShown_) return;
    screenShown_ = true;
    if (!screenDocument_) screenDocument_ = make_document(this, font());
    setDocument(screenDocument_);
    // A grid row has to stay on one line; wrapping would push the rows below it out of place.
    setLineWrapMode(QPlainTextEdit::NoWrap);
    renderScreen();
}

void ConsoleWidget::leaveScreen() {
    screenShown_ = false;
    setDocument(transcript_);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    scrollToBottom();
}

// Replaces the document's whole content, so nothing of an earlier frame stays behind.
void ConsoleWidget::renderScreen() {
    if (!screenDocument_) return;
    QTextCursor cursor(screenDocument_);
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    insert_ansi(cursor, screen.render());
}

// Fits cells the width of an M into the view: 810 pixels less a margin of 8, at 8 pixels a cell,
// give 100.25 and so 100 columns. A view smaller than a cell still counts as one row and one
// column.
void ConsoleWidget::updateGridSize() {
    QFontMetricsF metrics(font());
    double w = metrics.horizontalAdvance(QLatin1Char('M'));
    double h = metrics.lineSpacing();
    // Leaves the previous size in force, as these values are divisors below.
    if (w <= 0 || h <= 0) return;
    double margin = 2 * document()->documentMargin();
    QRect view = viewport()->rect();
    auto cols = static_cast<std::uint64_t>(std::max(1.0, (view.right() - view.left() + 1 - margin) / w));
    auto rows = static_cast<std::uint64_t>(std::max(1.0, (view.bottom() - view.top() + 1 - margin) / h));
    gridCols.store(cols);
    gridRows.store(rows);
    screen.resize(rows, cols);
}

// The base class would use Tab and Backtab to move the focus before keyPressEvent() sees them, so
// they are caught here while a line is open.
bool ConsoleWidget::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress && inputActive_) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

// The order of the tests decides who gets a key: paste, then the key handler, disabled input, the
// two meanings of Ctrl+C, typing ahead, and last the editing of the open line.
void ConsoleWidget::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Paste)) {
        // Taken even while a key handler is set, but canPaste() then refuses, so the text is
        // dropped and the handler is not told.
        insertFromMimeData(QGuiApplication::clipboard()->mimeData());
        return;
    }
    if (keyHandler) {
        QString name = key_name(event);
        if (!name.isEmpty()) keyHandler(name);
        return;
    }
    bool copy = event->matches(QKeySequence::Copy);
    if (!inputEnabled) {
        // With a selection the key copies, as it does when input is enabled.
        if (copy && textCursor().hasSelection()) QPlainTextEdit::keyPressEvent(event);
        // While an agent holds control, Ctrl+C takes it back, as at a terminal.
        else if (copy)
            (void)take_back_control();
        return;
    }
    // Ctrl+C at a half-typed line throws it away, as a shell does: Enter after it runs nothing.
    if (copy && !textCursor().hasSelection() && inputActive_ && !input_.isEmpty()) {
        if (history) history->stop_browsing();
        // Added to input_ so that redrawInput() draws the mark; showPrompt() clears input_
        // afterwards, and the line stays in the transcript without reaching lineHandler.
        input_ += QStringLiteral("^C");
        inputPos_ = static_cast<int>(input_.size());
        redrawInput();
        endInputLine();
        showPrompt(prompt_);
        return;
    }
    if (copy && !textCursor().hasSelection() && interruptTarget) {
        // As at a terminal, an interrupt throws away what was typed ahead.
        typedAhead_.clear();
        infra::raise_interrupt(*interruptTarget);
        return;
    }
    if (!inputActive_) {
        if (!keepTypedAhead(*event)) QPlainTextEdit::keyPressEvent(event);
        return;
    }
    auto length = static_cast<int>(input_.size());
    switch (event->key()) {
    case Qt::Key_Escape:
        if (history) history->stop_browsing();
        return;
    case Qt::Key_Tab: complete(); return;
    case Qt::Key_Backtab: return;
    case Qt::Key_Backspace:
        if (inputPos_ >= 1) {
            --inputPos_;
            input_.remove(inputPos_, 1);
            redrawInput();
        }
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // The line is copied and closed before the handler runs, because the handler may print
        // output or show the next prompt, which clears input_.
        QString line = input_;
        endInputLine();
        if (lineHandler) lineHandler(line);
        return;
    }
    case Qt::Key_Delete:
        if (inputPos_ < length) {
            input_.remove(inputPos_, 1);
            redrawInput();
        }
        return;
    case Qt::Key_Home:
        inputPos_ = 0;
        placeCursor();
        return;
    case Qt::Key_End:
        inputPos_ = length;
        placeCursor();
        return;
    case Qt::Key_Left:
        if (inputPos_ > 0) --inputPos_;
        placeCursor();
        return;
    case Qt::Key_Right:
        if (inputPos_ < length) ++inputPos_;
        placeCursor();
        return;
    case Qt::Key_Up:
    case Qt::Key_Down: {
        if (!history) return;
        auto entry = event->key() == Qt::Key_Up ? history->previous(utf8(input_)) : history->next();
        // At the end of the history the line stays as it is.
        if (!entry) return;
        input_ = from_utf8(*entry);
        inputPos_ = static_cast<int>(input_.size());
        redrawInput();
        return;
    }
    default: break;
    }
    QString text = event->text();
    // Control characters, such as those of Ctrl with a letter, fall through to the base class,
    // which leaves a read-only document unchanged.
    if (!text.isEmpty() && printable(text.front())) {
        input_.insert(inputPos_, text);
        inputPos_ += static_cast<int>(text.size());
        redrawInput();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ConsoleWidget::resizeEvent(QResizeEvent* event) {
    // The base class goes first so that the viewport has its new size when it is measured, and the
    // grid is resized before it is rendered again.
    QPlainTextEdit::resizeEvent(event);
    updateGridSize();
    placeProgress();
    if (screenShown_) renderScreen();
}

// Shared by the menu entry and insertFromMimeData(), so each way of pasting follows one rule.
bool ConsoleWidget::canPaste() const { return inputEnabled && inputActive_ && !keyHandler && !screenShown_; }

void ConsoleWidget::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    QAction* paste = menu->addAction(QPlainTextEdit::tr("Paste"));
    paste->setObjectName(QStringLiteral("console-paste"));
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    paste->setEnabled(canPaste() && clip && clip->hasText());
    // Reads the clipboard again when the entry is chosen, as its content may have changed since
    // the menu opened.
    connect(paste, &QAction::triggered, this, [this] { insertFromMimeData(QGuiApplication::clipboard()->mimeData()); });
    // Control of the runtime is the person's to take back and to give again, from here too.
    menu->addSeparator();
    QAction* take = menu->addAction(QPlainTextEdit::tr("Take back control"));
    take->setObjectName(QStringLiteral("console-control-take"));
    take->setEnabled(agent_holds_control());
    connect(take, &QAction::triggered, this, [] { (void)take_back_control(); });
    QAction* grant = menu->addAction(QPlainTextEdit::tr("Let agents take control again"));
    grant->setObjectName(QStringLiteral("console-control-grant"));
    grant->setEnabled(agents_refused_control());
    connect(grant, &QAction::triggered, this, [this] {
        if (grant_control_again())
            appendOutput(QString::fromStdString(
                fmt::format("{}agents may acquire control again{}\n", infra::sgr::yellow, infra::sgr::reset)));
    });
    menu->exec(event->globalPos());
    // createStandardContextMenu() leaves the menu to its caller, and exec() returns only once it
    // has closed.
    delete menu;
}

void ConsoleWidget::insertFromMimeData(const QMimeData* source) {
    // Tested again although the menu entry was enabled by it, since the prompt may have closed
    // while the menu was open.
    if (!source || !canPaste()) return;
    QString text = source->text();
    // Done first, or each pair would leave two spaces.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QString clean;
    // Line breaks become spaces, so a paste does not run anything by itself: "ls" and "pwd" on two
    // lines arrive as "ls pwd" and wait for Enter.
    for (QChar c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == QChar(0x2028) || c == QChar(0x2029))
            clean += ' ';
        else if (c.isSurrogate() || printable(c))
            clean += c;
    }
    if (clean.isEmpty()) return;
    QTextCursor cursor = textCursor();
    int start = inputStart();
    int end = start + static_cast<int>(input_.size());
    if (cursor.hasSelection()) {
        // A selection wholly inside the input is replaced. One that reaches into the output is
        // ignored, and the text goes in at inputPos_.
        if (cursor.selectionStart() >= start && cursor.selectionEnd() <= end) {
            inputPos_ = cursor.selectionStart() - start;
            input_.remove(inputPos_, cursor.selectionEnd() - cursor.selectionStart());
        }
    } else if (cursor.position() >= start && cursor.position() <= end) {
        // A click inside the input moves the editor's cursor but not inputPos_, so the paste
        // position is taken over from it here.
        inputPos_ = cursor.position() - start;
    }
    input_.insert(inputPos_, clean);
    inputPos_ += static_cast<int>(clean.size());
    redrawInput();
}

}  // namespace console
