// Snapshots of an agent session: value copies and region pins, their windows, the limit
// of eight, idle expiry and what a release of control takes.
#include <gtest/gtest.h>

#include <string>

#include "tests/plugins/mcp/cpp/mcp/tools_fixture.hpp"

namespace mcp {
namespace {

using testing::eventually;

// Short forms of the zaq_snapshot calls, plus a look at the region itself to see pins from the
// producer's side. Time is the fixture's now_ns, moved by hand, so expiry needs no sleeping.
class Snapshots : public testing::ToolsTree {
protected:
    std::string open(const std::string& address) {
        return result("zaq_snapshot", {{"action", "open"}, {"path", address}}).at("id");
    }
    // The extra arguments are taken by value and completed here, so action and id overwrite any
    // given under those names.
    json read(const std::string& id, json more = json::object()) {
        more["action"] = "read";
        more["id"] = id;
        return result("zaq_snapshot", more);
    }
    // Gives the error code of a read, so use it only on an id expected to be gone.
    std::string absent(const std::string& id) {
        return failure("zaq_snapshot", {{"action", "read"}, {"id", id}}).at("code");
    }
    // A failed ASSERT in a helper leaves only the helper, and the test goes on after it.
    void seal_region() {
        ASSERT_EQ(infra::region_at(infra::path("/data/region"))->seal(), infra::RegionState::complete);
    }
    // Counts the readers that hold the capture, which is how a pin and its release become visible.
    std::uint64_t readers() { return infra::region_at(infra::path("/data/region"))->status().readers; }
    static constexpr std::int64_t second = 1'000'000'000;
};

TEST_F(Snapshots, AValueCopyKeepsItsBytesWhileTheValueChanges) {
    // Sizes and offsets come back as decimal strings, but counts such as bytes and nextOffset as
    // numbers. An offset may be sent in either form.
    const json opened = result("zaq_snapshot", {{"action", "open"}, {"path", "/data/text"}});
    EXPECT_EQ(opened.at("size"), "11");
    EXPECT_EQ(opened.at("pinsProducer"), false);
    EXPECT_EQ(opened.at("idleExpirySeconds"), 60);
    EXPECT_FALSE(opened.contains("position"));
    EXPECT_EQ(opened.at("node").at("size"), "11");
    const std::string id = opened.at("id");
    // Written after the open, so the reads below match only if they come from the copy.
    ASSERT_TRUE(infra::unchecked::write(infra::path("/data/text"), "something else entirely"));

    const json first = read(id, {{"limit", 5}, {"encoding", "utf8"}});
    EXPECT_EQ(first.at("data"), "hello");
    EXPECT_EQ(first.at("eof"), false);
    EXPECT_EQ(first.at("nextOffset"), 5);
    // An offset equal to the size, 11, is a valid empty read at the end; 12 is refused.
    const json end = read(id, {{"offset", "11"}});
    EXPECT_EQ(end.at("bytes"), 0);
    EXPECT_EQ(end.at("data"), "");
    EXPECT_EQ(end.at("eof"), true);
    EXPECT_EQ(end.at("offset"), "11");
    EXPECT_EQ(failure("zaq_snapshot", {{"action", "read"}, {"id", id}, {"offset", 12}}).at("code"),
              "offset_out_of_range");

    EXPECT_EQ(result("zaq_snapshot", {{"action", "close"}, {"id", id}}).at("closed"), true);
    EXPECT_EQ(absent(id), "snapshot_absent");
    // A missing argument is a protocol error, whereas an unknown id is an ordinary tool failure
    // with a code.
    EXPECT_EQ(rpc_error("zaq_snapshot", {{"action", "read"}}), "missing action argument: id");
}

TEST_F(Snapshots, ValuesNeedAKnownSizeOfAtMostOneMebibyte) {
    // 1048576 bytes is the last size accepted, and one more is refused.
    value("/data/mebibyte", std::string(1048576, 'm'));
    value("/data/more", std::string(1048577, 'm'));
    EXPECT_EQ(result("zaq_snapshot", {{"action", "open"}, {"path", "/data/mebibyte"}}).at("size"), "1048576");
    EXPECT_EQ(failure("zaq_snapshot", {{"action", "open"}, {"path", "/data/more"}}).at("code"), "snapshot_size");
    EXPECT_EQ(failure("zaq_snapshot", {{"action", "open"}, {"path", "/data/odd"}}).at("code"), "snapshot_size");
    // A stale expectedRevision makes the open fail instead of copying a value the caller has not
    // seen.
    const json stale = failure("zaq_snapshot",
                               {{"action", "open"}, {"path", "/data/text"}, {"expectedRevision", "999"}});
    EXPECT_EQ(stale.at("code"), "revision_changed");
}

TEST_F(Snapshots, EightAtATime) {
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(open("/data/text"));
    const json ninth = failure("zaq_snapshot", {{"action", "open"}, {"path", "/data/text"}});
    EXPECT_EQ(ninth.at("code"), "snapshot_limit");
    EXPECT_EQ(ninth.at("message"), "8 snapshots are open");
    (void)result("zaq_snapshot", {{"action", "close"}, {"id", ids[3]}});
    // Closing one from the middle frees a place; it need not be the newest or the oldest.
    EXPECT_NO_THROW((void)open("/data/text"));
}

TEST_F(Snapshots, UseKeepsASnapshotAndSixtyIdleSecondsEndIt) {
    const std::string kept = open("/data/text");
    const std::string left = open("/data/text");
    // Reads come at 50, 100 and 150 seconds. Each restarts the 60 idle seconds of the kept
    // snapshot, while the other has been idle for 150 by the end.
    for (int i = 0; i < 3; ++i) {
        now_ns += 50 * second;
        EXPECT_EQ(read(kept).at("bytes"), 11) << "read " << i;
    }
    EXPECT_EQ(absent(left), "snapshot_absent");
    now_ns += 61 * second;
    tools->expire_idle();
    EXPECT_EQ(absent(kept), "snapshot_absent");
}

// Control is checked before the state of the region, so the unsealed refusal appears only after
// acquire.
TEST_F(Snapshots, RegionPinsNeedControlAndASealedCapture) {
    EXPECT_EQ(failure("zaq_snapshot", {{"action", "open"}, {"path", "/data/region"}}).at("code"), "control_required");
    acquire();
    const json unsealed = failure("zaq_snapshot", {{"action", "open"}, {"path", "/data/region"}});
    EXPECT_EQ(unsealed.at("code"), "snapshot_unavailable");
    EXPECT_EQ(unsealed.at("message"), "seal a complete region before acquiring a region view");

    seal_region();
    const json pinned = result("zaq_snapshot", {{"action", "open"}, {"path", "/data/region"}});
    EXPECT_EQ(pinned.at("pinsProducer"), true);
    EXPECT_EQ(pinned.at("size"), "16");
    EXPECT_TRUE(pinned.at("position").at("generation").is_string());
    const std::string pin = pinned.at("id");
    // The region holds 16 bytes, so offset 10 leaves the last 6.
    EXPECT_EQ(read(pin, {{"offset", 10}, {"encoding", "utf8"}}).at("data"), "abcdef");
    EXPECT_EQ(readers(), 1u) << "the capture stays pinned while the snapshot lives";

    const std::string copy = open("/data/text");
    (void)result("zaq_control", {{"action", "release"}});
    // The release finishes in the background, so the test waits for it before asking for the pin.
    ASSERT_TRUE(eventually([&] { return releases.load() == 1; })) << "control never released";
    EXPECT_EQ(absent(pin), "snapshot_absent");
    EXPECT_EQ(read(copy).at("bytes"), 11) << "a value copy outlives control";
    // The release drains before it ends the pins, so the capture is let go a moment after.
    EXPECT_TRUE(eventually([&] { return readers() == 0u; })) << "the capture stayed pinned after control went";
}

}  // namespace
}  // namespace mcp
