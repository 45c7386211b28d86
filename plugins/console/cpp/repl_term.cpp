#include "plugins/console/cpp/repl_term.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include "infra/exec/interrupt.hpp"
#include "plugins/console/cpp/completion.hpp"
#include "plugins/console/cpp/repl/menu.hpp"

namespace console {

namespace {

// How Out::error starts a line.
constexpr std::string_view error_style = "\033[91m";

std::mutex output_mutex;

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A line from a descriptor that is no terminal; nothing at end of input.
std::optional<std::string> read_plain_line(int fd) {
    std::string line;
    char c;
    while (true) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (c == '\n') break;
        line += c;
    }
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

// The session completion works against, while readline runs on this thread.
infra::ExecContext* completing = nullptr;

int complete_key(int, int) {
    if (!completing || !rl_line_buffer) return 0;
    auto& context = *completing;
    Completion result = complete_line(context, rl_line_buffer, static_cast<unsigned long long>(rl_point));
    if (!result.insert.empty()) {
        rl_insert_text(result.insert.c_str());
        return 0;
    }
    if (result.shown.size() < 2) {
        rl_ding();
        return 0;
    }
    std::string list = "\n";
    for (std::size_t i = 0; i < result.shown.size(); ++i) list += (i ? "  " : "") + result.shown[i];
    list += '\n';
    {
        std::lock_guard lock(output_mutex);
        std::fputs(list.c_str(), rl_outstream ? rl_outstream : stdout);
        std::fflush(rl_outstream ? rl_outstream : stdout);
    }
    rl_on_new_line();
    rl_redisplay();
    return 0;
}

// Echo off for the life of the scope.
class HiddenInput {
public:
    explicit HiddenInput(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        // Typed-ahead input is kept: a PIN typed right after the prompt must not be lost.
        active_ = ::tcsetattr(fd_, TCSADRAIN, &quiet) == 0;
    }
    ~HiddenInput() {
        if (active_) ::tcsetattr(fd_, TCSADRAIN, &saved_);
    }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Single key presses from a terminal in raw mode, named as the console widget names them.
class TerminalKeys : public Keys {
public:
    TerminalKeys(int in, int out) : in_(in), out_(out) {
        if (::tcgetattr(in_, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(in_, TCSANOW, &raw) == 0;
    }
    ~TerminalKeys() override {
        if (active_) ::tcsetattr(in_, TCSANOW, &saved_);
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
    termios saved_{};
    bool active_ = false;
};

bool is_pipe_or_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode);
}

bool set(char const* name) {
    char const* value = std::getenv(name);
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

ReplTerm::ReplTerm(ReplConfig const& config, infra::Script* engine, int input_fd, int output_fd, int error_fd)
    : Repl(config, engine),
      in_(input_fd),
      out_(output_fd),
      err_(error_fd),
      input_tty_(::isatty(input_fd) == 1),
      output_tty_(::isatty(output_fd) == 1),
      error_tty_(error_fd >= 0 && ::isatty(error_fd) == 1) {}

ReplTerm::~ReplTerm() = default;

TermIo ReplTerm::make_io() {
    TermIo io;
    io.front = infra::Frontend::terminal;
    io.write = [this](std::string_view text) {
        std::lock_guard lock(output_mutex);
        // A script's errors go apart from its output, as a shell's do.
        if (!input_tty_ && err_ >= 0 && text.starts_with(error_style)) {
            write_all(err_, error_tty_ ? std::string(text) : menu::bare(text));
            return;
        }
        if (output_tty_)
            write_all(out_, text);
        else
            write_all(out_, menu::bare(text));
    };
    if (input_tty_) {
        auto edit = [this](std::string_view prompt) -> std::optional<std::string> {
            if (!readline_history_filled_) {
                for (auto const& entry : history.entries()) ::add_history(entry.c_str());
                readline_history_filled_ = true;
            }
            completing = &session.context();
            std::string text(prompt);
            char* got = ::readline(text.c_str());
            completing = nullptr;
            if (!got) return std::nullopt;
            std::string line(got);
            std::free(got);
            if (!line.empty()) ::add_history(line.c_str());
            return line;
        };
        io.read_line = edit;
        io.read_command = edit;
        io.read_hidden = [this](std::string_view prompt) -> std::optional<std::string> {
            HiddenInput quiet(in_);  // before the prompt, so nothing typed after it is echoed
            {
                std::lock_guard lock(output_mutex);
                write_all(out_, prompt);
            }
            return read_plain_line(in_);
        };
        io.open_keys = [this]() -> std::shared_ptr<Keys> { return std::make_shared<TerminalKeys>(in_, out_); };
    } else {
        // No prompts on a pipe: what the session says is the whole output.
        io.read_line = [this](std::string_view) { return read_plain_line(in_); };
        io.read_hidden = io.read_line;
        io.line_status = [this](int status) { last_status_ = status; };
    }
    return io;
}

int ReplTerm::run(int, char**) {
    if (input_tty_) {
        rl_instream = ::fdopen(::dup(in_), "r");
        rl_outstream = ::fdopen(::dup(out_), "w");
        rl_catch_signals = 0;
        rl_bind_key('\t', complete_key);
        ::using_history();
    }
    // Ctrl+C stops the running line, not the program; once the loop is over it ends the program.
    infra::install_sigint_target(&interrupt());
    TermIo io = make_io();
    loop(io);
    infra::install_sigint_target(nullptr);
    if (input_tty_) {
        if (rl_instream) std::fclose(rl_instream);
        if (rl_outstream) std::fclose(rl_outstream);
        rl_instream = nullptr;
        rl_outstream = nullptr;
        return 0;
    }
    return last_status_;
}

}  // namespace console
