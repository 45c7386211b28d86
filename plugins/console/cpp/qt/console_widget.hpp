#pragma once
// The console of the window front end: the transcript of what the REPL printed, an input
// line at its end that the widget edits itself (so output keeps arriving above it), and a
// character grid while a program draws on the alternate screen.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QPlainTextEdit>
#include <QString>

#include "infra/tree/result.hpp"
#include "plugins/console/cpp/completion.hpp"
#include "plugins/console/cpp/text/terminal_screen.hpp"

class QLabel;
class QTextDocument;

namespace infra {
struct InterruptFlag;
}

namespace console {

class History;

class ConsoleWidget : public QPlainTextEdit {
    Q_OBJECT
public:
    // Old transcript lines beyond this many are dropped from the top.
    static constexpr int transcript_block_limit = 20000;

    explicit ConsoleWidget(QWidget* parent = nullptr);
    ~ConsoleWidget() override;

    void appendOutput(const QString& text);
    void showPrompt(const QString& prompt);
    void endInputLine();
    void echoLine(const QString& line);
    void setKeyHandler(std::function<void(QString)> handler);
    // The running line's progress as one bar along the bottom; empty takes it away.
    void showProgress(const QString& text);
    QString progressText() const;
    bool progressShown() const;

    bool inputActive() const { return inputActive_; }
    const QString& input() const { return input_; }
    int inputPos() const { return inputPos_; }
    const QString& prompt() const { return prompt_; }
    bool screenShown() const { return screenShown_; }
    bool keyMode() const { return static_cast<bool>(keyHandler); }
    QTextDocument* transcript() const { return transcript_; }

    std::function<void(QString)> lineHandler;
    std::function<infra::Result<void>(QString)> commandHandler;
    History* history = nullptr;
    infra::InterruptFlag* interruptTarget = nullptr;
    std::function<Completion(std::string_view line, unsigned long long cursor)> completer;
    TerminalScreen screen;
    std::atomic<std::uint64_t> gridRows{24};
    std::atomic<std::uint64_t> gridCols{80};
    bool inputEnabled = true;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    void placeProgress();
    void placeCursor();
    void redrawInput();
    void complete();
    void enterScreen();
    void leaveScreen();
    void renderScreen();
    void updateGridSize();
    void scrollToBottom();
    int inputStart() const;
    bool canPaste() const;
    bool keepTypedAhead(const QKeyEvent& event);
    void replayTypedAhead();

    QTextDocument* transcript_ = nullptr;

    QLabel* progress_ = nullptr;
    QTextDocument* screenDocument_ = nullptr;
    bool screenShown_ = false;
    std::function<void(QString)> keyHandler;
    QString prompt_;
    QString input_;
    int inputPos_ = 0;
    bool inputActive_ = false;
    // Keys typed while no prompt is shown (the start-up, a running line), for the next prompt.
    struct TypedKey {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
    };
    std::vector<TypedKey> typedAhead_;
};

}  // namespace console
