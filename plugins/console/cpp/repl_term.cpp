#include "plugins/console/cpp/repl_term.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "infra/exec/interrupt.hpp"
#include "infra/tree/node.hpp"
#include "plugins/console/cpp/completion.hpp"
#include "plugins/console/cpp/progress_meter.hpp"
#include "plugins/console/cpp/readline_library.hpp"
#include "plugins/console/cpp/repl/menu.hpp"
#include "plugins/console/cpp/term_control_host.hpp"

namespace console {

namespace {

// How Out::error starts a line.
constexpr std::string_view error_style = infra::sgr::red;

std::mutex output_mutex;

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the next byte of a line is: one, the end of input, or a line given up.
enum class Byte { read, ended, given_up };

// A line of the bytes `next` reads, without its line end; nothing at end of input before the
// first byte, or once the line is given up.
template <class Next>
std::optional<std::string> collect_line(Next next) {
    std::string line;
    char c;
    while (true) {
        const Byte got = next(c);
        if (got == Byte::given_up) return std::nullopt;
        if (got == Byte::ended) {
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (c == '\n') break;
        line += c;
    }
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

// A line from a descriptor that is no terminal; nothing at end of input.
std::optional<std::string> read_plain_line(int fd) {
    return collect_line([fd](char& c) {
        while (true) {
            const ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            return n <= 0 ? Byte::ended : Byte::read;
        }
    });
}

// A line typed blind, given up at Ctrl+C (which may reach any thread, so the flag is
// looked at between short waits): what was typed of it is thrown away, as a shell does.
std::optional<std::string> read_hidden_line(int fd, const infra::InterruptFlag& interrupted) {
    return collect_line([fd, &interrupted](char& c) {
        while (true) {
            if (interrupted.is_raised()) {
                (void)::tcflush(fd, TCIFLUSH);
                return Byte::given_up;
            }
            pollfd ready{fd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, 50);
            if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
            const ssize_t n = polled < 0 ? -1 : ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            return n <= 0 ? Byte::ended : Byte::read;
        }
    });
}

// Readline, once a console on a terminal has loaded it.
const ReadlineLibrary* rl = nullptr;

// The session completion works against, while readline runs on this thread.
infra::ExecContext* completing = nullptr;

int complete_key(int, int) {
    if (!completing || !*rl->line_buffer) return 0;
    auto& context = *completing;
    Completion result = complete_line(context, *rl->line_buffer, static_cast<unsigned long long>(*rl->point));
    if (!result.insert.empty()) {
        rl->insert_text(result.insert.c_str());
        return 0;
    }
    if (result.shown.size() < 2) {
        rl->ding();
        return 0;
    }
    std::string list = "\n";
    for (std::size_t i = 0; i < result.shown.size(); ++i) list += (i ? "  " : "") + result.shown[i];
    list += '\n';
    {
        std::lock_guard lock(output_mutex);
        std::FILE* shown = *rl->outstream ? *rl->outstream : stdout;
        std::fputs(list.c_str(), shown);
        std::fflush(shown);
    }
    rl->on_new_line();
    rl->redisplay();
    return 0;
}

// The host whose agent Ctrl+C at the prompt takes control back from.
TermControlHost* taking_back = nullptr;

// Ctrl+C at the prompt takes control back from an agent, and throws a typed line away as a
// shell does, so Enter after it runs nothing.
int interrupt_key(int, int) {
    if (taking_back) (void)taking_back->take_back();
    if (*rl->end == 0) return 0;
    rl->replace_line("", 1);
    {
        std::lock_guard lock(output_mutex);
        std::FILE* shown = *rl->outstream ? *rl->outstream : stdout;
        std::fputs("^C\n", shown);
        std::fflush(shown);
    }
    rl->on_new_line();
    rl->redisplay();
    return 0;
}

// The terminal's settings changed for the life of the scope, and put back after it.
class TerminalSettings {
public:
    TerminalSettings(int fd, int when, void (*change)(termios&)) : fd_(fd), when_(when) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios changed = saved_;
        change(changed);
        active_ = ::tcsetattr(fd_, when_, &changed) == 0;
    }
    ~TerminalSettings() {
        if (active_) ::tcsetattr(fd_, when_, &saved_);
    }
    TerminalSettings(const TerminalSettings&) = delete;
    TerminalSettings& operator=(const TerminalSettings&) = delete;

private:
    int fd_;
    int when_;
    termios saved_{};
    bool active_ = false;
};

// Echo off. Typed-ahead input is kept: a PIN typed right after the prompt must not be lost.
TerminalSettings hidden_input(int fd) {
    return TerminalSettings(fd, TCSADRAIN, [](termios& t) {
        t.c_lflag &= static_cast<tcflag_t>(~ECHO);
        t.c_lflag |= ECHONL;
    });
}

// Ctrl+C is a key: the prompt sees it on its own thread, where the signal might reach any
// thread of the process.
TerminalSettings interrupt_as_key(int fd) {
    return TerminalSettings(fd, TCSANOW, [](termios& t) { t.c_cc[VINTR] = _POSIX_VDISABLE; });
}

// Single key presses from a terminal in raw mode, named as the console widget names them.
class TerminalKeys : public Keys {
public:
    // `full_screen`: the keys' user draws on the alternate screen, left when they close.
    TerminalKeys(int in, int out, bool full_screen = true) : in_(in), out_(out), full_screen_(full_screen) {
        if (::tcgetattr(in_, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(in_, TCSANOW, &raw) == 0;
    }
    ~TerminalKeys() override {
        if (active_) ::tcsetattr(in_, TCSANOW, &saved_);
        if (!full_screen_) return;
        std::lock_guard lock(output_mutex);
        write_all(out_, "\033[?1049l");
    }

    std::optional<std::string> next(double timeout_seconds) override {
        int wait = timeout_seconds < 0 ? -1 : static_cast<int>(std::min(timeout_seconds * 1000.0, 2.0e9));
        auto byte = read_byte(wait);
        if (!byte) return std::nullopt;
        switch (*byte) {
        case 3: return std::string("interrupt");
        case 4: return std::string("eof");
        case 9: return std::string("tab");
        case 10:
        case 13: return std::string("enter");
        case 127:
        case 8: return std::string("backspace");
        case 27: return escape();
        default: break;
        }
        std::string glyph(1, static_cast<char>(*byte));
        int more = (*byte & 0xE0) == 0xC0 ? 1 : (*byte & 0xF0) == 0xE0 ? 2 : (*byte & 0xF8) == 0xF0 ? 3 : 0;
        for (int i = 0; i < more; ++i)
            if (auto next_byte = read_byte(50)) glyph += static_cast<char>(*next_byte);
        return glyph;
    }
    std::uint64_t rows() override { return size().first; }
    std::uint64_t columns() override { return size().second; }

private:
    std::optional<unsigned char> read_byte(int timeout_ms) {
        pollfd p{in_, POLLIN, 0};
        int ready = ::poll(&p, 1, timeout_ms);
        if (ready <= 0) return std::nullopt;
        unsigned char c;
        if (::read(in_, &c, 1) != 1) return static_cast<unsigned char>(4);  // the terminal went away
        return c;
    }
    std::string escape() {
        auto first = read_byte(30);
        if (!first || (*first != '[' && *first != 'O')) return "esc";
        std::string body;
        while (auto c = read_byte(30)) {
            body += static_cast<char>(*c);
            if ((*c >= 'A' && *c <= 'Z') || *c == '~' || (*c >= 'a' && *c <= 'z')) break;
        }
        if (body == "A") return "up";
        if (body == "B") return "down";
        if (body == "C") return "right";
        if (body == "D") return "left";
        if (body == "H" || body == "1~" || body == "7~") return "home";
        if (body == "F" || body == "4~" || body == "8~") return "end";
        if (body == "3~") return "delete";
        return "esc";
    }
    std::pair<std::uint64_t, std::uint64_t> size() const {
        winsize ws{};
        if (::ioctl(out_, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return {24, 80};
        return {ws.ws_row, ws.ws_col};
    }

    int in_;
    int out_;
    bool full_screen_;
    termios saved_{};
    bool active_ = false;
};

// What readline's callback hands over: the line, or nothing at the end of input.
struct Accepted {
    bool done = false;
    std::optional<std::string> line;
};
Accepted* accepting = nullptr;

void on_line(char* line) {
    if (!accepting) return;
    accepting->done = true;
    if (line) accepting->line = std::string(line);
    std::free(line);
    rl->callback_handler_remove();
}

// Readline's idea of the screen, taken afresh: the window may have changed since.
void sync_screen_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) rl->set_screen_size(ws.ws_row, ws.ws_col);
}

bool is_pipe_or_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode);
}

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

bool terminal_front_end_wanted() {
    if (is_pipe_or_file(0)) return true;
    return !set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM");
}

ReplConfig terminal_config(std::string name, std::string version, std::string history_path) {
    ReplConfig config;
    config.name = std::move(name);
    config.version = std::move(version);
    config.history_path = std::move(history_path);
    return config;
}

ReplTerm::ReplTerm(const ReplConfig& config, infra::Script* engine, int input_fd, int output_fd, int error_fd)
    : Repl(config, engine),
      in_(input_fd),
      out_(output_fd),
      err_(error_fd),
      input_tty_(::isatty(input_fd) == 1),
      output_tty_(::isatty(output_fd) == 1),
      error_tty_(error_fd >= 0 && ::isatty(error_fd) == 1) {}

ReplTerm::~ReplTerm() {
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void ReplTerm::emit(std::string_view text) {
    // A script's errors go apart from its output, as a shell's do.
    if (!input_tty_ && err_ >= 0 && text.starts_with(error_style)) {
        write_all(err_, error_tty_ ? std::string(text) : menu::bare(text));
        return;
    }
    if (!output_tty_) {
        write_all(out_, menu::bare(text));
        return;
    }
    if (text.empty()) return;
    if (!bar_.empty() && !line_open_) write_all(out_, "\r\033[K");
    write_all(out_, text);
    line_open_ = !text.ends_with('\n');
    if (!line_open_) draw_bar();
}

void ReplTerm::draw_bar() {
    if (bar_.empty() || line_open_ || menu_open_) return;
    winsize ws{};
    const std::size_t columns = ::ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    // One cell short of the width, so the terminal never wraps it onto a line of its own.
    write_all(out_, "\r\033[K" + fit_progress_line(bar_, columns - 1) + std::string(infra::sgr::reset));
}

void ReplTerm::show_queued() {
    if (queued_.empty()) return;
    sync_screen_size(out_);
    rl->clear_visible_line();
    if (*rl->outstream) std::fflush(*rl->outstream);
    // Some terminals clear with blanks, which leave the cursor at the line's end.
    write_all(out_, "\r");
    bool open = false;
    for (const auto& text : queued_) {
        write_all(out_, text);
        open = !text.ends_with('\n');
    }
    queued_.clear();
    if (open) write_all(out_, "\n");
    rl->on_new_line();
    rl->redisplay();
    if (*rl->outstream) std::fflush(*rl->outstream);
}

std::optional<std::size_t> ReplTerm::walk_menu(std::string_view title, const std::vector<std::string>& choices,
                                               std::size_t initial, std::span<const infra::ChoiceHeading> headings) {
    if (choices.empty()) return std::nullopt;
    TerminalKeys keys(in_, out_, false);
    std::size_t cursor = initial < choices.size() ? initial : 0;
    std::size_t drawn = 0;
    auto draw = [&](menu::MenuState state) {
        auto lines = menu::cursor_menu(title, choices, cursor, state, static_cast<int>(keys.rows()), headings);
        std::string text;
        // Back to the menu's first line, then every line anew.
        if (drawn > 0) text += fmt::format("\r\033[{}A", drawn);
        for (const auto& line : lines) text += "\r\033[2K" + line + "\n";
        drawn = lines.size();
        std::lock_guard lock(output_mutex);
        if (!bar_.empty() && !line_open_) write_all(out_, "\r\033[K");
        write_all(out_, text);
        line_open_ = false;
    };
    {
        std::lock_guard lock(output_mutex);
        menu_open_ = true;
    }
    draw(menu::MenuState::choosing);
    std::optional<std::size_t> picked;
    while (true) {
        if (interrupt().is_raised()) break;
        auto key = keys.next(0.05);
        if (!key) continue;
        if (*key == "up")
            cursor = cursor == 0 ? choices.size() - 1 : cursor - 1;
        else if (*key == "down" || *key == "tab")
            cursor = (cursor + 1) % choices.size();
        else if (*key == "home")
            cursor = 0;
        else if (*key == "end")
            cursor = choices.size() - 1;
        else if (*key == "enter") {
            picked = cursor;
            break;
        } else if (*key == "esc" || *key == "interrupt" || *key == "eof")
            break;
        else if (key->size() == 1 && (*key)[0] >= '1' && (*key)[0] <= '9' &&
                 static_cast<std::size_t>((*key)[0] - '0') <= choices.size())
            cursor = static_cast<std::size_t>((*key)[0] - '1');
        else
            continue;
        draw(menu::MenuState::choosing);
    }
    draw(picked ? menu::MenuState::chosen : menu::MenuState::cancelled);
    std::lock_guard lock(output_mutex);
    menu_open_ = false;
    draw_bar();
    return picked;
}

std::optional<std::string> ReplTerm::edit_line(const std::string& prompt) {
    const TerminalSettings keyed = interrupt_as_key(in_);  // before readline keeps the terminal's settings
    Accepted accepted;
    accepting = &accepted;
    {
        std::lock_guard lock(output_mutex);
        rl->callback_handler_install(prompt.c_str(), on_line);
        editing_ = true;
        editor_ = std::this_thread::get_id();
        show_queued();
    }
    while (!accepted.done) {
        pollfd fds[2] = {{in_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            char drained[64];
            while (::read(wake_[0], drained, sizeof drained) > 0) {}
            std::lock_guard lock(output_mutex);
            show_queued();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) rl->callback_read_char();
    }
    {
        std::lock_guard lock(output_mutex);
        if (!accepted.done) rl->callback_handler_remove();
        editing_ = false;
        // Readline ended the typed line; what arrived meanwhile follows it.
        for (const auto& text : queued_) emit(text);
        queued_.clear();
    }
    accepting = nullptr;
    return std::move(accepted.line);
}

TermIo ReplTerm::make_io() {
    TermIo io;
    io.frontend.kind = infra::Frontend::terminal;
    io.greets = input_tty_ && output_tty_;
    io.write = [this](std::string_view text) {
        std::lock_guard lock(output_mutex);
        // While a line is typed, output waits for the editor to clear the line, print it
        // and draw the line again; a key's own output (Ctrl+C's) is shown at once.
        if (editing_) {
            queued_.emplace_back(text);
            if (std::this_thread::get_id() == editor_)
                show_queued();
            else if (wake_[1] >= 0)
                (void)!::write(wake_[1], "!", 1);
            return;
        }
        emit(text);
    };
    if (input_tty_ && output_tty_) {
        io.frontend.cursor_handler = [this](std::string_view title, const std::vector<std::string>& choices,
                                            std::size_t initial, std::span<const infra::ChoiceHeading> headings) {
            return walk_menu(title, choices, initial, headings);
        };
    }
    if (output_tty_) {
        io.show_progress = [this](std::optional<std::string> line) {
            std::lock_guard lock(output_mutex);
            if (line) {
                bar_ = std::move(*line);
                draw_bar();
                return;
            }
            if (bar_.empty()) return;
            bar_.clear();
            if (!line_open_) write_all(out_, "\r\033[K");
        };
    }
    if (input_tty_) {
        auto edit = [this](std::string_view prompt) -> std::optional<std::string> {
            if (!rl) {
                {
                    std::lock_guard lock(output_mutex);
                    write_all(out_, prompt);
                }
                return read_plain_line(in_);
            }
            if (!readline_history_filled_) {
                for (const auto& entry : history.entries()) rl->add_history(entry.c_str());
                readline_history_filled_ = true;
            }
            completing = &session.context();
            auto line = edit_line(std::string(prompt));
            completing = nullptr;
            if (line && !line->empty()) rl->add_history(line->c_str());
            return line;
        };
        io.frontend.read_line = edit;
        io.read_command = edit;
        io.frontend.read_secret = [this](std::string_view prompt) -> std::optional<std::string> {
            const TerminalSettings quiet = hidden_input(in_);  // before the prompt, so nothing typed after it is echoed
            {
                std::lock_guard lock(output_mutex);
                write_all(out_, prompt);
            }
            std::optional<std::string> typed = read_hidden_line(in_, interrupt());
            if (!typed) {
                // Nothing typed ends the prompt's line, which echo off left open.
                std::lock_guard lock(output_mutex);
                write_all(out_, "\n");
            }
            return typed;
        };
        io.frontend.open_keys = [this]() -> std::shared_ptr<Keys> { return std::make_shared<TerminalKeys>(in_, out_); };
    } else {
        // No prompts on a pipe: what the session says is the whole output.
        io.frontend.read_line = [this](std::string_view) { return read_plain_line(in_); };
        io.frontend.read_secret = io.frontend.read_line;
        io.line_status = [this](int status) { last_status_ = status; };
    }
    // "control take" and "control grant" are the person's own lines, answered here: while an
    // agent holds control every other line is refused, and a pipe has no Ctrl+C.
    io.read_command = [read = io.read_command ? io.read_command : io.frontend.read_line,
                       write = io.write](std::string_view prompt) -> std::optional<std::string> {
        for (;;) {
            std::optional<std::string> line = read(prompt);
            if (!line || !taking_back) return line;
            const std::optional<std::string> said = taking_back->control_line(*line);
            if (!said) return line;
            if (!said->empty()) write(*said);
        }
    };
    return io;
}

int ReplTerm::run(int, char**) {
    if (input_tty_) {
        // Without readline the lines are still read, unedited, after a word of why.
        if (auto loaded = readline_library()) {
            rl = *loaded;
            *rl->instream = ::fdopen(::dup(in_), "r");
            *rl->outstream = ::fdopen(::dup(out_), "w");
            *rl->catch_signals = 0;
            rl->bind_key('\t', complete_key);
            rl->bind_key(3, interrupt_key);
            rl->using_history();
        } else {
            write_all(err_ >= 0 ? err_ : out_, loaded.error() + "\n");
        }
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    }
    // Ctrl+C stops the running line, not the program; once the loop is over it ends the program.
    infra::install_sigint_target(&interrupt());
    TermIo io = make_io();
    auto control = std::make_shared<TermControlHost>(io.write);
    const std::uint64_t installed = install_local_control_host(control);
    taking_back = control.get();
    loop(io);
    taking_back = nullptr;
    remove_local_control_host(installed);
    control->detach();
    infra::install_sigint_target(nullptr);
    if (input_tty_) {
        if (rl) {
            if (*rl->instream) std::fclose(*rl->instream);
            if (*rl->outstream) std::fclose(*rl->outstream);
            *rl->instream = nullptr;
            *rl->outstream = nullptr;
        }
        return 0;
    }
    return last_status_;
}

}  // namespace console
