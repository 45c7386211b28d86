// The protocol over a real link: a `net` link on the loopback to a small instrument
// (peers/instrument.py behind socat), with the compiled pump between the link's wire
// node and a device's route.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "comm/link.hpp"
#include "comm/registry.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "plugins/jqq/cpp/jqq/exchange.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/probe.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/comm/peers.hpp"

namespace jqq {
namespace {

using comm::testing::have;
using comm::testing::Peer;
using comm::testing::wait_until;
using infra::path;
using namespace std::chrono_literals;

class NetLinkTest : public comm::testing::CommTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body does not run, but GoogleTest still calls
        // TearDown, which must therefore cope with no peer and no link.
        if (!have("socat") || !have("python3"))
            GTEST_SKIP() << "socat and python3 are needed (scripts/setup installs them)";
        const int port = comm::testing::free_port();
        // With fork and EXEC, each connection gets its own interpreter on its standard input and
        // output; -u keeps Python from holding replies back in a buffer.
        peer = std::make_unique<Peer>(
            fmt::format("exec socat TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork EXEC:'python3 -u {}/instrument.py'",
                        port, JQQ_PEERS));
        // The port was only picked above. Opening the link before socat listens on it would be
        // refused.
        ASSERT_TRUE(comm::testing::wait_listening(port));
        auto opened = run({"/transports/net/bin/open", "127.0.0.1", std::to_string(port)});
        ASSERT_EQ(opened.status, 0) << opened.error;
        link = path(opened.answer);
        ASSERT_TRUE(wait_state(opened.answer, "connected")) << read(opened.answer + "/error");
        // The interpreter behind socat starts with the connection: wait until it answers.
        auto reader = infra::unchecked::open_reader(link / "in/0", true);
        ASSERT_TRUE(infra::unchecked::write(link / "out/0", jqqproto::assemble(1, 3, jqqproto::bytes_of("ready"))));
        // "connected" speaks for socat alone, so a frame is sent and any record coming back proves
        // that the script runs. The 20 s leave room for a slow interpreter start.
        ASSERT_TRUE(wait_until([&] { return reader->read().status == infra::StreamRead::record; }, 20s))
            << "the instrument never answered";
    }
    void TearDown() override {
        // Pumps stop before the links are closed, since they work on the links' nodes.
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        comm::detail::close_all_links();
    }

    // Device 3's route on the link, and a device directory whose jqq/frame leads to it.
    void bind_route() {
        const path route = link / "jqq/3";
        ASSERT_TRUE(infra::unchecked::mkdirp(route, nullptr, true));
        // The test writes requests to "out" and reads replies from "in".
        for (const char* pipe : {"in", "heard", "out"})
            ASSERT_TRUE(infra::unchecked::make_stream_at(route / pipe, 256, nullptr));
        ASSERT_TRUE(infra::unchecked::mkdirp(link / "dev/0", nullptr, true));
        // The address must agree with the route's directory name, jqq/3.
        ASSERT_TRUE(infra::put(link / "dev/0/address", "3", nullptr));
        ASSERT_TRUE(infra::unchecked::mkdirp(device / "jqq", nullptr, true));
        ASSERT_TRUE(infra::unchecked::symlink(route, device / "jqq/frame", nullptr));
    }

    std::unique_ptr<Peer> peer;
    path link;
    const path device{"/mnt/mem/device"};
};

TEST_F(NetLinkTest, TheOutputOfARealLinkIsAWireNodeNotAStream) {
    EXPECT_TRUE(infra::is_wire(link / "out/0"));
    EXPECT_FALSE(infra::is_stream(link / "out/0"));
    EXPECT_TRUE(infra::is_stream(link / "in/0"));
}

TEST_F(NetLinkTest, ProbeOverTheRawPipes) {
    // The instrument answers at 3 and also at 0, with the same identity both times.
    for (unsigned address : {3U, 0U}) {
        auto identity = jqqproto::probe_address(link / "out/0", link / "in/0", address, 2000, [] { return false; });
        ASSERT_TRUE(identity) << address << ": " << identity.error();
        EXPECT_EQ(identity->generation, "legacy");
        EXPECT_EQ(identity->serial, "SN0042");
    }
    // Silence is the expected result here, so the limit is shorter than the 2000 given above.
    auto silent = jqqproto::probe_address(link / "out/0", link / "in/0", 9, 300, [] { return false; });
    EXPECT_FALSE(silent) << "nobody sits at address 9";
}

TEST_F(NetLinkTest, PumpCarriesRequestsAndRepliesOverTheWire) {
    bind_route();
    ASSERT_TRUE(jqqproto::pump_start(link, 0, 0, true));
    auto reader = infra::unchecked::open_reader(link / "jqq/3/in", true);
    ASSERT_TRUE(reader);
    // Waits for each reply before sending the next request, so comparing payloads shows that a
    // reply belongs to its own request.
    for (int i = 0; i < 50; ++i) {
        const std::string payload = fmt::format("request {}", i);
        ASSERT_TRUE(infra::unchecked::write(link / "jqq/3/out", jqqproto::pack_out(7, jqqproto::bytes_of(payload))));
        std::optional<jqqproto::InRecord> reply;
        ASSERT_TRUE(wait_until(
            [&] {
                auto got = reader->read();
                // A read that finds no record leaves the reply empty, and wait_until tries again
                // until the 5 s are over.
                if (got.status == infra::StreamRead::record) reply = jqqproto::unpack_in(got.bytes);
                return reply.has_value();
            },
            5s))
            << "no reply to request " << i;
        // The reply's command is the request's plus 1000: 7 comes back as 1007.
        EXPECT_EQ(reply->cmd, 1007);
        EXPECT_EQ(reply->error, 0);
        EXPECT_EQ(reply->payload, payload);
    }
    auto stats = jqqproto::pump_stats(jqqproto::pump_key(link, 0));
    ASSERT_TRUE(stats);
    // The counts must be exact: a frame sent twice or an extra one received would show here.
    EXPECT_EQ(stats->frames_out, 50U);
    EXPECT_EQ(stats->frames_in, 50U);
    EXPECT_EQ(stats->tx_errors, 0U);
}

TEST_F(NetLinkTest, ExchangeOutcomesThroughThePump) {
    bind_route();
    ASSERT_TRUE(jqqproto::pump_start(link, 0, 0, true));
    auto exchange = Exchange::acquire(device, 5s, {});
    ASSERT_TRUE(exchange) << exchange.error().message;
    auto echoed = exchange->transact(42, "hello", 2s, false);
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, "hello");
    auto refused = exchange->transact(98, "", 2s, false);
    EXPECT_EQ(refused.error().message, "the instrument refused with error 5");
    // Tells a refusal the instrument sent from a failure on this side. Command 96 below gets no
    // answer within its 300 ms, so there the flag is false.
    EXPECT_TRUE(refused.error().from_instrument);
    auto unknown = exchange->transact(99, "", 2s, false);
    EXPECT_EQ(unknown.error().message, "the instrument does not know command 99 — check its firmware version");
    auto silent = exchange->transact(96, "", 300ms, false);
    EXPECT_FALSE(silent);
    EXPECT_FALSE(silent.error().from_instrument);
}

// The instrument's end goes between two commands and the device's channel closes with it: the
// next exchange says the connection was lost, with its cause, as one in flight would.
TEST_F(NetLinkTest, AnExchangeAfterTheLinkEndedSaysTheConnectionWasLost) {
    bind_route();
    ASSERT_TRUE(jqqproto::pump_start(link, 0, 0, true));
    const path frame = device / "jqq/frame";
    auto in = infra::resolve(frame / "in");
    auto out = infra::resolve(frame / "out");
    ASSERT_TRUE(in && out);
    // Gets the device's command channel from the same two pipes the exchange uses, so the test can
    // close its mutex itself further down.
    auto channel = jqqproto::command_channel(infra::bind(frame / "out", *out), infra::bind(frame / "in", *in));
    ASSERT_TRUE(channel) << channel.error();
    {
        // The inner scope gives the first exchange back before the peer stops, so no command is in
        // flight when the link ends.
        auto first = Exchange::acquire(device, 5s, {});
        ASSERT_TRUE(first) << first.error().message;
    }

    peer->stop();
    // The link has to notice the loss first, because the error expected below names the link and
    // its cause.
    ASSERT_TRUE(wait_state(link.str(), "disconnected")) << read(link.str() + "/state");
    (*channel)->mutex->close();
    auto next = Exchange::acquire(device, 2s, {});
    ASSERT_FALSE(next);
    // rfind with position 0 matches at the start only, so this checks the prefix and leaves the
    // wording of the cause open.
    EXPECT_EQ(next.error().message.rfind(link.str() + ": the connection was lost — ", 0), 0u) << next.error().message;
}

}  // namespace
}  // namespace jqq
