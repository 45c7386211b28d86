#pragma once
// Runs the program as people start it: a child process in a clean environment, with its
// own configuration directory, standard input from a file or from /dev/null.

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

inline Outcome run_program(const Launch& launch) {
    infra::testing::TempDir io;
    std::string command = "env -i PATH=/usr/bin:/bin HOME=" + (launch.config / "home").string() +
                          " XDG_CONFIG_HOME=" + launch.config.string();
    for (const std::string& entry : launch.env) command += " " + entry;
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

}  // namespace app::testing
