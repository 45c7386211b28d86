#pragma once
// The console's read-eval-print loop. A front end derives from Repl, fills a TermIo with
// its terminal and calls `loop`; the loop runs lines as commands or Lua in the console
// session and shows what the session writes through a watch on its `out` stream.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/session.hpp"
#include "plugins/console/cpp/keys.hpp"
#include "plugins/console/cpp/panel_commands.hpp"
#include "plugins/console/cpp/text/history.hpp"

namespace infra {
class ConsoleCapture;
class Node;
class Question;
class Script;
}  // namespace infra

namespace console {

// What the loop needs of a terminal. Only `frontend.read_line` is required; the other
// hooks of `frontend` are lent to the commands the loop runs (a question asked through
// `frontend.ask` takes the place of its lines when there is one).
struct TermIo {
    std::function<void(std::string_view)> write;  // any thread
    infra::Frontend frontend;
    std::function<void(int)> line_status;
    std::function<std::optional<std::string>(std::string_view)> read_command;
    // Shows the running line's progress bar, or removes it (nothing); any thread.
    std::function<void(std::optional<std::string>)> show_progress;
    // How the line read_command gave last ended: its status and, when it failed, why (the
    // text the console showed in red, or empty); REPL thread.
    std::function<void(int, const std::string&)> line_outcome;
    // The banner and the line break at the end: for a person at a terminal or a window,
    // never in what a pipe or a script gets.
    bool greets = true;
};

struct ReplConfig {
    std::string name;
    std::string version;
    std::string prompt = "> ";
    std::string continuation_prompt = ">> ";
    std::size_t history_limit = 500;
    std::filesystem::path history_path;
    std::string session_name{infra::console_session_name};
    std::string control_path = "/tty/control";
};

class Repl {
public:
    // The engine is not owned; the front end keeps it alive as long as the Repl.
    Repl(const ReplConfig& config, infra::Script* engine);
    virtual ~Repl();
    Repl(const Repl&) = delete;
    Repl& operator=(const Repl&) = delete;

    virtual int run(int argc, char** argv) = 0;

    // Runs on the calling thread until the terminal ends or a command asks to exit.
    void loop(const TermIo& io);
    // Captures the process's standard output and error into the session's `out`.
    bool capture_console();

    const ReplConfig config;
    History history;
    infra::Script* engine;
    infra::Session session;
    std::unique_ptr<infra::ConsoleCapture> capture;
    PanelCommandRunner runner;
    // Where programs that read single keys get them while the loop runs; empty when the
    // terminal cannot.
    std::function<std::shared_ptr<Keys>()> open_keys;

    // The session's output writer (`error` in red, `warn` in yellow) and its interrupt.
    infra::Out& sink() { return *session.state()->cells.out; }
    infra::InterruptFlag& interrupt() { return *session.state()->cells.run; }

private:
    enum class Next { read, leave };
    // The steps of `loop`: the hooks lent to commands, the banner, the next text to run
    // (continued and blank lines taken care of; none at the end of input), one text's run
    // under the foreground hold, and its evaluation (no status for an unfinished text).
    void lend_frontend(const TermIo& io);
    void greet(const TermIo& io, infra::Node& out);
    std::optional<std::string> next_text(const TermIo& io, std::string& pending);
    Next run_text(const TermIo& io, const std::string& text, std::string& pending);
    std::optional<int> evaluate(const std::string& text, std::string& pending);
    void reset_interrupts();
    void forget_terminal();
    // Shows why the running line failed and keeps it for the line's outcome.
    void line_failed(std::string text);

    std::string line_error_;
};

}  // namespace console
