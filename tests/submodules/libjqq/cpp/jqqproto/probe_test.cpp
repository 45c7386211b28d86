/*
 * Runs address probes over a fake link and publishes identities through a stubbed device layer. A
 * probe writes one request to out/0 and reads in/0 until an acceptable reply, an error or the end
 * of its budget; a Responder plays the device where an answer is needed. The publishing cases set
 * the stub's switches, call publish_identity, and then look at the recorded calls, the device's
 * values and the number of releases.
 */
#include "submodules/libjqq/cpp/jqqproto/probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "infra/exec/verb_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/plugins/protocols/cpp/link_tree.hpp"
#include "tests/submodules/libjqq/cpp/jqqproto/fake_device.hpp"

namespace jqqproto {
namespace {

using protocol::testing::LinkTreeTest;
using protocol::testing::wait_until;

using testing::reply;
using testing::Responder;

class ProbeTest : public LinkTreeTest {
protected:
    infra::path link = fake_link("/mnt/mem/7");
    // The budget is in milliseconds: 3'600'001 is refused as more than one hour.
    infra::Result<DeviceIdentity> probe(unsigned address, std::int64_t budget = 2000,
                                        std::function<bool()> interrupted = {}) {
        return probe_address(link / "out/0", link / "in/0", address, budget, interrupted);
    }
    // Folds success and failure into one string, so a table row can expect either, such as "legacy
    // 12345" or "no answer".
    static std::string outcome(const infra::Result<DeviceIdentity>& r) {
        return r ? r->generation + " " + r->serial : r.error();
    }
};

// The arguments overlap on purpose to pin the order of the checks: a bad address is reported ahead
// of an interruption, and an interruption ahead of a bad budget.
TEST_F(ProbeTest, RefusalsBeforeAnythingIsSent) {
    auto yes = [] { return true; };
    EXPECT_EQ(outcome(probe(128, 1000, yes)), "an address must be between 0 and 127");
    EXPECT_EQ(outcome(probe(5, 0, yes)), "interrupted");
    EXPECT_EQ(outcome(probe(5, 0)), "probe budget must be positive and at most one hour");
    EXPECT_EQ(outcome(probe(5, 3'600'001)), "probe budget must be positive and at most one hour");
    auto reader = infra::unchecked::open_reader(link / "out/0", false);
    EXPECT_EQ(reader->read().status, infra::StreamRead::none);
}

// A reply that does not match is skipped and the wait goes on, but a matching reply with a bad
// payload is final: 20 bytes lie between the two layouts, so the length error comes back. Frames
// are put together from the byte stream, so a reply cut at bytes 5 and 11 still counts.
TEST_F(ProbeTest, AnswersThatCountAndAnswersThatDoNot) {
    struct Case {
        const char* name;
        unsigned address;
        std::vector<std::string> answer;
        std::string outcome;
    } cases[] = {
        {"the probed address", 5, {reply(5, "12345")}, "legacy 12345"},
        {"any source for the wildcard", 0, {reply(9, "999")}, "legacy 999"},
        {"another address is skipped", 3, {reply(5, "555")}, "no answer"},
        {"a refusal is skipped", 5, {reply(5, "12345", 2)}, "no answer"},
        {"other traffic first",
         5,
         {reply(5, "x", 0, 0, 1001), reply(5, "x", 0, 3), "junk", reply(5, "S1")},
         "legacy S1"},
        {"split over three records",
         5,
         {reply(5, "SPLIT").substr(0, 5), reply(5, "SPLIT").substr(5, 6), reply(5, "SPLIT").substr(11)},
         "legacy SPLIT"},
        {"a stale half frame is passed over",
         5,
         {reply(5, std::string(100, 'h')).substr(0, 20), "", reply(5, "LATE")},
         "legacy LATE"},
        {"an impossible length ends it at once",
         5,
         {reply(5, std::string(20, 'z'))},
         "invalid device identity length: expected 1-16 or at least 52 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Responder device(link, c.answer);
        // "no answer" has to sit out the whole budget, so it gets a short one; the other cases
        // return once their outcome is known, and 5000 is just slack for a slow machine.
        auto budget = std::string(c.outcome) == "no answer" ? 300 : 5000;
        EXPECT_EQ(outcome(probe(c.address, budget)), c.outcome);
        // One request per probe, even when replies were skipped: the probe does not send again
        // while it waits.
        EXPECT_EQ(device.requests(), 1);
        EXPECT_EQ(device.last_destination(), c.address);
    }
}

// An old reply from the right address must not pass for an answer to this probe, so reading starts
// at what arrives after the probe began.
TEST_F(ProbeTest, RepliesWrittenBeforeTheProbeAreNeverSeen) {
    ASSERT_TRUE(infra::unchecked::write(link / "in/0", reply(5, "OLD")));
    EXPECT_EQ(outcome(probe(5, 200)), "no answer");
}

TEST_F(ProbeTest, TheInputFinishingEndsIt) {
    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)infra::unchecked::finish_stream(link / "in/0");
    });
    // The budget is far longer than the 50 ms delay, so this error shows that the finished input
    // ended the wait, not the clock.
    EXPECT_EQ(outcome(probe(5, 10000)), "the link went");
    finisher.join();
}

TEST_F(ProbeTest, AHeldChannelRunsTheBudgetOutWithoutSending) {
    auto channel = command_channel(link / "out/0", link / "in/0");
    ASSERT_TRUE(channel);
    // Takes the mutex the probe itself needs; held must stay in scope until the probe has
    // returned.
    auto held = (*channel)->mutex->acquire(std::chrono::steady_clock::now() + std::chrono::seconds(1), {});
    ASSERT_TRUE(held);
    auto wire = infra::unchecked::open_reader(link / "out/0", true);
    // Waiting for the channel uses up the same budget, and the text differs from "no answer"
    // because no request went out.
    EXPECT_EQ(outcome(probe(5, 100)), "timeout waiting for the instance");
    EXPECT_EQ(wire->read().status, infra::StreamRead::none);
}

// The references give the stub's members short names. They bind to stub, so it is declared ahead
// of them.
class PublishTest : public ProbeTest {
protected:
    testing::PublishStub stub;
    std::vector<std::vector<std::string>>& calls = stub.calls;
    std::string& refusal = stub.refusal;
    bool& silent = stub.silent;
    bool& with_info = stub.with_info;
    bool& release_fails = stub.release_fails;
    std::atomic<int>& releases = stub.releases;
};

TEST_F(PublishTest, ALegacyIdentityBecomesADevice) {
    DeviceIdentity legacy{.generation = "legacy", .serial = "12345"};
    auto device = publish_identity(context, "a link", 0, legacy);
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(device->str(), "/dev/live/0");
    ASSERT_EQ(calls.size(), 1u);
    // The serial number goes with it: a device whose link ended is taken back by it.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/dev/bin/publish", "jqq", "a link", "0", "--serial=12345"}));
    auto meta = infra::unchecked::stat(infra::path("/dev/live/0"));
    // The caption is the text of device_label and the info value that of info_text, so a change to
    // either shows up here.
    EXPECT_EQ(meta.caption, "legacy S/N 12345");
    EXPECT_EQ(meta.section, "devices");
    EXPECT_EQ(meta.hint, "kept");
    EXPECT_EQ(read("/dev/live/0/info"), "serial: 12345\nmodel: 0\nfamily: 0\ngeneration: legacy\n");
    EXPECT_EQ(read("/dev/live/0/jqq/uuid"), "");
    EXPECT_EQ(read("/dev/live/0/jqq/firmware"), "");
    EXPECT_EQ(read("/dev/live/0/jqq/protocol"), "0");
    EXPECT_EQ(read("/dev/live/0/jqq/capabilities"), "0x00000000");
    // A second publication writes the facts again in place.
    legacy.serial = "777";
    ASSERT_TRUE(publish_identity(context, "a link", 0, legacy));
    EXPECT_EQ(infra::unchecked::stat(infra::path("/dev/live/0")).caption, "legacy S/N 777");
    EXPECT_EQ(releases, 0);
}

TEST_F(PublishTest, RefusalsOfTheDeviceLayerReleaseNothing) {
    DeviceIdentity id{.generation = "legacy", .serial = "1"};
    // The address is checked before the publish command is run, hence no recorded call.
    EXPECT_EQ(publish_identity(context, "0", 128, id).error(), "JQQ address must be between 0 and 127");
    EXPECT_TRUE(calls.empty());
    refusal = "this address is already bound with another protocol";
    EXPECT_EQ(publish_identity(context, "0", 1, id).error(), refusal);
    refusal.clear();
    silent = true;
    // A refusal with text is passed on unchanged; one without text gets this default. No device
    // was made in either case, so there is nothing to release.
    EXPECT_EQ(publish_identity(context, "0", 1, id).error(), "the device layer refused to publish identity");
    EXPECT_EQ(releases, 0);
}

// Once a device exists, a later failure must take it back, exactly once. If the release fails too,
// its note is appended to the first error, so the original cause is still reported.
TEST_F(PublishTest, AHalfPublishedDeviceIsReleased) {
    with_info = false;
    DeviceIdentity id{.generation = "legacy", .serial = "1"};
    auto failed = publish_identity(context, "0", 1, id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(releases, 1);
    release_fails = true;
    auto worse = publish_identity(context, "0", 1, id);
    ASSERT_FALSE(worse);
    EXPECT_EQ(worse.error(), failed.error() + "; identity cleanup incomplete at /dev/live/0");
}

}  // namespace
}  // namespace jqqproto
