/*
 * Checks Lua stream readers: where a new one starts, what a read returns, and how a read ends when
 * there is no record. The fixture writes two records before any reader exists, so each test can
 * tell old records from new ones. A read gives the bytes, the number of records lost and a
 * position; otherwise it gives nil, mostly with a reason such as timeout, closed, cleared,
 * finished, gone or interrupted. Tests change the stream from C++ between Lua calls, or from a
 * second thread while a read blocks.
 */
#include <chrono>
#include <thread>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "lua_fixture.hpp"

namespace console::lua::testing {
namespace {

using namespace std::chrono_literals;

class Readers : public LuaTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkstream(infra::path("/t/s"), 64, 16, nullptr));
        ASSERT_TRUE(infra::unchecked::write(infra::path("/t/s"), "old1"));
        ASSERT_TRUE(infra::unchecked::write(infra::path("/t/s"), "old2"));
    }
};

TEST_F(Readers, NewReadersSeeOnlyLaterRecords) {
    ASSERT_TRUE(run("r = reader('/t/s')"));
    // A single nil: the two older records are skipped, and try_next gives no reason when nothing
    // has arrived.
    EXPECT_EQ(eval("select('#', r:try_next())"), "1");
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/s"), "fresh"));
    ASSERT_TRUE(run("bytes, lost, pos = r:try_next()"));
    EXPECT_EQ(eval("bytes .. ' ' .. lost .. ' ' .. type(pos.seq) .. ' ' .. type(pos.generation)"),
              "fresh 0 string string");
    EXPECT_EQ(eval("readers('/t/s')"), "1");
    // Closing twice is allowed, and the stream's reader count drops from 1 to 0.
    ASSERT_TRUE(run("r:close() r:close()"));
    expect_results({
        {"readers('/t/s')", "0"},
        {"r:next()", "nil\tclosed"},
        {"r:pending()", "0"},
        {"r:attached()", "false"},
        {"tostring(r)", "reader (closed)"},
        {"getmetatable(r)", "locked"},
    });
}

TEST_F(Readers, OldReadersStartWithWhatTheRingHolds) {
    // The rows depend on their order, since next and read each take one of the two records. The
    // parentheses keep only the bytes and drop the lost count and position. Once empty, next(0)
    // says "timeout".
    ASSERT_TRUE(run("r = reader('/t/s', 'old')"));
    expect_results({
        {"r:pending()", "2"},
        {"(r:next())", "old1"},
        {"(r:read())", "old2"},
        {"r:next(0)", "nil\ttimeout"},
        {"tostring(r) .. ' ' .. tostring(r:attached())", "reader true"},
    });
}

TEST_F(Readers, FallingBehindCountsLostRecords) {
    ASSERT_TRUE(run("r = reader('/t/s', 'oldest')"));
    // Ten more records push the oldest out of the ring before the reader has read anything. The
    // second result of the next read must then be above zero; the exact number is left open.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(infra::unchecked::write(infra::path("/t/s"), "r" + std::to_string(i)));
    EXPECT_EQ(eval("select(2, r:next(0)) > 0"), "true");
}

TEST_F(Readers, WaitingReadWakesAtARecordAndAtTheEnd) {
    ASSERT_TRUE(run("r = reader('/t/s')"));
    std::jthread writer([] {
        std::this_thread::sleep_for(30ms);
        (void)infra::unchecked::write(infra::path("/t/s"), "late");
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(eval("(r:next(10))"), "late");
    // Far below the 10 seconds allowed, so it was the record that woke the read and not the
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    writer.join();
    // A reset is reported once as "cleared". The reader stays usable and goes on to report the end
    // of the stream as "finished".
    ASSERT_TRUE(infra::unchecked::reset_stream(infra::path("/t/s")));
    EXPECT_EQ(eval("r:next(1)"), "nil\tcleared");
    ASSERT_TRUE(infra::unchecked::finish_stream(infra::path("/t/s")));
    EXPECT_EQ(eval("r:next(1)"), "nil\tfinished");
}

TEST_F(Readers, RemovedStreamIsGoneForGood) {
    ASSERT_TRUE(run("r = reader('/t/s')"));
    ASSERT_TRUE(infra::unchecked::rm(infra::path("/t/s")));
    // Removal differs from close(): here even pending() gives nil and a reason, where a closed
    // reader answers 0.
    EXPECT_EQ(eval("r:next(0)"), "nil\tgone");
    EXPECT_EQ(eval("r:try_next()"), "nil\tgone");
    EXPECT_EQ(eval("r:pending()"), "nil\tgone");
}

TEST_F(Readers, RefusalsAndBadArguments) {
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/v"), "x", nullptr));
    EXPECT_EQ(eval("reader('/t/v')"), "nil\t/t/v: not a stream — there is no cursor to open");
    EXPECT_EQ(eval("select(2, pcall(reader, '/t/s', 'newest'))"),
              "bad argument #2 to 'reader' (seek must be old, oldest or new)");
    // A negative timeout is refused here, although for keys it means no deadline. Lua writes '?'
    // because it finds no name for a method called through pcall.
    EXPECT_NE(
        eval("select(2, pcall(reader('/t/s').next, reader('/t/s'), -1))")
            .find("bad argument #2 to '?' (timeout must be a finite nonnegative duration within the clock range)"),
        std::string::npos);
    ASSERT_TRUE(run("r = reader('/t/s')"));
    // Protection comes after the reader is open, which shows that access is checked on each read
    // and not only at opening.
    protect("/t/s", infra::AccessOp::read);
    EXPECT_EQ(eval("r:try_next()"), "nil\tyou may not read this — it needs root");
}

TEST_F(Readers, InterruptEndsABlockedRead) {
    ASSERT_TRUE(run("r = reader('/t/s')"));
    std::jthread interrupter([this] {
        std::this_thread::sleep_for(40ms);
        // Sets the flag directly. The blocked read must notice it within 200 ms, although its own
        // timeout is a minute, and must clear it again.
        context.run->raised.store(true);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(eval("r:next(60)"), "nil\tinterrupted");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40ms + 200ms);
    EXPECT_FALSE(context.run->raised.load());
}

}  // namespace
}  // namespace console::lua::testing
