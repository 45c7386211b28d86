/*
 * Turns blocking calls from the REPL into work for the GUI thread and carries the answers back. A
 * request resets or sets its flags in the shared State under the mutex, posts a call to the widget
 * and sleeps on the one condition variable until its own flag or `closing` is set. Questions
 * differ: their caller waits on the question object, which submit_input answers and close()
 * cancels. Since all waits share one variable, each checks its own condition again after waking.
 * Once `closing` is set nothing here clears it, and it wins over a result that is already there.
 */
#include "plugins/console/cpp/qt/repl_session.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include <QCoreApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMetaObject>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/question.hpp"
#include "infra/tree/result.hpp"
#include "plugins/console/cpp/qt/choose_dialog.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"
#include "plugins/console/cpp/qt/question_view.hpp"
#include "plugins/console/cpp/qt/utf8.hpp"
#include "plugins/console/cpp/repl/menu.hpp"
#include "zaqgui/gui_thread.hpp"

namespace console {

namespace {

// Callers run on worker threads, where the widget may be going away: the pointer is only
// looked at on the GUI thread.
template <typename F>
void post(const QPointer<ConsoleWidget>& widget, F&& function) {
    // Without an application object the call is dropped, so a caller that waits for its result can
    // then only be released by `closing`.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Queued on the application rather than the widget, so the call can still be delivered, and
    // the pointer tested, after the widget is gone.
    zaqgui::postQueued(app, [widget, function = std::forward<F>(function)]() mutable {
        if (widget) function();
    });
}

}  // namespace

ReplSession::ReplSession(ConsoleWidget* widget, infra::InterruptFlag* run) : widget_(widget), run_(run) {}

// Most of these callbacks hold `this`, so the session must outlive every use of the returned
// TermIo. The line outcome holds only the shared state, and the keys object holds the state and a
// guarded widget pointer.
TermIo ReplSession::io() {
    TermIo io;
    io.write = [this](std::string_view text) { write(text); };
    io.frontend.read_line = [this](std::string_view prompt) { return read_line(prompt, 0); };
    io.frontend.read_secret = [this](std::string_view prompt) { return read_hidden(prompt); };
    io.frontend.open_keys = [this]() -> std::shared_ptr<Keys> {
        auto keys = std::make_shared<ScreenKeys>(state_, widget_);
        keysOpen(true);
        return keys;
    };
    io.frontend.choose_dialog = [this](std::string_view prompt, const std::vector<std::string>& choices,
                                       std::size_t initial, std::span<const infra::ChoiceHeading> headings) {
        return choose(prompt, choices, initial, headings);
    };
    io.show_progress = [this](std::optional<std::string> line) {
        // No line becomes an empty QString, so the widget is called in that case too.
        post(widget_, [widget = widget_, text = line ? from_utf8(menu::bare(*line)) : QString()] {
            if (widget) widget->showProgress(text);
        });
    };
    io.frontend.kind = infra::Frontend::graphical;
    io.read_command = [this](std::string_view prompt) { return read_line(prompt, 1); };
    io.line_outcome = [state = state_](int status, const std::string& error) {
        std::function<void(infra::Result<void>)> done;
        {
            // Taken out under the lock but called after it is released, so the callback may enter
            // the session again without deadlocking. The exchange leaves the slot empty, so one
            // submitted line is reported at most once.
            std::lock_guard lock(state->mutex);
            done = std::exchange(state->running_done, {});
        }
        if (!done) return;
        // Status 2 with an empty error is reported as "the line ended with status 2; the console
        // says why"; a non-empty error is passed on as it is.
        if (status == 0)
            done({});
        else
            done(infra::fail("{}", error.empty()
                                       ? fmt::format("the line ended with status {}; the console says why", status)
                                       : error));
    };
    // Without an interrupt flag no ask callback is installed, since presentQuestion hands that
    // flag to the question's wait.
    if (run_)
        io.frontend.ask = [this](std::shared_ptr<infra::Question> question) { presentQuestion(std::move(question)); };
    return io;
}

void ReplSession::write(std::string_view text) {
    post(widget_, [widget = widget_, text = from_utf8(text)] {
        if (widget) widget->appendOutput(text);
    });
}

std::optional<std::string> ReplSession::read_line(std::string_view prompt, std::uint8_t mode) {
    std::unique_lock lock(state_->mutex);
    // Set before the prompt is posted: both submit functions turn a line away while `reading` is
    // false, so a quick answer to the prompt would otherwise be lost.
    state_->reading = true;
    state_->read_mode = mode;
    post(widget_, [widget = widget_, prompt = from_utf8(prompt)] {
        if (widget) widget->showPrompt(prompt);
    });
    state_->wake.wait(lock, [&] { return state_->line_ready || state_->closing; });
    state_->reading = false;
    if (state_->closing) return std::nullopt;
    state_->line_ready = false;
    // Moves the callback from the submitted line to the running one, where line_outcome finds it.
    // A typed line has none, so the exchange also clears what an earlier line left behind.
    if (mode == 1) state_->running_done = std::exchange(state_->line_done, {});
    return std::move(state_->line);
}

std::optional<std::size_t> ReplSession::choose(std::string_view prompt, const std::vector<std::string>& choices,
                                               std::size_t initial, std::span<const infra::ChoiceHeading> headings) {
    {
        // Cleared before the dialog is posted, so that the wait below cannot end on the result of
        // an earlier choice.
        std::lock_guard lock(state_->mutex);
        state_->chosen = false;
        state_->choice_done = false;
    }
    QStringList items;
    for (const auto& choice : choices) items << from_utf8(choice);
    // Everything is captured by value, the headings copied out of their span, because `closing`
    // can end the wait and let the caller's data go while the dialog is still open.
    post(widget_, [widget = widget_, state = state_, title = from_utf8(prompt), items, initial,
                   sections = std::vector<infra::ChoiceHeading>(headings.begin(), headings.end())] {
        int index = -1;
        {
            ChooseDialog dialog(title, items, static_cast<int>(initial), widget.data(), sections);
            if (dialog.exec() == QDialog::Accepted) index = dialog.selectedIndex();
        }
        // Locked only after the dialog has ended: exec() runs a nested event loop, and other GUI
        // calls that need this mutex would block in it. A cancelled dialog leaves the index at -1,
        // which the waiting side returns as no choice.
        std::lock_guard lock(state->mutex);
        state->choice_done = true;
        state->chosen = true;
        state->choice = index;
        state->wake.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->wake.wait(lock, [&] { return state_->choice_done || state_->closing; });
    if (state_->closing || !state_->chosen || state_->choice < 0) return std::nullopt;
    return static_cast<std::size_t>(state_->choice);
}

// `hidden_done` tells a cancelled dialog from one still open, as `hidden` is empty in both cases.
// Accepting an empty field returns an empty string, not nullopt.
std::optional<std::string> ReplSession::read_hidden(std::string_view prompt) {
    {
        std::lock_guard lock(state_->mutex);
        state_->hidden.reset();
        state_->hidden_done = false;
    }
    post(widget_, [widget = widget_, state = state_, label = from_utf8(menu::bare(prompt))] {
        std::optional<std::string> given;
        {
            QInputDialog dialog(widget.data());
            dialog.setInputMode(QInputDialog::TextInput);
            dialog.setTextEchoMode(QLineEdit::Password);
            dialog.setLabelText(label);
            if (dialog.exec() == QDialog::Accepted) given = utf8(dialog.textValue());
        }
        std::lock_guard lock(state->mutex);
        state->hidden = std::move(given);
        state->hidden_done = true;
        state->wake.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->wake.wait(lock, [&] { return state_->hidden_done || state_->closing; });
    if (state_->closing) return std::nullopt;
    return std::exchange(state_->hidden, std::nullopt);
}

void ReplSession::presentQuestion(std::shared_ptr<infra::Question> question) {
    if (!question) return;
    auto view = std::make_shared<QuestionView>();
    {
        // Checking `closing` and publishing the question under one lock leaves no gap: either
        // close() finds the question and cancels it, or this call sees `closing` and cancels it
        // here.
        std::lock_guard lock(state_->mutex);
        if (state_->closing) {
            // Nobody would ever see it: the console is going.
            (void)question->cancel("console closed");
            return;
        }
        state_->question = question;
    }
    post(widget_, [widget = widget_, question, view] { show_question(widget.data(), question, view); });
    (void)question->wait(run_);
    {
        std::lock_guard lock(state_->mutex);
        // Cleared only if it is still this question, so that one published in the meantime is
        // kept.
        if (state_->question == question) state_->question.reset();
    }
    post(widget_, [widget = widget_, view] { remove_question_view(widget.data(), *view); });
}

void ReplSession::keysOpen(bool open) { set_keys_open(state_, widget_, open); }

// Works on the shared state instead of the session, so a ScreenKeys that outlives the session can
// still close its keys. Closing also discards keys not yet read.
void set_keys_open(const std::shared_ptr<ReplSession::State>& state, const QPointer<ConsoleWidget>& widget, bool open) {
    {
        std::lock_guard lock(state->mutex);
        state->keys_open = open;
        if (!open) state->keys.clear();
        if (state->closing && !open) {
            state->wake.notify_all();
            return;  // the widget may be gone with the application
        }
    }
    post(widget, [widget, state, open] {
        if (!widget) return;
        if (open) {
            widget->setKeyHandler([state](QString name) {
                std::lock_guard lock(state->mutex);
                // A key can arrive after `keys_open` was cleared but before the queued call has
                // removed this handler; it is dropped here.
                if (!state->keys_open) return;
                state->keys.push_back(utf8(name));
                state->wake.notify_all();
            });
        } else {
            widget->setKeyHandler({});
            // The terminal sequence that leaves the alternate screen, sent whenever key reading
            // ends.
            widget->appendOutput(QStringLiteral("\033[?1049l"));
        }
    });
    // Wakes a reader blocked in ScreenKeys::next, which returns nothing once the keys are closed.
    state->wake.notify_all();
}

// A pending question gets the text first, and the line slot is then left alone. The question is
// answered outside the lock. If it refuses the text but stays open, the reason and a new prompt
// are shown: an initial value of 5 gives "[5]: ".
void ReplSession::submit_input(const QString& text) {
    std::shared_ptr<infra::Question> question;
    {
        std::lock_guard lock(state_->mutex);
        question = state_->question;
    }
    if (question) {
        auto answered = question->answer(utf8(text));
        if (!answered && question->is_open()) {
            post(widget_, [widget = widget_, refusal = from_utf8(answered.error()),
                           again = QStringLiteral("[%1]: ").arg(from_utf8(question->initial))] {
                if (!widget) return;
                widget->appendOutput(refusal + QLatin1Char('\n'));
                widget->showPrompt(again);
            });
        }
        return;
    }
    std::lock_guard lock(state_->mutex);
    // There is a single line slot: text is dropped when nobody is reading or when the previous
    // line has not been collected.
    if (!state_->reading || state_->closing || state_->line_ready) return;
    state_->line = utf8(text);
    state_->line_ready = true;
    state_->wake.notify_one();
}

// Stricter than submit_input: a line is accepted only while the main prompt (mode 1) is waiting,
// and otherwise refused with a reason, so it can never answer a plain read. On refusal `done` is
// not called.
infra::Result<void> ReplSession::submit_command(const QString& text, std::function<void(infra::Result<void>)> done) {
    std::unique_lock lock(state_->mutex);
    if (state_->closing) return infra::fail("the console is closing");
    if (!state_->reading || state_->read_mode != 1 || state_->line_ready)
        return infra::fail("the session is busy or answering a question; finish or cancel that operation first");
    state_->line = utf8(text);
    state_->line_ready = true;
    state_->line_done = std::move(done);
    lock.unlock();
    state_->wake.notify_one();
    return {};
}

void ReplSession::push_key(std::string name) {
    std::lock_guard lock(state_->mutex);
    if (!state_->keys_open) return;
    state_->keys.push_back(std::move(name));
    state_->wake.notify_all();
}

// `closing` is set before the question is cancelled, so no new one can be published in between.
// The cancel is needed besides the notify because presentQuestion does not wait on `wake`.
void ReplSession::close() {
    std::shared_ptr<infra::Question> question;
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        question = state_->question;
    }
    if (question) (void)question->cancel("console closed");
    state_->wake.notify_all();
}

ScreenKeys::~ScreenKeys() { set_keys_open(state_, widget_, false); }

// A negative timeout waits without limit, and zero returns a queued key or nothing at once. "eof"
// means the console is closing and comes ahead of keys still queued; nullopt means the time ran
// out or the keys were closed.
std::optional<std::string> ScreenKeys::next(double timeout_seconds) {
    std::unique_lock lock(state_->mutex);
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (timeout_seconds >= 0) {
        auto wait = std::chrono::duration<double>(timeout_seconds);
        // Capped at 1e9 seconds, which is 1e18 nanoseconds and fits a signed 64-bit count; a
        // larger value could overflow. Rounding up keeps a tiny positive wait from becoming zero.
        auto ns = std::chrono::ceil<std::chrono::nanoseconds>(std::min(wait, std::chrono::duration<double>(1e9)));
        deadline = std::chrono::steady_clock::now() + ns;
    }
    while (true) {
        if (state_->closing) return std::string("eof");
        if (!state_->keys.empty()) {
            std::string key = std::move(state_->keys.front());
            state_->keys.pop_front();
            return key;
        }
        if (!state_->keys_open) return std::nullopt;
        if (deadline == std::chrono::steady_clock::time_point::max())
            state_->wake.wait(lock);
        else if (state_->wake.wait_until(lock, deadline) == std::cv_status::timeout) {
            // The state is looked at once more after a timeout, since a key or the close may have
            // come in before the mutex was taken again.
            if (state_->closing) return std::string("eof");
            if (state_->keys.empty()) return std::nullopt;
            std::string key = std::move(state_->keys.front());
            state_->keys.pop_front();
            return key;
        }
    }
}

// Returns 0 when closing or when the widget is gone, so callers must accept 0 as a size that is
// not known. The count is read with an atomic load, without a round trip to the GUI thread.
std::uint64_t ScreenKeys::rows() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closing) return 0;
    }
    ConsoleWidget* widget = widget_.data();
    return widget ? widget->gridRows.load() : 0;
}

std::uint64_t ScreenKeys::columns() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closing) return 0;
    }
    ConsoleWidget* widget = widget_.data();
    return widget ? widget->gridCols.load() : 0;
}

void ReplThread::run() {
    body_();
    // Queued, so that quit() runs on the application object's thread rather than on this one.
    if (QObject* app = application_)
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    // Last: nothing of this thread's may be read after it.
    ended_.store(true, std::memory_order_release);
}

}  // namespace console
