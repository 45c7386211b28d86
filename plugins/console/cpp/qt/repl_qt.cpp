#include "plugins/console/cpp/qt/repl_qt.hpp"

#include <QApplication>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/exec/script_engine.hpp"
#include "infra/exec/watchdog.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "plugins/console/cpp/completion.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"
#include "plugins/console/cpp/qt/qt_control_host.hpp"
#include "plugins/console/cpp/qt/repl_session.hpp"
#include "plugins/console/cpp/qt/utf8.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/front.hpp"

#include <optional>

namespace console {

namespace {

struct ReplQtRegister {
    ReplQtRegister() { zaqgui::setPromptWantedHandler(make_console_prompt); }
} const repl_qt_registered;

// A line from the window (typed into a panel or started by a widget), taken as the console
// takes one: refused, with its reason at the console, when the console has gone, another
// session holds the input, or `take` finds the console not ready (it answers nothing).
template <class Take>
infra::Result<void> take_window_line(const QPointer<ConsoleWidget>& guarded, const std::weak_ptr<ReplQt>& weak,
                                     Take take) {
    auto front = weak.lock();
    if (!front || !guarded) return infra::fail("the console is no longer available");
    auto refuse = [&](std::string text) -> infra::Result<void> {
        front->sink().error(text);
        return std::unexpected(std::move(text));
    };
    if (!guarded->inputEnabled) return refuse("local input is controlled by another session");
    std::optional<infra::Result<void>> taken = take(*front);
    if (!taken) return refuse("the console is not ready");
    if (!*taken) return refuse(taken->error());
    return {};
}

}  // namespace

ReplQt::ReplQt(const ReplConfig& config, infra::Script* engine, ConsoleWidget* console)
    : Repl(config, engine), widget(console) {}

infra::Result<zaqgui::NodeWrite> stage_as_console(const QPointer<ConsoleWidget>& widget,
                                                  const std::weak_ptr<ReplQt>& repl, const infra::path& address,
                                                  const std::string& text) {
    auto front = repl.lock();
    if (!front || !widget) return infra::fail("the console is no longer available");
    if (!widget->inputEnabled) return infra::fail("local input is controlled by another session");
    // Looked up first: a read-only value says so before any refusal.
    auto found = INFRA_TRY(infra::resolve(address));
    if (infra::node_info(*found.node).readonly) return infra::fail("this value is read-only");
    INFRA_TRY(infra::checked::allow(front->session.context(), *found.node, infra::AccessOp::write));
    // The write itself may wait for the instrument's answer: it runs where waiting is fine.
    return zaqgui::NodeWrite([node = std::move(found.node), text] { return node->write(text); });
}

infra::Result<void> write_as_console(const QPointer<ConsoleWidget>& widget, const std::weak_ptr<ReplQt>& repl,
                                     const infra::path& address, const std::string& text) {
    zaqgui::NodeWrite write = INFRA_TRY(stage_as_console(widget, repl, address, text));
    return write();
}

zaqgui::PromptOffer make_console_prompt(const zaqgui::PromptWanted& wanted) {
    auto* widget = new ConsoleWidget;
    QPointer<ConsoleWidget> guarded(widget);

    auto input_token = std::make_shared<zaqgui::SlotToken>(zaqgui::holdPromptInputHandler([guarded](bool enabled) {
        if (!guarded) return;
        const bool handed_back = enabled && !guarded->inputEnabled;
        guarded->inputEnabled = enabled;
        // Control given back: the keyboard is the person's again, at the prompt, once they
        // come back to the window; the window they are using stays in front.
        if (handed_back && guarded->isVisible()) guarded->setFocus(Qt::OtherFocusReason);
    }));
    QObject::connect(widget, &QObject::destroyed, [input_token] { input_token->reset(); });

    std::shared_ptr<infra::Script> engine = infra::make_script();

    ReplConfig config;
    config.name = wanted.name;
    config.version = wanted.version;
    config.history_path = std::filesystem::path(wanted.history_path);
    auto repl = std::make_shared<ReplQt>(config, engine.get(), widget);
    std::weak_ptr<ReplQt> weak = repl;

    // The console's slots: taken out again when its widget goes.
    struct Slots {
        zaqgui::SlotToken dispatcher, runner, writer, staged;
    };
    auto held = std::make_shared<Slots>();
    held->dispatcher = zaqgui::holdCommandDispatcher([guarded, weak](const std::string& line) -> infra::Result<void> {
        return take_window_line(guarded, weak, [&](ReplQt&) -> std::optional<infra::Result<void>> {
            if (!guarded->commandHandler) return std::nullopt;
            return guarded->commandHandler(QString::fromStdString(line));
        });
    });
    // A widget's line runs as a typed one does; its outcome goes back to the widget.
    held->runner = zaqgui::holdLineRunner(
        [guarded, weak](const std::string& line, zaqgui::LineDone done) -> infra::Result<void> {
            return take_window_line(guarded, weak, [&](ReplQt& front) -> std::optional<infra::Result<void>> {
                if (!front.run_for_widget) return std::nullopt;
                return front.run_for_widget(line, std::move(done));
            });
        });
    held->writer = zaqgui::holdNodeWriter([guarded, weak](const infra::path& address, const std::string& text) {
        return write_as_console(guarded, weak, address, text);
    });
    held->staged = zaqgui::holdStagedNodeWriter([guarded, weak](const infra::path& address, const std::string& text) {
        return stage_as_console(guarded, weak, address, text);
    });
    QObject::connect(widget, &QObject::destroyed, [held] {
        held->runner.reset();
        held->writer.reset();
        held->staged.reset();
        held->dispatcher.reset();
    });

    // The session detaches the engine when it goes, so the engine is declared first: it goes last.
    struct Running {
        std::shared_ptr<infra::Script> engine;
        std::shared_ptr<ReplQt> repl;
    };
    auto running = std::make_shared<Running>(Running{std::move(engine), std::move(repl)});
    return {widget, [running](int argc, char** argv) { return running->repl->run(argc, argv); }};
}

void ReplQt::quit_requested(ReplSession& bridge) {
    infra::ShutdownWatchdog::arm("Qt window closed");
    infra::raise_interrupt(interrupt());
    runner.close();
    bridge.close();
}

int ReplQt::run(int, char**) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) return 1;
    capture_console();
    widget->history = &history;
    widget->interruptTarget = &interrupt();
    widget->completer = [this](std::string_view line, unsigned long long cursor) {
        return complete_line(session.context(), line, cursor);
    };
    ReplSession bridge(widget, &interrupt());
    widget->lineHandler = [&bridge](QString line) { bridge.submit_input(line); };
    widget->commandHandler = [this, &bridge](QString line) -> infra::Result<void> {
        if (bridge.submit_command(line)) {
            widget->echoLine(line);
            return {};
        }
        std::string text = utf8(line);
        INFRA_TRY(runner.run(text));
        widget->appendOutput(QStringLiteral("> ") + line + "\n");
        return {};
    };
    run_for_widget = [this, &bridge](const std::string& text, zaqgui::LineDone done) -> infra::Result<void> {
        const QString line = QString::fromStdString(text);
        if (bridge.submit_command(line, done)) {
            widget->echoLine(line);
            return {};
        }
        INFRA_TRY(runner.run(text));
        widget->appendOutput(QStringLiteral("> ") + line + "\n");
        // Started beside the running line: how it ends, the console tells.
        if (done) done({});
        return {};
    };
    auto quit = QObject::connect(app, &QCoreApplication::aboutToQuit, app, [this, &bridge] { quit_requested(bridge); });
    int status = 0;
    // What happens to control is told in this console, from whichever thread it happens on.
    const std::uint64_t control_console = set_control_console(
        [guarded = QPointer<ConsoleWidget>(widget)](std::string_view text) {
            QMetaObject::invokeMethod(
                guarded,
                [guarded, line = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))] {
                    if (guarded) guarded->appendOutput(line);
                },
                Qt::QueuedConnection);
        });
    {
        TermIo io = bridge.io();
        // "control take" and "control grant" are the person's own lines, answered here.
        io.read_command = [read = io.read_command, write = io.write](std::string_view prompt) {
            for (;;) {
                std::optional<std::string> line = read(prompt);
                if (!line) return line;
                const std::optional<std::string> said = control_line(*line);
                if (!said) return line;
                if (!said->empty()) write(fmt::format("{}{}{}\n", infra::sgr::yellow, *said, infra::sgr::reset));
            }
        };
        ReplThread thread([this, &io] { loop(io); }, app);
        thread.start(QThread::InheritPriority);
        status = QApplication::exec();
        thread.join();
    }
    QObject::disconnect(quit);
    clear_control_console(control_console);
    // The widget may outlive this front end: it must not keep pointers into it.
    widget->lineHandler = nullptr;
    widget->commandHandler = nullptr;
    run_for_widget = nullptr;
    widget->completer = nullptr;
    widget->history = nullptr;
    widget->interruptTarget = nullptr;
    return status;
}

}  // namespace console
