/*
 * Follows tasks from spawn to join and checks what they leave in the tree. A spawn creates a live
 * record that is readable while the body runs; the join removes it, while a result directory, if
 * one was asked for, keeps the outcome and the output. The fake starter runs the test's own lambda
 * as the body, so it must be set before the spawn, and a body that holds must be released,
 * interrupted or cancelled before the join. Values collected inside a body are read after the run
 * has ended.
 */
#include "infra/tasks/tasks.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/tasks/progress.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "../fake_runs.hpp"
#include "../tree_fixture.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/task_scopes.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace {

using infra::path;
using infra::testing::FakeStarter;
using infra::testing::ScriptRun;
using Words = std::vector<std::string>;
namespace tasks = infra::tasks;

using infra::testing::error_of;

struct Tasks : ::testing::Test {
    // Held by pointer because one test destroys the tree and builds another in its place. Declared
    // first, it is also destroyed last, after the starter and the context.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    FakeStarter starter;
    infra::ExecContext context;

    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::ensure_root_dir("mem", true));
        // The kill test depends on this: a caller with the same session counts as the one that
        // started the task.
        context.session = "/tty/console";
    }

    // The defaults ask for no extras: the root path means no result directory, and empty names
    // mean no log module and no echo. A refusal is recorded as a failure and returned as null.
    std::shared_ptr<tasks::Run> spawn(std::string_view label = "job", path into = path("/"), Words args = {},
                                      std::string_view log = "", std::string_view echo = "") {
        auto run = tasks::spawn_run("body", label,
                                    {.args = std::move(args),
                                     .into = into,
                                     .log_module = std::string(log),
                                     .echo = std::string(echo),
                                     .parent = &context});
        EXPECT_TRUE(run) << run.error();
        return run ? *run : nullptr;
    }

    // The marker keeps a missing file apart from an empty one, which matters because status and
    // progress exist but are empty while a task runs.
    static std::string read(const std::string& address) {
        return infra::unchecked::read(path(address)).value_or("<absent>");
    }

    // The log lines of a module without their time stamps.
    static std::vector<std::string> log_lines(const std::string& module) {
        std::vector<std::string> lines;
        auto reader = infra::unchecked::open_reader(path("/log") / module, false);
        if (!reader) return lines;
        std::string buffer;
        for (;;) {
            auto got = reader->read_into(buffer);
            // Any status but 1 ends the loop, so a failed read gives a shorter list instead of an
            // error.
            if (got.status != 1) break;
            // Drops the nine characters of the time stamp, so a line then begins with its level,
            // as in "[info] red".
            lines.push_back(buffer.substr(9));
        }
        return lines;
    }
};

TEST(RunName, FromScriptLabels) {
    // The name comes from the part after the last slash, without a leading number and dash:
    // "/scripts/init/10-mcp" gives "10-mcp" and then "mcp". The prefix stays if nothing would
    // follow it ("12-") or if it is not all digits ("1a-b"). Blanks, tabs and colons become
    // dashes, and a label with no usable last part falls back to "line".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/scripts/init/10-mcp", "mcp"},
        {"12-", "12-"},
        {"-x", "-x"},
        {"1a-b", "1a-b"},
        {"a b:c", "a-b-c"},
        {"", "line"},
        {".", "line"},
        {"/a/b/", "line"},
        {"bg", "bg"},
        {"10-connect", "connect"},
        {"x\ty", "x-y"},
    };
    for (const auto& [label, name] : cases) EXPECT_EQ(tasks::run_name(label), name) << label;
}

TEST_F(Tasks, IdsTakeTheNextNumberAndStepPastTakenAddresses) {
    auto first = spawn("bg");
    ASSERT_TRUE(first);
    // The conversion stops at the dash, so "5-bg" reads as 5.
    const long seq = std::stol(std::string(first->id()));
    EXPECT_EQ(first->id(), std::to_string(seq) + "-bg");
    // An empty source is refused before it takes a number.
    EXPECT_EQ(error_of(tasks::spawn_run("", "x", {.parent = &context})), "there is nothing to run");
    // Asking for a name uses up a number, so the next run gets the one after it. If this returns
    // 6, the directory "7-x" is made in advance and the run has to settle for "7-x-2".
    const long next = std::stol(infra::next_instance_name());
    ASSERT_TRUE(infra::unchecked::mkdir(path(tasks::live_path(std::to_string(next + 1) + "-x")), nullptr));
    auto second = spawn("/some/x");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id(), std::to_string(next + 1) + "-x-2");
}

TEST_F(Tasks, LiveRecordDescribesTheRunWhileItRuns) {
    auto run = spawn("/mem/probe.lua", path("/"), {"/mem/probe.lua", "a", "b"});
    ASSERT_TRUE(run);
    const std::string live = tasks::live_path(run->id());
    starter.runs().at(0)->id();  // the thread is executing
    EXPECT_EQ(read(live + "/state"), "running");
    EXPECT_EQ(read(live + "/run-id"), run->id());
    EXPECT_EQ(read(live + "/script"), "/mem/probe.lua");
    EXPECT_EQ(read(live + "/args"), "/mem/probe.lua a b");
    EXPECT_EQ(read(live + "/status"), "");
    EXPECT_EQ(read(live + "/progress"), "");
    EXPECT_FALSE(infra::exists(path(live + "/into")));
    // A missing link falls back to the root path, which fails the comparison instead of throwing.
    EXPECT_EQ(infra::read_symlink(path(live + "/out")).value_or(path("/")).str(),
              "/tty/task-" + std::string(run->id()) + "/out");
    EXPECT_TRUE(infra::is_executable(path(live + "/bin/kill")));
    const auto dir = infra::unchecked::stat(path(live));
    EXPECT_EQ(dir.caption, "Task " + std::string(run->id()));
    EXPECT_EQ(dir.extra.at("task.slot"), run->id());
    EXPECT_EQ(infra::unchecked::stat(path(live + "/state")).hint, "running, done, failed or killed — watch it");
    EXPECT_EQ(infra::unchecked::stat(path(live + "/progress")).unit, "%");
    EXPECT_TRUE(infra::unchecked::stat(path(live + "/status")).readonly);
    EXPECT_EQ(tasks::live_ids(), Words{std::string(run->id())});
    // The body holds until it is released, so the join below would not return without this.
    starter.runs().at(0)->release();
    EXPECT_TRUE(run->join());
    EXPECT_TRUE(run->finished());
    // The join takes away both the live record and the task's terminal directory, so everything
    // about the running state has to be read before it.
    EXPECT_FALSE(infra::exists(path(live)));
    EXPECT_FALSE(infra::exists(path("/tty/task-" + std::string(run->id()))));
}

TEST_F(Tasks, OutcomesLandInTheResultRecordAndTheTasksLog) {
    // One way for a run to end, with the three result files and the log line it must produce.
    struct Case {
        const char* name;
        std::function<void(ScriptRun&)> body;
        bool cancel_first;
        const char* state;
        const char* status;
        const char* error;
        const char* log;  // after the id; empty for no line
    };
    // A returned error and a thrown exception look the same from outside: failed, status -1 and
    // the message as error. A cancelled run also has -1, so the state is what tells it apart. A
    // nonzero status such as 3 is a failure with an empty error text.
    const std::vector<Case> cases = {
        {"zero", [](ScriptRun&) {}, false, "done", "0", "", ""},
        {"three", [](ScriptRun& r) { r.result = 3; }, false, "failed", "3", "", " failed (status 3)"},
        {"error", [](ScriptRun& r) { r.result = infra::fail("bad line"); }, false, "failed", "-1", "bad line",
         " failed: bad line"},
        {"throws", [](ScriptRun&) { throw std::runtime_error("thrown"); }, false, "failed", "-1", "thrown",
         " failed: thrown"},
        {"cancelled", nullptr, true, "killed", "-1", "task cancelled before execution",
         " killed: task cancelled before execution"},
    };
    for (const auto& c : cases) {
        starter.body = c.body;
        const path into = path("/mem/out") / c.name;
        // A scope that closes during the start cancels the run before its thread begins.
        auto scope = std::make_shared<tasks::Scope>();
        context.task_scope = c.cancel_first ? scope : nullptr;
        // Set again in each round because it captures that round's case and scope by reference. It
        // is called during the spawn, while both are alive.
        starter.during_start = [&] {
            if (c.cancel_first) scope->request_stop();
        };
        auto run = spawn(c.name, into);
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->join());
        EXPECT_EQ(read(into.str() + "/state"), c.state) << c.name;
        EXPECT_EQ(read(into.str() + "/status"), c.status) << c.name;
        EXPECT_EQ(read(into.str() + "/error"), c.error) << c.name;
        EXPECT_EQ(read(into.str() + "/run-id"), run->id()) << c.name;
        const auto lines = log_lines("tasks");
        const std::string expected = std::string(run->id()) + c.log;
        // The newline anchors the end of the message, so a line with further text after the
        // expected words does not match.
        const bool logged = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                                return line.find(expected + "\n") != std::string::npos;
                            }) != lines.end();
        // Compares against whether the case has log text at all, so the successful run must have
        // left no line.
        EXPECT_EQ(logged, *c.log != 0) << c.name;
    }
    auto lines = log_lines("tasks");
    ASSERT_FALSE(lines.empty());
    // Relies on the cancelled case being the last in the table, as it then wrote the last line.
    EXPECT_NE(lines.back().find("[info] "), std::string::npos);  // killed is info, failed is error
}

TEST_F(Tasks, ResultDirectoryKeepsTheOutputAndBelongsToOneRunAtATime) {
    starter.body = [](ScriptRun& r) {
        r.context->out->write("hello");
        // Keeps the first run alive so that the directory is still taken when the second spawn
        // asks for it.
        r.hold();
    };
    const path into("/mem/nightly");
    auto first = spawn("job", into);
    ASSERT_TRUE(first);
    const std::string live = tasks::live_path(first->id());
    EXPECT_EQ(read(live + "/into"), "/mem/nightly");
    EXPECT_EQ(read("/mem/nightly/state"), "running");
    EXPECT_TRUE(infra::is_stream(path("/mem/nightly/out")));
    EXPECT_EQ(infra::unchecked::stat(path("/mem/nightly/state")).caption, "State");
    EXPECT_EQ(error_of(tasks::spawn_run("body", "job", {.into = into, .parent = &context})),
              "the result directory belongs to a running task: use another --into address");
    starter.runs().at(0)->release();
    ASSERT_TRUE(first->join());
    EXPECT_EQ(read("/mem/nightly/state"), "done");
    // The output stream outlives the run in the result directory, while the interrupt control is
    // removed with the end of the run.
    auto kept = infra::unchecked::read_latest(path("/mem/nightly/out"));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->bytes, "hello");
    EXPECT_FALSE(infra::exists(path("/mem/nightly/ctrl/interrupt")));

    auto second = spawn("job", into);
    ASSERT_TRUE(second);
    EXPECT_EQ(read("/mem/nightly/state"), "running");
    // The directory may be reused once its run has ended, and the status of the earlier run must
    // be gone before the new one has its own.
    EXPECT_EQ(read("/mem/nightly/status"), "");
    second->cancel();
    ASSERT_TRUE(second->join());
    EXPECT_EQ(read("/mem/nightly/state"), "killed");
}

TEST_F(Tasks, ResultDirectoryNeedsTheCallersRights) {
    infra::Access guarded;
    // Creating anything below /mem now takes root, which the fixture's context does not have.
    guarded.set(infra::AccessOp::create, infra::Privilege::root);
    ASSERT_TRUE(infra::unchecked::set_access(path("/mem"), guarded));
    EXPECT_EQ(error_of(tasks::spawn_run("body", "job", {.into = path("/mem/x"), .parent = &context})),
              "you may not create this — it needs root");
    EXPECT_FALSE(infra::exists(path("/mem/x")));
    // A refused spawn must leave no live record behind either, not just no result directory.
    EXPECT_TRUE(tasks::live_ids().empty());
}

TEST_F(Tasks, InterruptControlInterruptsWithoutCancelling) {
    auto run = spawn("job", path("/mem/r"));
    ASSERT_TRUE(run);
    const std::string control = tasks::live_path(run->id()) + "/ctrl/interrupt";
    auto held = infra::resolve(path(control));
    ASSERT_TRUE(held);
    // The node is kept beyond its address, so the last check can still write to it after the run
    // has removed the control from the tree.
    auto node = held->node;
    held->reset();
    EXPECT_EQ(node->read().value_or("x"), "");
    EXPECT_EQ(error_of(node->write("0")), "write 1 to request interruption");
    // The text must be exactly "1"; even a trailing newline is refused.
    EXPECT_EQ(error_of(node->write("1\n")), "write 1 to request interruption");
    EXPECT_TRUE(infra::exists(path("/mem/r/ctrl/interrupt")));
    // The result directory offers the same control as the live record, so writing here must end
    // the run.
    ASSERT_TRUE(infra::unchecked::write(path("/mem/r/ctrl/interrupt"), "1"));
    ASSERT_TRUE(run->join());
    // An interrupted run counts as failed with a reason, whereas a cancelled one ends as killed.
    EXPECT_EQ(read("/mem/r/state"), "failed");
    EXPECT_EQ(read("/mem/r/error"), "interrupted");
    EXPECT_FALSE(infra::exists(path(control)));
    EXPECT_EQ(error_of(node->write("1")), "the task has already finished");
}

TEST_F(Tasks, CancelByIdAndCleanTellFinishedFromUnknown) {
    starter.body = nullptr;
    auto run = spawn();
    ASSERT_TRUE(run && run->join());
    const std::string id(run->id());
    // A joined run stays known by its id until it is cleaned up, which is why the answer here
    // differs from the one at the end of the test.
    EXPECT_EQ(error_of(tasks::cancel(id)), "task " + id + " has already finished");
    infra::ExecContext caller;
    auto out = std::make_shared<infra::StreamNode>(8);
    caller.out = std::make_shared<infra::Out>(out);
    // The count goes to the caller's output and the return value is just the exit status. The
    // local pointer to the run does not keep it from being cleaned.
    EXPECT_EQ(tasks::clean_tasks(caller, {"clean"}), 0);
    EXPECT_EQ(infra::unchecked::read_latest(path("/")).has_value(), false);
    auto line = out->read_latest();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->bytes, "1 finished task(s) joined\n");
    EXPECT_EQ(tasks::clean_tasks(caller, {"clean"}), 0);
    EXPECT_EQ(out->read_latest()->bytes, "0 finished task(s) joined\n");
    // After the cleaning the id means nothing any more, so the same call now reports an unknown
    // task.
    EXPECT_EQ(error_of(tasks::cancel(id)), id + ": no such task");
}

TEST_F(Tasks, ListShowsUnfinishedRunsInIdOrder) {
    infra::ExecContext caller;
    auto out = std::make_shared<infra::StreamNode>(16);
    caller.out = std::make_shared<infra::Out>(out);
    EXPECT_EQ(tasks::list_tasks(caller, {"list"}), 0);
    EXPECT_EQ(out->read_latest()->bytes, "nothing has been started\n");

    starter.body = [](ScriptRun& r) {
        (void)tasks::report_progress(40, "copying");
        r.hold();
    };
    auto run = spawn("/mem/copy");
    ASSERT_TRUE(run);
    const std::string id(run->id());
    const std::string live = tasks::live_path(id);
    while (read(live + "/step") != "copying") std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(infra::is_executable(path("/tasks/bin/list")));
    // Opened before the listing so that the row written below can be read from it. The verb run by
    // its path has no part in this: the first packet must be the row written for the caller.
    auto reader = out->open(true);
    EXPECT_TRUE(infra::run_node(path("/tasks/bin/list"), {"list"}));
    EXPECT_EQ(tasks::list_tasks(caller, {"list"}), 0);
    std::string got;
    ASSERT_EQ(reader->read_into(got).status, 1);
    // The id is padded to 14 columns and the state to 9. The third field is empty here but still
    // takes its 4 columns, so the row keeps its alignment.
    EXPECT_EQ(got, fmt::format("{:<14} {:<9} {:<4} {}  40%  copying\n", id, "running", "", "/mem/copy"));
}

TEST_F(Tasks, AProgressReporterInATaskFeedsTheTasksRecord) {
    std::vector<std::string> seen;
    starter.body = [&](ScriptRun& r) {
        const std::string live = tasks::live_path(r.id());
        infra::ExecContext nowhere;  // no session: the reporter has only its task to feed
        // With a total of 200, an update to 50 gives 25 percent and the step "50 B of 200 B".
        infra::Progress copying(nowhere, "Writing", 200, path("/"), "");
        copying.update(50);
        seen.push_back(read(live + "/progress") + "|" + read(live + "/step"));
        // Without a total there is no percentage, so the progress file is emptied rather than left
        // at 25, and the step shows just the amount.
        infra::Progress counting(nowhere, "Counting", std::nullopt, path("/"), "");
        counting.update(7);
        seen.push_back(read(live + "/progress") + "|" + read(live + "/step"));
    };
    auto run = spawn();
    ASSERT_TRUE(run && run->join());
    EXPECT_EQ(seen, (std::vector<std::string>{"25|50 B of 200 B", "|7 B"}));
}

TEST_F(Tasks, ReportProgressClampsAndRefuses) {
    // The test's own thread runs no task, so there is no record to write to.
    EXPECT_EQ(error_of(tasks::report_progress(10, "x")), "not in a task: there is nothing to report progress to");
    struct Case {
        std::optional<double> percent;
        const char* step;
        const char* progress_after;
        const char* step_after;
        const char* error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The rows build on each other, as they all report to one run. 150 is cut to 100 and -3 to 0,
    // and an empty step keeps the one before it. A value that is not finite is refused as a whole,
    // so "two" never appears. No value clears the percentage, and 42.4 is shown as 42.
    const std::vector<Case> cases = {
        {150, "one", "100", "one", ""},
        {-3, "", "0", "one", ""},
        {nan, "two", "0", "one", "progress must be finite or unknown"},
        {inf, "two", "0", "one", "progress must be finite or unknown"},
        {std::nullopt, "three", "", "three", ""},
        {42.4, "", "42", "three", ""},
    };
    std::vector<std::string> seen;
    // Reports have to come from the task's own thread to find their run, so the body just collects
    // and the comparison waits until after the join.
    starter.body = [&](ScriptRun& r) {
        const std::string live = tasks::live_path(r.id());
        for (const auto& c : cases) {
            seen.push_back(error_of(tasks::report_progress(c.percent, c.step)));
            seen.push_back(read(live + "/progress") + "|" + read(live + "/step"));
        }
    };
    auto run = spawn();
    ASSERT_TRUE(run && run->join());
    // Each case adds two entries, first the answer and then the record, so case 1 is found at 2
    // and 3. The check stops the test before a short list is indexed past its end.
    ASSERT_EQ(seen.size(), cases.size() * 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[2 * i], *cases[i].error ? cases[i].error : "<success>") << i;
        EXPECT_EQ(seen[2 * i + 1], std::string(cases[i].progress_after) + "|" + cases[i].step_after) << i;
    }
}

TEST_F(Tasks, InsideATaskTheAccessorsKnowTheRun) {
    std::string answer, joined;
    // Both start out with the opposite of what is expected, so a body that never ran would be
    // noticed.
    bool owned = false, was_cancelled = true;
    starter.body = [&](ScriptRun& r) {
        answer = std::string(tasks::current_answer());
        owned = tasks::current_owner() != nullptr;
        was_cancelled = tasks::cancelled();
        joined = "own join " + std::string(tasks::live_ids().empty() ? "none" : "some");
        (void)r;
    };
    auto run = spawn("job", path("/mem/answer"));
    ASSERT_TRUE(run && run->join());
    EXPECT_EQ(answer, "/mem/answer");
    EXPECT_TRUE(owned);
    EXPECT_FALSE(was_cancelled);
    // The same calls outside a task must give neutral answers and not refer to the run that just
    // ended.
    EXPECT_FALSE(tasks::cancelled());
    EXPECT_EQ(tasks::current_owner(), nullptr);
    EXPECT_EQ(tasks::current_answer(), "");

    // Without a result directory the answer is empty, and a run cannot join itself.
    std::shared_ptr<tasks::Run> self;
    // Guards the pointer below, which the test thread assigns while the body may already be
    // running.
    std::mutex mutex;
    bool own_join = true;
    starter.body = [&](ScriptRun& r) {
        answer = std::string(tasks::current_answer());
        r.hold();
        // Taken after the hold and not before it, so that the test thread can finish the
        // assignment and then release the run.
        std::lock_guard lock(mutex);
        // The thread would be waiting for its own end, so the join has to answer false instead of
        // blocking.
        own_join = self->join();
    };
    {
        std::lock_guard lock(mutex);
        self = spawn();
    }
    starter.runs().back()->release();
    std::shared_ptr<tasks::Run> keep;
    {
        std::lock_guard lock(mutex);
        keep = self;
    }
    while (!keep->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The refused join from inside must not use up the run: a join from another thread still
    // succeeds.
    EXPECT_TRUE(keep->join());
    EXPECT_EQ(answer, "");
    EXPECT_FALSE(own_join);
}

TEST_F(Tasks, EchoAndLogMirrorTheOutput) {
    // The echo stream has to exist before the spawn, since an address that does not resolve means
    // no echo.
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mem/echo"), 16, nullptr));
    starter.body = [](ScriptRun& r) {
        r.context->out->write("\033[91mred\033[0m");
        // None of this is a complete colour sequence: an escape before a plain letter, a bracket
        // with no escape, and a sequence cut off before its end. It must pass through unchanged.
        r.context->out->write("\033x[1z\033[12");
    };
    auto run = spawn("job", path("/"), {}, "mirror", "/mem/echo");
    ASSERT_TRUE(run && run->join());
    auto echoed = infra::unchecked::read_latest(path("/mem/echo"));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->bytes, "\033x[1z\033[12");
    const auto lines = log_lines("mirror");
    ASSERT_EQ(lines.size(), 2u);
    // The log drops the colours and ends each write with a newline, so "red" arrives bare. The
    // echo gets the bytes as they were written.
    EXPECT_EQ(lines[0], "[info] red\n");
    EXPECT_EQ(lines[1], "[info] \033x[1z\033[12\n");
    // An echo address that does not resolve is no echo, and no refusal.
    auto quiet = spawn("job", path("/"), {}, "", "/mem/none");
    ASSERT_TRUE(quiet && quiet->join());
}

TEST_F(Tasks, KillVerbStopsForItsStarterAndHigherLevelsOnly) {
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::poweruser);
    auto run = spawn();
    ASSERT_TRUE(run);
    const path kill(tasks::live_path(run->id()) + "/bin/kill");
    auto invoke = [&](infra::ExecContext& caller) {
        auto node = infra::resolve(kill);
        // Resolved anew for each call, so once the run is gone the caller gets the lookup's error
        // instead of a status.
        return node ? node->node->invoke(caller, {"kill"}) : std::unexpected(node.error());
    };
    infra::ExecContext stranger;
    auto out = std::make_shared<infra::StreamNode>(8);
    stranger.out = std::make_shared<infra::Out>(out);
    stranger.session = "/tty/other";
    // The same level as the starter but another session, which is not enough to stop the task.
    stranger.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::poweruser);
    // The fallback of -1 separates a call that could not be made from a verb that ran and returned
    // 1.
    EXPECT_EQ(invoke(stranger).value_or(-1), 1);
    EXPECT_EQ(out->read_latest()->bytes,
              "\033[91myou may not stop this task — ask the session that started it, or one with more rights\033[0m\n");
    EXPECT_FALSE(run->finished());
    // Raising the level is the single change between the refused call and the accepted one.
    stranger.privilege->store(infra::Privilege::root);
    EXPECT_EQ(invoke(stranger).value_or(-1), 0);
    ASSERT_TRUE(run->join());
    EXPECT_EQ(error_of(invoke(context)), error_of(infra::resolve(kill)));

    auto own = spawn();
    ASSERT_TRUE(own);
    // Kept across the end of the run, so the last call reaches the verb after its address is gone
    // and must get status 1.
    auto node = infra::resolve(path(tasks::live_path(own->id()) + "/bin/kill"));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->node->invoke(context, {"kill"}).value_or(-1), 0);
    ASSERT_TRUE(own->join());
    EXPECT_EQ(node->node->invoke(context, {"kill"}).value_or(-1), 1);
}

TEST_F(Tasks, ShutdownStopsEverythingAndANewTreeStartsAfresh) {
    std::string from_task;
    starter.body = [&](ScriptRun& r) {
        try {
            // A task that shut everything down would wait for itself, so the call throws. The body
            // stores the message for the test thread to compare later.
            tasks::shutdown_all();
            from_task = "returned";
        } catch (const std::logic_error& e) {
            from_task = e.what();
        } catch (...) {
            from_task = "other";
        }
        // Leaves the run unfinished, so it takes the shutdown from the test thread to end it.
        r.hold();
    };
    auto run = spawn();
    ASSERT_TRUE(run);
    starter.runs().at(0)->asked();  // the body is running
    tasks::shutdown_all();
    EXPECT_TRUE(run->finished());
    EXPECT_EQ(from_task, "do not shut down tasks from a task or startup callback; ask the runtime owner");
    EXPECT_FALSE(infra::exists(path("/tasks/bin")));
    EXPECT_FALSE(infra::exists(path("/tasks/live")));
    // Spawning stays closed after the shutdown; it takes a new tree to open it again.
    EXPECT_EQ(error_of(tasks::spawn_run("body", "job", {.parent = &context})),
              "tasks are shutting down: start a new runtime before spawning work");
    // A repeated shutdown has nothing left to stop and must simply return.
    tasks::shutdown_all();

    // Destroys the old tree first. Assigning directly would build the new one while the old still
    // exists, which is the nested case tested below.
    root.reset();
    root = std::make_unique<infra::Root>();
    starter.body = nullptr;
    auto fresh = spawn();
    ASSERT_TRUE(fresh && fresh->join());
    EXPECT_TRUE(infra::is_executable(path("/tasks/bin/list")));
    EXPECT_TRUE(infra::is_executable(path("/tasks/bin/clean")));
}

TEST_F(Tasks, ANewTreeCancelsAndJoinsTheOldTreesRuns) {
    auto old = spawn();
    ASSERT_TRUE(old);
    starter.runs().at(0)->id();
    auto other = std::make_unique<infra::Root>();  // a nested tree becomes live
    starter.body = nullptr;
    // This spawn is what ends the runs of the earlier tree. They are cancelled and joined before
    // it returns, so the checks below need no join of their own.
    auto fresh = spawn();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(old->finished());
    EXPECT_TRUE(starter.runs().at(0)->cancelled());
    EXPECT_TRUE(fresh->join());
    // The nested tree goes first, before the fixture's root that it was created on top of.
    other.reset();
}

}  // namespace
