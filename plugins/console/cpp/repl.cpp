#include "plugins/console/cpp/repl.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "infra/exec/busy.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/console_capture.hpp"
#include "infra/exec/holds.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/exec/question.hpp"
#include "infra/exec/watchdog.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/printable.hpp"
#include "plugins/console/cpp/history_node.hpp"
#include "plugins/console/cpp/line_kind.hpp"
#include "plugins/console/cpp/progress_meter.hpp"

namespace console {

namespace {

// Lua's "stdin:1: " names a chunk a person never wrote as such: the digits of its line, and
// where the rest starts; nothing for a message of any other chunk.
struct TypedWhere {
    std::string_view line;
    std::string_view rest;
};

std::optional<TypedWhere> typed_where(std::string_view error) {
    if (!error.starts_with("stdin:")) return std::nullopt;
    std::size_t at = 6;
    while (at < error.size() && error[at] >= '0' && error[at] <= '9') ++at;
    if (at == 6 || !error.substr(at).starts_with(": ")) return std::nullopt;
    return TypedWhere{error.substr(6, at - 6), error.substr(at + 2)};
}

std::string_view without_chunk_name(std::string_view error) {
    const auto where = typed_where(error);
    return where ? where->rest : error;
}

// The typed text's own line, as an agent's text is told: "line 2: …".
std::string as_typed_line(std::string_view error) {
    const auto where = typed_where(error);
    if (!where) return std::string(error);
    return fmt::format("line {}: {}", where->line, where->rest);
}

bool blank_text(std::string_view text) { return text.find_first_not_of(" \t\n") == std::string_view::npos; }

// Copies what the system session says into the console, from the moment the loop starts.
void forward_system_output(std::stop_token stop, std::shared_ptr<infra::StreamNode> out) {
    // From the oldest record kept: what failed at start (an automatic service start, say)
    // before the console was there is still shown.
    // Unchecked: the output of work without a session, shown to the person at the console.
    auto reader = infra::unchecked::open_reader("/tty/system/out", false);
    if (!reader) return;
    while (!stop.stop_requested()) {
        // The stop wakes the read at once, so the console leaves without waiting on it.
        auto got = reader->read(stop, std::chrono::milliseconds(1000));
        if (got.status == infra::StreamRead::record) {
            if (!got.bytes.ends_with('\n')) got.bytes += '\n';
            (void)out->write(got.bytes);
        } else if (got.status == infra::StreamRead::gone || got.status == infra::StreamRead::finished) {
            return;
        }
    }
}

// Shows the session's progress while a line runs, at most ten times a second, and takes
// the bar away when the line ends. A task started with `bg` reports elsewhere, so it shows
// nothing here.
void show_progress(std::stop_token stop, infra::path dir, const std::function<void(std::optional<std::string>)>& show) {
    ProgressMeter meter;
    std::string shown;
    std::mutex mutex;
    std::condition_variable_any pause;
    while (!stop.stop_requested()) {
        auto line = meter.line(infra::read_progress(dir), ProgressMeter::Clock::now());
        if (line && *line != shown) {
            show(*line);
            shown = *line;
        } else if (!line && !shown.empty()) {
            show(std::nullopt);
            shown.clear();
        }
        std::unique_lock lock(mutex);
        pause.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    }
    if (!shown.empty()) show(std::nullopt);
}

}  // namespace

Repl::Repl(const ReplConfig& config, infra::Script* script)
    : config(config),
      history(config.history_limit == 0 ? 1 : config.history_limit),
      engine(script),
      session(infra::Session::Config{config.session_name, 2000, "console", config.session_name}) {
    session.context().script = engine;
}

Repl::~Repl() {
    capture.reset();
    // The engine outlives this Repl in its front end; it must not keep the session's context.
    if (engine) engine->attach(nullptr);
}

bool Repl::capture_console() {
    auto next = std::make_unique<infra::ConsoleCapture>(*session.state()->output);
    capture.reset();
    if (next->active()) capture = std::move(next);
    return capture != nullptr;
}

void Repl::reset_interrupts() { infra::consume_interrupt(interrupt()); }

void Repl::loop(const TermIo& io) {
    auto node = std::make_shared<HistoryNode>(&history, session.address());
    (void)session.owner().publish(*session.dir(), "hist", node);
    if (!config.history_path.empty()) {
        if (auto loaded = history.load(config.history_path); !loaded) sink().warn("history: " + loaded.error());
    }
    auto out = session.state()->output;
    infra::Watch watch = out->add_watch(
        [write = io.write](const infra::Event& event) {
            if (event.kind == infra::event_kind::written && write) write(event.data);
        },
        infra::WatchFilter{});
    lend_frontend(io);
    std::jthread forwarding(forward_system_output, out);
    greet(io, *out);

    std::string pending;
    bool exit_requested = false;
    while (auto text = next_text(io, pending)) {
        exit_requested = run_text(io, *text, pending) == Next::leave;
        if (exit_requested) break;
    }

    if (!exit_requested) {
        infra::ShutdownWatchdog::arm("console closed");
        if (io.greets) (void)out->write("\n");
        if (engine) engine->attach(nullptr);
    }
    forwarding.request_stop();
    forwarding.join();
    watch.cancel_and_wait();
    watch.cancel();
    forget_terminal();
}

void Repl::lend_frontend(const TermIo& io) {
    infra::ExecContext& context = session.context();
    infra::Frontend frontend = io.frontend;
    if (frontend.ask) {
        // Lines a command asks for become questions, which an agent can answer as well.
        frontend.read_line = [&context](std::string_view prompt) -> std::optional<std::string> {
            auto answer = infra::ask(context, {std::string(prompt), {}, {}, "plain"});
            if (!answer) return std::nullopt;
            return std::move(*answer);
        };
    }
    if (frontend.open_keys) open_keys = frontend.open_keys;
    frontend.open_keys = open_keys;
    context.frontend = std::move(frontend);
}

void Repl::greet(const TermIo& io, infra::Node& out) {
    if (io.greets) {
        (void)out.write(fmt::format("{}{} {}{}\n", infra::sgr::bold, config.name, config.version, infra::sgr::reset));
        (void)out.write(fmt::format("{}Type `help` for what there is.{}\n\n", infra::sgr::dim, infra::sgr::reset));
    }
    // Unchecked: the start-up's own report, shown once to the person at the console.
    if (auto errors = infra::unchecked::read("/startup/errors"); errors && !errors->empty()) {
        std::string text = *errors;
        while (text.ends_with('\n')) text.pop_back();
        sink().error(text);
    }
    if (engine) engine->attach(&session.context());
}

std::optional<std::string> Repl::next_text(const TermIo& io, std::string& pending) {
    while (true) {
        std::optional<std::string> line;
        if (pending.empty())
            line = io.read_command ? io.read_command(config.prompt) : io.frontend.read_line(config.prompt);
        else
            line = io.frontend.read_line(config.continuation_prompt);
        if (!line) return std::nullopt;
        if (line->empty() && !pending.empty()) {
            sink().warn("abandoned");
            pending.clear();
            if (io.line_status) io.line_status(1);
            continue;
        }
        std::size_t slashes = 0;
        while (slashes < line->size() && (*line)[line->size() - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 1) {
            line->pop_back();
            while (!line->empty() && (line->back() == ' ' || line->back() == '\t')) line->pop_back();
            pending += *line + "\n";
            continue;
        }
        std::string text = pending + *line;
        pending.clear();
        if (blank_text(text)) {
            if (io.line_status) io.line_status(0);
            continue;
        }
        return text;
    }
}

namespace {

// The last line a running command wrote in red, without its colour; any thread.
class SaidInRed {
public:
    void note(std::string_view text) {
        const std::size_t at = text.rfind(infra::sgr::red);
        if (at == std::string_view::npos) return;
        text.remove_prefix(at + infra::sgr::red.size());
        text = text.substr(0, text.find(infra::sgr::reset));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (text.empty()) return;
        std::lock_guard lock(mutex_);
        last_.assign(text);
    }
    std::string last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    std::mutex mutex_;
    std::string last_;
};

}  // namespace

Repl::Next Repl::run_text(const TermIo& io, const std::string& text, std::string& pending) {
    std::shared_ptr<infra::Held::State> hold;
    if (!config.control_path.empty()) {
        auto taken = infra::take_hold({infra::path(config.control_path)}, session.address(),
                                      "the local foreground is running a line");
        if (!taken) {
            sink().error(taken.error());
            if (io.line_status) io.line_status(1);
            if (io.line_outcome) io.line_outcome(1, taken.error());
            return Next::read;
        }
        hold = std::move(*taken);
    }
    reset_interrupts();
    bool exit_requested = false;
    {
        infra::BusyGuard busy(session.context());
        runner.attach(session.context());
        struct Detach {
            PanelCommandRunner& runner;
            ~Detach() { runner.detach(); }
        } detach{runner};
        history.add(text);
        std::jthread meter;
        if (io.show_progress)
            meter = std::jthread(show_progress, infra::path(session.address()) / "progress", io.show_progress);

        // A command that tells its failure itself says it in red: that is the line's reason.
        auto said = std::make_shared<SaidInRed>();
        infra::Watch red;
        if (io.line_outcome)
            red = session.state()->output->add_watch(
                [said](const infra::Event& event) {
                    if (event.kind == infra::event_kind::written) said->note(event.data);
                },
                infra::WatchFilter{});
        const std::optional<int> status = evaluate(text, pending);
        red.cancel_and_wait();
        if (status && io.line_status) io.line_status(*status);
        if (status && io.line_outcome) io.line_outcome(*status, line_error_.empty() ? said->last() : line_error_);
        exit_requested = status && session.context().exit_requested;
        if (exit_requested) {
            infra::ShutdownWatchdog::arm("exit requested");
            if (engine) engine->attach(nullptr);
        }
    }
    if (hold) hold->release();
    return exit_requested ? Next::leave : Next::read;
}

std::optional<int> Repl::evaluate(const std::string& text, std::string& pending) {
    std::optional<int> status;
    line_error_.clear();
    try {
        auto classified = classify_line(engine, text, pending);
        if (classified.kind == LineKind::lua) {
            auto result = engine->run(classified.text, {}, 1);
            if (!result && !classified.unknown_word.empty())
                line_failed(fmt::format("{}: no command by that name on the search path; as Lua: {}",
                                        infra::printable(classified.unknown_word), without_chunk_name(result.error())));
            else if (!result)
                line_failed(as_typed_line(result.error()));
            status = result ? *result : 1;
        } else if (classified.kind == LineKind::command) {
            auto result = infra::run_line(session.context(), classified.text);
            if (!result) line_failed(result.error());
            status = result ? *result : 1;
            if (interrupt().is_raised()) {
                sink().warn("interrupted");
                reset_interrupts();
            }
        }
    } catch (const std::exception& e) {
        line_failed(e.what());
        status = 1;
    }
    return status;
}

void Repl::line_failed(std::string text) {
    sink().error(text);
    line_error_ = std::move(text);
}

// The hooks refer to the terminal, which the front end destroys once the loop returned.
void Repl::forget_terminal() {
    session.context().frontend = {};
    open_keys = nullptr;
}

}  // namespace console
