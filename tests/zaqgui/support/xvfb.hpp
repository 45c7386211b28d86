#pragma once
// A private X server for window tests: Xvfb picks a free display and says which on a
// pipe (-displayfd), so parallel tests never collide; the server ends with the object.
// Also the small helpers those tests share: whether a tool is installed and running one
// against the display with a time bound.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrin_test {

// True when the program is found on PATH.
inline bool have_tool(const std::string& name) {
    const std::string probe = "command -v " + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

// Debian's python3, whose modules scripts/setup installs, ahead of any other on PATH.
inline std::string system_python3() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() { stop(); }

    // Starts the server and waits at most 10 s for its display number; the error says why not.
    bool start(std::string& error, const std::string& screen = "1280x800x24") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            error = "could not make a pipe for Xvfb";
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child keeps the pipe's write end as fd 3, the one -displayfd names.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // -noreset: by default the server resets when its last running client leaves and drops
        // every connection still in its setup, so a tool polling for a window would cut off a
        // program connecting at that moment ("could not connect to display").
        std::vector<std::string> words{"Xvfb", "-displayfd", "3",   "-screen", "0",
                                       screen, "-nolisten",  "tcp", "-noreset"};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            pid_ = -1;
            error = "Xvfb could not be started";
            return false;
        }
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (number.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd wait{fds[0], POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[32];
            const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
            if (got <= 0) break;
            number.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            error = "Xvfb did not report a display within 10 s";
            stop();
            return false;
        }
        number.erase(number.find('\n'));
        display_ = ":" + number;
        return true;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

struct ToolRun {
    int status = -1;  // the exit status; -1 when it did not end in time or could not start
    std::string output;
};

// The texts as the null-ended array of C strings a spawned program takes; the texts must
// outlive it.
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> strings;
    for (std::string& text : texts) strings.push_back(text.data());
    strings.push_back(nullptr);
    return strings;
}

// Runs the words with DISPLAY set, collecting standard output, for at most `bound`.
inline ToolRun run_tool(const std::vector<std::string>& words, const std::string& display,
                        std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    ToolRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) env_text.emplace_back(*e);
    env_text.push_back("DISPLAY=" + display);
    std::vector<char*> env = c_strings(env_text);
    std::vector<std::string> copy = words;
    std::vector<char*> argv = c_strings(copy);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool open = true;
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd wait{fds[0], POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[4096];
        const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
        if (got <= 0)
            open = false;
        else
            run.output.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A child on its own pipes: lines in on its standard input, lines out of its standard output
// (its error output goes to a file, or nowhere). Ended by its pid when the object goes.
class LineChild {
public:
    // What the child reads: our lines, or nothing at all (/dev/null, not a pipe).
    enum class Input { lines, none };

    LineChild() = default;
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;
    ~LineChild() { stop(); }

    // `env` overrides entries of our environment, or is the whole of the child's.
    enum class Environment { ours, only_given };
    bool start(const std::vector<std::string>& words, const std::vector<std::string>& env, std::string& error,
               Environment environment = Environment::ours, const std::string& error_file = "/dev/null",
               Input input = Input::lines) {
        const bool clean = environment == Environment::only_given;
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            error = "no pipes for " + words.front();
            return false;
        }
        std::vector<std::string> env_text;
        if (!clean) {
            for (char** e = environ; *e; ++e) {
                std::string_view entry(*e);
                bool replaced = false;
                for (const std::string& over : env)
                    if (entry.substr(0, entry.find('=') + 1) == std::string_view(over).substr(0, over.find('=') + 1))
                        replaced = true;
                if (!replaced) env_text.emplace_back(entry);
            }
        }
        env_text.insert(env_text.end(), env.begin(), env.end());
        std::vector<char*> envp = c_strings(env_text);
        std::vector<std::string> copy = words;
        std::vector<char*> argv = c_strings(copy);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input == Input::lines)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (spawned != 0) {
            pid_ = -1;
            error = words.front() + " could not be started";
            return false;
        }
        return true;
    }

    bool send(const std::string& line) {
        const std::string sent = line + "\n";
        return ::write(to_, sent.data(), sent.size()) == static_cast<ssize_t>(sent.size());
    }
    // The next line, or "timeout" once the bound passed, or "ended" when the child closed it.
    std::string line(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (buffer_.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd wait{from_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return "timeout";
            char chunk[512];
            const ssize_t got = ::read(from_, chunk, sizeof chunk);
            if (got <= 0) return "ended";
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
        const std::size_t end = buffer_.find('\n');
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return answer;
    }
    std::string ask(const std::string& question, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return send(question) ? line(bound) : "write failed";
    }

    // Closes its input, waits up to 5 s for it to end, then terminates and at last kills it.
    void stop() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
        if (from_ >= 0) ::close(from_);
        from_ = -1;
        if (pid_ <= 0) return;
        int status = 0;
        for (int signal : {0, SIGTERM, SIGKILL}) {
            if (signal) ::kill(pid_, signal);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(signal == SIGKILL ? 30 : 5);
            while (std::chrono::steady_clock::now() < deadline) {
                if (::waitpid(pid_, &status, WNOHANG) != 0) {
                    pid_ = -1;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

}  // namespace tavrin_test
