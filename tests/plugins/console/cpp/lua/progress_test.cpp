/*
 * Tests progress bars, logging, the checksum, the clock and the functions that need a running
 * task. No test here opens a live session, so bars are aimed at directories built by progress_dir
 * and their value nodes are read back from C++. A bar is made, moved with to and closed; closing
 * clears what it published, and later moves are refused.
 */
#include <thread>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "lua_fixture.hpp"

namespace console::lua::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(LuaTest, ProgressNeedsATask) {
    EXPECT_EQ(eval("progress(50, 'half')"), "nil\tnot in a task: there is nothing to report progress to");
    EXPECT_EQ(eval("answer()"), "nil");
    EXPECT_EQ(eval("owner()"), "nil\tthis script is not running as a task — `run --bg` gives it an owner");
}

// A progress endpoint as sessions publish it.
void progress_dir(const std::string& at) {
    // An ASSERT in a helper returns from the helper alone, so the calling test would carry on with
    // an incomplete endpoint after recording the failure.
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path(at), nullptr));
    for (const char* entry : {"what", "done", "total", "percent"})
        ASSERT_TRUE(infra::unchecked::mkvalue(infra::path(at + "/" + entry), "", nullptr));
}

TEST_F(LuaTest, BarsPublishToTheirEndpoint) {
    progress_dir("/t/p");
    ASSERT_TRUE(run("b = bar('/t/p', 'copying', 100, 'files')"));
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/p/what")).value(), "copying");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/p/total")).value(), "100");
    // The unit is kept in the metadata of done, so the value itself stays a bare number.
    EXPECT_EQ(infra::unchecked::stat(infra::path("/t/p/done")).unit, "files");
    EXPECT_EQ(eval("b:to(50)"), "true");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/p/percent")).value(), "50");
    // Within 100 ms only completion is published.
    EXPECT_EQ(eval("b:to(60)"), "true");
    // The move to 60 returned true but was held back, so done still shows 50. This relies on the
    // call following the previous one within 100 ms. Reaching the total of 100 is published
    // regardless.
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/p/done")).value(), "50");
    EXPECT_EQ(eval("b:to(100)"), "true");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/p/percent")).value(), "100");
    expect_results({
        {"b:close()", "true"},
        {"b:close()", "true"},
        {"tostring(b)", "bar (closed)"},
        {"b:to(1)", "nil\tthis bar has been closed"},
    });
    // Closing empties the values and the unit, so the endpoint keeps nothing of a finished bar.
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/p/done")).value(), "");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/p/what")).value(), "");
    EXPECT_EQ(infra::unchecked::stat(infra::path("/t/p/done")).unit, "");
    EXPECT_EQ(eval("select(2, pcall(bar, '/t/p', 'x', -1))"),
              "bad argument #3 to 'bar' (size or offset must be nonnegative and fit this platform)");
}

TEST_F(LuaTest, BarsWriteOnlyWhereTheSessionMay) {
    progress_dir("/t/guarded");
    // One guarded entry is enough to refuse the whole bar. The label stays empty, which shows that
    // the rights are checked before anything is written.
    protect("/t/guarded/done", infra::AccessOp::write);
    EXPECT_EQ(eval("select(2, pcall(bar, '/t/guarded', 'x', 10))"), "you may not write this — it needs root");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/guarded/what")).value(), "");
}

TEST_F(LuaTest, BarsWithoutAnEndpointStayQuiet) {
    // No session and nothing at the address: a bar still counts, it just shows nowhere.
    EXPECT_EQ(eval("(function() local b = bar(nil, 'x', 10) return b:to(5), b:close(), tostring(b) end)()"),
              "true\ttrue\tbar (closed)");
    EXPECT_EQ(eval("tostring(bar('/t/none', 'x'))"), "bar");
}

TEST_F(LuaTest, BarWithoutTotalNeverShowsAPercentage) {
    progress_dir("/t/p");
    // Without a total there is nothing to divide by: done moves on, but percent stays empty and
    // the bar's text has no figure.
    ASSERT_TRUE(run("b = bar('/t/p', 'sweep') b:to(12345)"));
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/p/done")).value(), "12345");
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/p/percent")).value(), "");
    EXPECT_EQ(eval("tostring(b)"), "bar");
}

TEST_F(LuaTest, LogLevelsAreExactWords) {
    EXPECT_EQ(eval("log('lua-test', 'hello')"), "true");
    EXPECT_EQ(eval("select(2, pcall(log, 'lua-test', 'x', 'warn'))"),
              "bad argument #3 to 'log' (expected trace, debug, info, warning or error)");
    // The latest record must still be the hello one, so the refused call with 'warn' logged
    // nothing. The level info comes from leaving the third argument out.
    auto latest = infra::unchecked::read_latest(infra::path("/log/lua-test"));
    ASSERT_TRUE(latest);
    EXPECT_NE(latest->bytes.find("hello"), std::string::npos);
    EXPECT_NE(latest->bytes.find("info"), std::string::npos);
}

TEST_F(LuaTest, Crc16ModbusVectors) {
    // With no bytes to process the result is the starting value, 0xFFFF. The next line uses the
    // usual check text for CRC-16/MODBUS, whose known result is 0x4B37.
    EXPECT_EQ(eval("crc16('')"), "65535");
    EXPECT_EQ(eval("crc16('123456789') == 0x4B37"), "true");
    // A Modbus request: read holding registers 0..1 of unit 1, sent low byte first.
    EXPECT_EQ(eval("string.format('%04X', crc16('\\1\\3\\0\\0\\0\\2'))"), "0BC4");
}

TEST_F(LuaTest, NowNeverDecreases) {
    // Equal readings are allowed, since two calls may fall within one clock step.
    EXPECT_EQ(eval("(function() local a = now() local b = now() return b >= a and a >= 0 end)()"), "true");
}

}  // namespace
}  // namespace console::lua::testing
