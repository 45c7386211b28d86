// The script pump on the real Lua engine, run as a task over a link-shaped tree:
// frames from the input pipe land in the routes by source address, route records leave
// as frames, and the counters and the status directory say what happened.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <thread>

#include "infra/plugins/startup.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "tests/plugins/console/cpp/lua/lua_fixture.hpp"

namespace {

using jqqproto::bytes_of;

// Waits at most five seconds of wall-clock time.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, so that a condition that came true during the final sleep still counts.
    return done();
}

// Collects records until the reader reports anything other than a record. A path that cannot be
// opened gives an empty list, the same as an empty pipe.
std::vector<std::string> records(const infra::path& at) {
    std::vector<std::string> found;
    auto reader = infra::unchecked::open_reader(at, false);
    if (!reader) return found;
    for (auto r = reader->read(); r.status == infra::StreamRead::record; r = reader->read()) found.push_back(r.bytes);
    return found;
}

// Builds by hand the tree the pump expects of a link, with a single route, address 5 for the
// device hvac, and runs the shipped script on it as a task.
class JqqPumpScript : public console::lua::testing::LuaTest {
protected:
    void SetUp() override {
        // Without shipped files there would be no pump script in the tree to read.
        ASSERT_GT(shipped::file_count(), 0U);
        infra::run_startups(infra::Startup::boot);
        for (const char* dir : {"/t/link/in", "/t/link/out", "/t/link/dev/hvac", "/t/link/jqq/5"})
            ASSERT_TRUE(infra::unchecked::mkdirp(infra::path(dir), nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/link/state"), "connected", nullptr));
        for (const char* pipe : {"in/0", "out/0", "jqq/5/in", "jqq/5/heard", "jqq/5/out"})
            ASSERT_TRUE(infra::unchecked::make_stream_at(infra::path("/t/link") / pipe, 65536, nullptr));
        ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/link/dev/hvac/address"), "5", nullptr));
        // The state has to exist as "starting" before the task runs: start() waits for it to
        // change, and a missing node would read as "?" and end that wait at once.
        ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/t/link/jqq/receivers/0"), nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/link/jqq/receivers/0/state"), "starting", nullptr));
    }
    void start() {
        auto source = infra::unchecked::read(infra::path("/protocols/registered/jqq/lib/pump"));
        ASSERT_TRUE(source) << source.error();
        auto started = infra::tasks::start(
            *source, "/protocols/registered/jqq/lib/pump",
            {.args = {"/protocols/registered/jqq/lib/pump", "/t/link", "--in=0", "--out=0"}, .parent = &context});
        ASSERT_TRUE(started) << started.error();
        // Kept before waiting, so that TearDown cancels the task even if it never reaches
        // "running".
        task = *started;
        ASSERT_TRUE(eventually([] { return state() != "starting"; }));
        ASSERT_EQ(state(), "running")
            << infra::unchecked::read(infra::path("/t/link/jqq/receivers/0/error")).value_or("");
    }
    void TearDown() override {
        // Empty when no task was recorded or when the test saw it stop by itself; otherwise the
        // task is cancelled and waited for, since it was started with this fixture's context as
        // its parent.
        if (!task.empty()) {
            (void)infra::tasks::cancel(task);
            EXPECT_TRUE(eventually([] { return state() != "running"; }));
        }
    }
    static std::string state() {
        return infra::unchecked::read(infra::path("/t/link/jqq/receivers/0/state")).value_or("?");
    }
    // A counter that cannot be read gives "?", which matches no expected number, so a wait on it
    // simply goes on polling.
    static std::string counter(const std::string& name) {
        return infra::unchecked::read(infra::path("/t/link/jqq/receivers/0") / name).value_or("?");
    }
    std::string task;
};

TEST_F(JqqPumpScript, RoutesBySourceAndFramesWhatRoutesSend) {
    start();
    // The id carries the source address above the low seven bits: 5 << 7 is 640. With the low bits
    // zero the frame lands in the route's in pipe; with 3 there (643) it lands in heard.
    const std::string reply = jqqproto::assemble_frame(1007, 5u << 7, bytes_of("abc"), 2);
    const std::string overheard = jqqproto::assemble_frame(42, (5u << 7) | 3, bytes_of("xy"), 0);
    // Source 9 has no route under jqq, so this frame is only counted as unrouted.
    const std::string stranger = jqqproto::assemble_frame(1007, 9u << 7, bytes_of("?"), 0);
    // Split mid-frame, with garbage first: the accumulator joins the pieces.
    const std::string wire = "junk" + reply + overheard + stranger;
    // Ten bytes are the four of "junk" and the first six of the reply.
    ASSERT_TRUE(infra::unchecked::append(infra::path("/t/link/in/0"), wire.substr(0, 10)));
    ASSERT_TRUE(infra::unchecked::append(infra::path("/t/link/in/0"), wire.substr(10)));
    // The stranger is last on the wire, so once it is counted the frames before it have been
    // handled as well.
    ASSERT_TRUE(eventually([] { return counter("unrouted") == "1" && counter("heard") == "1"; }))
        << counter("unrouted") << " " << counter("heard");
    EXPECT_EQ(records(infra::path("/t/link/jqq/5/in")),
              std::vector<std::string>{jqqproto::pack_in(1007, 2, bytes_of("abc"))});
    EXPECT_EQ(records(infra::path("/t/link/jqq/5/heard")),
              std::vector<std::string>{jqqproto::pack_in(42, 0, bytes_of("xy"))});
    // Only the frame delivered to in counts here; the overheard and unrouted ones have their own
    // counters.
    EXPECT_EQ(counter("frames-in"), "1");
    // The routing directory's counter can lag behind the receiver's, hence a wait and not a plain
    // comparison.
    EXPECT_TRUE(
        eventually([] { return infra::unchecked::read(infra::path("/t/link/jqq/frames-in")).value_or("") == "1"; }));

    ASSERT_TRUE(infra::unchecked::append(infra::path("/t/link/jqq/5/out"), jqqproto::pack_out(8007, bytes_of("\xC0"))));
    // Too short to be a route record, it adds one to tx-errors and sends nothing. The valid record
    // after it shows that the pump carries on, and that an empty payload is allowed.
    ASSERT_TRUE(infra::unchecked::append(infra::path("/t/link/jqq/5/out"), "x"));
    ASSERT_TRUE(infra::unchecked::append(infra::path("/t/link/jqq/5/out"), jqqproto::pack_out(3, {})));
    ASSERT_TRUE(eventually([] { return counter("frames-out") == "2" && counter("tx-errors") == "1"; }))
        << counter("frames-out") << " " << counter("tx-errors");
    // The route records name no address; the 5 in these frames comes from the route they were
    // written to.
    EXPECT_EQ(records(infra::path("/t/link/out/0")),
              (std::vector<std::string>{jqqproto::assemble(8007, 5, bytes_of("\xC0")), jqqproto::assemble(3, 5, {})}));
}

TEST_F(JqqPumpScript, StopsInOrderWhenTheLinkDisconnects) {
    start();
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/link/state"), "disconnected"));
    ASSERT_TRUE(eventually([] { return state() == "stopped"; })) << state();
    EXPECT_EQ(counter("error"), "");
    // The pump ended by itself, so TearDown has nothing to cancel.
    task.clear();
}

TEST_F(JqqPumpScript, AnInputThatIsNotAStreamFailsTheStart) {
    // SetUp made this a pipe; it is replaced by a plain value at the same path.
    ASSERT_TRUE(infra::unchecked::remove(infra::path("/t/link/in/0")));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/link/in/0"), "", nullptr));
    auto source = infra::unchecked::read(infra::path("/protocols/registered/jqq/lib/pump"));
    ASSERT_TRUE(source);
    // Started by hand because start() insists on "running". The task is not recorded, as the pump
    // is expected to end in "failed" without being cancelled.
    ASSERT_TRUE(infra::tasks::start(
        *source, "/protocols/registered/jqq/lib/pump",
        {.args = {"/protocols/registered/jqq/lib/pump", "/t/link", "--in=0", "--out=0"}, .parent = &context}));
    ASSERT_TRUE(eventually([] { return state() != "starting"; }));
    EXPECT_EQ(state(), "failed");
    EXPECT_EQ(counter("error"), "/t/link/in/0: not a stream — there is no cursor to open");
}

}  // namespace
