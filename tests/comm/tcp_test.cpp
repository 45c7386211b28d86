// Links over real TCP peers on the loopback: socat as an echo server and as a
// client of our listener, netcat as a second client.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "comm/link.hpp"
#include "comm/registry.hpp"
#include "comm_fixture.hpp"
#include "infra/exec/session.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/stream_types.hpp"
#include "infra/tree/value_text.hpp"
#include "peers.hpp"
#include "tests/infra/temp_dir.hpp"

namespace comm::testing {
namespace {

// Drives links end to end over loopback: a test takes a free port, starts a peer process or opens
// a listener, then acts through the tree's commands and paths and compares what each end saw.
// Links progress apart from the test's own thread, so the tests poll with wait_until or wait_state
// instead of asserting straight after an action. For echoed data the reader is opened before the
// write. TearDown closes the links, because some tests count the links that exist and would trip
// over one left by an earlier test.
class TcpTest : public CommTest {
protected:
    // A skip here keeps the test body from running, but gtest still calls TearDown, so that must
    // cope with having no links.
    void SetUp() override {
        if (!have("socat") || !have("nc"))
            GTEST_SKIP() << "socat and netcat-openbsd are needed (scripts/setup installs them)";
    }
    void TearDown() override { detail::close_all_links(); }

    // Reads records of the stream until their bytes add up to the text.
    static bool gather(const std::string& stream, const std::string& text) {
        // When the reader opens, the peer may have sent its bytes already, so callers rely on it
        // also giving records that are already in the stream. A failed open counts as nothing
        // gathered.
        auto reader = infra::unchecked::open_reader(infra::path(stream), false);
        return reader && gather(*reader, text);
    }
    static bool gather(infra::StreamReader& reader_ref, const std::string& text) {
        auto* reader = &reader_ref;
        // Lives outside the lambda so that bytes add up across polls; a text split over several
        // records, or arriving between two polls, still matches.
        std::string got;
        return wait_until([&] {
            for (auto r = reader->read(); r.status == infra::StreamRead::record; r = reader->read()) got += r.bytes;
            // Equality, not a prefix test: one surplus or repeated byte makes the match impossible
            // and the wait runs out.
            return got == text;
        });
    }

    // Opens the file anew on each call, so a poll sees what the peer has written since. A file
    // that does not exist yet reads as an empty text, which lets callers start polling before the
    // shell has created it.
    static std::string contents(const std::string& file) {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
};

TEST_F(TcpTest, EchoServerBothWaysAndPeerClose) {
    int port = free_port();
    Peer echo(fmt::format("exec socat TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork EXEC:cat", port));
    ASSERT_TRUE(wait_listening(port));
    auto opened = run({"/transports/net/bin/open", "127.0.0.1", std::to_string(port)});
    ASSERT_EQ(opened.status, 0) << opened.error;
    std::string at = opened.answer;
    ASSERT_TRUE(wait_state(at, "connected")) << read(at + "/error");
    // The command got only a host and a port; the 1000 ms timeout in the string was filled in by
    // the open.
    EXPECT_EQ(read(at + "/conn"), fmt::format("NETW/127.0.0.1/{}/1000", port));
    EXPECT_EQ(read(at + "/pipes"), "1 in, 1 out");
    EXPECT_EQ(read(at + "/target"), fmt::format("TCP 127.0.0.1:{}", port));
    EXPECT_GT(infra::as_integer(read(at + "/rcvbuf"), 0), 0) << read(at + "/rcvbuf");
    EXPECT_EQ(infra::unchecked::stat(infra::path(at + "/rcvbuf")).unit, "B");
    auto reader = infra::unchecked::open_reader(infra::path(at + "/in/0"), false);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(infra::unchecked::write(infra::path(at + "/out/0"), "hello, peer"));
    EXPECT_TRUE(gather(*reader, "hello, peer"));
    std::string big(200000, 'x');
    // A repeating alphabet (index 27 gives 'b' again) shows lost or swapped pieces that a run of
    // one letter would hide. At 200000 bytes the text is far above the 4096-byte receive size of
    // such a string, so it tests reassembly too.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(infra::unchecked::write(infra::path(at + "/out/0"), big));
    EXPECT_TRUE(gather(*reader, big));

    echo.stop();
    ASSERT_TRUE(wait_state(at, "disconnected"));
    // The worker logs the line just after it writes the state.
    EXPECT_TRUE(wait_until([&] {
        auto lines = logged();
        return std::find(lines.begin(), lines.end(), "[info] " + at + " disconnected") != lines.end();
    }));
    // The write has to fail with a cause once the peer is gone, rather than accept bytes nobody
    // will get. The link itself stays until it is closed, which the next line does by its name
    // alone.
    EXPECT_EQ(infra::unchecked::write(infra::path(at + "/out/0"), "late").error(), "the link is not open");
    EXPECT_EQ(run({"/conn/bin/close", std::string(infra::path(at).name())}).status, 0);
}

// The allocator keeps what closed links freed for the next ones; the last link to go gives
// it back to the system, once, and not while another link still lives.
TEST_F(TcpTest, TheLastLinkToCloseReturnsTheLinksMemory) {
    int port = free_port();
    // With fork, socat serves each connection in a child and keeps listening; without it the
    // second and third link would find no server.
    Peer echo(fmt::format("exec socat TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork EXEC:cat", port));
    ASSERT_TRUE(wait_listening(port));
    std::vector<std::string> links;
    const std::string bulk(1 << 20, 'm');
    for (int i = 0; i < 3; ++i) {
        auto opened = run({"/transports/net/bin/open", "127.0.0.1", std::to_string(port)});
        ASSERT_EQ(opened.status, 0) << opened.error;
        ASSERT_TRUE(wait_state(opened.answer, "connected")) << read(opened.answer + "/error");
        auto reader = infra::unchecked::open_reader(infra::path(opened.answer + "/in/0"), false);
        ASSERT_TRUE(reader);
        ASSERT_TRUE(infra::unchecked::write(infra::path(opened.answer + "/out/0"), bulk));
        // Waiting for the whole echo makes sure that each link has really moved its mebibyte both
        // ways before any is closed.
        EXPECT_TRUE(gather(*reader, bulk));
        links.push_back(opened.answer);
    }
    // Compared relative to this reading, since links closed by earlier tests in the same process
    // may have raised the counter.
    const std::uint64_t before = detail::link_memory_returns();
    // Stops one short of the end: of three links, 0 and 1 are closed and 2 stays alive.
    for (std::size_t i = 0; i + 1 < links.size(); ++i) {
        EXPECT_EQ(run({links[i] + "/bin/close"}).status, 0);
        // The node's disappearance marks the link as gone; reading the counter before that could
        // miss a return that comes too early.
        EXPECT_TRUE(wait_until([&] { return !infra::exists(infra::path(links[i])); })) << links[i];
    }
    EXPECT_EQ(detail::link_memory_returns(), before) << "returned while a link still lived";
    EXPECT_EQ(run({links.back() + "/bin/close"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return detail::link_memory_returns() == before + 1; }))
        << detail::link_memory_returns() - before << " returns after the last close";
}

TEST_F(TcpTest, RefusedConnectFails) {
    // Nobody listens on this port, so the system refuses the connect at once.
    int port = free_port();
    // Every road to an open answers with the cause and leaves no dead link behind.
    const std::vector<std::vector<std::string>> roads = {
        {"/transports/net/bin/open", "127.0.0.1", std::to_string(port)},
        {"/conn/bin/open", fmt::format("NETW/127.0.0.1/{}/1000", port)},
    };
    for (const auto& road : roads) {
        auto opened = run(road);
        EXPECT_EQ(opened.status, 1) << road[0];
        EXPECT_EQ(opened.error, fmt::format("127.0.0.1:{}: connection refused", port)) << road[0];
        EXPECT_TRUE(detail::list_link_ids().empty()) << road[0];
    }
}

TEST_F(TcpTest, AListenerOnAPortInUseSaysSo) {
    int port = free_port();
    auto first = run({"/transports/listen/bin/open", std::to_string(port)});
    ASSERT_EQ(first.status, 0) << first.error;
    // Makes sure that the first listener holds the port before the second one asks for it.
    ASSERT_TRUE(wait_state(first.answer, "connected")) << read(first.answer + "/error");
    auto second = run({"/conn/bin/open", fmt::format("LSTN/127.0.0.1/{}", port)});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.error, fmt::format("127.0.0.1:{} is in use", port));
    // Only the first listener is left; the failed open must not leave a link of its own.
    EXPECT_EQ(detail::list_link_ids().size(), 1U);
}

TEST_F(TcpTest, ListenerAcceptsClientsAndDropsThemOnClose) {
    infra::testing::TempDir temp;
    int port = free_port();
    auto opened = run({"/transports/listen/bin/open", std::to_string(port)});
    ASSERT_EQ(opened.status, 0) << opened.error;
    std::string at = opened.answer;
    EXPECT_EQ(read(at + "/conn"), fmt::format("LSTN/127.0.0.1/{}", port));
    ASSERT_TRUE(wait_state(at, "connected")) << read(at + "/error");
    EXPECT_EQ(read(at + "/pipes"), "unknown");
    // The test holds the listener object itself, because the list of accepted links is read from
    // it and not from the tree.
    auto listener = detail::find_link(std::string(infra::path(at).name()));
    ASSERT_TRUE(listener);

    std::string heard = (temp.path() / "heard").string();
    // The sleep keeps socat's input open after the greeting; at end of input socat would start to
    // close the connection while the test still writes to it.
    Peer first(fmt::format("(printf 'from socat'; sleep 30) | socat - TCP:127.0.0.1:{} > {}", port, heard));
    ASSERT_TRUE(wait_until([&] { return listener->accepted_links().size() == 1; }));
    auto client = listener->accepted_links().front();
    std::string there = client->address().str();
    // An accepted client is a link in its own right, placed beside the listener and not beneath
    // it.
    EXPECT_EQ(infra::path(there).parent().str(), "/conn/live");
    ASSERT_TRUE(wait_state(there, "connected"));
    EXPECT_EQ(read(there + "/pipes"), "1 in, 1 out");
    EXPECT_TRUE(read(there + "/info").find("by: " + listener->name()) != std::string::npos);
    EXPECT_TRUE(gather(there + "/in/0", "from socat"));
    ASSERT_TRUE(infra::unchecked::write(infra::path(there + "/out/0"), "back to you"));
    EXPECT_TRUE(wait_until([&] { return contents(heard) == "back to you"; }));
    {
        // A claim on a client's output writes through the listener's connection.
        auto claim = detail::claim_endpoint(infra::path(there + "/out/0"), detail::ClaimMode::normal, {}, "test");
        ASSERT_TRUE(claim) << claim.error();
        // The length 12 leaves out the literal's terminating null, which a span over the whole
        // array would send as a 13th byte.
        auto bytes = std::as_bytes(std::span<const char>(" and claimed", 12));
        EXPECT_EQ(detail::write_within(*claim, bytes, 5000).value_or(0), 12U);
        EXPECT_TRUE(wait_until([&] { return contents(heard) == "back to you and claimed"; }));
    }

    {
        Peer second(fmt::format("(printf 'from nc'; sleep 30) | nc 127.0.0.1 {}", port));
        ASSERT_TRUE(wait_until([&] { return listener->accepted_links().size() == 2; }));
        auto other = listener->accepted_links().back();
        EXPECT_TRUE(gather(other->address().str() + "/in/0", "from nc"));
        second.stop();
        ASSERT_TRUE(wait_state(other->address().str(), "disconnected"));
        // A client that hung up still counts as accepted; it leaves the list when its link is
        // closed, as the next lines check.
        EXPECT_EQ(listener->accepted_links().size(), 2U);
        // A client link that was closed is forgotten by its listener.
        ASSERT_TRUE(other->close());
        EXPECT_EQ(listener->accepted_links().size(), 1U);
    }

    // The test has to give up its own shared pointers, this one and listener below, or they would
    // keep the objects alive and the waits at the end could not tell whether the links let go of
    // each other.
    client.reset();
    ASSERT_TRUE(listener->close());
    ASSERT_TRUE(wait_state(there, "disconnected"));
    // A weak pointer observes the listener without owning it, so expiry proves that no worker or
    // client link still holds it.
    std::weak_ptr<detail::Connection> gone = listener;
    listener.reset();
    EXPECT_TRUE(wait_until([&] { return gone.expired(); })) << gone.use_count();
    EXPECT_TRUE(wait_until([&] { return !infra::exists(infra::path(there)); }));
}

TEST_F(TcpTest, AnAcceptedClientBelongsToItsListenersSession) {
    infra::Session mine({"listening", 100}), theirs({"passing", 100});
    // Both sessions are lowered to user, because a poweruser may close other sessions' links and
    // ownership would then not matter.
    mine.context().privilege->store(infra::Privilege::user);
    theirs.context().privilege->store(infra::Privilege::user);
    int port = free_port();
    auto opened = run_as(mine.context(), {"/transports/listen/bin/open", std::to_string(port)});
    ASSERT_EQ(opened.status, 0) << opened.error;
    ASSERT_TRUE(wait_state(opened.answer, "connected"));
    auto listener = detail::find_link(std::string(infra::path(opened.answer).name()));
    Peer client(fmt::format("sleep 30 | socat - TCP:127.0.0.1:{}", port));
    ASSERT_TRUE(wait_until([&] { return listener->accepted_links().size() == 1; }));
    auto accepted = listener->accepted_links().front();
    std::string id = accepted->name();
    // Only the name is needed from here on; a kept pointer could hold the link alive past its
    // close.
    accepted.reset();
    auto out = std::make_shared<Capture>();
    theirs.context().out = std::make_shared<infra::Out>(out);
    EXPECT_EQ(run_as(theirs.context(), {"/conn/bin/close", id}).status, 1);
    // Compared byte for byte, with the terminal colour codes around the message and the newline
    // after it.
    EXPECT_EQ(out->take(),
              "\033[91m" + id + ": another session opened this link — closing it needs poweruser\033[0m\n");
    // The same command from the listener's session succeeds, although that session never opened
    // this client link itself.
    EXPECT_EQ(run_as(mine.context(), {"/conn/bin/close", id}).status, 0);
    EXPECT_FALSE(detail::find_link(id));
}

TEST_F(TcpTest, ServiceListenerAndItsClientsLiveInServices) {
    int port = free_port();
    auto opened = run({"/transports/listen/bin/open", std::to_string(port), "--service"});
    ASSERT_EQ(opened.status, 0) << opened.error;
    EXPECT_EQ(infra::path(opened.answer).parent().str(), "/conn/services/live");
    ASSERT_TRUE(wait_state(opened.answer, "connected"));
    auto listener = detail::find_link(std::string(infra::path(opened.answer).name()));
    Peer client(fmt::format("sleep 30 | socat - TCP:127.0.0.1:{}", port));
    ASSERT_TRUE(wait_until([&] { return listener->accepted_links().size() == 1; }));
    // The client takes its directory from the listener that accepted it; nothing in the connection
    // asks for a service.
    EXPECT_EQ(listener->accepted_links().front()->address().parent().str(), "/conn/services/live");
}

}  // namespace
}  // namespace comm::testing
