/*
 * Tests the startup pass, which runs registration scripts in one session and then starts init
 * scripts as tasks, using a fake interpreter. The fixture registers an engine whose factory gives
 * each FakeScript a slot number, and the fakes write what they were asked into the shared Seen
 * record. A fake tells the two kinds of run apart by session path: one under /tty/task- is an init
 * task, and anything else is treated as registration. Tests lay out scripts, run the pass, call
 * settle() where tasks were started, and then read Seen.
 */
#include "infra/tasks/init_scripts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tree_fixture.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/script_engine.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"

namespace infra {
namespace {

using testing::error_of;

// What the fake interpreters saw, in the registration session and in tasks.
struct Seen {
    // The factory adds one and attaching to a task session takes it off again, so four made and
    // three attached to tasks leave 1.
    int interpreters = 0;
    std::vector<std::string> runs;  // "<first word>" per run
    std::string session;
    // Sampled while a registration runs, because the session directory is gone once
    // run_startup_scripts() has returned.
    bool out_published = false;
    Privilege privilege = Privilege::root;
    // The texts of each start request (its views end with the call).
    struct Start {
        std::string source;
        std::string script;
        std::vector<std::string> args;
        std::string into;
    };
    // Guards the starts, the interpreter count and the slot counter, which the factory, attach()
    // and a task's run() touch.
    std::mutex mutex;
    std::vector<Start> starts;  // in the order the interpreters were made
};
std::shared_ptr<Seen> seen;

// Runs "status N" as status N and "error TEXT" as a failure; anything else ends with 0.
class FakeScript final : public Script {
public:
    explicit FakeScript(std::size_t slot) : slot_(slot) {}
    ScriptCheck check(std::string_view) override { return {}; }
    infra::Result<int> run(std::string_view source, const std::vector<std::string>& words, int) override {
        if (context_ == nullptr) return infra::fail("the interpreter is not attached to a session");
        const std::string_view session = context_->session;
        if (session.starts_with("/tty/task-")) {
            // The prefix is 10 characters long, so /tty/task-7 gives the id 7, which leads to the
            // task's live directory and its script entry.
            const std::string id(session.substr(10));
            std::string into(tasks::current_answer());
            std::lock_guard lock(seen->mutex);
            // The slot picks the element, so the record keeps creation order whichever task runs
            // first. at() relies on attach() having grown the list, and throws otherwise.
            seen->starts.at(slot_) = {std::string(source),
                                      unchecked::read_or_empty(path(tasks::live_path(id)) / "script"), words,
                                      into.empty() ? "/" : into};
            return 0;
        }
        // The first word is the script's own path, which is how a test sees the order of the
        // registrations.
        seen->runs.push_back(words.empty() ? std::string("?") : words[0]);
        seen->session = std::string(context_->session);
        seen->out_published = exists(path(std::string(context_->session)) / "out");
        seen->privilege = context_->privilege->load();
        std::string text(source);
        // Negative numbers work too: "status -3" leaves "-3" after the seven characters cut off,
        // and the run ends with -3.
        if (text.starts_with("status ")) return std::stoi(text.substr(7));
        if (text.starts_with("error ")) return std::unexpected(text.substr(6));
        return 0;
    }
    void attach(ExecContext* context) override {
        if (context && context->session.starts_with("/tty/task-")) {
            std::lock_guard lock(seen->mutex);
            --seen->interpreters;  // only the registration session's are counted
            // Tasks may attach in any order: if slot 3 comes first the list gets four elements,
            // and slot 1 coming later must not shrink it. Slot 0, the registration interpreter,
            // leaves a blank element in front.
            seen->starts.resize(std::max(seen->starts.size(), slot_ + 1));
        }
        context_ = context;
    }
    int global_kind(std::string_view) override { return 0; }

private:
    std::size_t slot_;
    ExecContext* context_ = nullptr;
};

// Next slot to hand out. The factory raises it under seen->mutex and SetUp resets it, so slot 0 is
// the first interpreter made in each test.
std::size_t made = 0;

// Waits until every task started has run.
void settle() {
    while (!tasks::live_ids().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class StartupScripts : public testing::TreeTest {
protected:
    void SetUp() override {
        seen = std::make_shared<Seen>();
        made = 0;
        register_script_engine([] {
            std::lock_guard lock(seen->mutex);
            ++seen->interpreters;
            return std::make_unique<FakeScript>(made++);
        });
    }
    void TearDown() override {
        // Tasks are shut down while the engine is still registered, and before the next SetUp
        // swaps the record they write to.
        tasks::shutdown_all();
        register_script_engine({});
    }
    // A failed ASSERT returns from this helper alone: the test is marked as failed, but the
    // calling test body carries on.
    void script(std::string_view dir, std::string_view name, std::string_view text) {
        ASSERT_TRUE(unchecked::mkdirp(path(dir), nullptr, true));
        ASSERT_TRUE(unchecked::mkvalue(path(dir) / name, text, nullptr));
    }
};

// Names sort as bytes, so B (0x42) comes before a (0x61) and b (0x62). Of the four init scripts
// 20-mcp starts no task, hence the count of 3.
TEST_F(StartupScripts, RegistrationsRunInNameOrderInOneSessionThenInitScriptsStart) {
    ASSERT_TRUE(unchecked::write(path("/settings/privilege/start"), "poweruser"));
    script("/scripts/register", "b", "");
    script("/scripts/register", "a", "status 0");
    script("/scripts/register", "B", "x");
    script("/scripts/init", "30-connect-last", "go 3");
    script("/scripts/init", "10-protocols", "go 1");
    script("/scripts/init", "20-mcp", "");
    script("/scripts/init", "100-first", "go 0");

    auto started = run_startup_scripts();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, 3u);
    // The pass returns when the tasks are started, not when they have ended, so the starts can be
    // read only after this wait.
    settle();
    EXPECT_EQ(seen->runs,
              (std::vector<std::string>{"/scripts/register/B", "/scripts/register/a", "/scripts/register/b"}));
    EXPECT_EQ(seen->interpreters, 1);
    EXPECT_EQ(seen->session, "/tty/registration");
    EXPECT_TRUE(seen->out_published);
    EXPECT_EQ(seen->privilege, Privilege::poweruser);
    EXPECT_FALSE(exists(path("/tty/registration")));

    // The registration interpreter took slot 0; the tasks' follow in start order.
    ASSERT_EQ(seen->starts.size(), 4u);
    seen->starts.erase(seen->starts.begin());
    std::vector<std::string> sources;
    for (const auto& start : seen->starts) sources.push_back(start.source);
    // Bytes, not numbers: "10-" before "100".
    EXPECT_EQ(sources, (std::vector<std::string>{"go 1", "go 0", "go 3"}));
    // After the erase, index 1 is the second task started. Its into is "/" because run() records
    // that when current_answer() is empty.
    const auto& first = seen->starts[1];
    EXPECT_EQ(first.script, "/scripts/init/100-first");
    EXPECT_EQ(first.args, std::vector<std::string>{"/scripts/init/100-first"});
    EXPECT_EQ(first.into, "/");
}

TEST_F(StartupScripts, NothingToRunIsSuccessYetTheSessionIsMade) {
    EXPECT_EQ(run_startup_scripts().value(), 0u);
    EXPECT_EQ(seen->interpreters, 1);
    EXPECT_FALSE(exists(path("/tty/registration")));
}

// The failing script m sorts between a and z, so the runs show both that the earlier script ran
// and that the later one was never reached.
TEST_F(StartupScripts, AFailingRegistrationStopsBothPasses) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"status 2", "/scripts/register/m: registration returned 2"},
        {"status -3", "/scripts/register/m: registration returned -3"},
        {"error attempt to call a nil value", "/scripts/register/m: attempt to call a nil value"},
    };
    script("/scripts/register", "a", "");
    script("/scripts/register", "z", "");
    script("/scripts/init", "10", "go");
    for (const auto& c : cases) {
        // Runs pile up over the turns unless cleared. Each turn also replaces m; the first has
        // none to remove, so the result of rm is dropped.
        seen->runs.clear();
        (void)unchecked::rm(path("/scripts/register/m"));
        script("/scripts/register", "m", c.text);
        EXPECT_EQ(error_of(run_startup_scripts()), c.message) << c.text;
        EXPECT_EQ(seen->runs, (std::vector<std::string>{"/scripts/register/a", "/scripts/register/m"}));
        // There is not even a blank element for slot 0, since only attaching to a task session
        // grows the list.
        EXPECT_TRUE(seen->starts.empty());
        EXPECT_FALSE(exists(path("/tty/registration")));
    }
}

TEST_F(StartupScripts, WhatCannotBeReadOrListedFailsThePass) {
    ASSERT_TRUE(unchecked::mkdirp(path("/scripts/register/sub"), nullptr, true));
    // The reason is taken from a direct read of the same node, so the test pins the path prefix
    // and not the wording of the read error.
    std::string unreadable = error_of(unchecked::read(path("/scripts/register/sub")));
    EXPECT_EQ(error_of(run_startup_scripts()), "/scripts/register/sub: " + unreadable);
    // Without its directory the registration pass has nothing to do and succeeds, so the next
    // error comes from the init pass.
    ASSERT_TRUE(unchecked::remove(path("/scripts/register")));

    script("/scripts", "init", "a value, not a directory");
    EXPECT_EQ(error_of(run_startup_scripts()), "this node is not a directory");
}

TEST_F(StartupScripts, ARefusedTaskStopsTheInitPass) {
    script("/scripts/init", "10-a", "one");
    script("/scripts/init", "20-b", "two");
    tasks::shutdown_all();  // every later start is refused
    // The refusal comes back with the path of the first script, 10-a; the pass does not go on to
    // report 20-b.
    EXPECT_EQ(error_of(run_startup_scripts()),
              "/scripts/init/10-a: tasks are shutting down: start a new runtime before spawning work");
}

TEST_F(StartupScripts, AnEngineThatMakesNoInterpreterIsReported) {
    register_script_engine([]() -> std::unique_ptr<Script> { return nullptr; });
    EXPECT_EQ(error_of(run_startup_scripts()), "this build cannot create a script interpreter");
    // An exception from the factory must come back as an error result with a prefix, and not leave
    // the call.
    register_script_engine([]() -> std::unique_ptr<Script> { throw std::runtime_error("out of memory"); });
    EXPECT_EQ(error_of(run_script_registrations()), "registration failed: out of memory");
    EXPECT_FALSE(exists(path("/tty/registration")));
}

TEST_F(StartupScripts, WithoutAnEngineNothingRunsAndNoSessionIsMade) {
    register_script_engine({});
    // Status 5 would fail the pass if this script ran, so the success below shows that it did not.
    script("/scripts/register", "a", "status 5");
    script("/scripts/init", "a", "go");
    EXPECT_EQ(run_startup_scripts().value(), 0u);
    EXPECT_EQ(run_script_registrations().value(), 0u);
    EXPECT_EQ(seen->interpreters, 0);
    EXPECT_TRUE(seen->starts.empty());
}

TEST(SortedNames, BytesOrderTheNamesAndNothingThereIsEmpty) {
    Root root;
    ASSERT_TRUE(unchecked::mkdirp(path("/mnt/mem/names"), nullptr, true));
    for (const char* name : {"20-mcp", "b", "100-x", "10-protocols", "B"})
        ASSERT_TRUE(unchecked::mkvalue(path("/mnt/mem/names") / name, "", nullptr));
    EXPECT_EQ(sorted_names(path("/mnt/mem/names")).value(),
              (std::vector<std::string>{"10-protocols", "100-x", "20-mcp", "B", "b"}));
    // A missing directory counts as an empty one, while a node of another kind is an error.
    EXPECT_TRUE(sorted_names(path("/mnt/mem/none")).value().empty());
    EXPECT_EQ(error_of(sorted_names(path("/mnt/mem/names/b"))), "this node is not a directory");
}

}  // namespace
}  // namespace infra
