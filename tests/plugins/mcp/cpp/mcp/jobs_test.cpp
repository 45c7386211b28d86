// Jobs of an agent session on the real Lua engine: starting needs control, the result
// directory and status, the completion line, cancel and close, and the retained limit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "infra/exec/script_engine.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/plugins/startup.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/mcp/cpp/mcp/tool_state.hpp"
#include "tests/plugins/mcp/cpp/mcp/tools_fixture.hpp"

namespace mcp {
namespace {

using testing::eventually;

// Drives the jobs of an MCP session through the tools zaq_execute and zaq_job, with the real Lua
// engine registered as the script engine. A test mostly acquires control, starts a job, takes the
// id from the answer and polls the status until finished is true, then looks at state, status,
// error and value. Jobs run apart from the test's own thread, so what depends on their end goes
// through finished or eventually. A job stays retained with its result directory until it is
// closed, and closing is refused while it still runs.
class Jobs : public testing::ToolsTree {
protected:
    void SetUp() override {
        infra::run_startups(infra::Startup::boot);
        ToolsTree::SetUp();
        // Registers a factory and not an engine: every call makes a new one, so runs with an
        // engine each share no Lua state.
        infra::register_script_engine([] { return std::make_unique<console::lua::Engine>(); });
        ASSERT_TRUE(infra::has_script_engine());
    }
    // Gives back the whole answer, from which the tests take id, result, output or task. The
    // language is fixed to lua; command lines call result themselves.
    json start(const std::string& script) { return result("zaq_execute", {{"language", "lua"}, {"text", script}}); }
    json status(const std::string& id) { return result("zaq_job", {{"id", id}, {"action", "status"}}); }
    // The status once the job's scope has no live run, or the last one seen.
    json finished(const std::string& id) {
        // Lives outside the polling lambda, so that after a time-out the message and the caller
        // still have the last status seen.
        json last;
        EXPECT_TRUE(eventually([&] {
            last = status(id);
            return last.at("finished") == true;
        })) << "job "
            << id << " never finished: " << last.dump();
        return last;
    }
};

TEST_F(Jobs, StartingNeedsControl) {
    // No acquire came before this, so the session is still an observer.
    const json refused = failure("zaq_execute", {{"language", "lua"}, {"text", "return 0"}});
    EXPECT_EQ(refused.at("code"), "control_required");
    EXPECT_EQ(refused.at("message"), "acquire runtime control before execution");
    // The status question isn't turned down for want of control. It fails because no job has the
    // id 1, in the same words as for a job of another session, so the answer doesn't tell the two
    // apart.
    EXPECT_EQ(failure("zaq_job", {{"id", "1"}, {"action", "status"}}).at("message"),
              "job is absent or belongs to another MCP session");
}

TEST_F(Jobs, ArgumentsAreCheckedTextFirst) {
    acquire();
    EXPECT_EQ(rpc_error("zaq_execute", {{"language", "lua"}, {"text", ""}}), "text must contain 1..65536 bytes");
    // One byte over the limit: 65537 blanks against the 65536 allowed.
    EXPECT_EQ(rpc_error("zaq_execute", {{"language", "lua"}, {"text", std::string(65537, ' ')}}),
              "text must contain 1..65536 bytes");
    EXPECT_EQ(rpc_error("zaq_execute", {{"language", "lua"}, {"text", ""}}), "text must contain 1..65536 bytes");
    // tool takes the caller's lock by pointer, so this direct call has to hold session_mutex
    // itself; the lock is given up again before the next job starts.
    std::unique_lock lock(session_mutex);
    // Both arguments are bad here, and the text is the one reported. The language is named only in
    // the next call, whose text is good.
    EXPECT_EQ(infra::testing::thrown_by([&] {
                  (void)tools->tool("zaq_execute", {{"language", "perl"}, {"text", ""}}, &lock);
              }),
              "text must contain 1..65536 bytes");
    EXPECT_EQ(infra::testing::thrown_by([&] {
                  (void)tools->tool("zaq_execute", {{"language", "perl"}, {"text", "1"}}, &lock);
              }),
              "language must be command or lua");
    lock.unlock();
    // Two dashes and 65534 letters make 65536 bytes, the longest text taken. The dashes turn it
    // into one Lua comment, so the job has nothing to do.
    const json full = start("--" + std::string(65534, 'x'));
    EXPECT_TRUE(full.at("id").is_string()) << "a text of exactly 65536 bytes starts";
}

TEST_F(Jobs, AJobLeavesItsResultUntilClosed) {
    acquire();
    const json started = start("print('hello from the job') return 0");
    const std::string id = started.at("id");
    // The result directory sits below the session's own address and is named by the job's id, so
    // the test can work out each path the answer must give.
    const std::string directory = session->address() + "/results/" + id;
    EXPECT_EQ(started.at("result"), directory);
    EXPECT_EQ(started.at("output"), directory + "/out");
    EXPECT_EQ(started.at("lifetime"), "until job close or MCP session close/expiry");
    EXPECT_TRUE(started.at("task").get<std::string>().starts_with("/tasks/live/"));

    const json done = finished(id);
    EXPECT_EQ(done.at("state"), "done");
    EXPECT_EQ(done.at("error"), "");
    EXPECT_EQ(done.at("questions"), json::array());
    // The transcript is filled from another thread and may get the line after the job is already
    // done, hence the wait and the lock on each look.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(transcript_mutex);
        for (const std::string& line : transcript)
            if (line.find("hello from the job") != std::string::npos) return true;
        return false;
    })) << "the job's output never reached the transcript";

    // Closing removes the directory and forgets the id, so the second close below is answered as
    // if the job had never been there.
    EXPECT_EQ(result("zaq_job", {{"id", id}, {"action", "close"}}).at("closed"), true);
    EXPECT_FALSE(infra::exists(infra::path(directory)));
    EXPECT_EQ(failure("zaq_job", {{"id", id}, {"action", "close"}}).at("message"),
              "job is absent or belongs to another MCP session");
}

TEST_F(Jobs, AFailedRunIsAStatusNotAToolFailure) {
    acquire();
    const std::string id = start("error('boom')").at("id");
    const json failed = finished(id);
    // The Lua error sits inside an ordinary answer of zaq_job; the tool call itself succeeds, as
    // finished relies on when it polls.
    EXPECT_EQ(failed.at("state"), "failed");
    EXPECT_NE(failed.at("error").get<std::string>().find("boom"), std::string::npos) << failed.dump();
}

// A poll needs no acting tool: the job's state and status read through zaq_read_many, which
// is read-only, say what zaq_job status says.
TEST_F(Jobs, AJobIsPolledThroughTheReadOnlyReads) {
    acquire();
    const json started = start("return 1");
    const json done = finished(started.at("id"));
    const std::string at = done.at("result");
    // The items come back in the order of the paths asked for, state first and status second.
    const json read = result("zaq_read_many", {{"paths", {at + "/state", at + "/status"}}});
    EXPECT_EQ(read.at("items")[0], done.at("state")) << read.dump();
    EXPECT_EQ(read.at("items")[1], done.at("status")) << read.dump();
}

// A Lua job's return value is its result, whatever it is; it fails only on an error, which
// it then carries, as it does on a script that does not compile.
TEST_F(Jobs, ALuaJobsReturnValueIsItsResultAndOnlyAnErrorFailsIt) {
    acquire();
    struct Case {
        const char* script;
        const char* state;
        const char* value;  // nullptr: no value
        const char* error;  // a part of the error text; nullptr: none
    };
    // Several return values become one text joined by tabs, with nil written out: 'text', true,
    // nil gives "text", "true" and "nil" with a tab between them. `return 1` is there to show that
    // a 1 is a value like 42 and not a failing status.
    const Case cases[] = {
        {"return 6*7", "done", "42", nullptr},
        {"return 'text', true, nil", "done", "text\ttrue\tnil", nullptr},
        {"return 1", "done", "1", nullptr},
        {"local x = 1", "done", nullptr, nullptr},
        // The agent sent text, not a file: its line, no chunk name.
        {"error('boom')", "failed", nullptr, "line 1: boom"},
        {"return (", "failed", nullptr, "line 1: unexpected symbol near <eof>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const json ran = finished(start(c.script).at("id"));
        EXPECT_EQ(ran.at("state"), c.state) << ran.dump();
        // The returned number doesn't reach the status: it is 0 for the cases without an error,
        // also for `return 1`, and -1 for those with one.
        EXPECT_EQ(ran.at("status"), c.error ? "-1" : "0") << ran.dump();
        // A run without a value leaves the member out rather than setting it to null. Where one is
        // expected, the null default turns a missing member into a failed comparison and not an
        // exception.
        if (c.value)
            EXPECT_EQ(ran.value("value", json()), c.value) << ran.dump();
        else
            EXPECT_FALSE(ran.contains("value")) << ran.dump();
        if (c.error)
            EXPECT_NE(ran.at("error").get<std::string>().find(c.error), std::string::npos) << ran.dump();
        else
            EXPECT_EQ(ran.at("error"), "") << ran.dump();
    }
}

TEST_F(Jobs, ACommandLineRunsThroughTheCommandLayer) {
    acquire();
    const std::string listed = result("zaq_execute", {{"language", "command"}, {"text", "/tasks/bin/list"}}).at("id");
    const json done = finished(listed);
    EXPECT_EQ(done.at("state"), "done") << done.dump();
    EXPECT_EQ(done.at("status"), "0");

    // Starting succeeds although the verb doesn't exist: the answer has an id, and the unknown
    // command shows only in the status of the run.
    const std::string missing = result("zaq_execute", {{"language", "command"}, {"text", "/data/no-such-verb"}})
                                    .at("id");
    const json failed = finished(missing);
    EXPECT_NE(failed.at("state"), "done") << failed.dump();
    // The command layer's own words, with no position of the wrapper that ran the line.
    EXPECT_EQ(failed.at("error"),
              "Unknown command: '/data/no-such-verb' — type `help`; no such node: '/data' has no 'no-such-verb'")
        << failed.dump();
}

// Verbs that fail with a reason of their own: one that prints it in the error colour and
// returns a status, one that gives it to the command layer, one that warns and one that says
// nothing. The job's error is the verb's own reason wherever it gave one.
void install_failing_verbs() {
    struct Verb {
        const char* at;
        infra::VerbRun run;
    };
    const Verb verbs[] = {
        {"/data/prints",
         [](infra::ExecContext& context, const std::vector<std::string>&) -> infra::Result<int> {
             // One ordinary line and two errors are printed. The job's error is expected to be the
             // last error, "no record is open: start one with record start", and neither the first
             // try nor the plain output.
             context.out->write("looking for the record\n");
             context.out->error("the first try went wrong");
             context.out->error("no record is open: start one with record start");
             return 1;
         }},
        {"/data/tells",
         [](infra::ExecContext& context, const std::vector<std::string>&) -> infra::Result<int> {
             // The reason travels in the returned Result here and not through the output, and
             // there is no status number with it.
             return context.error("the copy has no source: name one");
         }},
        {"/data/warns",
         [](infra::ExecContext& context, const std::vector<std::string>&) -> infra::Result<int> {
             // A warning doesn't count as the reason for a failure, so the job falls back to "the
             // verb returned status 1".
             context.out->warn("this may take a while");
             return 1;
         }},
        {"/data/silent", [](infra::ExecContext&, const std::vector<std::string>&) -> infra::Result<int> { return 2; }},
    };
    // ASSERT_TRUE can stand only in a function returning void, and it leaves just this function: a
    // failed insert stops the loop but not the calling test.
    for (const Verb& verb : verbs)
        ASSERT_TRUE(infra::unchecked::insert(infra::path(verb.at),
                                             std::make_shared<infra::VerbNode>("test verb", verb.run), nullptr))
            << verb.at;
}

TEST_F(Jobs, AFailingVerbsReasonIsTheJobsError) {
    install_failing_verbs();
    acquire();
    struct Case {
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"/data/prints", "no record is open: start one with record start"},
        {"/data/tells", "the copy has no source: name one"},
        {"/data/warns", "the verb returned status 1"},
        {"/data/silent", "the verb returned status 2"},
    };
    for (const Case& c : cases) {
        const json ran = finished(result("zaq_execute", {{"language", "command"}, {"text", c.line}}).at("id"));
        EXPECT_EQ(ran.at("error"), c.error) << c.line << ": " << ran.dump();
        // /data/tells returns no number of its own, so the check asks only for something other
        // than 0.
        EXPECT_NE(ran.at("status"), "0") << c.line;
    }
}

TEST_F(Jobs, ARunningJobIsCancelledBeforeItCloses) {
    acquire();
    // The loop doesn't end by itself, so the job is surely still running at the status and close
    // below, and the test depends on cancel to stop it.
    const std::string id = start("while true do end").at("id");
    EXPECT_EQ(status(id).at("finished"), false);
    // A job that still runs keeps its directory, as the run may yet write there.
    EXPECT_EQ(failure("zaq_job", {{"id", id}, {"action", "close"}}).at("message"),
              "cancel and wait for the job before closing its result");
    (void)result("zaq_job", {{"id", id}, {"action", "cancel"}});
    // The cancel is followed by a wait, since the run may end only after the tool has answered. A
    // cancelled job is "killed", which tells it from one that failed by itself.
    EXPECT_EQ(finished(id).at("state"), "killed");
    EXPECT_EQ(result("zaq_job", {{"id", id}, {"action", "close"}}).at("closed"), true);
    // No job has the id x either, yet the answer speaks of the action: the argument's value is
    // judged before the job is looked up.
    EXPECT_EQ(rpc_error("zaq_job", {{"id", "x"}, {"action", "kill"}}), "unsupported argument value: action");
}

TEST_F(Jobs, ThirtyTwoAreRetained) {
    acquire();
    std::vector<std::string> ids;
    // The limit counts retained jobs, not running ones: these scripts return at once, and still
    // fill all 32 places, since none is closed.
    for (int i = 0; i < 32; ++i) ids.push_back(start("return 0").at("id"));
    EXPECT_EQ(failure("zaq_execute", {{"language", "lua"}, {"text", "return 0"}}).at("message"),
              "32 retained jobs: close completed jobs before starting another");
    (void)finished(ids[0]);
    (void)result("zaq_job", {{"id", ids[0]}, {"action", "close"}});
    // Closing one finished job gave back exactly the place this start needs.
    EXPECT_TRUE(start("return 0").at("id").is_string());
    // Starts at 1 because job 0 is closed and its status could no longer be asked for; the wait
    // covers the other 31 of the first batch.
    for (std::size_t i = 1; i < ids.size(); ++i) (void)finished(ids[i]);
}

TEST_F(Jobs, AnObserverFollowsItsOwnJobsOutputAndNoOtherStream) {
    acquire();
    const json started = start("print('own words') return 0");
    (void)finished(started.at("id"));
    (void)result("zaq_control", {{"action", "release"}});
    // The release may take effect after zaq_control has answered. Without this wait the calls
    // below could still run with control and prove nothing about an observer.
    ASSERT_TRUE(eventually([&] { return releases.load() == 1; })) << "control never released";

    // An observer may open this stream because reading the job's own output activates nothing; the
    // same call on /data/stream below needs control.
    const json opened = result("zaq_stream", {{"action", "open"}, {"path", started.at("output")}});
    EXPECT_EQ(opened.at("activates"), false);
    // The job had ended before the stream was opened, so what it printed must have been retained;
    // reading after 0 finds it.
    const json read = result("zaq_stream", {{"action", "read"}, {"id", opened.at("id")}, {"after", 0}});
    ASSERT_FALSE(read.at("records").empty()) << read.dump();
    EXPECT_EQ(failure("zaq_stream", {{"action", "open"}, {"path", "/data/stream"}}).at("code"), "control_required");
}

TEST_F(Jobs, AnObserverStillReadsAndClosesItsJobs) {
    acquire();
    const std::string id = start("return 0").at("id");
    (void)finished(id);
    (void)result("zaq_control", {{"action", "release"}});
    ASSERT_TRUE(eventually([&] { return releases.load() == 1; })) << "control never released";
    // Control was needed to start the job, but neither to ask for its status nor to close it.
    EXPECT_EQ(status(id).at("state"), "done");
    EXPECT_EQ(result("zaq_job", {{"id", id}, {"action", "close"}}).at("closed"), true);
}

}  // namespace
}  // namespace mcp
