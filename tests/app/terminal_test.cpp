// The program on a terminal of its own: a copy large enough to report its progress
// draws the bar while it runs and leaves no trace of it once the prompt is back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "plugins/console/cpp/text/terminal_screen.hpp"
#include "tests/infra/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using infra::testing::TempDir;

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string home = "HOME=" + (config / "home").string();
        const std::string xdg = "XDG_CONFIG_HOME=" + config.path().string();
        winsize size{24, 100, 0, 0};
        pid = ::forkpty(&master, nullptr, nullptr, &size);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const char* env[] = {"PATH=/usr/bin:/bin", "TERM=dumb", "INPUTRC=/dev/null",
                                 home.c_str(),         xdg.c_str(), nullptr};
            ::execle(TAVRIN_CONSOLE_EXE, TAVRIN_CONSOLE_EXE, static_cast<char*>(nullptr), env);
            ::_exit(127);
        }
    }
    void TearDown() override {
        if (master >= 0) ::close(master);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void type(const std::string& keys) { ASSERT_EQ(::write(master, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // What arrived after the last match up to and including the text; fails after 30 s.
    std::string wait_for(const std::string& text) {
        const std::size_t from = consumed;
        const auto until = std::chrono::steady_clock::now() + 30s;
        char buffer[4096];
        while (seen.find(text, from) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{master, POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "no " << text << " within 30 s; the terminal showed:\n" << seen;
                return {};
            }
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                ADD_FAILURE() << "the terminal closed before " << text;
                return {};
            }
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        const auto at = seen.find(text, from);
        consumed = at + text.size();
        return seen.substr(from, consumed - from);
    }
    // `exit` typed: the program ends with status 0 within 30 s.
    void exits_cleanly() {
        type("exit\r");
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + 30s;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(ended, pid) << "the program did not end within 30 s of exit; the terminal showed:\n" << seen;
        pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<std::string> rows() const {
        console::TerminalScreen screen;
        screen.resize(24, 100);
        (void)screen.feed("\033[?1049h" + seen);  // the model draws cells on the alternate screen only
        std::vector<std::string> out;
        for (std::uint64_t r = 0; r < screen.rows; ++r) {
            std::string row;
            for (std::uint64_t c = 0; c < screen.cols; ++c) row += screen.cell(r, c).text;
            while (!row.empty() && row.back() == ' ') row.pop_back();
            out.push_back(row);
        }
        return out;
    }

    TempDir config;
    int master = -1;
    pid_t pid = -1;
    std::string seen;
    std::size_t consumed = 0;
};

TEST_F(Terminal, ALargeCopyDrawsItsBarAndTakesItAway) {
    TempDir files;
    const fs::path from = files / "sparse";
    const fs::path to = files / "copy";
    {
        const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);  // a hole: nothing is written
        ::close(fd);
    }
    wait_for("> ");
    type("cp /mnt/os" + from.string() + " /mnt/os" + to.string() + "\r");
    const std::string during = wait_for("\033[K> ");  // the bar taken away, the prompt in its place
    EXPECT_NE(during.find("Reading"), std::string::npos) << during;
    EXPECT_NE(during.find("%"), std::string::npos) << during;
    for (const auto& row : rows()) EXPECT_EQ(row.find("Reading"), std::string::npos) << "the bar stayed: " << row;
    EXPECT_EQ(fs::file_size(to), std::uintmax_t{256} << 20);
    fs::remove(to);
    exits_cleanly();
}

// A person at a terminal is greeted; Ctrl+C at a half-typed line throws it away, so Enter
// runs nothing and the next line is typed afresh.
TEST_F(Terminal, ThePromptGreetsAndCtrlCThrowsATypedLineAway) {
    const std::string greeting = wait_for("> ");
    EXPECT_NE(greeting.find("tavrin-console 1.1.7"), std::string::npos) << greeting;
    EXPECT_NE(greeting.find("Type `help` for what there is."), std::string::npos) << greeting;
    type("cat /runtime/produc");
    wait_for("produc");
    type("\x03");
    wait_for("^C");
    wait_for("> ");
    type("\r");
    wait_for("> ");
    type("cat /runtime/frontend\r");
    const std::string ran = wait_for("> ");
    EXPECT_NE(ran.find("terminal"), std::string::npos) << ran;
    EXPECT_EQ(seen.find("tavrin-console\r\n"), std::string::npos) << "the thrown-away line ran:\n" << seen;
    EXPECT_EQ(seen.find("producc"), std::string::npos) << seen;
    exits_cleanly();
}

// Line editing comes with readline, loaded as the console on a terminal starts to edit its
// first line (a console on a pipe and the window never map it), and it edits: Tab completes.
TEST_F(Terminal, ReadlineIsLoadedToEditTheFirstLine) {
    wait_for("> ");
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    const std::string maps(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(maps.find("libreadline.so"), std::string::npos) << maps;
    type("cat /runtime/fronte\t");
    wait_for("frontend");
    type("\r");
    const std::string ran = wait_for("> ");
    EXPECT_NE(ran.find("terminal"), std::string::npos) << ran;
    exits_cleanly();
}

// A Lua error typed at the terminal names the typed text's line as an agent's text does
// ("line 1: "), never a chunk the person never wrote; a line of a longer text says which.
TEST_F(Terminal, ALuaErrorTypedAtThePromptNamesItsLine) {
    wait_for("> ");
    type("function f() error('in f') end\r");
    wait_for("\r\n> ");
    struct Case {
        const char* what;
        const char* keys;
        const char* said;
    };
    for (const Case& c :
         {Case{"an error raised", "error('boom')\r", "line 1: boom"},
          Case{"an error of the runtime", "local t = nil; return t.x\r",
               "line 1: attempt to index a nil value (local 't')"},
          Case{"the second line of a longer text", "for i = 1, 2 do\rerror('at ' .. i) end\r", "line 2: at 1"},
          Case{"a function typed on an earlier line", "f()\r", "line 1: in f"}}) {
        type(c.keys);
        const std::string said = wait_for("\r\n> ");
        EXPECT_NE(said.find(c.said), std::string::npos) << c.what << ":\n" << said;
        EXPECT_EQ(said.find("stdin"), std::string::npos) << c.what << ":\n" << said;
    }
    exits_cleanly();
}

// The settings editor at a terminal: a value its setting refuses is told there and never
// reaches the settings file; a good one does.
TEST_F(Terminal, TheSettingsEditorRefusesAValueOfTheWrongKind) {
    wait_for("> ");
    type("write /settings/console/ui plain\r");
    wait_for("> ");
    type("settings connect\r");
    wait_for("How long to wait for a link");
    wait_for("]: ");
    type("4\r");
    wait_for("How long to wait for a link [s] [10]: ");
    type("abc\r");
    const std::string refused = wait_for("]: ");
    EXPECT_NE(refused.find("'/settings/connect/timeout': use a positive number of seconds, at most 3600"),
              std::string::npos)
        << refused;
    type("4\r");
    wait_for("How long to wait for a link [s] [10]: ");
    type("30\r");
    wait_for("How long to wait for a link = 30");
    // Every change is saved as it is made; the file is read until it shows it, for at most 10 s.
    std::string file;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        std::ifstream in(config / "tavrin-console" / "settings");
        file.assign(std::istreambuf_iterator<char>(in), {});
        if (file.find("connect/timeout = 30\n") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(file.find("connect/timeout = 30\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("abc"), std::string::npos) << file;
}

}  // namespace
