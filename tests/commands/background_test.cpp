// bg and run: what they check, what they hand to a task and what they print.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../infra/temp_dir.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/script_engine.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "shell.hpp"

namespace {

using Words = std::vector<std::string>;

// What one interpreter was given to run, and where.
struct Given {
    // The text of the script, not its path: bg hands over a fixed text and run the contents of the
    // file.
    std::string source;
    // Word 0 is `bg` or the script's address, and the user's words follow it.
    Words args;
    // Copied when the run starts; empty when no context was attached.
    std::string session;
};

// Holds task runs back while closed, so a test can look at a live task.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Open from the start, so a test that does not need a live task never has to touch the gate.
    bool open = true;

    // The flag changes under the lock, so a waiting thread cannot miss it between its test and its
    // sleep. The wake-up comes after the lock is released, so the woken thread can take it at
    // once.
    void set(bool now) {
        {
            std::lock_guard lock(mutex);
            open = now;
        }
        changed.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex);
        // The predicate lets a thread straight through an open gate and sends it back to sleep
        // after a wake-up that did not open it.
        changed.wait(lock, [this] { return open; });
    }
};

// What bg gives the interpreter: the line's words after the first, run as one command line.
constexpr std::string_view bg_source =
    "local status, why = exec(arg)\n"
    "if status ~= nil then return status end\n"
    "use('/scripts/lib/ansi').error(tostring(why))\n"
    "error(why, 0)\n";

// An interpreter that keeps what it was given; bg's text runs the words after the first as
// one command line, as the script engine's exec does.
class Recording final : public infra::Script {
public:
    // Without a gate nothing is held back. The foreground interpreter is made that way, since it
    // runs on the test's own thread, which would otherwise wait for itself.
    explicit Recording(std::shared_ptr<std::vector<Given>> given, std::shared_ptr<Gate> gate = nullptr)
        : given_(std::move(given)), gate_(std::move(gate)) {}
    infra::ScriptCheck check(std::string_view) override { return {}; }
    // The source decides the outcome: bg's text runs the words as a command line, the text `fail`
    // gives an error, and anything else answers the number of words, which lets a test read the
    // word count from the exit status.
    infra::Result<int> run(std::string_view source, const Words& words, int) override {
        // Waits before recording, so a task held at the gate has not yet left an entry.
        if (gate_) gate_->pass();
        // For a task this happens on another thread and the vector has no lock, so the tests call
        // settle() before they look at what tasks were given.
        given_->push_back({std::string(source), words, context_ ? std::string(context_->session) : ""});
        if (source == bg_source && context_) {
            std::string line;
            // Starts at 1 to leave out `bg`. The words were already split once, so they are quoted
            // again; without that, a word holding a space would become two.
            for (std::size_t i = 1; i < words.size(); ++i) line += (i > 1 ? " " : "") + infra::quote_word(words[i]);
            return infra::run_line(*context_, line);
        }
        if (source == "fail") return infra::fail("it failed");
        return static_cast<int>(words.size());
    }
    void attach(infra::ExecContext* context) override { context_ = context; }
    int global_kind(std::string_view) override { return 0; }

private:
    std::shared_ptr<std::vector<Given>> given_;
    std::shared_ptr<Gate> gate_;
    // Borrowed, not owned, and null until attach is called, which is why run tests it before use.
    infra::ExecContext* context_ = nullptr;
};

// A shell with host files, a console stream and two recorders, one for tasks and one for the
// foreground, so a test can tell where a script ran.
class Background : public commands::testing::Shell {
protected:
    Background() {
        // Makes a new interpreter for whoever asks. The lambda holds shared copies of the vector
        // and the gate, so both outlive any interpreter still using them.
        infra::register_script_engine(
            [tasks = tasks_given, gate = gate] { return std::make_unique<Recording>(tasks, gate); });
        // Commands run in the foreground use this interpreter and not one from the factory above.
        context.script = &foreground;
        // The scripts are host files, as they are in the field.
        host_file("calibrate.lua", "print(1)");
        std::filesystem::create_directory(host / "sub");
        host_file("sub/x.lua", "x");
        // The contents matter here: `fail` is the text the recorder answers with an error.
        host_file("bad.lua", "fail");
        EXPECT_TRUE(infra::unchecked::insert(
            "/mnt/os", std::make_shared<infra::OsDir>(host.path(), infra::HostMode::read_write), nullptr));
        // The caller's console, hung where a session hangs it.
        EXPECT_TRUE(infra::unchecked::insert("/tty/test", std::make_shared<infra::MemDir>(), nullptr));
        // A stream of its own, so a test can see what a background command echoes to the caller's
        // console.
        EXPECT_TRUE(infra::unchecked::insert("/tty/test/out", std::make_shared<infra::StreamNode>(64), nullptr));
    }
    ~Background() override {
        // Comes first because a task waiting at a closed gate could not end. The tasks are then
        // shut down while the files, recorders and engine they use still exist.
        gate->set(true);
        infra::tasks::shutdown_all();
        infra::register_script_engine(nullptr);
    }

    void host_file(const std::string& name, std::string_view text) {
        // The stream is a temporary, so the file is closed and complete before the next statement
        // runs. Binary mode keeps the bytes as given.
        std::ofstream(host / name, std::ios::binary) << text;
    }
    // Waits until the last task started has finished.
    void settle() {
        while (!infra::tasks::live_ids().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The live address the command answered, from its first line.
    static std::string first_line(const std::string& out) { return out.substr(0, out.find('\n')); }

    infra::testing::TempDir host;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<std::vector<Given>> tasks_given = std::make_shared<std::vector<Given>>();
    std::shared_ptr<std::vector<Given>> foreground_given = std::make_shared<std::vector<Given>>();
    // Must stay below foreground_given: members are initialised in the order they are declared,
    // and this one copies that pointer.
    Recording foreground{foreground_given};
};

TEST_F(Background, BgUsageAndRefusals) {
    auto none = run("bg");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out,
              "\033[91musage: bg <command> [arguments…]\033[0m\n"
              "runs it on a thread of its own, with a progress node and a kill verb\n");
    auto quiet = run("bg --quiet");
    EXPECT_EQ(quiet.status, 1);
    // Asking for --quiet without a command gets the longer usage line and not the explanation that
    // a bare bg prints.
    EXPECT_EQ(quiet.out, "\033[91musage: bg [--quiet] <command> [arguments…]\033[0m\n");
    // The interpreter is taken away from the context, so bg refuses at once and no task is
    // started.
    context.script = nullptr;
    EXPECT_EQ(run("bg ls").error, "this build has no interpreter, so there is nothing to run a task in");
    EXPECT_TRUE(tasks_given->empty());
}

TEST_F(Background, BgStartsTheLineAsATaskAndEchoesItsOutput) {
    host_file("note", "hello");
    auto started = run("bg cat /mnt/os/note");
    ASSERT_EQ(started.status, 0) << started.error;
    // The first line of the answer is the bare live address, so a script can use it without
    // parsing the advice below it.
    const std::string live = first_line(started.out);
    EXPECT_TRUE(live.starts_with("/tasks/live/")) << live;
    EXPECT_TRUE(live.ends_with("-bg")) << live;
    EXPECT_EQ(started.out, live + "\nwatch " + live + "/progress — `" + live + "/bin/kill` stops it\n");
    settle();
    ASSERT_EQ(tasks_given->size(), 1u);
    // The interpreter gets the same fixed text for any command; the command itself travels in the
    // arguments.
    EXPECT_EQ(tasks_given->at(0).source, bg_source);
    EXPECT_EQ(tasks_given->at(0).args, (Words{"bg", "cat", "/mnt/os/note"}));
    auto echoed = infra::unchecked::read_latest(infra::path("/tty/test/out"));
    ASSERT_TRUE(echoed);
    // The file holds `hello` without a line end, so the newline was added on the way to the
    // console.
    EXPECT_EQ(echoed->bytes, "hello\n");
}

// As the first word --quiet belongs to bg and is taken off. After the command it is passed on
// untouched, and the echo stays on. Without a session there is no console to echo to.
TEST_F(Background, BgQuietOnlyAsTheFirstWordAndNoEchoWithoutASession) {
    struct Case {
        const char* line;
        Words args;
        bool echoed;
        bool session;
    };
    const std::vector<Case> cases = {
        {"bg --quiet cat /mnt/os/calibrate.lua", {"bg", "cat", "/mnt/os/calibrate.lua"}, false, true},
        {"bg cat /mnt/os/calibrate.lua --quiet", {"bg", "cat", "/mnt/os/calibrate.lua", "--quiet"}, true, true},
        {"bg cat /mnt/os/calibrate.lua", {"bg", "cat", "/mnt/os/calibrate.lua"}, false, false},
    };
    for (const auto& c : cases) {
        (void)infra::unchecked::reset_stream(infra::path("/tty/test/out"));
        context.session = c.session ? "/tty/test" : "";
        tasks_given->clear();
        auto started = run(c.line);
        // Status 0 says that the task was started, not how the command in it ended.
        ASSERT_EQ(started.status, 0) << c.line;
        settle();
        ASSERT_EQ(tasks_given->size(), 1u) << c.line;
        EXPECT_EQ(tasks_given->at(0).args, c.args) << c.line;
        auto echoed = infra::unchecked::read_latest(infra::path("/tty/test/out"));
        // The stream was emptied before the command, so a status of 1 here means that this
        // command's output arrived.
        EXPECT_EQ(echoed && echoed->status == 1, c.echoed) << c.line;
    }
}

// Options are judged before the script is looked up: `x.lua` is never reported missing. When --log
// and --into both lack --bg, the answer is about --log.
TEST_F(Background, RunRefusalsComeInTheirOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"run", "usage: run [--bg] [--into <node>] [--log[=<module>]] <path> [args...]"},
        {"run --into", "--into needs a node to write the record into"},
        {"run --bg --log= x.lua", "--log=<module> needs a name — or say `--log` and it uses the script's"},
        {"run --into /mnt/r x.lua", "--into is for `--bg`: in the foreground the exit status is the answer"},
        {"run --log --into /mnt/r x.lua", "--log is for `--bg`: in the foreground you are reading it as it prints"},
        {"run --log=n x.lua", "--log is for `--bg`: in the foreground you are reading it as it prints"},
        {"run /mnt/os/none.lua", infra::resolve(infra::path("/mnt/os/none.lua")).error()},
        {"run /mnt/os", "cannot read '/mnt/os': " + infra::unchecked::read(infra::path("/mnt/os")).error()},
    };
    for (const auto& [line, error] : cases) {
        auto ran = run(line);
        EXPECT_EQ(ran.status, 1) << line;
        EXPECT_EQ(ran.error, error) << line;
    }
    // The file exists and can be found, but reading it is raised to root, so the refusal names the
    // privilege it needs.
    infra::Access guarded;
    guarded.set(infra::AccessOp::read, infra::Privilege::root);
    ASSERT_TRUE(infra::unchecked::set_access(infra::path("/mnt/os/calibrate.lua"), guarded));
    EXPECT_EQ(run("run /mnt/os/calibrate.lua").error, "you may not read this — it needs root");
    context.script = nullptr;
    // Uses the other script because calibrate.lua is now guarded and would be refused for that
    // instead.
    EXPECT_EQ(run("run /mnt/os/sub/x.lua").error, "this build has no interpreter");
    EXPECT_TRUE(foreground_given->empty());
}

TEST_F(Background, RunInTheForegroundGivesTheScriptItsAddressAndWords) {
    *context.cwd = "/mnt/os";
    auto ran = run("run sub/x.lua a b");
    // Three words: the script's address, `a` and `b`. The relative path was made absolute from the
    // current directory first.
    EXPECT_EQ(ran.status, 3);  // the recording interpreter answers the number of words
    EXPECT_EQ(ran.out, "");
    ASSERT_EQ(foreground_given->size(), 1u);
    EXPECT_EQ(foreground_given->at(0).source, "x");
    EXPECT_EQ(foreground_given->at(0).args, (Words{"/mnt/os/sub/x.lua", "a", "b"}));

    // Options end at the path, so this --bg is the script's own word. The run stays in the
    // foreground and answers 2 for its two words.
    EXPECT_EQ(run("run sub/x.lua --bg").status, 2);
    EXPECT_EQ(foreground_given->back().args, (Words{"/mnt/os/sub/x.lua", "--bg"}));
    EXPECT_EQ(run("run bad.lua").error, "it failed");
    // After "--" a word that looks like an option is the path.
    host_file("--bg", "y");
    // Status 1 is no failure here but the word count: the script was given just its own address.
    EXPECT_EQ(run("run -- --bg").status, 1);
    EXPECT_EQ(foreground_given->back().args, (Words{"/mnt/os/--bg"}));
    EXPECT_TRUE(tasks_given->empty());
}

// The gate is closed while the output and the live node are checked, then opened so that the task
// can finish and its record can be read.
TEST_F(Background, RunInTheBackgroundNamesWhereToWatch) {
    *context.cwd = "/mnt/mem";
    // `into` and `log` hold what is expected, not what is typed: `rel` becomes /mnt/mem/rel from
    // the current directory, and a bare --log becomes `calibrate`, the file's name without its
    // ending.
    struct Case {
        std::string line;
        std::string into;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"run --bg /mnt/os/calibrate.lua 7", "", ""},
        {"run --bg --log /mnt/os/calibrate.lua 7", "", "calibrate"},
        {"run --bg --log=nightly /mnt/os/calibrate.lua 7", "", "nightly"},
        {"run --bg --into rel /mnt/os/calibrate.lua 7", "/mnt/mem/rel", ""},
    };
    for (const auto& c : cases) {
        tasks_given->clear();
        // Closed before the command, or the task could be over and its live address gone before
        // the test reads `script` below.
        gate->set(false);
        auto started = run(c.line);
        ASSERT_EQ(started.status, 0) << c.line << ": " << started.error;
        const std::string live = first_line(started.out);
        std::string expected = live + "\n";
        if (c.into.empty())
            expected += "watch " + live + "/state — `cat " + live +
                        "/out` while it runs; `--into <node>` if you want the answer afterwards\n";
        else
            expected += "watch " + c.into + "/state — the record lands there and outlives the task\n";
        if (!c.log.empty()) expected += "…and every line it prints is also in /log/" + c.log + " — which outlives it\n";
        EXPECT_EQ(started.out, expected) << c.line;
        EXPECT_EQ(infra::unchecked::read(infra::path(live + "/script")).value_or(""), "/mnt/os/calibrate.lua");
        gate->set(true);
        settle();
        ASSERT_EQ(tasks_given->size(), 1u);
        EXPECT_EQ(tasks_given->at(0).source, "print(1)");
        EXPECT_EQ(tasks_given->at(0).args, (Words{"/mnt/os/calibrate.lua", "7"}));
        if (!c.into.empty()) {
            // The record keeps the script's exit status: 2, for the address and the word 7.
            EXPECT_EQ(infra::unchecked::read(infra::path(c.into + "/status")).value_or(""), "2");
        }
    }
}

}  // namespace
