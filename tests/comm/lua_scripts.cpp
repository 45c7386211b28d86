// The shipped link-layer scripts on the real Lua engine and a real namespace:
// scripts/lib/comm opens and closes links through the transport verbs, and
// scripts/lib/listener gives each accepted client a handler instance.
#include <gtest/gtest.h>

#include "comm/link.hpp"
#include "comm/registry.hpp"
#include "comm_fixture.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/stream_types.hpp"
#include "peers.hpp"
#include "shipped/shipped.hpp"
#include "tests/plugins/console/cpp/lua/lua_fixture.hpp"

namespace comm::testing {
namespace {

// Filled by the factory and read by the tests. The factory can run on a task's thread, hence the
// mutex, and the list outlives a single test, so each test that counts handlers clears it first.
std::vector<std::vector<std::string>> handler_words;
std::mutex handler_mutex;

// A handler kind: it keeps the words it was made with.
infra::Result<std::shared_ptr<void>> make_handler(const infra::NodeRef&, const infra::path&, infra::Owner&,
                                                  const std::vector<std::string>& words) {
    std::lock_guard lock(handler_mutex);
    handler_words.push_back(words);
    // The instance needs some object to own; this one has no behaviour, since the tests look at
    // the words and at how many instances exist.
    return std::make_shared<int>(0);
}

// The two libraries are loaded into Lua globals, so later run and quiet calls in the same test can
// use comm and listener by name. GoogleTest runs TearDown even after a skip or a failed setup, so
// links are closed in those cases too.
class CommScripts : public console::lua::testing::LuaTest {
protected:
    void SetUp() override {
        if (!have("socat")) GTEST_SKIP() << "socat is needed (scripts/setup installs it)";
        ASSERT_GT(shipped::file_count(), 0U);
        infra::run_startups(infra::Startup::boot);
        context.session = "/tty/lua";
        ASSERT_TRUE(run("comm = use('/scripts/lib/comm') listener = use('/scripts/lib/listener')"));
    }
    void TearDown() override { detail::close_all_links(); }
};

TEST_F(CommScripts, OpenWriteAndCloseThroughTheLibrary) {
    int port = free_port();
    Peer echo(fmt::format("exec socat TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork EXEC:cat", port));
    // The peer has to be listening before the open, or the connection would be refused.
    ASSERT_TRUE(wait_listening(port));
    std::string at = quiet(fmt::format("comm.open('net', '127.0.0.1', {})", port));
    ASSERT_TRUE(at.starts_with("/conn/live/")) << at;
    // The open can return before the link is connected, so the state is polled instead of read
    // once.
    ASSERT_TRUE(wait_until([&] { return quiet(fmt::format("comm.state('{}')", at)) == "connected"; }));
    EXPECT_EQ(quiet(fmt::format("comm.link('{}')", infra::path(at).name())), at);
    EXPECT_EQ(quiet(fmt::format("comm.output('{}')", at)), at + "/out/0");
    EXPECT_EQ(quiet(fmt::format("write(comm.output('{}'), 'over lua')", at)), "true");
    // A failed call gives nil and a message, which quiet joins with a tab. Port 0 lies just below
    // the accepted range.
    EXPECT_EQ(quiet("comm.open('net', '127.0.0.1', 0)"), "nil\ta port must be between 1 and 65535 — 0 is not");
    EXPECT_EQ(quiet(fmt::format("comm.close('{}')", at)), "true");
    EXPECT_FALSE(infra::exists(infra::path(at)));
}

TEST_F(CommScripts, ALinksOwnTaskCannotWaitForItsClose) {
    int port = free_port();
    std::string at = quiet(fmt::format("comm.open('listen', {})", port));
    ASSERT_TRUE(at.starts_with("/conn/live/")) << at;
    ASSERT_TRUE(wait_until([&] { return quiet(fmt::format("comm.state('{}')", at)) == "connected"; }));
    auto link = detail::find_link(std::string(infra::path(at).name()));
    ASSERT_TRUE(link);
    // The doubled braces are escapes for fmt; the stored source reads exec({'<link>/bin/close'}).
    // It is started through the link's own bin/run, which makes it a task of the link that it
    // tries to close.
    ASSERT_TRUE(infra::unchecked::mkvalue("/t/closer", fmt::format("exec({{'{}/bin/close'}})", at), nullptr));
    // Only the leading status character is compared, so further results of exec do not matter.
    ASSERT_EQ(quiet(fmt::format("exec({{'{}/bin/run', 'closer', '/t/closer'}}, true)", at)).substr(0, 1), "0");
    std::string record = at + "/runs/closer";
    // A record whose state is missing or still empty counts as unfinished, so the test does not
    // read the output too early.
    ASSERT_TRUE(wait_until([&] {
        auto state = infra::unchecked::read(infra::path(record) / "state");
        return state && !state->empty() && *state != "running";
    }));
    // The task started by the link's opener may ask; the close stops short of waiting for itself.
    EXPECT_TRUE(link->closing());
    EXPECT_TRUE(infra::exists(infra::path(at)));
    std::string said;
    // The output may be a stream or a plain value. A stream is joined record by record; if no
    // reader opens, the text is read in one go.
    if (auto reader = infra::unchecked::open_reader(infra::path(record) / "out", false))
        for (auto r = reader->read(); r.status == infra::StreamRead::record; r = reader->read()) said += r.bytes;
    else
        said = infra::unchecked::read(infra::path(record) / "out").value_or("");
    EXPECT_NE(said.find("connection stop requested: close from outside its own task to wait"), std::string::npos)
        << said;
    link.reset();
    // This close comes from outside the link's tasks, so it can wait for them and remove the node
    // that the first attempt left standing.
    EXPECT_EQ(quiet(fmt::format("comm.close('{}')", at)), "true");
    EXPECT_FALSE(infra::exists(infra::path(at)));
}

TEST_F(CommScripts, ListenerGivesEachClientAHandler) {
    infra::register_kind({"/handlers", "echo", nullptr, &make_handler});
    {
        std::lock_guard lock(handler_mutex);
        handler_words.clear();
    }
    int port = free_port();
    std::string at = quiet(fmt::format("comm.open('listen', {}, '--service')", port));
    ASSERT_TRUE(at.starts_with("/conn/services/live/")) << at;
    ASSERT_TRUE(wait_until([&] { return quiet(fmt::format("comm.state('{}')", at)) == "connected"; }));
    // supervise keeps its handlers in this table between calls. As a global it survives until the
    // second call, which needs it to find the handler made by the first.
    ASSERT_TRUE(run("handlers = {}"));
    {
        // The sleep holds socat's input open. Without it, socat would meet end of input at once
        // and the client could leave before the checks.
        Peer client(fmt::format("sleep 30 | socat - TCP:127.0.0.1:{}", port));
        ASSERT_TRUE(wait_until([&] { return quiet(fmt::format("#listener.clients('{}')", at)) == "1"; }));
        std::string client_at = quiet(fmt::format("listener.clients('{}')[1]", at));
        ASSERT_TRUE(wait_until([&] { return quiet(fmt::format("comm.state('{}')", client_at)) == "connected"; }));
        // The answer follows the clients being served: 1 while this one is connected, 0 after it
        // has gone.
        EXPECT_EQ(quiet(fmt::format("listener.supervise('{}', '/handlers/registered/echo', handlers)", at)), "1");
        {
            std::lock_guard lock(handler_mutex);
            ASSERT_EQ(handler_words.size(), 1U);
            auto& words = handler_words.front();
            // The handler learns its client from these words, which name the client link's own
            // endpoints and not the listener's.
            EXPECT_NE(std::find(words.begin(), words.end(), "--input=" + client_at + "/in/0"), words.end());
            EXPECT_NE(std::find(words.begin(), words.end(), "--output=" + client_at + "/out/0"), words.end());
        }
        EXPECT_EQ(infra::list_instances("/handlers").size(), 1U);
        client.stop();
        // supervise acts on the state it finds, so the disconnect must have been noticed first. A
        // single call then drops both the handler and the client's link.
        ASSERT_TRUE(wait_until([&] { return quiet(fmt::format("comm.state('{}')", client_at)) == "disconnected"; }));
        EXPECT_EQ(quiet(fmt::format("listener.supervise('{}', '/handlers/registered/echo', handlers)", at)), "0");
        EXPECT_TRUE(infra::list_instances("/handlers").empty());
        EXPECT_FALSE(infra::exists(infra::path(client_at)));
    }
}

TEST_F(CommScripts, ListenerRunServesClientsUntilItsTaskStops) {
    // A root of its own keeps the instance counts here apart from those under /handlers.
    infra::register_kind({"/served", "echo", nullptr, &make_handler});
    {
        std::lock_guard lock(handler_mutex);
        handler_words.clear();
    }
    int port = free_port();
    auto source = infra::unchecked::read("/scripts/lib/listener-run");
    ASSERT_TRUE(source) << source.error();
    // The arguments follow the usual script layout: the script's path first, then the port, then
    // the kind from which handlers are made.
    auto task = infra::tasks::start(
        *source, "/scripts/lib/listener-run",
        {.args = {"/scripts/lib/listener-run", std::to_string(port), "/served/registered/echo"}, .parent = &context});
    ASSERT_TRUE(task) << task.error();
    ASSERT_TRUE(wait_listening(port));
    {
        Peer client(fmt::format("sleep 30 | socat - TCP:127.0.0.1:{}", port));
        ASSERT_TRUE(wait_until([&] { return infra::list_instances("/served").size() == 1; }));
        client.stop();
        // The client that went is let go with its handler.
        ASSERT_TRUE(wait_until([&] { return infra::list_instances("/served").empty(); }));
        // The one link left is the listener itself, so the departed client's link has been removed
        // as well.
        EXPECT_TRUE(wait_until([&] { return detail::list_link_ids().size() == 1; }));
    }
    {
        Peer client(fmt::format("sleep 30 | socat - TCP:127.0.0.1:{}", port));
        ASSERT_TRUE(wait_until([&] { return infra::list_instances("/served").size() == 1; }));
        // Cancelled while a client is connected, so the cleanup has a handler, a client link and a
        // listener to let go of.
        ASSERT_TRUE(infra::tasks::cancel(*task));
        // Stopping the task lets go of every handler, every client and the listener.
        EXPECT_TRUE(wait_until([&] { return infra::list_instances("/served").empty(); }));
        EXPECT_TRUE(wait_until([&] { return detail::list_link_ids().empty(); })) << detail::list_link_ids().size();
    }
    std::lock_guard lock(handler_mutex);
    // One handler for each of the two clients: the serving loop did not make a second one for a
    // client it already served.
    EXPECT_EQ(handler_words.size(), 2U);
}

}  // namespace
}  // namespace comm::testing
