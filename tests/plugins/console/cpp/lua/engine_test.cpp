/*
 * Runs small Lua sources in an interpreter embedded in a console session and compares what comes
 * back: status numbers, printed text, error messages, captured output or nodes in the tree. Most
 * cases go through the fixture's run, eval or expect_results, and a few call the engine directly.
 * Test and script share the session context, so privilege, settings and interrupt counters are
 * changed there before or during a run. The interruption cases change them from a second thread,
 * because the running script occupies the first.
 */
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <lua.hpp>

#include "infra/exec/script_engine.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/stream_types.hpp"
#include "lua_fixture.hpp"
#include "tests/infra/capture.hpp"

namespace console::lua::testing {
namespace {

using namespace std::chrono_literals;

// The '#' line is dropped but still counted: the error stands on the third line of the source and
// is reported as stdin:3. A source of nothing but '#' leaves an empty chunk, which ends with
// status 0.
TEST_F(LuaTest, HashLineIsDroppedAndLineNumbersStay) {
    EXPECT_EQ(run("#!/usr/bin/lua\nreturn 4").value(), 4);
    auto failed = run("#!/usr/bin/lua\nlocal x = 1\nerror('boom')");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "stdin:3: boom");
    EXPECT_EQ(run("#").value(), 0);
}

// An open loop could still be finished by more input, so it is incomplete and carries no message.
// No further text could repair "x = = 1", so that is an error with Lua's own wording.
TEST_F(LuaTest, CheckTellsCompleteIncompleteAndBroken) {
    EXPECT_EQ(engine.check("for i = 1, 3 do").status, infra::ScriptStatus::incomplete);
    EXPECT_EQ(engine.check("for i = 1, 3 do").message, "");
    auto broken = engine.check("x = = 1");
    EXPECT_EQ(broken.status, infra::ScriptStatus::error);
    EXPECT_EQ(broken.message, "stdin:1: unexpected symbol near '='");
    EXPECT_EQ(engine.check("").status, infra::ScriptStatus::complete);
    EXPECT_EQ(engine.check("return 1").status, infra::ScriptStatus::complete);
}

TEST_F(LuaTest, StatusModeTakesTheFirstResult) {
    struct Case {
        const char* source;
        infra::Result<int> want;
    };
    const std::string range = "return status must be an integer within the platform int range";
    const Case cases[] = {
        {"return 7", 7},
        {"return '7'", 7},
        {"return -2147483648", -2147483648},
        {"return 2.5", infra::fail(range)},
        {"return 3000000000", infra::fail(range)},
        {"return {}", 0},
        {"return nil, 5", 0},
        {"local x = 1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.source), c.want) << c.source;
}

// The last argument 1 selects printing, where the tests with 0 take a status. Results are joined
// by tabs into a single write, and a chunk without results writes nothing, not even an empty line.
TEST_F(LuaTest, PrintModeWritesResultsAsOneLine) {
    // Output captured earlier would spoil the exact count of writes below.
    out->clear();
    ASSERT_EQ(engine.run("return 1, 'a', nil", {}, 1).value(), 0);
    ASSERT_EQ(out->writes.size(), 1u);
    EXPECT_EQ(out->writes[0], "1\ta\tnil\n");
    out->clear();
    ASSERT_EQ(engine.run("x = 1", {}, 1).value(), 0);
    EXPECT_TRUE(out->writes.empty());
    EXPECT_EQ(eval("setmetatable({}, {__tostring = function() return 'shown' end})"), "shown");
}

// The first word becomes arg[0], which the length operator does not count, so three words give
// #arg == 2. The table exists for one run only: the previous global is put back afterwards.
TEST_F(LuaTest, ArgumentsFormArgAndArgComesBack) {
    // Reads the global straight from the Lua stack and pops it again to keep the stack balanced. A
    // table left behind by a run is not a string and would show as "?".
    auto global_arg = [this] {
        lua_getglobal(engine.state(), "arg");
        std::string text = lua_isstring(engine.state(), -1) ? lua_tostring(engine.state(), -1) : "?";
        lua_pop(engine.state(), 1);
        return text;
    };
    // A plain string set beforehand can be told apart from both a leftover argument table and a
    // global that was merely cleared.
    lua_pushliteral(engine.state(), "before");
    lua_setglobal(engine.state(), "arg");
    EXPECT_EQ(run("assert(arg[0] == 'a' and arg[1] == 'b' and arg[2] == 'c'); return #arg", {"a", "b", "c"}).value(),
              2);
    EXPECT_EQ(global_arg(), "before");
    // A failing run restores it too.
    EXPECT_FALSE(run("error('x')", {"z"}));
    EXPECT_EQ(global_arg(), "before");
}

// A function gives 2, another existing value such as the _VERSION string gives 1, and a missing
// name gives 0. The debug name answers 0 as well, just like one that does not exist.
TEST_F(LuaTest, GlobalKinds) {
    EXPECT_EQ(engine.global_kind("print"), 2);
    EXPECT_EQ(engine.global_kind("_VERSION"), 1);
    EXPECT_EQ(engine.global_kind("no_such_global"), 0);
    EXPECT_EQ(engine.global_kind("debug"), 0);
}

// Without a session the engine returns an error instead of executing. Attaching the same context
// again is enough to make it usable.
TEST_F(LuaTest, DetachedEngineRefusesToRun) {
    engine.attach(nullptr);
    EXPECT_EQ(engine.run("return 1", {}, 0).error(), "the interpreter is not attached to a session");
    engine.attach(&context);
    EXPECT_EQ(run("return 1").value(), 1);
}

// Formatting and parsing are checked separately; under a decimal comma the sum would read 2,5.
TEST_F(LuaTest, NumbersUseAPointWhateverTheThreadLocale) {
    EXPECT_EQ(eval("1.5 + 1"), "2.5");
    EXPECT_EQ(eval("tonumber('0.25')"), "0.25");
}

// An address starting with '/' is read from the tree, and its '#' line is skipped as in run. The
// two loaders fail differently: loadfile returns nil and a message, while dofile raises, hence the
// pcall around it.
TEST_F(LuaTest, NamespaceLoadfileReadsNodes) {
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/lib"), "#!lua\nreturn ...", nullptr));
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/d"), nullptr));
    expect_results({
        {"loadfile('/t/lib')('x')", "x"},
        {"dofile('/t/lib')", ""},
        {"select(2, loadfile('/t/lib', 'b'))", "namespace loadfile accepts text only"},
        {"loadfile('/t/none')", "nil\tno such node: '/t' has no 'none'"},
        {"select(2, pcall(dofile, '/t/none'))", "no such node: '/t' has no 'none'"},
    });
    // The environment argument becomes the chunk's globals.
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/lib"), "return value"));
    // The chunk reads the global value, which exists only in the table passed as third argument,
    // so 9 can come from nowhere else.
    EXPECT_EQ(eval("loadfile('/t/lib', 't', {value = 9})()"), "9");
}

// The loadfile name is relative because an absolute one would be looked up in the tree and never
// reach the host check.
TEST_F(LuaTest, HostFilesAndProcessesNeedRoot) {
    const char* host = "host files are for root only: below root, reach them through /mnt/os";
    const char* process = "starting or ending processes is for root only: run commands with cmd or exec";
    expect_results({
        {"select(2, pcall(io.open, '/etc/hostname'))", host},
        {"select(2, pcall(loadfile, 'relative.lua'))", host},
        {"select(2, pcall(os.execute, 'true'))", process},
        {"select(2, pcall(io.popen, 'true'))", process},
    });
    // require wraps the refusal in its own longer message, so the text is searched for, not
    // compared whole.
    EXPECT_EQ(eval("select(2, pcall(require, 'nothing_here'))").find(host) != std::string::npos, true);
    context.privilege->store(infra::Privilege::root);
    // At root the same kind of call gets through to the host, and the message now carries the
    // system's reason for the missing file.
    EXPECT_EQ(eval("select(2, loadfile('no-such-file.lua'))"),
              "cannot open no-such-file.lua: No such file or directory");
    EXPECT_EQ(eval("os.execute('true')"), "true\texit\t0");
}

TEST_F(LuaTest, TheEnvironmentAndTheProcessLocaleNeedRoot) {
    ::setenv("TAVRIN_LUA_TEST_SECRET", "hidden", 1);
    // poweruser is no closer to root than user here: both levels get the same refusals. Even
    // setlocale without arguments, which only asks for the current locale, is refused.
    for (auto level : {infra::Privilege::user, infra::Privilege::poweruser}) {
        context.privilege->store(level);
        expect_results({
            {"select(2, pcall(os.getenv, 'TAVRIN_LUA_TEST_SECRET'))", "the process's environment is for root only"},
            {"select(2, pcall(os.setlocale, 'C'))",
             "the process's locale is for root only: it is every thread's at once"},
            {"select(2, pcall(os.setlocale))", "the process's locale is for root only: it is every thread's at once"},
        });
    }
    context.privilege->store(infra::Privilege::root);
    EXPECT_EQ(eval("os.getenv('TAVRIN_LUA_TEST_SECRET')"), "hidden");
    EXPECT_EQ(eval("os.setlocale()"), std::setlocale(LC_ALL, nullptr));
    ::unsetenv("TAVRIN_LUA_TEST_SECRET");
}

// Binary chunks are stopped on two paths: a dumped function under the default mode meets Lua's own
// mode error, and asking for mode 'b' is refused outright even though the source is text.
TEST_F(LuaTest, LoadTakesTextOnly) {
    expect_results({
        {"load('return 3')()", "3"},
        {"select(2, load(string.dump(function() end)))", "attempt to load a binary chunk (mode is 't')"},
        {"select(2, load('return 1', 'x', 'b'))", "load accepts text chunks only"},
        {"load('return v', 'x', 't', {v = 5})()", "5"},
    });
}

// Each print call makes exactly one write with its newline included, so two calls give two
// entries.
TEST_F(LuaTest, PrintJoinsWithTabs) {
    out->clear();
    ASSERT_TRUE(run("print()"));
    ASSERT_TRUE(run("print(nil, 1)"));
    ASSERT_EQ(out->writes.size(), 2u);
    EXPECT_EQ(out->writes[0], "\n");
    EXPECT_EQ(out->writes[1], "nil\t1\n");
}

// io.write returns a file that can be written to again, so chained calls and io.stdout must reach
// the same captured output in order. Numbers are written as text: 1 and 2.5 become "1 2.5".
TEST_F(LuaTest, IoWriteReachesTheSessionOutput) {
    out->clear();
    ASSERT_TRUE(run("io.write('a', 1, ' ', 2.5)"));
    ASSERT_TRUE(run("io.write('b'):write('c')"));
    ASSERT_TRUE(run("io.stdout:write('d', '\\n')"));
    EXPECT_EQ(out->joined(), "a1 2.5bcd\n");
    // A value io.write does not take is refused as Lua refuses it.
    auto refused = engine.run("io.write({})", {}, 0);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("string expected"), std::string::npos) << refused.error();
}

// Values are held between 10 and 30000 and fractions are dropped, so 250.9 gives 250. Infinity and
// NaN fall back to the default of 2000; infinity is not treated as a very large value, which would
// give 30000.
TEST(LuaGrace, SettingIsClamped) {
    struct Case {
        double ms;
        std::int64_t want;
    };
    const Case cases[] = {{5, 10}, {99999, 30000}, {HUGE_VAL, 2000}, {NAN, 2000}, {250.9, 250}, {10, 10}};
    for (const auto& c : cases) EXPECT_EQ(clamp_grace(c.ms), c.want) << c.ms;
}

// Each change of the setting is followed by a run before grace_ms is compared. The value 5 is
// raised to the lower bound of 10, and text that is no number gives the default.
TEST_F(LuaTest, GraceComesFromTheSetting) {
    infra::testing::write_setting("lua/cancel-grace-ms", "5");
    ASSERT_TRUE(run("return 0"));
    EXPECT_EQ(engine.grace_ms(), 10);
    ASSERT_TRUE(infra::unchecked::write(infra::path("/settings/lua/cancel-grace-ms"), "lots"));
    ASSERT_TRUE(run("return 0"));
    EXPECT_EQ(engine.grace_ms(), 2000);
}

// Raises the interrupt once the script has started.
std::jthread interrupt_soon(infra::ExecContext& context, std::chrono::milliseconds after = 30ms) {
    // The thread holds a reference to the context. The returned jthread joins when destroyed, so
    // it must be destroyed before the context is.
    return std::jthread([&context, after] {
        std::this_thread::sleep_for(after);
        // The flag goes up before the counter moves, so whoever notices the new count finds the
        // flag already set.
        context.run->raised.store(true);
        context.run->count.fetch_add(1);
    });
}

TEST_F(LuaTest, EndlessLoopStopsOnInterrupt) {
    auto interrupter = interrupt_soon(context);
    EXPECT_EQ(run("while true do end").error(), "interrupted");
    // Joining first makes sure the thread has finished its stores before the flag is read. The run
    // itself must have lowered it, or the next script would be interrupted at once.
    interrupter.join();
    EXPECT_FALSE(context.run->raised.load());
}

// The inner pcall catches the interruption and the outer loop carries on, so a single error cannot
// stop this script. Once the grace of 10 ms has passed, the run ends with a different message that
// the script cannot swallow.
TEST_F(LuaTest, CatchingLoopEndsAfterTheGrace) {
    ASSERT_TRUE(infra::unchecked::write(infra::path("/settings/lua/cancel-grace-ms"), "10"));
    auto interrupter = interrupt_soon(context);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("local caught = 0\n"
                  "while true do\n"
                  "  local ok, err = pcall(function() while true do end end)\n"
                  "  if err == 'interrupted' then caught = caught + 1 end\n"
                  "end")
                  .error(),
              "interrupted: cleanup deadline exceeded");
    // The bound lies below the default grace of 2000 ms, so a run that ignored the setting would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    // A later run starts disarmed.
    EXPECT_EQ(run("local n = 0 for i = 1, 100000 do n = n + i end return 0").value(), 0);
}

// The raised flag stays down throughout, so the deadline has to be armed by the change of the
// counter alone.
TEST_F(LuaTest, ConsumedSignalInterruptStillArmsTheDeadline) {
    ASSERT_TRUE(infra::unchecked::write(infra::path("/settings/lua/cancel-grace-ms"), "10"));
    // Only the counter moves, as when a native wait consumed a signal interrupt.
    std::jthread bump([this] {
        std::this_thread::sleep_for(30ms);
        context.run->count.fetch_add(1);
    });
    EXPECT_EQ(run("while true do pcall(function() end) end").error(), "interrupted: cleanup deadline exceeded");
}

// coroutine.resume returns an error to its caller as pcall does, so this loop also swallows the
// interruption and starts a fresh coroutine each time. The deadline must reach code inside those
// as well.
TEST_F(LuaTest, CoroutinesCannotOutliveTheGrace) {
    ASSERT_TRUE(infra::unchecked::write(infra::path("/settings/lua/cancel-grace-ms"), "10"));
    auto interrupter = interrupt_soon(context);
    EXPECT_EQ(run("while true do\n"
                  "  local co = coroutine.create(function() while true do end end)\n"
                  "  coroutine.resume(co)\n"
                  "end")
                  .error(),
              "interrupted: cleanup deadline exceeded");
}

// The first call yields 1 from inside pcall. The second resumes there and returns true and 2, so
// the sum is 3. A pcall that could not be yielded across would fail at the first call.
TEST_F(LuaTest, YieldAcrossGuardedPcallResumes) {
    EXPECT_EQ(
        eval("(function()\n"
             "  local co = coroutine.wrap(function() return pcall(function() coroutine.yield(1) return 2 end) end)\n"
             "  local a = co()\n"
             "  local ok, b = co()\n"
             "  return a + b\n"
             "end)()"),
        "3");
}

// Collects records until the reader reports anything other than a record. A log that cannot be
// opened counts as empty.
std::vector<std::string> lua_log() {
    std::vector<std::string> lines;
    auto reader = infra::unchecked::open_reader(infra::path("/log/lua"), false);
    if (!reader) return lines;
    for (;;) {
        auto r = reader->read();
        if (r.status != infra::StreamRead::record) break;
        lines.push_back(r.bytes);
    }
    return lines;
}

// The pieces of one warn call form one record. '@off' and '@on' are switches and are not logged,
// and 'hidden' falls between them, so three runs leave two records.
TEST_F(LuaTest, WarningsGoToTheLuaLog) {
    ASSERT_TRUE(run("warn('one ', 'two ', 'three')"));
    ASSERT_TRUE(run("warn('@off') warn('hidden') warn('@on')"));
    ASSERT_TRUE(run("warn(string.rep('x', 5000))"));
    auto lines = lua_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("one two three"), std::string::npos);
    EXPECT_EQ(lines[0].find("hidden"), std::string::npos);
    EXPECT_NE(lines[1].find(std::string(4096, 'x') + " [warning truncated at 4096 bytes]"), std::string::npos);
    // Together with the check above this pins the cut exactly: 4096 characters are kept and the
    // next one is not.
    EXPECT_EQ(lines[1].find(std::string(4097, 'x')), std::string::npos);
}

// 2000 is also what clamp_grace falls back to, so the two have to change together. 16777216 bytes
// are 16 MiB.
TEST_F(LuaTest, SettingsAreDeclaredWithTheirDefaults) {
    EXPECT_EQ(infra::unchecked::read(infra::path("/settings/lua/cancel-grace-ms")).value_or(""), "2000");
    EXPECT_EQ(infra::unchecked::read(infra::path("/settings/lua/capture-max-bytes")).value_or(""), "16777216");
}

// The script fails on purpose, so the dialog value has to survive the error path. The result
// itself does not matter here.
TEST_F(LuaTest, PresentationComesBackAfterTheRun) {
    context.presentation.dialog->store(infra::Dialog::cli);
    auto changed = run("error('x')");
    (void)changed;
    EXPECT_EQ(context.presentation.dialog->load(), infra::Dialog::cli);
}

// make_script hands out an interface pointer, so the cast shows which engine stands behind it.
TEST(LuaModule, IsTheRegisteredScriptEngine) {
    auto script = infra::make_script();
    ASSERT_TRUE(script);
    EXPECT_NE(dynamic_cast<Engine*>(script.get()), nullptr);
}

}  // namespace
}  // namespace console::lua::testing
