/*
 * Runs the console front end and its widget in a real event loop and drives them through the
 * callbacks that panels use to send lines and write nodes. Test verbs are put in the tree under
 * /bin, and a step function polled on the GUI thread moves each test along: it acts once the
 * prompt or the transcript shows that the previous stage is done. Commands therefore show their
 * effect as text in the widget. Resetting offer ends the front end while the widget can stay,
 * which tests use to reopen the prompt with another script engine or to call the callbacks after
 * it has gone.
 */
#include "plugins/console/cpp/qt/repl_qt.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/question.hpp"
#include "infra/exec/script_engine.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"
#include "tests/infra/eventually.hpp"
#include "tests/zaqgui/support/console_prompt.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/front.hpp"

namespace {

// Sends a line the way a panel's button does. Success means the line was accepted; its output
// arrives later, so callers poll the transcript for it.
infra::Result<void> dispatch(const std::string& line) { return zaqgui::detail::commandDispatcher().invoke(line); }
// Writes through the callback that gives its result at once, unlike writeNodeLater: the new value
// can be read as soon as this returns.
infra::Result<void> write_node(const infra::path& address, const std::string& text) {
    return zaqgui::detail::nodeWriter().invoke(address, text);
}

class ReplQtTest : public ::testing::Test, protected tavrin_test::ConsolePrompt {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp("/bin", nullptr, true));
        auto say = std::make_shared<infra::VerbNode>(
            "", [](infra::ExecContext& ctx, const std::vector<std::string>& words) -> infra::Result<int> {
                // words[0] is the command's own name, so "say hi" prints words[1], and a bare
                // "say" prints an empty line.
                ctx.out->write(words.size() > 1 ? words[1] + "\n" : "\n");
                return 0;
            });
        ASSERT_TRUE(infra::unchecked::insert("/bin/say", say, nullptr));
        // Asks for a line the way commands do and greets whoever answered.
        auto greet = std::make_shared<infra::VerbNode>(
            "", [](infra::ExecContext& ctx, const std::vector<std::string>&) -> infra::Result<int> {
                // A front end may leave read_line unset, and calling an empty std::function
                // throws, so it is tested first.
                if (!ctx.frontend.read_line) return infra::fail("no line reader");
                auto name = ctx.frontend.read_line("name: ");
                ctx.out->write(name ? "hello " + *name + "\n" : std::string("no name\n"));
                return 0;
            });
        ASSERT_TRUE(infra::unchecked::insert("/bin/greet", greet, nullptr));
        ASSERT_NO_FATAL_FAILURE(openPrompt());
    }
    // The prompt is closed here and not left to the destructors: root is a member of this class
    // and would be destroyed before the ConsolePrompt base.
    void TearDown() override { closePrompt(); }
    // Runs the front end; `step` is called on the GUI thread every 10 ms until it says done.
    int run_with(const std::function<bool()>& step) { return runUntil(std::chrono::seconds(10), step); }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

TEST_F(ReplQtTest, PanelCommandsRunAtThePromptAndQuitEndsTheLoop) {
    int stage = 0;
    std::string locked_error;
    int status = run_with([&] {
        // Nothing happens until the main prompt is back, so no stage sends its line while an
        // earlier one still runs or before the front end has started.
        if (!widget->inputActive() || widget->prompt() != "> ") return false;
        // The stage moves on as soon as it is entered. A stage whose text has not arrived yet puts
        // the number back, so the next tick enters it again.
        switch (stage++) {
        case 0: {
            EXPECT_TRUE(dispatch("say hi").has_value());
            return false;
        }
        case 1: {
            if (!text().contains("\nhi\n")) {
                --stage;
                return false;
            }
            // The lock is set and lifted within one step, so the refusal must be decided inside
            // the dispatch call and not when the line would have run.
            zaqgui::setPromptInputEnabled(false);
            auto refused = dispatch("say no");
            locked_error = refused ? "" : refused.error();
            zaqgui::setPromptInputEnabled(true);
            return false;
        }
        default:
            // The refusal is returned to the caller and also written to the console; this waits
            // for the second.
            if (!text().contains("controlled by another session")) {
                --stage;
                return false;
            }
            QCoreApplication::quit();
            return true;
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(text().startsWith("tavrin-console 1.1.7\nType `help` for what there is.\n\n> say hi\nhi\n"))
        << text().toStdString();
    EXPECT_EQ(locked_error, "local input is controlled by another session");
    // Once the loop has returned, the widget's handler and history pointer are cleared, because
    // the widget may outlive the front end they belong to.
    EXPECT_FALSE(widget->commandHandler);
    EXPECT_EQ(widget->history, nullptr);
}

// A line a widget started runs as a typed one, echoed in the console, and its outcome comes
// back to the widget on the GUI thread: the refusal's own words, whether the command
// returned them or said them in red itself.
TEST_F(ReplQtTest, AWidgetsLineTellsTheWidgetHowItEnded) {
    // Fails by returning an error and writes nothing itself.
    auto refuse = std::make_shared<infra::VerbNode>(
        "", [](infra::ExecContext&, const std::vector<std::string>&) -> infra::Result<int> {
            return infra::fail("ExtCtrlMode needs poweruser — su poweruser");
        });
    ASSERT_TRUE(infra::unchecked::insert("/bin/refuse", refuse, nullptr));
    // Fails the other way: it writes its reason in red and returns a nonzero status with no error
    // text. The widget must still hear the reason, so it has to be taken from the red output,
    // without the colour sequences and the newline.
    auto tell = std::make_shared<infra::VerbNode>(
        "", [](infra::ExecContext& ctx, const std::vector<std::string>&) -> infra::Result<int> {
            ctx.out->write(std::string(infra::sgr::red) + "/dev/d: Mode was not changed" +
                           std::string(infra::sgr::reset) + "\n");
            return 1;
        });
    ASSERT_TRUE(infra::unchecked::insert("/bin/tell", tell, nullptr));

    struct Heard {
        std::string line;
        infra::Result<void> outcome;
        bool on_gui_thread = false;
    };
    std::vector<Heard> heard;
    QObject context;
    const std::vector<std::string> lines{"/bin/refuse comm", "/bin/tell comm", "/bin/say taken"};
    std::size_t sent = 0;
    int status = run_with([&] {
        // Completion is tested before the prompt, so the loop can end as soon as the last outcome
        // is in.
        if (heard.size() == lines.size()) {
            QCoreApplication::quit();
            return true;
        }
        // Keeps one line under way at a time. With one sent and none heard the step waits; at one
        // and one it sends the second.
        if (sent > heard.size() || !widget->inputActive() || widget->prompt() != "> ") return false;
        const std::string line = lines[sent++];
        // The line is captured by copy because the callback runs after this step has returned,
        // while heard lives in the test body and can be captured by reference.
        zaqgui::runLineLater(line, &context, [&heard, line](infra::Result<void> outcome) {
            heard.push_back({line, std::move(outcome), QThread::currentThread() == qApp->thread()});
        });
        return false;
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(heard.size(), 3u) << text().toStdString();
    for (const Heard& each : heard) EXPECT_TRUE(each.on_gui_thread) << each.line;
    // The outcome is asserted to be a failure before its error is read, since a success has no
    // error to read.
    ASSERT_FALSE(heard[0].outcome);
    EXPECT_EQ(heard[0].outcome.error(), "ExtCtrlMode needs poweruser — su poweruser");
    ASSERT_FALSE(heard[1].outcome);
    EXPECT_EQ(heard[1].outcome.error(), "/dev/d: Mode was not changed");
    EXPECT_TRUE(heard[2].outcome);
    // The console's own echo stays as it was.
    for (const std::string& line : lines) EXPECT_TRUE(text().contains(QString::fromStdString("> " + line + "\n")));
    EXPECT_TRUE(text().contains("ExtCtrlMode needs poweruser — su poweruser")) << text().toStdString();
}

// An agent's control takes the keyboard away from the prompt; handing it back puts it at
// the prompt for when the person comes back, and leaves the window they use in front: a
// release that activated the console's window raised it over a parameter window.
TEST_F(ReplQtTest, HandedBackControlLeavesTheWindowInUseInFrontWithThePromptReady) {
    // Both windows have to be exposed before focus can move between them.
    widget->show();
    QLineEdit other;
    other.show();
    ASSERT_EXPOSED(widget);
    ASSERT_EXPOSED(&other);
    // The order matters: input is locked first, then the other window takes the focus, and only
    // then is input handed back. The hand-back is the step under test, so the focus must already
    // be elsewhere.
    zaqgui::setPromptInputEnabled(false);
    other.activateWindow();
    other.setFocus(Qt::OtherFocusReason);
    ASSERT_SOON(other.hasFocus(), 5000) << "the other window never took the focus";
    zaqgui::setPromptInputEnabled(true);
    // An unwanted activation would arrive as a later event, so the loop runs for a while before
    // the test checks that nothing moved.
    QTest::qWait(100);
    EXPECT_EQ(QApplication::activeWindow(), &other) << "the console's window was activated";
    EXPECT_TRUE(other.hasFocus());
    // A window remembers its own focus widget even while it is inactive, and that widget gets the
    // keyboard when the window is activated. It may be a child of the console widget, so ancestors
    // count as well.
    QWidget* waiting = widget->window()->focusWidget();
    EXPECT_TRUE(waiting == widget || (waiting && widget->isAncestorOf(waiting)))
        << "the prompt does not have the console window's focus: "
        << (waiting ? waiting->metaObject()->className() : "nothing");
    widget->window()->activateWindow();
    const auto at_prompt = [&] {
        // Unlike the window's remembered focus above, this is where key presses go now.
        QWidget* focus = QApplication::focusWidget();
        return focus == widget || (focus && widget->isAncestorOf(focus));
    };
    EXPECT_SOON(at_prompt(), 5000) << "back in the console's window, the keyboard is not at the prompt";
}

TEST_F(ReplQtTest, NodeWriterWritesAsTheConsoleUser) {
    ASSERT_TRUE(infra::unchecked::insert("/tty/v", std::make_shared<infra::MemValue>("1"), nullptr));
    ASSERT_TRUE(infra::unchecked::insert("/tty/ro", std::make_shared<infra::MemValue>("1"), nullptr));
    // Two different refusals are set up: /tty/ro is read-only for everyone through its metadata,
    // while /tty/rootonly has a write rule that the console's user does not meet.
    infra::Meta readonly;
    readonly.readonly = true;
    ASSERT_TRUE(infra::unchecked::set_meta("/tty/ro", readonly));
    ASSERT_TRUE(infra::unchecked::insert("/tty/rootonly", std::make_shared<infra::MemValue>("1"), nullptr));
    infra::Access rule;
    rule.set(infra::AccessOp::write, infra::Privilege::root);
    ASSERT_TRUE(infra::unchecked::set_access("/tty/rootonly", rule));

    EXPECT_TRUE(write_node("/tty/v", "2").has_value());
    EXPECT_EQ(infra::unchecked::read_or_empty("/tty/v"), "2");
    EXPECT_EQ(write_node("/tty/ro", "2").error(), "this value is read-only");
    EXPECT_EQ(write_node("/tty/rootonly", "2").error(), "you may not write this — it needs root");
    EXPECT_FALSE(write_node("/tty/none", "2").has_value());
    widget->inputEnabled = false;
    // The same missing address now gives the lock message, so the lock is checked before the node
    // is looked up.
    EXPECT_EQ(write_node("/tty/none", "2").error(), "local input is controlled by another session");

    // The callbacks can still be invoked after this and must answer with an error instead of
    // reaching the front end that went.
    offer = {};  // the front end goes; the widget stays with its window
    EXPECT_EQ(dispatch("say x").error(), "the console is no longer available");
    EXPECT_EQ(write_node("/tty/v", "3").error(), "the console is no longer available");
}

// A value whose write waits like an instrument's answer, until the test lets it go.
class SlowValue : public infra::MemValue {
public:
    using MemValue::MemValue;
    // Records the calling thread, marks the write as entered and blocks until release is called.
    // The wait gives up the mutex, which is why hasEntered and release can take it from the test's
    // thread meanwhile. let_go stays set, so after one release later writes pass straight through.
    infra::Result<void> write(std::string_view text) override {
        std::unique_lock lock(mutex);
        writer = std::this_thread::get_id();
        entered = true;
        // Bounded: a test that never lets it go fails on its own wait.
        released.wait_for(lock, std::chrono::seconds(10), [&] { return let_go; });
        // Returns before MemValue::write, so a refused write leaves the old value in place.
        // Writing "3" gives "v: the instrument refused 3 — error 2".
        if (refuse) return infra::fail("v: the instrument refused {} — error 2", text);
        return MemValue::write(text);
    }
    void release() {
        {
            // The flag changes under the mutex so the waiting thread cannot miss it between
            // testing the condition and going to sleep. The notification comes after the unlock,
            // so the woken thread need not wait for the mutex.
            std::lock_guard lock(mutex);
            let_go = true;
        }
        released.notify_all();
    }
    bool hasEntered() {
        std::lock_guard lock(mutex);
        return entered;
    }

    std::mutex mutex;
    std::condition_variable released;
    // Set under the mutex before entered is; a test reads it after hasEntered has returned true.
    std::thread::id writer;
    bool entered = false;
    bool let_go = false;
    bool refuse = false;
};

// A write from the window is checked as the console's user at once and waits for the
// instrument on another thread; the GUI thread goes on, and the answer comes back to it.
TEST_F(ReplQtTest, AWindowWriteWaitsForTheInstrumentOffTheGuiThread) {
    auto slow = std::make_shared<SlowValue>("1");
    ASSERT_TRUE(infra::unchecked::insert("/tty/slow", slow, nullptr));
    ASSERT_TRUE(infra::unchecked::insert("/tty/rootonly", std::make_shared<infra::MemValue>("1"), nullptr));
    infra::Access rule;
    rule.set(infra::AccessOp::write, infra::Privilege::root);
    ASSERT_TRUE(infra::unchecked::set_access("/tty/rootonly", rule));

    QObject context;
    std::vector<std::string> answers;
    // Successes and failures land in one list in order of arrival, which lets the test check both
    // what was said and how many answers came.
    auto answer = [&](infra::Result<void> outcome) { answers.push_back(outcome ? "ok" : outcome.error()); };
    // The forbidden write goes first and the slow one is held open, so the permission answer has
    // to come back while the instrument is still waiting.
    zaqgui::writeNodeLater("/tty/rootonly", "2", &context, answer);
    zaqgui::writeNodeLater("/tty/slow", "2", &context, answer);
    ASSERT_SOON(slow->hasEntered(), 5000) << "the write never started";
    // Five timeouts while the write is still held show that the GUI thread keeps handling events.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);
    ASSERT_SOON(ticks >= 5, 5000) << "the event loop stood still";
    // Just the refusal is here: the slow write has started but cannot answer before release.
    EXPECT_EQ(answers, std::vector<std::string>{"you may not write this — it needs root"});
    EXPECT_NE(slow->writer, std::this_thread::get_id());
    slow->release();
    ASSERT_SOON(answers.size() == 2, 5000);
    EXPECT_EQ(answers.back(), "ok");
    EXPECT_EQ(infra::unchecked::read_or_empty("/tty/slow"), "2");

    // A refusal comes back as it was said; an answer for a widget that went is dropped.
    slow->refuse = true;
    // release was called earlier, so this write does not wait; it goes straight to the refusal.
    zaqgui::writeNodeLater("/tty/slow", "3", &context, answer);
    ASSERT_SOON(answers.size() == 3, 5000);
    EXPECT_EQ(answers.back(), "v: the instrument refused 3 — error 2");
    EXPECT_EQ(infra::unchecked::read_or_empty("/tty/slow"), "2");
    {
        // The receiver is destroyed before the event loop runs again, so the answer to "4" has
        // nobody to go to.
        QObject gone;
        zaqgui::writeNodeLater("/tty/slow", "4", &gone, answer);
    }
    // Serves as a marker behind the dropped answer. The list held three entries, and "5" makes it
    // four, itself a refusal because refuse is still set. A late answer to "4" would make it five,
    // which the short wait gives time to show.
    zaqgui::writeNodeLater("/tty/slow", "5", &context, answer);
    ASSERT_SOON(answers.size() == 4, 5000);
    QTest::qWait(20);
    EXPECT_EQ(answers.size(), 4U);
}

// Records what the console does with its engine and answers every Lua text it runs.
struct ScriptLog {
    std::mutex mutex;
    std::vector<std::string> events;
    // Takes the same mutex as the test does when it reads the list, so events may come from
    // another thread.
    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
};

// Shares the log with the test, so the entry made by the destructor can still be read after the
// engine has gone.
class RecordingScript : public infra::Script {
public:
    explicit RecordingScript(std::shared_ptr<ScriptLog> log) : log_(std::move(log)) { log_->add("made"); }
    ~RecordingScript() override { log_->add("destroyed"); }
    // Calls every text an error, yet "=6*7" still reaches run as "return 6*7", so that line does
    // not depend on this check passing.
    infra::ScriptCheck check(std::string_view) override { return {infra::ScriptStatus::error, "not lua"}; }
    infra::Result<int> run(std::string_view source, const std::vector<std::string>&, int mode) override {
        log_->add("run " + std::string(source));
        // Output goes to the attached context, and nothing is written when none is attached. The
        // mode is part of the text, so the test sees that the line ran with mode 1.
        if (context_) context_->out->write("lua(" + std::to_string(mode) + "): " + std::string(source) + "\n");
        return 0;
    }
    // A null context means detach. The pointer is borrowed and may be used from one attach until
    // the next.
    void attach(infra::ExecContext* context) override {
        context_ = context;
        log_->add(context ? "attach " + std::string(context->session) : std::string("detach"));
    }
    int global_kind(std::string_view) override { return 0; }

private:
    std::shared_ptr<ScriptLog> log_;
    infra::ExecContext* context_ = nullptr;
};

TEST_F(ReplQtTest, ScriptLinesRunInTheRegisteredEngine) {
    auto log = std::make_shared<ScriptLog>();
    infra::register_script_engine([log] { return std::make_unique<RecordingScript>(log); });
    // SetUp has already opened a prompt, before this engine was registered. That widget and front
    // end are removed and a new prompt is opened so that the factory is used.
    delete widget;
    offer = {};
    ASSERT_NO_FATAL_FAILURE(openPrompt());
    // The engine already made lives on with its front end; clearing the registration keeps it from
    // being picked up by later tests.
    infra::register_script_engine({});

    int stage = 0;
    int status = run_with([&] {
        if (!widget->inputActive() || widget->prompt() != "> ") return false;
        if (stage++ == 0) {
            EXPECT_TRUE(dispatch("=6*7").has_value());
            return false;
        }
        if (!text().contains("lua(1): return 6*7")) return false;
        QCoreApplication::quit();
        return true;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(text().contains("\nlua(1): return 6*7\n")) << text().toStdString();
    offer = {};  // the front end and then its engine go
    // Locked after the front end has gone, because the engine's destructor takes this mutex to log
    // its own end.
    std::lock_guard lock(log->mutex);
    // The whole list is compared, so the order counts and so does the number of detach calls: two
    // come between the run and the destruction.
    EXPECT_EQ(log->events,
              (std::vector<std::string>{"made", "attach /tty/0", "run return 6*7", "detach", "detach", "destroyed"}));
}

TEST_F(ReplQtTest, LinesACommandReadsAreQuestionsAnsweredAtThePrompt) {
    int stage = 0;
    std::string published;
    int status = run_with([&] {
        // Here a stage advances once its work is done, so a stage that returns early is simply
        // tried again on the next tick.
        switch (stage) {
        case 0:
            if (!widget->inputActive() || widget->prompt() != "> ") return false;
            EXPECT_TRUE(dispatch("greet").has_value());
            ++stage;
            return false;
        case 1: {
            if (!widget->inputActive() || widget->prompt() != "name: ") return false;
            // The pending question is in the tree too, for anyone else who may answer it.
            auto listed = infra::unchecked::list_names("/tty/0/question");
            // This has to be read while the question is still pending, because its directory is
            // gone after the answer.
            if (listed.size() == 1)
                published = infra::unchecked::read_or_empty(infra::path("/tty/0/question") / listed[0] / "type");
            // Real key events are sent to the widget, so the answer takes the same way as a
            // person's typing.
            QTest::keyClicks(widget, "ada");
            QTest::keyClick(widget, Qt::Key_Return);
            ++stage;
            return false;
        }
        default:
            if (!text().contains("hello ada\n")) return false;
            QCoreApplication::quit();
            return true;
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(published, "text");
    EXPECT_TRUE(text().contains("name: ada\nhello ada\n")) << text().toStdString();
    EXPECT_FALSE(infra::exists("/tty/0/question"));
}

// No line is run: opening the prompt in SetUp is enough to publish these entries. Each value ends
// in a newline, and the comparison includes it.
TEST_F(ReplQtTest, TheWindowConsoleIsAListedModule) {
    EXPECT_EQ(infra::unchecked::read_or_empty("/plugins/console-qt/version"), "1\n");
    EXPECT_EQ(infra::unchecked::read_or_empty("/plugins/console-qt/info"),
              "the prompt in a window: the console widget and its worker\n");
    EXPECT_EQ(infra::unchecked::read_or_empty("/plugins/console-qt/provides"),
              "a prompt, and the sink a panel's button types into\n");
}

// Runs the line a task's script names in its first argument, as `cmd` would; never Lua.
class LineScript : public infra::Script {
public:
    infra::ScriptCheck check(std::string_view) override { return {infra::ScriptStatus::error, "not lua"}; }
    // words[0] stands for the script, so the line to run is words[1]; fewer words, or no attached
    // context, is an error. The line runs in the attached context and so writes to that context's
    // output.
    infra::Result<int> run(std::string_view, const std::vector<std::string>& words, int) override {
        if (!context_ || words.size() < 2) return infra::fail("no line to run");
        return infra::run_line(*context_, words[1]);
    }
    void attach(infra::ExecContext* context) override { context_ = context; }
    int global_kind(std::string_view) override { return 0; }

private:
    infra::ExecContext* context_ = nullptr;
};

// Adds commands that keep the prompt busy, ask to exit, or may run beside a busy line, and reopens
// the prompt with an engine that can run a named line.
class ReplQtBusyTest : public ReplQtTest {
protected:
    void SetUp() override {
        ReplQtTest::SetUp();
        auto nap = std::make_shared<infra::VerbNode>(
            "", [this](infra::ExecContext& ctx, const std::vector<std::string>&) -> infra::Result<int> {
                // Seeing this text tells a test that the command is really running and was not
                // merely accepted.
                ctx.out->write("napping\n");
                (void)infra::testing::eventually([&] { return ctx.run->is_raised() || wake; },
                                                 std::chrono::seconds(10));
                // The wait ends on an interrupt, on wake or after its time limit; this records
                // whether it was an interrupt.
                interrupted = ctx.run->is_raised();
                return 0;
            });
        ASSERT_TRUE(infra::unchecked::insert("/bin/nap", nap, nullptr));
        auto quit = std::make_shared<infra::VerbNode>(
            "", [](infra::ExecContext& ctx, const std::vector<std::string>&) -> infra::Result<int> {
                ctx.exit_requested = true;
                return 0;
            });
        ASSERT_TRUE(infra::unchecked::insert("/bin/leave", quit, nullptr));
        auto panel = std::make_shared<infra::VerbNode>(
            "", [](infra::ExecContext& ctx, const std::vector<std::string>&) -> infra::Result<int> {
                ctx.out->write("panel opened\n");
                return 0;
            });
        ASSERT_TRUE(infra::unchecked::insert("/bin/panel", panel, nullptr));
        infra::Meta meta;
        // Marks the command as one that may run beside a busy line: "/bin/panel gui" is accepted
        // during a nap, while "say x" is refused.
        meta.extra["console.concurrent"] = "gui";
        ASSERT_TRUE(infra::unchecked::set_meta("/bin/panel", meta));

        infra::register_script_engine([] { return std::make_unique<LineScript>(); });
        // The base SetUp opened its prompt before this engine was registered, so the prompt is
        // opened again to get it.
        delete widget;
        offer = {};
        ASSERT_NO_FATAL_FAILURE(openPrompt());
    }
    void TearDown() override {
        // Set before the prompt closes so that a nap still running can return; the engine
        // registration is cleared after the front end has gone.
        wake = true;
        ReplQtTest::TearDown();
        infra::register_script_engine({});
    }

    // Both flags are atomic because the nap runs on a different thread from the test, which goes
    // on polling meanwhile.
    std::atomic<bool> wake{false};
    std::atomic<bool> interrupted{false};
};

TEST_F(ReplQtBusyTest, PanelCommandsWhileALineRunsGoThroughTheRunner) {
    int stage = 0;
    std::string refused;
    int status = run_with([&] {
        switch (stage) {
        case 0:
            if (!widget->inputActive() || widget->prompt() != "> ") return false;
            EXPECT_TRUE(dispatch("nap").has_value());
            ++stage;
            return false;
        case 1: {
            if (!text().contains("napping\n")) return false;
            // Both lines are sent during the same nap: the ordinary one must be refused at once,
            // and the marked one accepted.
            auto no = dispatch("say x");
            refused = no ? "" : no.error();
            EXPECT_TRUE(dispatch("/bin/panel gui").has_value());
            ++stage;
            return false;
        }
        default:
            if (!text().contains("panel opened\n")) return false;
            // Lets the nap end by itself, so this test does not lean on the interrupt that closing
            // causes.
            wake = true;
            QCoreApplication::quit();
            return true;
        }
    });
    offer = {};  // ends the capture of this program's output, so failures show
    EXPECT_EQ(status, 0);
    EXPECT_EQ(refused, "an operation is running; finish or stop it before this command");
    EXPECT_TRUE(text().contains("\nan operation is running; finish or stop it before this command\n"))
        << text().toStdString();  // also in the console, in red
    EXPECT_TRUE(text().contains("\n> /bin/panel gui\n")) << text().toStdString();
}

// wake stays false here, so within its time limit only an interrupt can end the nap, and the
// interrupted flag shows that closing the window raised one.
TEST_F(ReplQtBusyTest, ClosingTheWindowInterruptsTheRunningLine) {
    bool asked = false;
    int status = run_with([&] {
        if (!asked && widget->inputActive() && widget->prompt() == "> ") {
            EXPECT_TRUE(dispatch("nap").has_value());
            asked = true;
            return false;
        }
        if (!text().contains("napping\n")) return false;
        QCoreApplication::quit();
        return true;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(interrupted.load());
}

TEST_F(ReplQtBusyTest, ACommandThatAsksToExitEndsTheApplication) {
    auto started = std::chrono::steady_clock::now();
    bool asked = false;
    int status = run_with([&] {
        // The step sends the command once and never calls quit itself. The loop must end through
        // the exit request, well before the ten seconds that run_with allows.
        if (asked || !widget->inputActive() || widget->prompt() != "> ") return false;
        EXPECT_TRUE(dispatch("leave").has_value());
        asked = true;
        return true;
    });
    EXPECT_EQ(status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // not the test's own bound
    EXPECT_TRUE(asked);
}

}  // namespace
