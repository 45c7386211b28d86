// The console's window from the process's start to its first paint, against a bare Qt Widgets
// window of the same size (a tool bar and a text edit), in turn: bare, console, bare, console.
// Both draw on an X server of the bench's own (Xvfb); the first paint is the first damage the
// server reports on a window the process made, and the resident memory is the process's at that
// moment. Counters: "times" and "memory", the medians of the console's figure over the bare
// window's in each pair, and each side's medians (ms, MiB). The memory is sampled twice: at the
// first paint, and once the process has settled, 750 ms later ("settled_memory", "*_settled_MiB"),
// when whatever a program does after its first paint is done.
// The floor under the console's figures runs in the same turns: the bare window with the
// console's two libraries loaded into it ("floor_times", "floor_memory"), which maps all the
// console loads and runs only their static initialisation.
// TAVRIN_WINDOW_BENCH_BEFORE=<folder> adds another build's program, copied to that folder with
// its libraries, to the turns: "after_over_before" is this build's time over that one's.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// How long a window may take to show before the bench gives up on it.
constexpr auto show_bound = std::chrono::seconds(20);
// How long after its first paint a program's memory is taken again, as it stays.
constexpr auto settle_time = std::chrono::milliseconds(750);

pid_t spawn(const std::vector<std::string>& words, const std::vector<std::string>& extra_env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& mine : extra_env)
            replaced = replaced ||
                       entry.substr(0, mine.find('=') + 1) == std::string_view(mine).substr(0, mine.find('=') + 1);
        if (!replaced && entry.substr(0, 16) != "QT_QPA_PLATFORM=" && entry.substr(0, 11) != "LD_PRELOAD=" &&
            entry.substr(0, 16) != "LD_LIBRARY_PATH=")
            env.push_back(*e);
    }
    for (const auto& mine : extra_env) env.push_back(const_cast<char*>(mine.c_str()));
    env.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + words[0]);
    return pid;
}

double resident_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
    return 0;
}

// An X server of the bench's own, and a connection that sees every window made on it.
class Display {
public:
    Display() {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("cannot make a pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        const std::string fd = std::to_string(ready[1]);
        std::vector<std::string> words = {TAVRIN_XVFB,    "-displayfd", fd,    "-screen", "0",
                                          "1280x1024x24", "-nolisten",  "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawn(&server_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start Xvfb");
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        // Xvfb writes its display number once it takes connections.
        std::string number;
        pollfd wait{ready[0], POLLIN, 0};
        const auto bound = clock_type::now() + std::chrono::seconds(20);
        while (clock_type::now() < bound && number.find('\n') == std::string::npos) {
            if (::poll(&wait, 1, 200) <= 0) continue;
            char bytes[32];
            const ssize_t got = ::read(ready[0], bytes, sizeof bytes);
            if (got <= 0) break;
            number.append(bytes, static_cast<std::size_t>(got));
        }
        ::close(ready[0]);
        if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start within 20 s");
        name_ = ":" + number.substr(0, number.find('\n'));
        connection_ = xcb_connect(name_.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot connect to " + name_);
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection_, &xcb_damage_id);
        if (!damage || !damage->present) throw std::runtime_error("the X server has no DAMAGE extension");
        damage_event_ = damage->first_event + XCB_DAMAGE_NOTIFY;
        free(xcb_damage_query_version_reply(connection_, xcb_damage_query_version(connection_, 1, 1), nullptr));
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
    }
    ~Display() {
        if (connection_) xcb_disconnect(connection_);
        ::kill(server_, SIGTERM);
        int status = 0;
        ::waitpid(server_, &status, 0);
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    const std::string& name() const { return name_; }

    struct Shown {
        double ms = 0;
        double mib = 0;
        double settled_mib = 0;
    };

    // Starts the program and waits for the first paint on a window it made; then ends it.
    Shown first_paint(const std::vector<std::string>& words, const std::vector<std::string>& env) {
        drain();
        const auto start = clock_type::now();
        const pid_t pid = spawn(words, env);
        Shown shown;
        bool painted = false;
        std::vector<xcb_damage_damage_t> damages;
        const int fd = xcb_get_file_descriptor(connection_);
        while (!painted && clock_type::now() - start < show_bound) {
            xcb_generic_event_t* event = xcb_poll_for_event(connection_);
            if (!event) {
                pollfd wait{fd, POLLIN, 0};
                ::poll(&wait, 1, 100);
                continue;
            }
            const auto type = static_cast<uint8_t>(event->response_type & 0x7f);
            if (type == XCB_CREATE_NOTIFY) {
                // Every window made at the top is watched from its making, before it can draw.
                const auto* made = reinterpret_cast<xcb_create_notify_event_t*>(event);
                const xcb_damage_damage_t damage = xcb_generate_id(connection_);
                xcb_damage_create(connection_, damage, made->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                xcb_flush(connection_);
                damages.push_back(damage);
            } else if (type == damage_event_) {
                shown.ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
                shown.mib = resident_mib(pid);
                painted = true;
            }
            free(event);
        }
        if (painted) {
            std::this_thread::sleep_for(settle_time);
            shown.settled_mib = resident_mib(pid);
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        for (const auto damage : damages) xcb_damage_destroy(connection_, damage);
        xcb_flush(connection_);
        if (!painted) throw std::runtime_error(words[0] + " painted no window within 20 s");
        return shown;
    }

private:
    // What the last program's windows left: their destruction and any late damage.
    void drain() {
        xcb_aux_sync();
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) free(event);
    }
    void xcb_aux_sync() { free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    pid_t server_ = 0;
    std::string name_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    uint8_t damage_event_ = 0;
};

struct Place {
    Place() : dir(fs::temp_directory_path() / ("tavrin-window-start-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(dir / "config");
    }
    ~Place() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The libraries the console loads before its first paint, beside the program; none in a
// static build.
std::string console_libraries() {
    const fs::path beside = fs::path(TAVRIN_CONSOLE).parent_path();
    std::string list;
    for (const char* name : {"libtavrin_program.so", "libtavrin_widgets.so"}) {
        if (!fs::exists(beside / name)) return "";
        list += (list.empty() ? "" : ":") + (beside / name).string();
    }
    return list;
}

struct Side {
    std::vector<double> ms, mib, settled_mib, times, memory, settled_memory;
    void add(const Display::Shown& shown, const Display::Shown& bare) {
        ms.push_back(shown.ms);
        mib.push_back(shown.mib);
        settled_mib.push_back(shown.settled_mib);
        times.push_back(shown.ms / bare.ms);
        memory.push_back(bare.mib > 0 ? shown.mib / bare.mib : 0);
        settled_memory.push_back(bare.settled_mib > 0 ? shown.settled_mib / bare.settled_mib : 0);
    }
};

void BM_WindowFirstPaintAgainstBareWindow(benchmark::State& state) {
    Place place;
    Display display;
    const std::vector<std::string> env = {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb",
                                          "XDG_CONFIG_HOME=" + (place.dir / "config").string()};
    const std::string libraries = console_libraries();
    std::vector<std::string> floor_env = env;
    floor_env.push_back("LD_PRELOAD=" + libraries);
    const char* before_folder = std::getenv("TAVRIN_WINDOW_BENCH_BEFORE");
    const std::string before_program = before_folder ? (fs::path(before_folder) / "tavrin-console").string() : "";
    std::vector<std::string> before_env = env;
    if (before_folder) before_env.push_back(std::string("LD_LIBRARY_PATH=") + before_folder);
    // A first run of each puts their files in the page cache and the console's settings in place.
    (void)display.first_paint({TAVRIN_BARE_WINDOW}, env);
    (void)display.first_paint({TAVRIN_CONSOLE}, env);
    if (!libraries.empty()) (void)display.first_paint({TAVRIN_BARE_WINDOW}, floor_env);
    if (before_folder) (void)display.first_paint({before_program}, before_env);
    std::vector<double> bare_ms, bare_mib, bare_settled_mib, after_over_before;
    Side console, floor, before;
    for (auto _ : state) {
        const Display::Shown bare = display.first_paint({TAVRIN_BARE_WINDOW}, env);
        const Display::Shown shown = display.first_paint({TAVRIN_CONSOLE}, env);
        state.SetIterationTime(shown.ms / 1000.0);
        bare_ms.push_back(bare.ms);
        bare_mib.push_back(bare.mib);
        bare_settled_mib.push_back(bare.settled_mib);
        console.add(shown, bare);
        if (!libraries.empty()) floor.add(display.first_paint({TAVRIN_BARE_WINDOW}, floor_env), bare);
        if (before_folder) {
            const Display::Shown then = display.first_paint({before_program}, before_env);
            before.add(then, bare);
            after_over_before.push_back(shown.ms / then.ms);
        }
    }
    state.counters["times"] = median(console.times);
    state.counters["memory"] = median(console.memory);
    state.counters["bare_ms"] = median(bare_ms);
    state.counters["console_ms"] = median(console.ms);
    state.counters["bare_MiB"] = median(bare_mib);
    state.counters["console_MiB"] = median(console.mib);
    state.counters["settled_memory"] = median(console.settled_memory);
    state.counters["bare_settled_MiB"] = median(bare_settled_mib);
    state.counters["console_settled_MiB"] = median(console.settled_mib);
    if (!libraries.empty()) {
        state.counters["floor_times"] = median(floor.times);
        state.counters["floor_memory"] = median(floor.memory);
        state.counters["floor_ms"] = median(floor.ms);
        state.counters["floor_MiB"] = median(floor.mib);
        state.counters["floor_settled_memory"] = median(floor.settled_memory);
    }
    if (before_folder) {
        state.counters["before_times"] = median(before.times);
        state.counters["before_memory"] = median(before.memory);
        state.counters["before_ms"] = median(before.ms);
        state.counters["before_MiB"] = median(before.mib);
        state.counters["before_settled_memory"] = median(before.settled_memory);
        state.counters["after_over_before"] = median(after_over_before);
    }
}
BENCHMARK(BM_WindowFirstPaintAgainstBareWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
