// What idle links cost the whole program: the console started headless, made to open 64 or
// 128 TCP links to a silent loopback peer, each with its JQQ pump, and then left alone; the
// share of one core its process uses over the measured windows (its utime and stime from
// /proc), beside the same program with no links, in the same run. "above_none" is the links'
// share less the program's own idle share measured just before.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The measured window a benchmark iteration sleeps through.
std::chrono::milliseconds window() {
    const char* smoke = std::getenv("TAVRIN_BENCH_SMOKE");
    return smoke != nullptr && smoke[0] == '1' ? 200ms : 2000ms;
}

// A loopback listener that accepts every connection and never says anything.
class SilentPeer {
public:
    SilentPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 256) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on the loopback");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer >= 0) {
                    peers_.push_back(peer);
                    ++accepted_;
                }
            }
        });
    }
    ~SilentPeer() {
        stop_ = true;
        thread_.join();
        for (int peer : peers_) ::close(peer);
        ::close(listener_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> peers_;
    std::thread thread_;
};

struct Place {
    Place() : dir(fs::temp_directory_path() / fmt::format("tavrin-idle-links-bench-{}", ::getpid())) {
        fs::create_directories(dir / "config");
        // Opens the links and their pumps, then says how many it opened.
        std::ofstream(dir / "links.lua") << R"(write("/settings/probe/on-connect", "0")
local opened = 0
for i = 1, tonumber(arg[2]) do
  local status, text, report = exec({ "/transports/net/bin/open", "127.0.0.1", arg[1] }, true)
  local link = report and report.address
  if status == 0 and link and exec({ "/protocols/registered/jqq/bin/pump", link }, true) == 0 then
    opened = opened + 1
  end
end
print("links opened: " .. opened)
)";
    }
    ~Place() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
};

Place& place() {
    static Place p;
    return p;
}

// The console headless, its input a pipe kept open and its output read here.
class Console {
public:
    Console() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string config = "XDG_CONFIG_HOME=" + (place().dir / "config").string();
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).substr(0, 16) != "XDG_CONFIG_HOME=") env.push_back(*e);
        env.push_back(const_cast<char*>(config.c_str()));
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>(TAVRIN_CONSOLE), nullptr};
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (spawned != 0) throw std::runtime_error("cannot start the console");
    }
    ~Console() {
        say("exit\n");
        ::close(input_);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            drain(50);
        }
        ::close(output_);
    }
    void say(const std::string& line) { (void)!::write(input_, line.data(), line.size()); }

    // Reads the output until a line holds `text`; the whole output so far when it never comes.
    std::string wait_for(const std::string& text, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (seen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the console never said \"" + text + "\"; it said:\n" + seen_);
            drain(100);
        }
        return seen_;
    }

    // The process's processor time so far (utime and stime from /proc), in seconds.
    double cpu_seconds() const {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid_));
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    void drain(int wait_ms) {
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return;
        char buffer[4096];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n > 0) seen_.append(buffer, static_cast<std::size_t>(n));
    }
    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    std::string seen_;
};

// Sleeps through the windows; the share of a core the console used over them.
double core_percent(benchmark::State& state, Console& console) {
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double before = console.cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window());
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += console.cpu_seconds() - before;
    }
    return wall > 0 ? 100.0 * cpu / wall : 0;
}

// The program settled after its start: what its idle passes cost with nothing open.
void settle(Console& console) {
    console.say("version\n");
    console.wait_for("\n", 30s);
    std::this_thread::sleep_for(2s);
}

void IdleNoLinks(benchmark::State& state) {
    Console console;
    settle(console);
    state.counters["core_percent"] = core_percent(state, console);
}

void IdleLinksWithPumps(benchmark::State& state) {
    const auto links = state.range(0);
    SilentPeer peer;
    Console console;
    settle(console);
    // The program's own share first, over as long a stretch as the links get.
    double none = 0;
    {
        const double before = console.cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window() * 2);
        none = 100.0 * (console.cpu_seconds() - before) /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    console.say(fmt::format("run /mnt/os{} {} {}\n", (place().dir / "links.lua").string(), peer.port(), links));
    console.wait_for(fmt::format("links opened: {}", links), 120s);
    if (peer.accepted() != links) throw std::runtime_error("the peer did not see every link");
    // The links' first passes and the watcher's first looks done.
    std::this_thread::sleep_for(2s);
    const double with = core_percent(state, console);
    state.counters["core_percent"] = with;
    state.counters["none_percent"] = none;
    state.counters["above_none"] = with - none;
}

BENCHMARK(IdleNoLinks)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IdleLinksWithPumps)->Arg(64)->Arg(128)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
