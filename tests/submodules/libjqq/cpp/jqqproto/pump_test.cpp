/*
 * Runs real pumps on fake links and checks where frames and records end up. Frames written to an
 * input pipe are routed by source address to the in or heard pipe of jqq/<address>, and records
 * written to a route's out pipe leave as frames on the link's output. A pump works on its own
 * thread, so the tests open their readers before causing traffic and poll for records and
 * counters. Later cases cover starting, stopping, pumps that end by themselves, and the command
 * channel shared by a route and its link.
 */
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "tests/plugins/protocols/cpp/link_tree.hpp"

namespace jqqproto {
namespace {

using protocol::testing::LinkTreeTest;
using protocol::testing::wait_until;

// What a device at `source` sends to `destination`.
std::string sent_by(unsigned source, unsigned destination, std::uint16_t cmd, std::string_view payload,
                    std::uint8_t error = 0) {
    // The address word holds the source above the low seven bits and the destination in them: 5 to
    // 3 is 5 << 7 | 3 = 643. A destination above 127 would spill into the source.
    return assemble_frame(cmd, static_cast<std::uint16_t>(source << 7 | destination), bytes_of(payload), error);
}

// The next record of the reader within ten seconds, or "<none>".
std::string next_record(infra::StreamReader& reader) {
    std::string got = "<none>";
    wait_until([&] {
        auto r = reader.read();
        if (r.status != infra::StreamRead::record) return false;
        got = r.bytes;
        return true;
    });
    return got;
}

class PumpTest : public LinkTreeTest {
protected:
    // pump_list covers the whole process, so a pump left by a test that stopped early would show
    // up in the next one. This body runs before the base class is torn down, while the link still
    // exists.
    ~PumpTest() override {
        for (const auto& key : pump_list()) pump_stop(key);
    }

    infra::path link = fake_link("/mnt/mem/3", 3);
    // The key of the pump on input 0 is the link's last path element; another input adds its
    // number, as in "3:2".
    std::string key = "3";

    // A failed ASSERT leaves this helper, not the calling test, which goes on without a pump.
    void start(std::uint64_t in = 0, bool route_out = true) {
        auto started = pump_start(link, in, 0, route_out);
        ASSERT_TRUE(started) << started.error();
    }
    void wire(std::string_view bytes, std::string_view pipe = "in/0") {
        ASSERT_TRUE(infra::unchecked::write(link / pipe, bytes));
    }
    std::unique_ptr<infra::StreamReader> reader(std::string_view at) {
        return infra::unchecked::open_reader(link / at, true);
    }
    // Counters may be written after the record was delivered, so they are polled rather than read
    // once.
    bool counter_reads(std::string_view at, std::string_view value) {
        return wait_until([&] { return read((link / at).str()) == value; });
    }
};

TEST_F(PumpTest, ReplyFromABoundAddressArrivesInItsRouteAsARecord) {
    bind_device(link, "0", "5");
    start();
    auto in = reader("jqq/5/in");
    wire(sent_by(5, 0, 9007, "serial", 0));
    EXPECT_EQ(next_record(*in), pack_in(9007, 0, bytes_of("serial")));
    // Bytes that start no frame are passed over without being counted, and a frame with an error
    // code is delivered like others, its code 7 kept in the record.
    wire("garbage" + sent_by(5, 0, 1004, "", 7));
    EXPECT_EQ(next_record(*in), pack_in(1004, 7, {}));
    EXPECT_TRUE(counter_reads("jqq/receivers/0/frames-in", "2"));
    EXPECT_TRUE(counter_reads("jqq/frames-in", "2"));
    EXPECT_EQ(read((link / "jqq/receivers/0/state").str()), "running");
    EXPECT_EQ(read((link / "jqq/pump").str()), "cpp");
}

TEST_F(PumpTest, FramesWithoutARouteCountAsUnrouted) {
    bind_device(link, "0", "5");
    // Addresses that do not parse make no route, even with route pipes there.
    bind_device(link, "1", "6");
    // The leading space is enough to make the address invalid, though the number itself would fit.
    ASSERT_TRUE(infra::unchecked::write(link / "dev/1/address", " 6"));
    bind_device(link, "2", "7");
    // One past 127, the highest address.
    ASSERT_TRUE(infra::unchecked::write(link / "dev/2/address", "128"));
    start();
    // Three frames in one write are taken apart again: address 9 has no device, 6 and 7 have no
    // valid binding, so unrouted becomes 3.
    wire(sent_by(9, 0, 1, "x") + sent_by(6, 0, 1, "x") + sent_by(7, 0, 1, "x"));
    EXPECT_TRUE(counter_reads("jqq/unrouted", "3"));
    EXPECT_EQ(read((link / "jqq/receivers/0/frames-in").str()), "0");
}

TEST_F(PumpTest, OverheardFramesGoToHeardOnTheMainPumpOnly) {
    bind_device(link, "0", "5");
    bind_device(link, "1", "4", "in", false);
    start();
    auto heard = reader("jqq/5/heard");
    auto in = reader("jqq/5/in");
    // Destination 3 is not 0, where replies to this side go, so the frame counts as overheard.
    wire(sent_by(5, 3, 77, "to three"));
    EXPECT_EQ(next_record(*heard), pack_in(77, 0, bytes_of("to three")));
    EXPECT_TRUE(counter_reads("jqq/receivers/0/heard", "1"));
    // No wait is needed: the frame has already been delivered to heard and counted.
    EXPECT_EQ(in->read().status, infra::StreamRead::none);
    // Address 4 has no heard pipe.
    wire(sent_by(4, 3, 77, "x"));
    EXPECT_TRUE(counter_reads("jqq/receivers/0/unrouted", "1"));
}

TEST_F(PumpTest, APumpOfAnotherInputDeliversIntoItsOwnPipe) {
    bind_device(link, "0", "5", "in-2");
    // Input 2 without outgoing routes. The input number shows up in the key, the marker pump-2 and
    // the directory receivers/2.
    start(2, false);
    EXPECT_TRUE(pump_running("3:2"));
    EXPECT_EQ(read((link / "jqq/pump-2").str()), "cpp");
    auto in = reader("jqq/5/in-2");
    wire(sent_by(5, 0, 42, "stream"), "in/2");
    EXPECT_EQ(next_record(*in), pack_in(42, 0, bytes_of("stream")));
    // Overheard traffic is the main pump's.
    wire(sent_by(5, 3, 42, "x"), "in/2");
    EXPECT_TRUE(counter_reads("jqq/receivers/2/unrouted", "1"));
}

TEST_F(PumpTest, RecordsOfARouteLeaveAsFramesToItsAddress) {
    bind_device(link, "0", "5");
    ASSERT_TRUE(infra::unchecked::write(link / "jqq/5/out", pack_out(1, bytes_of("before"))));
    start();
    auto wire_out = reader("out/0");
    // Command 7, low byte first, with no payload. The length is given because the literal contains
    // a zero byte.
    ASSERT_TRUE(infra::unchecked::write(link / "jqq/5/out", std::string("\x07\x00", 2)));
    EXPECT_EQ(next_record(*wire_out), assemble(7, 5, {}));
    // One byte is too short for a command number, so the record becomes a tx-error and frames-out
    // stays at 1.
    ASSERT_TRUE(infra::unchecked::write(link / "jqq/5/out", "x"));
    EXPECT_TRUE(counter_reads("jqq/receivers/0/tx-errors", "1"));
    EXPECT_TRUE(counter_reads("jqq/frames-out", "1"));
    // What waited before the pump ran was not sent.
    EXPECT_EQ(wire_out->read().status, infra::StreamRead::none);
}

// Unlike a record waiting when the pump starts, one written to a route that appears while it runs
// must be sent, or the first command to a new device would be lost.
TEST_F(PumpTest, ARouteMadeLaterSendsWhatWasWrittenBeforeItWasNoticed) {
    start();
    auto wire_out = reader("out/0");
    ASSERT_TRUE(infra::unchecked::mkdirp(link / "jqq/6", nullptr, true));
    ASSERT_TRUE(infra::unchecked::make_stream_at(link / "jqq/6/in", 64, nullptr));
    ASSERT_TRUE(infra::unchecked::make_stream_at(link / "jqq/6/out", 64, nullptr));
    ASSERT_TRUE(infra::unchecked::write(link / "jqq/6/out", pack_out(3, bytes_of("early"))));
    ASSERT_TRUE(infra::unchecked::mkdirp(link / "dev/9", nullptr, true));
    // The address is made last, so the record is already waiting when the binding becomes
    // complete.
    ASSERT_TRUE(infra::unchecked::mkvalue(link / "dev/9/address", "6", nullptr));
    EXPECT_EQ(next_record(*wire_out), assemble(3, 6, bytes_of("early")));
}

// The revision of each counter a pump publishes, by its address under the link.
std::map<std::string, std::uint64_t> counter_revisions(const infra::path& link) {
    std::map<std::string, std::uint64_t> found;
    for (const char* name :
         {"frames-in", "frames-out", "unrouted", "heard", "dropped", "tx-errors", "tx-dropped", "rx-errors"}) {
        const std::string at = std::string("jqq/receivers/0/") + name;
        // A counter that does not exist yet is left out, so the size of the map tells how many
        // have been published.
        if (auto node = infra::resolve(link / at)) found[at] = node->node->revision().value_or(0);
    }
    for (const char* name : {"frames-in", "frames-out", "unrouted"})
        if (auto node = infra::resolve(link / "jqq" / name))
            found[std::string("jqq/") + name] = node->node->revision().value_or(0);
    return found;
}

// An idle link costs its watchers nothing: passes without traffic write no counter, and
// a frame rewrites only the counts it moved.
TEST_F(PumpTest, CountersAreWrittenOnlyWhenTheyChange) {
    bind_device(link, "0", "5");
    start();
    auto in = reader("jqq/5/in");
    std::map<std::string, std::uint64_t> before;
    ASSERT_TRUE(wait_until([&] {
        before = counter_revisions(link);
        // Eight counters of the receiver and three of the link.
        return before.size() == 11;
    })) << "the pump published "
        << before.size() << " of its 11 counters";
    auto passes = [&] { return pump_stats(key).value_or(PumpStats{}).wakes; };
    // A write of the link's state wakes the pump for a pass that finds no traffic.
    for (int pass = 0; pass < 4; ++pass) {
        // Read before the write, so a pass that follows at once is still noticed.
        const std::uint64_t from = passes();
        ASSERT_TRUE(infra::unchecked::write(link / "state", "connected"));
        ASSERT_TRUE(wait_until([&] { return passes() > from; })) << "the pump made no pass";
    }
    EXPECT_EQ(counter_revisions(link), before);

    wire(sent_by(5, 0, 9007, "serial"));
    EXPECT_EQ(next_record(*in), pack_in(9007, 0, bytes_of("serial")));
    // Both counts must have arrived before the second snapshot, or it could miss a revision still
    // to come.
    ASSERT_TRUE(counter_reads("jqq/frames-in", "1"));
    ASSERT_TRUE(counter_reads("jqq/receivers/0/frames-in", "1"));
    auto after = counter_revisions(link);
    for (const auto& [at, revision] : before) {
        // Matches two counters, the receiver's and the link's; the other nine must keep their
        // revisions.
        if (at.ends_with("/frames-in"))
            EXPECT_GT(after[at], revision) << at;
        else
            EXPECT_EQ(after[at], revision) << at;
    }
}

TEST_F(PumpTest, StartingTwiceIsOnePump) {
    start();
    // The second start succeeds as well, but adds no second entry.
    start();
    EXPECT_EQ(pump_list(), std::vector<std::string>{key});
    auto stats = pump_stats(key);
    ASSERT_TRUE(stats);
    EXPECT_FALSE(pump_stop("nosuch"));
    EXPECT_FALSE(pump_stats("nosuch"));
}

TEST_F(PumpTest, RefusalsOfStart) {
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/mnt/mem/nostate"), nullptr, true));
    EXPECT_EQ(pump_start(infra::path("/mnt/mem/nostate"), 0, 0, true).error(), "/mnt/mem/nostate: no such link");
    // A rfind from position 0 that returns 0 is a prefix test, so the wording after the path is
    // left open.
    EXPECT_EQ(pump_start(infra::path("/mnt/mem/absent"), 0, 0, true).error().rfind("/mnt/mem/absent: ", 0), 0u);
    EXPECT_EQ(pump_start(link, 7, 0, true).error(), "the protocol input or output is unavailable");
    // A refused start leaves nothing in the registry.
    EXPECT_TRUE(pump_list().empty());
}

TEST_F(PumpTest, StoppingJoinsAndTakesItsMarkerAlong) {
    start();
    start(1, false);
    EXPECT_EQ(read((link / "jqq/pump-1").str()), "cpp");
    EXPECT_TRUE(pump_stop(key));
    EXPECT_FALSE(pump_running(key));
    // Read without polling: pump_stop returns after the thread has ended and its marker is gone.
    EXPECT_FALSE(infra::exists(link / "jqq/pump"));
    EXPECT_EQ(read((link / "jqq/receivers/0/state").str()), "stopped");
    // The pump on input 1 of the same link is left running.
    EXPECT_EQ(read((link / "jqq/pump-1").str()), "cpp");
    EXPECT_FALSE(pump_stop(key));
}

TEST_F(PumpTest, ALinkThatDisconnectsEndsItsPump) {
    start();
    ASSERT_TRUE(infra::unchecked::write(link / "state", "disconnected"));
    // No one calls pump_stop here. The checks below do not poll, so the final state must be
    // written and the marker removed before pump_running turns false.
    EXPECT_TRUE(wait_until([&] { return !pump_running(key); }));
    EXPECT_EQ(read((link / "jqq/receivers/0/state").str()), "stopped");
    // A disconnect is an ordinary end and leaves no error text.
    EXPECT_EQ(read((link / "jqq/receivers/0/error").str()), "");
    EXPECT_FALSE(infra::exists(link / "jqq/pump"));
}

TEST_F(PumpTest, AFinishedInputEndsItsPump) {
    start();
    ASSERT_TRUE(infra::unchecked::finish_stream(link / "in/0"));
    EXPECT_TRUE(wait_until([&] { return !pump_running(key); }));
    EXPECT_EQ(read((link / "jqq/receivers/0/state").str()), "stopped");
}

TEST_F(PumpTest, AStaleHalfFrameGivesWayToTheFrameAfterIt) {
    bind_device(link, "0", "5");
    start();
    auto in = reader("jqq/5/in");
    // A header that claims more payload than ever comes, then a whole reply.
    std::string half = sent_by(5, 0, 1, std::string(200, 'h')).substr(0, 40);
    // The late frame lies inside the 200 bytes the cut header claims, so waiting for that payload
    // would swallow it.
    wire(half + sent_by(5, 0, 9007, "late"));
    EXPECT_EQ(next_record(*in), pack_in(9007, 0, bytes_of("late")));
}

TEST_F(PumpTest, CommandChannelOfRoutesAndOfPlainPipes) {
    bind_device(link, "0", "5");
    EXPECT_EQ(command_channel(link / "jqq/5/out", link / "jqq/5/in").error(),
              "the JQQ route has no command channel: start its pump first");
    auto plain = command_channel(link / "out/0", link / "in/0");
    ASSERT_TRUE(plain) << plain.error();
    start();
    auto routed = command_channel(link / "jqq/5/out", link / "jqq/5/in");
    ASSERT_TRUE(routed) << routed.error();
    // The same channel object means the same mutex, so a command sent through the route cannot
    // overlap one sent straight to the pipes.
    EXPECT_EQ(routed->get(), plain->get());
    // A device reaches its route through a link in its own subtree.
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/mnt/mem/device/jqq"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::symlink(link / "jqq/5", infra::path("/mnt/mem/device/jqq/frame"), nullptr));
    auto through = command_channel(infra::path("/mnt/mem/device/jqq/frame/out"),
                                   infra::path("/mnt/mem/device/jqq/frame/in"));
    ASSERT_TRUE(through) << through.error();
    // The channel is found by where the path leads, so going through the symlink gives the same
    // object.
    EXPECT_EQ(through->get(), plain->get());
}

TEST_F(PumpTest, RoutingSetUpTwiceIsTheSameAndAForeignChannelIsRefused) {
    auto first = setup_routing(link, 0, 0, true);
    ASSERT_TRUE(first) << first.error();
    auto again = setup_routing(link, 0, 0, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(first->get(), again->get());
    // With outgoing routes, a directory is tied to one output's channel; output 1 after output 0
    // is refused.
    EXPECT_EQ(setup_routing(link, 1, 1, true).error(),
              "this JQQ routing directory already has another command channel");
    // A set-up without outgoing routes does not compete for that channel and gets one of its own.
    auto inbound = setup_routing(link, 1, 0, false);
    ASSERT_TRUE(inbound);
    EXPECT_NE(inbound->get(), first->get());
}

// Threads starting, querying and stopping pumps of several links at once; every pump
// ends stopped and the registry is empty.
TEST_F(PumpTest, StartStopAndReapRaces) {
    std::vector<infra::path> links;
    for (int i = 0; i < 4; ++i) links.push_back(fake_link("/mnt/mem/race" + std::to_string(i), 2));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int round = 0; round < 20; ++round) {
                // Shifts by one link per round: thread 1 in round 3 uses link 0. Threads that fall
                // out of step meet on the same link.
                const auto& at = links[static_cast<std::size_t>((t + round) % 4)];
                const std::uint64_t in = static_cast<std::uint64_t>(round % 2);
                (void)pump_start(at, in, 0, in == 0);
                (void)pump_stats(pump_key(at, in));
                (void)pump_list();
                // Aims at the other input's pump, which another thread may just have started.
                // Results are ignored, since either outcome is legal in a race.
                if (round % 3 == 0) (void)pump_stop(pump_key(at, 1 - in));
                (void)pump_stop(pump_key(at, in));
            }
        });
    // Set once the threads are created, so that they begin close together.
    go = true;
    for (auto& thread : threads) thread.join();
    for (const auto& k : pump_list()) pump_stop(k);
    EXPECT_TRUE(pump_list().empty());
    for (const auto& at : links) EXPECT_FALSE(infra::exists(at / "jqq/pump"));
}

}  // namespace
}  // namespace jqqproto
