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

namespace jqqproto {
namespace {

using protocol::testing::LinkTreeTest;
using protocol::testing::wait_until;

std::string reply(unsigned source, std::string_view payload, std::uint8_t error = 0, unsigned destination = 0,
                  std::uint16_t cmd = 9007) {
    return assemble_frame(cmd, static_cast<std::uint16_t>(source << 7 | destination), bytes_of(payload), error);
}

// A device on the fake link: every identity request written to out/0 is answered by
// writing the prepared records into in/0.
class Responder {
public:
    Responder(const infra::path& link, std::vector<std::string> answer) : link_(link), answer_(std::move(answer)) {
        reader_ = infra::open_reader(link / "out/0", true);
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    int requests() const { return requests_; }
    unsigned last_destination() const { return destination_; }

private:
    void serve() {
        while (!stop_) {
            auto got = reader_->read();
            if (got.status != infra::StreamRead::record) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            auto d = next_frame(bytes_of(got.bytes), false);
            if (!d.frame || d.frame->cmd != cmd_get_serial_no || text_of(d.frame->payload) != "\xC0") continue;
            destination_ = destination_of(d.frame->status);
            ++requests_;
            for (const auto& record : answer_) {
                if (record.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    continue;
                }
                (void)infra::write(link_ / "in/0", record);
            }
        }
    }

    infra::path link_;
    std::vector<std::string> answer_;
    std::unique_ptr<infra::StreamReader> reader_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<unsigned> destination_{0};
    std::thread thread_;
};

class ProbeTest : public LinkTreeTest {
protected:
    infra::path link = fake_link("/mnt/mem/7");
    infra::Result<DeviceIdentity> probe(unsigned address, std::int64_t budget = 2000,
                                        std::function<bool()> interrupted = {}) {
        return probe_address(link / "out/0", link / "in/0", address, budget, interrupted);
    }
    static std::string outcome(const infra::Result<DeviceIdentity>& r) {
        return r ? r->generation + " " + r->serial : r.error();
    }
};

TEST_F(ProbeTest, RefusalsBeforeAnythingIsSent) {
    auto yes = [] { return true; };
    EXPECT_EQ(outcome(probe(128, 1000, yes)), "an address must be between 0 and 127");
    EXPECT_EQ(outcome(probe(5, 0, yes)), "interrupted");
    EXPECT_EQ(outcome(probe(5, 0)), "probe budget must be positive and at most one hour");
    EXPECT_EQ(outcome(probe(5, 3'600'001)), "probe budget must be positive and at most one hour");
    auto reader = infra::open_reader(link / "out/0", false);
    EXPECT_EQ(reader->read().status, infra::StreamRead::none);
}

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
        auto budget = std::string(c.outcome) == "no answer" ? 300 : 5000;
        EXPECT_EQ(outcome(probe(c.address, budget)), c.outcome);
        EXPECT_EQ(device.requests(), 1);
        EXPECT_EQ(device.last_destination(), c.address);
    }
}

TEST_F(ProbeTest, RepliesWrittenBeforeTheProbeAreNeverSeen) {
    ASSERT_TRUE(infra::write(link / "in/0", reply(5, "OLD")));
    EXPECT_EQ(outcome(probe(5, 200)), "no answer");
}

TEST_F(ProbeTest, TheInputFinishingEndsIt) {
    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)infra::finish_stream(link / "in/0");
    });
    EXPECT_EQ(outcome(probe(5, 10000)), "the link went");
    finisher.join();
}

TEST_F(ProbeTest, AHeldChannelRunsTheBudgetOutWithoutSending) {
    auto channel = command_channel(link / "out/0", link / "in/0");
    ASSERT_TRUE(channel);
    auto held = (*channel)->mutex->acquire(std::chrono::steady_clock::now() + std::chrono::seconds(1), {});
    ASSERT_TRUE(held);
    auto wire = infra::open_reader(link / "out/0", true);
    EXPECT_EQ(outcome(probe(5, 100)), "timeout waiting for the instance");
    EXPECT_EQ(wire->read().status, infra::StreamRead::none);
}

// The device layer's publish verb as the tests need it: it binds a device under
// /dev/live with an info node and a release verb, or refuses as told.
class PublishTest : public ProbeTest {
protected:
    PublishTest() {
        EXPECT_TRUE(infra::mkdirp(infra::path("/dev/bin"), nullptr, true));
        EXPECT_TRUE(infra::mkdirp(infra::path("/dev/live"), nullptr, true));
        auto verb = std::make_shared<infra::VerbNode>(
            "<protocol> <link> [address] — bind",
            [this](infra::ExecContext& c, const std::vector<std::string>& words) -> std::expected<int, std::string> {
                std::lock_guard lock(mutex);
                calls.push_back(words);
                if (!refusal.empty()) return infra::fail(refusal);
                if (silent) return 0;
                infra::path device("/dev/live/0");
                if (!infra::exists(device)) {
                    (void)infra::mkdirp(device / "bin", nullptr, true);
                    if (with_info) (void)infra::mkvalue(device / "info", "", nullptr);
                    infra::Meta meta;
                    meta.hint = "kept";
                    (void)infra::set_meta(device, meta);
                    (void)infra::insert(device / "bin/release",
                                        std::make_shared<infra::VerbNode>(
                                            "— release",
                                            [this](infra::ExecContext&,
                                                   const std::vector<std::string>&) -> std::expected<int, std::string> {
                                                ++releases;
                                                if (release_fails) return 1;
                                                (void)infra::remove(infra::path("/dev/live/0/bin/release"));
                                                return 0;
                                            }),
                                        nullptr);
                }
                return c.answer(device);
            });
        EXPECT_TRUE(infra::insert(infra::path("/dev/bin/publish"), verb, nullptr));
    }
    ~PublishTest() override { (void)infra::remove(infra::path("/dev/bin/publish")); }

    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
    std::string refusal;
    bool silent = false;
    bool with_info = true;
    bool release_fails = false;
    int releases = 0;
};

TEST_F(PublishTest, ALegacyIdentityBecomesADevice) {
    DeviceIdentity legacy{.generation = "legacy", .serial = "12345"};
    auto device = publish_identity(context, "a link", 0, legacy);
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(device->str(), "/dev/live/0");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/dev/bin/publish", "jqq", "a link", "0"}));
    auto meta = infra::stat(infra::path("/dev/live/0"));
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
    EXPECT_EQ(infra::stat(infra::path("/dev/live/0")).caption, "legacy S/N 777");
    EXPECT_EQ(releases, 0);
}

TEST_F(PublishTest, RefusalsOfTheDeviceLayerReleaseNothing) {
    DeviceIdentity id{.generation = "legacy", .serial = "1"};
    EXPECT_EQ(publish_identity(context, "0", 128, id).error(), "JQQ address must be between 0 and 127");
    EXPECT_TRUE(calls.empty());
    refusal = "this address is already bound with another protocol";
    EXPECT_EQ(publish_identity(context, "0", 1, id).error(), refusal);
    refusal.clear();
    silent = true;
    EXPECT_EQ(publish_identity(context, "0", 1, id).error(), "the device layer refused to publish identity");
    EXPECT_EQ(releases, 0);
}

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
