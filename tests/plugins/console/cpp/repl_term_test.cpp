/*
 * Runs the console host as a child process, over pipes or on a pseudo-terminal, and checks the
 * bytes it sends back. The piped tests hand over their whole input at once and compare the full
 * output, and where it matters the exit status. The PtyRun tests talk to a live host in turns:
 * they type keys, then wait for text, and each wait starts where the last match ended, so the
 * waits must follow the order of the output. Where the final layout matters, all the bytes so far
 * are replayed through a screen model. One test needs no child and asks in this process which
 * front end is wanted.
 */
#include "plugins/console/cpp/repl_term.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/console/cpp/text/terminal_screen.hpp"

namespace {

using namespace std::chrono_literals;

// Called only in a forked child. If exec fails, _exit ends the child with 127, so it never goes on
// to run the parent's tests or exit handlers. Pointing INPUTRC at /dev/null keeps a user's own
// readline settings from changing the keys.
[[noreturn]] void exec_host(const std::string& history) {
    ::setenv("TERM", "dumb", 1);
    ::setenv("INPUTRC", "/dev/null", 1);
    ::execl(TERM_HOST, TERM_HOST, history.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

// Reads what the descriptor gives until `done` holds or the time is up.
std::string read_until(int fd, std::string& seen, auto done, std::chrono::milliseconds limit = 10s) {
    // One deadline covers all reads together, so a child that keeps sending cannot stretch the
    // wait: after 3 of 10 seconds, poll gets at most 7. Running out of time is not reported; the
    // caller has to look at the text.
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (!done(seen)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Poll takes a negative timeout as no limit at all, so the loop has to stop before passing
        // one.
        if (left <= 0ms) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero is the end of a pipe; a pty master on Linux gives an error instead once the child's
        // side is closed. Both end the loop and keep what was read.
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
}

struct Finished {
    std::string output;
    // Remains -1 when the child was ended by a signal, so it cannot be mistaken for an exit code.
    int status = -1;
};

// All input is written before any output is read, so keep both small enough for the pipes'
// buffers, or parent and child could wait for each other.
Finished run_piped(const std::string& input, const std::string& history = "") {
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    pid_t pid = ::fork();
    // Output and errors share one pipe, so they are compared in the order written. The child must
    // drop its copy of the input's write end, or it would never see its own input end.
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::dup2(from_child[1], 2);
        ::close(to_child[1]);
        ::close(from_child[0]);
        exec_host(history);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent's copy of the output's write end is closed by now, without which the read below
    // would not see the end. Closing the input right after this write is what tells the host that
    // no more lines come.
    EXPECT_EQ(::write(to_child[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(to_child[1]);
    Finished result;
    // This condition never holds, so reading goes on until the child closes its output or the
    // default limit passes.
    read_until(from_child[0], result.output, [](const std::string&) { return false; });
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A pipe gets what its lines print and nothing else: no banner, no closing line break.
TEST(ReplTerm, PipedLinesGivePlainOutputUntilTheInputEnds) {
    // The backslash joins the second and third lines into one command, which prints "two three".
    // The blank line at the end prints nothing.
    auto done = run_piped("say one\n!say two \\\nthree\n\n");
    EXPECT_EQ(done.output, "one\ntwo three\n");
    EXPECT_EQ(done.status, 0);
}

TEST(ReplTerm, ExitEndsTheProgramAndLeavesTheRestUnread) {
    // "say b" is already in the pipe when exit runs, so its missing output shows that the host
    // stopped there.
    auto done = run_piped("say a\nexit\nsay b\n");
    EXPECT_EQ(done.output, "a\n");
    EXPECT_EQ(done.status, 0);
}

TEST(ReplTerm, ChoicesAreAnsweredOnTheTerminal) {
    // Answers come from the same input as commands: "2" answers the first menu, and the blank line
    // answers the second with its first choice.
    auto done = run_piped("pick\n2\npick\n\n");
    EXPECT_EQ(done.output, "Colour\n  1) red\n  2) green\npicked 2\nColour\n  1) red\n  2) green\npicked 1\n");
    EXPECT_EQ(done.status, 0);
}

TEST(ReplTerm, AnAnswerTheMenuDoesNotKnowAsksAgain) {
    // One answer is no number and the other is out of range. Each uses up one line and gets a
    // message, but the menu itself is not printed again.
    auto done = run_piped("pick\nblue\n5\n2\n");
    EXPECT_EQ(done.output,
              "Colour\n  1) red\n  2) green\n'blue' is not one of 1 to 2\n'5' is not one of 1 to 2\npicked 2\n");
}

TEST(ReplTerm, FrontEndIsChosenByInputAndDisplay) {
    // This test's own standard input decides the first answer; the environment the rest.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Descriptor 0 belongs to the whole test process, so it is kept here and put back at the end.
    int saved = ::dup(0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::dup2(fds[0], 0);
    // A pipe on standard input is enough for the terminal, even with a Qt platform set.
    EXPECT_TRUE(console::terminal_front_end_wanted());
    // With /dev/null as input the pipe no longer decides, and the platform variable set above
    // counts as a display.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    EXPECT_FALSE(console::terminal_front_end_wanted());
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // Input is still /dev/null; only the missing display variables turn the answer round.
    EXPECT_TRUE(console::terminal_front_end_wanted());
    ::dup2(saved, 0);
    for (int fd : {saved, fds[0], fds[1], null}) ::close(fd);
}

// Gives each test its own host on a pty and its own directory. A test that ends well calls
// exit_cleanly; otherwise TearDown stops the child.
class PtyRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("console-term-" + std::to_string(::getpid()));
        // The history file has to be complete before the fork, because the host loads it as its
        // earlier entries. The block around the stream closes it at once.
        std::filesystem::create_directories(dir);
        { std::ofstream(dir / "history") << "say earlier\n"; }
        // The same 24 by 80 as in screen_rows; with different sizes the replayed lines would wrap
        // in other places.
        winsize size{24, 80, 0, 0};
        pid = ::forkpty(&master, nullptr, nullptr, &size);
        ASSERT_GE(pid, 0);
        if (pid == 0) exec_host((dir / "history").string());
    }
    void TearDown() override {
        if (master >= 0) ::close(master);
        // Still positive only if the test left early. The check also matters because kill with -1
        // would signal every process it may reach.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }
    // `exit` at the prompt ends the program with status 0.
    void exit_cleanly() {
        // Enter sends a carriage return on a terminal, not a line feed.
        type("exit\r");
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The child is reaped and its number may be used again, so TearDown must not signal it.
        pid = -1;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    void type(const std::string& keys) { ASSERT_EQ(::write(master, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // What arrived from the end of the last match up to and including the text.
    std::string wait_for(const std::string& text) {
        std::size_t from = consumed;
        read_until(master, seen, [&](const std::string& s) { return s.find(text, from) != std::string::npos; });
        auto at = seen.find(text, from);
        // With 10 bytes consumed and "> " found at 14, bytes 10 to 15 are returned and the next
        // search starts at 16. If the text never came, everything seen is consumed and returned
        // without a failure, so callers that depend on the text must check it.
        consumed = at == std::string::npos ? seen.size() : at + text.size();
        return seen.substr(from, consumed - from);
    }

    // Runs `<command> <file><rest>`, types "say hal" at the next prompt and makes the file that
    // lets the command's other thread go; what arrived up to `text`, once the typed line was
    // drawn again below it.
    std::string while_typing(const std::string& command, const std::string& rest, const std::string& text) {
        // The counter gives each call a new name (go-1, go-2), so a file left by an earlier call
        // cannot release the command too soon.
        const auto go = dir / ("go-" + std::to_string(++released));
        type(command + " " + go.string() + rest + "\r");
        wait_for("> ");
        type("say hal");
        wait_for("say hal");
        { std::ofstream(go) << "go"; }
        std::string arrived = wait_for(text);
        // The first "say hal" was consumed before the release, so this match can only be a later
        // drawing of the line.
        wait_for("say hal");
        return arrived;
    }

    std::filesystem::path dir;
    int released = 0;
    int master = -1;
    pid_t pid = -1;
    std::string seen;
    std::size_t consumed = 0;
};

TEST_F(PtyRun, PromptCompletionHistoryAndHiddenPin) {
    wait_for("> ");
    EXPECT_NE(seen.find("\033[1mtavrin-console 1.1.7\033[0m"), std::string::npos);  // styles reach a terminal

    // Both "sample" and "say" begin with "sa", so Tab lists them instead of completing. Adding "y"
    // below leaves one match.
    type("sa\t");
    EXPECT_NE(wait_for("say*").find("sample*  say*"), std::string::npos);
    type("y\t");
    EXPECT_TRUE(wait_for("y ").ends_with("say "));  // the one match, and a blank after it
    type("hi\r");
    EXPECT_NE(wait_for("\033[92mhi\033[0m").find("\033[92mhi\033[0m"), std::string::npos);

    wait_for("> ");
    type("\033[A\033[A\r");  // two back: the entry loaded from the file
    wait_for("\033[92mearlier\033[0m");

    wait_for("> ");
    type("pin\r");
    wait_for("PIN: ");
    type("1234\r");
    // The search starts after "PIN: ", so the returned text would include any echo of the digits.
    std::string after = wait_for("got 4 digits");
    EXPECT_NE(after.find("got 4 digits"), std::string::npos);
    EXPECT_EQ(after.find("1234"), std::string::npos);  // never echoed

    wait_for("> ");
    exit_cleanly();
    std::ifstream file(dir / "history");
    std::string all((std::istreambuf_iterator<char>(file)), {});
    // The list is checked after the host has ended. The PIN command is in it but the digits are
    // not, and the entry recalled with the arrows is stored again.
    EXPECT_EQ(all, "say earlier\nsay hi\nsay earlier\npin\nexit\n");
}

// The screen the pty's bytes draw, row by row, trailing blanks cut.
std::vector<std::string> screen_rows(const std::string& bytes) {
    console::TerminalScreen screen;
    screen.resize(24, 80);
    // The model draws cells on the alternate screen only; the bytes are the same.
    (void)screen.feed("\033[?1049h" + bytes);
    std::vector<std::string> rows;
    // Each screen row gives one string, so an empty row is an empty string and neighbours in the
    // vector are neighbours on the screen.
    for (std::uint64_t r = 0; r < screen.rows; ++r) {
        std::string row;
        for (std::uint64_t c = 0; c < screen.cols; ++c) row += screen.cell(r, c).text;
        while (!row.empty() && row.back() == ' ') row.pop_back();
        rows.push_back(row);
    }
    return rows;
}

TEST_F(PtyRun, OutputOfAnotherThreadLeavesTheTypedLineIntact) {
    wait_for("> ");
    while_typing("later", " ASYNC", "ASYNC");
    // Completes "say hal" to "say half"; the printed "half" shows that the input itself survived
    // the other thread's output, not just its picture.
    type("f\r");
    wait_for("\033[92mhalf\033[0m");
    wait_for("> ");
    auto rows = screen_rows(seen);
    auto async = std::find(rows.begin(), rows.end(), "ASYNC");
    ASSERT_NE(async, rows.end()) << seen;
    ASSERT_NE(async + 1, rows.end());
    EXPECT_EQ(*(async + 1), "> say half") << seen;
    // The raw bytes do hold several drawings of the line, so this has to be checked on the
    // replayed screen.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "> say hal"), 0) << "a half-typed copy stayed on the screen";
    exit_cleanly();
}

TEST_F(PtyRun, ARunningLineShowsItsProgressBarAndTakesItAway) {
    wait_for("> ");
    type("crawl\r");
    // The bar shows only in the bytes sent while the command runs; by the next prompt no screen
    // row may still hold it.
    std::string during = wait_for("copied");
    EXPECT_NE(during.find("Copying"), std::string::npos) << during;
    EXPECT_NE(during.find("%"), std::string::npos) << during;
    wait_for("> ");
    auto rows = screen_rows(seen);
    for (const auto& row : rows) EXPECT_EQ(row.find("Copying"), std::string::npos) << "the bar stayed: " << row;
    auto half = std::find(rows.begin(), rows.end(), "half way");
    ASSERT_NE(half, rows.end()) << seen;
    // The two printed lines must touch, so the erased bar may not leave a blank row between them.
    EXPECT_EQ(*(half + 1), "copied");
    exit_cleanly();
}

TEST_F(PtyRun, MenusAreWalkedWithTheArrowKeys) {
    wait_for("> ");
    type("pick\r");
    wait_for("green");
    type("\033[B");  // down to the second
    type("\r");
    wait_for("picked 2");
    wait_for("> ");
    type("pick\r");
    wait_for("green");
    // Arrow keys begin with this same byte. Nothing is sent after it until the cancel message
    // arrives, so it cannot be read as the start of one.
    type("\033");  // Esc leaves it
    wait_for("no pick: cancelled");
    wait_for("> ");
    auto rows = screen_rows(seen);
    EXPECT_NE(std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.find("✓") != std::string::npos; }),
              rows.end())
        << seen;
    exit_cleanly();
}

TEST_F(PtyRun, CtrlCStopsTheRunningLineAndNotTheProgram) {
    wait_for("> ");
    type("nap\r");
    // The key must not be sent before the command is running, or it would reach the prompt
    // instead.
    wait_for("napping");
    type("\x03");
    std::string after = wait_for("> ");
    EXPECT_NE(after.find("woken"), std::string::npos) << after;
    EXPECT_NE(after.find("\033[93minterrupted\033[0m"), std::string::npos) << after;

    type("\x03");  // at the prompt: the next line is not interrupted by it
    type("say still here\r");
    EXPECT_NE(wait_for("\033[92mstill here\033[0m").find("still here"), std::string::npos);
    wait_for("> ");
    exit_cleanly();
}

// Ctrl+C at a PIN prompt gives the PIN up at once: what was typed of it is thrown away, and
// the next line typed is a command again, never a PIN.
TEST_F(PtyRun, CtrlCAtAPinPromptGivesItUp) {
    wait_for("> ");
    type("pin\r");
    wait_for("PIN: ");
    type("12");
    type("\x03");
    std::string after = wait_for("cancelled");
    // Had Ctrl+C acted as Enter, the two digits typed would have been reported as a PIN.
    EXPECT_EQ(after.find("digits"), std::string::npos) << after;
    wait_for("> ");
    type("say still here\r");
    EXPECT_NE(wait_for("\033[92mstill here\033[0m").find("still here"), std::string::npos);
    wait_for("> ");
    exit_cleanly();
}

// Ctrl+C at a half-typed line throws it away: Enter then runs nothing, and what is typed
// next is a line of its own.
TEST_F(PtyRun, CtrlCAtATypedLineThrowsItAway) {
    wait_for("> ");
    type("say gone");
    wait_for("say gone");
    type("\x03");
    wait_for("^C");
    wait_for("> ");
    type("\r");
    wait_for("> ");
    type("say kept\r");
    wait_for("\033[92mkept\033[0m");
    wait_for("> ");
    // Green "gone" would mean the dropped line ran after all; "gonesay" would mean the next line
    // was added to what was left of it.
    EXPECT_EQ(seen.find("\033[92mgone"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("gonesay"), std::string::npos) << seen;
    exit_cleanly();
}

TEST_F(PtyRun, AnAgentsControlIsShownAndCtrlCAtThePromptTakesItBack) {
    wait_for("> ");
    std::string notice = while_typing("agent", "", "Ctrl-C takes it back");
    EXPECT_NE(notice.find("/tty/agent-1 has control: MCP client controls this ZAQ runtime"), std::string::npos)
        << notice;
    // Completes the typed line while the agent holds control, so it is refused instead of run.
    type("f\r");
    EXPECT_NE(wait_for("> ").find("/tty/agent-1 has control, so this line did not run — Ctrl+C takes control back"),
              std::string::npos)
        << "the agent holds control, so the line does not run, and the refusal says the way back";

    type("\x03");
    // Giving back takes two steps, the request and the agent's answer; the next command is typed
    // only after the second.
    wait_for("asking /tty/agent-1 to give control back");
    wait_for("/tty/agent-1 gave control back");
    type("say back\r");
    wait_for("\033[92mback\033[0m");
    wait_for("> ");
    exit_cleanly();
}

TEST_F(PtyRun, AgentTranscriptsArePrintedAboveTheTypedLineUnlessShowIsZero) {
    wait_for("> ");
    while_typing("transcript /tty/a1", "", "agent> list /tty/a1");
    type("f\r");
    wait_for("\033[92mhalf\033[0m");
    wait_for("> ");

    // This run makes its own release file because it passes a trailing 0, the show setting, and
    // has no half-typed line to protect.
    const auto second = dir / "second";
    type("transcript /tty/a2 " + second.string() + " 0\r");
    wait_for("> ");
    { std::ofstream(second) << "go"; }
    std::string quiet = wait_for("recorded");
    EXPECT_EQ(quiet.find("agent> list /tty/a2"), std::string::npos) << quiet;
    wait_for("> ");
    exit_cleanly();
}

}  // namespace
