#pragma once
// The bridge between the REPL thread, which blocks for lines, keys and choices, and the
// console widget on the GUI thread, which must never block. The REPL side posts queued
// calls to the widget and waits; the GUI side delivers under the mutex and wakes it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QPointer>
#include <QString>
#include <QThread>

#include "infra/exec/choice_heading.hpp"
#include "infra/tree/result.hpp"
#include "plugins/console/cpp/keys.hpp"
#include "plugins/console/cpp/repl.hpp"

namespace infra {
class Question;
struct InterruptFlag;
}  // namespace infra

namespace console {

class ConsoleWidget;

class ReplSession {
public:
    // What both sides wait on; key readers keep it alive after the session is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::string line;
        bool line_ready = false;
        bool reading = false;
        std::uint8_t read_mode = 0;  // 0 plain line, 1 at the main prompt
        bool closing = false;
        int choice = -1;
        bool chosen = false;
        bool choice_done = false;
        std::deque<std::string> keys;
        bool keys_open = false;
        std::shared_ptr<infra::Question> question;  // the one being presented
        std::optional<std::string> hidden;          // what the password dialog gave
        bool hidden_done = false;
        // Who hears how the submitted line ended, and who hears of the running one.
        std::function<void(infra::Result<void>)> line_done;
        std::function<void(infra::Result<void>)> running_done;
    };

    ReplSession(ConsoleWidget* widget, infra::InterruptFlag* run);

    TermIo io();

    // REPL thread.
    void write(std::string_view text);
    std::optional<std::string> read_line(std::string_view prompt, std::uint8_t mode);
    std::optional<std::size_t> choose(std::string_view prompt, const std::vector<std::string>& choices,
                                      std::size_t initial, std::span<const infra::ChoiceHeading> headings);
    void keysOpen(bool open);
    // Shows the question and returns once it was answered, cancelled or interrupted.
    void presentQuestion(std::shared_ptr<infra::Question> question);
    // A line without showing it, from a password dialog; nothing when cancelled or closing.
    std::optional<std::string> read_hidden(std::string_view prompt);

    // GUI thread.
    void submit_input(const QString& text);
    // `done` (may be empty) hears how the line ended, from the REPL thread.
    infra::Result<void> submit_command(const QString& text, std::function<void(infra::Result<void>)> done = {});
    void push_key(std::string name);
    void close();

    const std::shared_ptr<State>& state() const { return state_; }
    ConsoleWidget* widget() const { return widget_; }

private:
    QPointer<ConsoleWidget> widget_;
    infra::InterruptFlag* run_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Key presses from the console widget, for programs that read keys.
class ScreenKeys : public Keys {
public:
    ScreenKeys(std::shared_ptr<ReplSession::State> state, QPointer<ConsoleWidget> widget)
        : state_(std::move(state)), widget_(std::move(widget)) {}
    ~ScreenKeys() override;

    std::optional<std::string> next(double timeout_seconds) override;
    std::uint64_t rows() override;
    std::uint64_t columns() override;

private:
    std::shared_ptr<ReplSession::State> state_;
    QPointer<ConsoleWidget> widget_;
};

// Opens or closes key delivery: the widget forwards keys into the state while open.
void set_keys_open(const std::shared_ptr<ReplSession::State>& state, const QPointer<ConsoleWidget>& widget, bool open);

// Runs the REPL loop, then asks the application to quit.
class ReplThread : public QThread {
public:
    ReplThread(std::function<void()> body, QObject* application) : body_(std::move(body)), application_(application) {}

    // Waits for the body to end. QThread::wait hands over inside Qt, which ThreadSanitizer
    // does not see; the flag makes what the body wrote visible to the waiter on its own.
    void join() {
        wait();
        (void)ended_.load(std::memory_order_acquire);
    }

protected:
    void run() override;

private:
    std::function<void()> body_;
    QObject* application_;
    std::atomic<bool> ended_{false};
};

}  // namespace console
