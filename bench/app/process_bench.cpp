// Whole processes, started and reaped here, each run counted from its start to its exit:
// the console's start to exit against a bare process start, a bare Qt Core program (with
// and without Qt Widgets mapped) and a program that maps the console's libraries and runs
// none of them; and a 100 000-entry zip's open and the first read of its last entry against
// Info-ZIP's unzip -l and unzip -p of the same archive. Peak memory is
// the kernel's accounting of the finished child, which cannot read below this process's own
// size when it started the child (BareProcess shows that floor).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/zipfs/archives.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::size_t entries = zipfs_bench::scaled(100000);

struct Place {
    Place() : dir(fs::temp_directory_path() / fmt::format("tavrin-process-bench-{}", ::getpid())) {
        fs::create_directories(dir / "config");
        // Made by a child of its own: a child started from here counts this process's peak
        // as its own (the kernel keeps the larger), and making the archive takes 48 MB.
        const pid_t maker = ::fork();
        if (maker == 0) {
            const std::string bytes = zipfs_bench::many_files(entries, false);
            std::ofstream(dir / "many.zip", std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            ::_exit(0);
        }
        int status = 0;
        if (maker < 0 || ::waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("cannot make the archive");
        script("exit.txt", "exit\n");
        script("open.txt", fmt::format("zip open /mnt/os{} /mnt/zip/many\nexit\n", (dir / "many.zip").string()));
        script("read.txt", fmt::format("zip open /mnt/os{} /mnt/zip/many\ncat /mnt/zip/many/original/{}\nexit\n",
                                       (dir / "many.zip").string(), last()));
    }
    ~Place() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void script(const char* name, const std::string& text) const { std::ofstream(dir / name) << text; }
    std::string last() const { return fmt::format("f{:07}", entries - 1); }
    fs::path dir;
};

Place& place() {
    static Place p;
    return p;
}

struct Ran {
    double seconds = 0;
    double peak_mib = 0;
};

// Runs the program with stdin from a file (or /dev/null) and its output thrown away.
Ran run(const std::vector<std::string>& words, const fs::path& input) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    // The console's settings and history stay in the bench's own folder.
    const std::string config = "XDG_CONFIG_HOME=" + (place().dir / "config").string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).substr(0, 16) != "XDG_CONFIG_HOME=") env.push_back(*e);
    env.push_back(const_cast<char*>(config.c_str()));
    env.push_back(nullptr);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0)
        throw std::runtime_error("cannot start " + words[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("cannot reap " + words[0]);
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(words[0] + " failed");
    return {std::chrono::duration<double>(end - start).count(), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

void timed(benchmark::State& state, const std::vector<std::string>& words, const char* input) {
    double peak = 0;
    for (auto _ : state) {
        const Ran ran = run(words, input == nullptr ? fs::path() : place().dir / input);
        state.SetIterationTime(ran.seconds);
        peak = std::max(peak, ran.peak_mib);
    }
    state.counters["peak_MiB"] = peak;
}

void BareProcess(benchmark::State& state) { timed(state, {"/bin/true"}, nullptr); }
void QtCoreStartToExit(benchmark::State& state) { timed(state, {TAVRIN_QT_CORE_START}, "exit.txt"); }
void QtWidgetsLinkedStartToExit(benchmark::State& state) { timed(state, {TAVRIN_QT_WIDGETS_START}, "exit.txt"); }
void LibrariesOnlyStartToExit(benchmark::State& state) { timed(state, {TAVRIN_LIBRARIES_START}, "exit.txt"); }
void ConsoleStartToExit(benchmark::State& state) { timed(state, {TAVRIN_CONSOLE}, "exit.txt"); }
void UnzipList(benchmark::State& state) {
    timed(state, {TAVRIN_UNZIP, "-l", (place().dir / "many.zip").string()}, nullptr);
}
void ConsoleZipOpen(benchmark::State& state) { timed(state, {TAVRIN_CONSOLE}, "open.txt"); }
void UnzipPrintLast(benchmark::State& state) {
    timed(state, {TAVRIN_UNZIP, "-p", (place().dir / "many.zip").string(), place().last()}, nullptr);
}
void ConsoleZipOpenAndReadLast(benchmark::State& state) { timed(state, {TAVRIN_CONSOLE}, "read.txt"); }

// The console against unzip, one run of each in turn: the two benchmarks above run a second
// apart, and this host's speed drifts by half within a minute, so their ratio drifted with it.
// The ratio counter is the console's total time over unzip's.
void alternating(benchmark::State& state, const std::vector<std::string>& unzip, const char* script) {
    double console = 0, baseline = 0;
    for (auto _ : state) {
        const Ran against = run(unzip, {});
        const Ran ran = run({TAVRIN_CONSOLE}, place().dir / script);
        baseline += against.seconds;
        console += ran.seconds;
        state.SetIterationTime(ran.seconds);
    }
    state.counters["ratio"] = baseline > 0 ? console / baseline : 0;
}
void ZipOpenAgainstUnzipList(benchmark::State& state) {
    alternating(state, {TAVRIN_UNZIP, "-l", (place().dir / "many.zip").string()}, "open.txt");
}
void ZipReadLastAgainstUnzipPrint(benchmark::State& state) {
    alternating(state, {TAVRIN_UNZIP, "-p", (place().dir / "many.zip").string(), place().last()}, "read.txt");
}

BENCHMARK(BareProcess)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(QtCoreStartToExit)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(QtWidgetsLinkedStartToExit)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LibrariesOnlyStartToExit)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ConsoleStartToExit)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(UnzipList)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ConsoleZipOpen)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(UnzipPrintLast)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ConsoleZipOpenAndReadLast)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ZipOpenAgainstUnzipList)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ZipReadLastAgainstUnzipPrint)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
