/*
 * Exercises PanelCommandRunner, which answers a line at once, either with a refusal or by starting
 * it as a task whose output appears later on the console's stream. The fixture builds a tree with
 * small verbs under /here, registers a script engine that runs the given line, and reads
 * /tty/0/out. Tests normally attach the runner to the session's context, take the immediate answer
 * from error_of and wait for the later output with console_until. The gate holds a task before its
 * line runs and release holds the slow verb while it runs, which makes the overlaps between
 * requests repeatable.
 */
#include "plugins/console/cpp/panel_commands.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/exec/access.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/exec/script_engine.hpp"
#include "infra/exec/session.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "tests/infra/eventually.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* busy = "an operation is running; finish or stop it before this command";

// Lets a test hold every task at its start.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    void set(bool value) {
        {
            std::lock_guard lock(mutex);
            open = value;
        }
        changed.notify_all();
    }
    // The wait is bounded, so a test that never opens the gate again delays the task by ten
    // seconds at most and does not hang.
    void pass() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return open; });
    }
};

// What a task's script does here: runs the line its first argument names, as `cmd` would.
class LineScript : public infra::Script {
public:
    explicit LineScript(Gate& gate) : gate_(gate) {}
    infra::ScriptCheck check(std::string_view) override { return {}; }
    // The gate is passed before the line is run. Whatever a test changes while the gate is closed
    // therefore happens after the request was accepted but before the verb is called.
    infra::Result<int> run(std::string_view, const std::vector<std::string>& words, int) override {
        gate_.pass();
        if (!context_ || words.size() < 2) return infra::fail("no line to run");
        return infra::run_line(*context_, words[1]);
    }
    void attach(infra::ExecContext* context) override { context_ = context; }
    int global_kind(std::string_view) override { return 0; }

private:
    Gate& gate_;
    infra::ExecContext* context_ = nullptr;
};

class PanelCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory captures the fixture, so TearDown has to replace it before the fixture is
        // gone.
        infra::register_script_engine([this] { return std::make_unique<LineScript>(gate); });
        ASSERT_TRUE(infra::unchecked::insert("/here", std::make_shared<infra::MemDir>(), nullptr));
        ASSERT_TRUE(infra::unchecked::mkdirp("/bin", nullptr, true));
        // The words include the address itself, so the output reads "opened /here/panel gui".
        verb("/here/panel", "gui", [this](infra::ExecContext& ctx, const auto& words) -> infra::Result<int> {
            std::string line;
            for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
            ctx.out->write("opened " + line + "\n");
            return 0;
        });
        // An empty mark allows the verb without arguments. That differs from the missing mark of
        // /here/plain, which allows nothing.
        verb("/here/bare", "", [](infra::ExecContext& ctx, const auto&) -> infra::Result<int> {
            ctx.out->write("bare opened\n");
            return 0;
        });
        verb("/here/plain", {}, [](infra::ExecContext&, const auto&) -> infra::Result<int> { return 0; });
        // Gives the bare name panel something to be found as on the search path, so its refusal is
        // not just a missing command.
        verb("/bin/panel", "gui", [](infra::ExecContext&, const auto&) -> infra::Result<int> { return 0; });
        verb("/here/quiet", "gui", [](infra::ExecContext&, const auto&) -> infra::Result<int> { return 2; });
        // Runs until the test releases it or the run is interrupted, and its last line tells which
        // of the two happened.
        verb("/here/slow", "gui", [this](infra::ExecContext& ctx, const auto&) -> infra::Result<int> {
            ctx.out->write("slow started\n");
            (void)infra::testing::eventually([&] { return release || ctx.run->is_raised(); }, 10s);
            ctx.out->write(ctx.run->is_raised() ? "slow interrupted\n" : "slow opened\n");
            return 0;
        });
        verb("/here/guarded", "gui", [](infra::ExecContext& ctx, const auto&) -> infra::Result<int> {
            ctx.out->write("guarded opened\n");
            return 0;
        });
        infra::Access rule;
        rule.set(infra::AccessOp::exec, infra::Privilege::root);
        ASSERT_TRUE(infra::unchecked::set_access("/here/guarded", rule));
        // Opened before a test starts any command and kept for the whole test.
        reader = infra::unchecked::open_reader("/tty/0/out", false);
        ASSERT_TRUE(reader);
    }
    // The gate and the slow verb are let go first, since a task held at either would keep waiting.
    // The runner is detached while the session, the gate and the tree still exist.
    void TearDown() override {
        gate.set(true);
        release = true;
        runner.detach();
        infra::register_script_engine({});
    }

    // The mark holds the exact arguments the verb may be started with. Without a value no metadata
    // is set at all.
    void verb(const std::string& address, std::optional<std::string> concurrent, infra::VerbRun run) {
        ASSERT_TRUE(infra::unchecked::insert(address, std::make_shared<infra::VerbNode>("", std::move(run)), nullptr));
        if (!concurrent) return;
        infra::Meta meta;
        meta.extra["console.concurrent"] = *concurrent;
        ASSERT_TRUE(infra::unchecked::set_meta(address, meta));
    }

    // What the console said until a record holds the text (bounded); empty when it never came.
    std::string console_until(const std::string& text) {
        // Up to 500 reads of at most 10 ms each, about five seconds. Text from earlier calls is
        // kept, but the search runs only when a new record arrives, so texts should be awaited in
        // the order they are written.
        for (int i = 0; i < 500; ++i) {
            auto got = reader->read(10ms, [] { return false; });
            if (got.status == infra::StreamRead::record) {
                said += got.bytes;
                if (said.find(text) != std::string::npos) return said;
            }
        }
        return {};
    }
    // Success becomes the word "started", so both outcomes can be compared as plain strings.
    std::string error_of(std::string_view line) {
        auto done = runner.run(line);
        return done ? std::string("started") : done.error();
    }

    // Members are destroyed in reverse order, so the tree, declared first, outlives the reader,
    // the runner and the session.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    Gate gate;
    std::atomic<bool> release{false};
    infra::Session console{{"0", 2000, "console", "0"}};
    console::PanelCommandRunner runner;
    std::unique_ptr<infra::StreamReader> reader;
    std::string said;
};

TEST_F(PanelCommandsTest, OnlyTheMarkedVerbWithItsExactArgumentsRuns) {
    // Before attach the runner has no console to work with and refuses even a line that is
    // accepted later.
    EXPECT_EQ(error_of("/here/panel gui"), "the console is not ready for another command");
    runner.attach(console.context());
    struct Case {
        const char* line;
        std::string expected;
    };
    const Case refused[] = {
        {"panel gui", busy},    // found on the search path: not an address
        {"/here/panel", busy},  // without the one argument it may run with
        {"/here/panel gui more", busy},
        {"/here/panel GUI", busy},
        {"/here/plain gui", busy},  // not marked
        {"/here/bare x", busy},
        {"", busy},
        {"/here/panel 'gui", "unfinished command quote; close the quoted argument"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.line);
        std::string got = error_of(c.line);
        EXPECT_EQ(got, c.expected);
    }
    // Only the refusal is checked for an address that does not exist, not its wording.
    EXPECT_NE(error_of("/here/none gui"), "started");

    for (const char* accepted : {"/here/panel gui", "/here/panel   gui", "/here/bare"}) {
        SCOPED_TRACE(accepted);
        // The task before may still be running, and a second one is refused meanwhile, so the
        // request is repeated until it is accepted. It stops at the first success, so each line
        // runs once.
        EXPECT_TRUE(infra::testing::eventually([&] { return error_of(accepted) == "started"; }, 10s));
    }
    // Tasks run one after another, so once the last one has spoken the two panel lines must be
    // there. They are equal because the extra spaces vanish when the line is split into words.
    std::string text = console_until("bare opened");
    EXPECT_NE(text.find("opened /here/panel gui\nopened /here/panel gui\n"), std::string::npos) << text;
}

TEST_F(PanelCommandsTest, OneAtATime) {
    runner.attach(console.context());
    EXPECT_EQ(error_of("/here/slow gui"), "started");
    EXPECT_EQ(error_of("/here/panel gui"), "a panel is still opening; wait for it to finish");
    release = true;
    EXPECT_NE(console_until("slow opened"), "");
    // The verb's last output may come slightly before its task has ended, so the next request is
    // retried.
    std::string next;
    (void)infra::testing::eventually([&] { return (next = error_of("/here/panel gui")) == "started"; }, 10s);
    EXPECT_EQ(next, "started");
    EXPECT_NE(console_until("opened /here/panel gui"), "");
}

TEST_F(PanelCommandsTest, ReplacedSourceAndQuietFailuresAreReportedInRed) {
    runner.attach(console.context());
    // The closed gate keeps the accepted task waiting while the verb is exchanged.
    gate.set(false);
    EXPECT_EQ(error_of("/here/panel gui"), "started");
    auto removed = infra::unchecked::rm("/here/panel");
    ASSERT_TRUE(removed) << removed.error();
    // The new verb has the same address and the same mark, so the report below shows that the
    // check is on the node itself and not on its path.
    verb("/here/panel", "gui", [](infra::ExecContext&, const auto&) -> infra::Result<int> { return 0; });
    gate.set(true);
    EXPECT_NE(console_until("\033[91mthe panel source was removed or replaced; open it again\033[0m\n"), "");

    std::string next;
    (void)infra::testing::eventually([&] { return (next = error_of("/here/quiet gui")) == "started"; }, 10s);
    EXPECT_EQ(next, "started");
    // The command layer words a failure that came without a message.
    EXPECT_NE(console_until("\033[91mthe verb returned status 2\033[0m\n"), "") << said;
}

TEST_F(PanelCommandsTest, ThePrivilegeIsTheConsolesAtTheTimeOfTheRequest) {
    runner.attach(console.context());
    EXPECT_EQ(error_of("/here/guarded gui"), "you may not run this — it needs root");
    // The privilege changes in the attached context without another attach, and the next request
    // already sees it.
    console.context().privilege->store(infra::Privilege::root);
    EXPECT_EQ(error_of("/here/guarded gui"), "started");
    EXPECT_NE(console_until("guarded opened"), "");
}

TEST_F(PanelCommandsTest, ClosingStopsTheRunningCommandAndRefusesTheRest) {
    runner.attach(console.context());
    EXPECT_EQ(error_of("/here/slow gui"), "started");
    // Closing has to meet a verb that is already running, so its first output is awaited.
    ASSERT_NE(console_until("slow started"), "");
    runner.close();
    EXPECT_NE(console_until("slow interrupted"), "");
    EXPECT_EQ(error_of("/here/panel gui"), "the console is closing");
    // Closing is final: attaching again does not make the runner accept commands.
    runner.detach();
    runner.attach(console.context());
    EXPECT_EQ(error_of("/here/panel gui"), "the console is closing");
}

}  // namespace
