#pragma once
// Runs the program as people start it: a child process in a clean environment, with its
// own configuration directory, standard input from a file or from /dev/null.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/infra/eventually.hpp"
#include "tests/infra/temp_dir.hpp"

namespace app::testing {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // the exit status, -1 when the child did not exit on its own
    std::string out;
    std::string err;
    std::chrono::milliseconds took{};
};

struct Launch {
    fs::path exe = TAVRIN_CONSOLE_EXE;
    fs::path config;                   // XDG_CONFIG_HOME, and HOME beneath it
    std::optional<std::string> input;  // piped in from a file; none reads /dev/null
    std::vector<std::string> env;      // further NAME=value entries
};

inline std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void put_file(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// A copy of the program in `dir`, so what lies beside the executable is the test's.
inline fs::path copy_program(const fs::path& dir) {
    const fs::path exe = dir / "tavrin-console";
    fs::copy_file(TAVRIN_CONSOLE_EXE, exe);
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
}

// A sanitizer build's child reads the same options as the test (suppressions among them):
// they belong to the build under test, not to the person's environment.
inline std::vector<std::string> sanitizer_options() {
    std::vector<std::string> passed;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) passed.push_back(std::string(name) + "=" + value);
    return passed;
}

inline Outcome run_program(const Launch& launch) {
    infra::testing::TempDir io;
    std::string command = "env -i PATH=/usr/bin:/bin HOME=" + (launch.config / "home").string() +
                          " XDG_CONFIG_HOME=" + launch.config.string();
    for (const std::string& entry : launch.env) command += " " + entry;
    // Without its suppressions ThreadSanitizer reports races inside Qt's own locks, which it cannot see.
    for (const std::string& entry : sanitizer_options()) {
        const std::size_t equals = entry.find('=');
        command += " " + entry.substr(0, equals + 1) + "'" + entry.substr(equals + 1) + "'";
    }
    command += " " + launch.exe.string();
    if (launch.input) {
        std::ofstream(io / "in") << *launch.input;
        command += " < " + (io / "in").string();
    } else {
        command += " < /dev/null";
    }
    command += " > " + (io / "out").string() + " 2> " + (io / "err").string();
    const auto started = std::chrono::steady_clock::now();
    const int raw = std::system(command.c_str());
    Outcome outcome;
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.out = slurp(io / "out");
    outcome.err = slurp(io / "err");
    return outcome;
}

inline Outcome run_program(const fs::path& exe, const std::string& input, const fs::path& config) {
    return run_program(Launch{.exe = exe, .config = config, .input = input, .env = {}});
}

using infra::testing::eventually;

// The program running with its input held open, fed line by line; ended by closing
// its input, and killed if it does not end within the bound.
// Where a running program's standard error goes: nowhere, or into its output beside
// standard output, for tests that read refusals.
enum class ErrorOutput { dropped, merged };

class Running {
public:
    // `exe` is another build or copy of the program to run in its place.
    explicit Running(const fs::path& config, ErrorOutput errors = ErrorOutput::dropped,
                     const fs::path& exe = TAVRIN_CONSOLE_EXE) {
        int in[2];
        // Close-on-exec, so a second program started later holds no copy of this one's input.
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        out_ = io_ / "out";
        const std::string home = "HOME=" + (config / "home").string();
        const std::string xdg = "XDG_CONFIG_HOME=" + config.string();
        const std::string out = out_.string();
        const std::string program = exe.string();
        const std::vector<std::string> passed = sanitizer_options();
        std::vector<const char*> env = {"PATH=/usr/bin:/bin", home.c_str(), xdg.c_str()};
        for (const auto& entry : passed) env.push_back(entry.c_str());
        env.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            // Only calls that are safe between fork and exec.
            const int sink = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (sink < 0 || null < 0 || ::dup2(sink, 1) < 0 ||
                ::dup2(errors == ErrorOutput::merged ? sink : null, 2) < 0)
                ::_exit(127);
            ::execle(program.c_str(), program.c_str(), static_cast<char*>(nullptr), env.data());
            ::_exit(127);
        }
        ::close(in[0]);
        input_ = in[1];
    }
    ~Running() { (void)finish(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (input_ >= 0) (void)!::write(input_, text.data(), text.size());
    }
    std::string output() const { return slurp(out_); }
    // The exit status, or -1 when it had to be killed.
    int finish(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (pid_ <= 0) return -1;
        int raw = 0;
        const bool ended = eventually([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; }, limit);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &raw, 0);
        }
        pid_ = -1;
        return ended && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

private:
    infra::testing::TempDir io_;
    fs::path out_;
    pid_t pid_ = -1;
    int input_ = -1;
};

}  // namespace app::testing
