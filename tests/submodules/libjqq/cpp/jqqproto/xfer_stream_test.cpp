/*
 * Exercises a transfer stage from the outside, through its nodes, its two output streams and its
 * counters. Records framed with pack_in go into a source stream linked at src/0; the stage checks
 * the sub-header and pours the samples either into its own out or, when dst/0 is linked, into a
 * region or a ring of regions, with a line on done for a group it closes. The fixture holds one
 * stage path and one source stream, so a test makes the stage, links its ends, opens its readers
 * and then sends. take() is called right after a write, so the effects can be checked on the next
 * line without waiting.
 */
#include "submodules/libjqq/cpp/jqqproto/xfer_stream.hpp"

#include <gtest/gtest.h>

#include <array>

#include "infra/host/region_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/schema/registry.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "tests/comm/comm_fixture.hpp"

namespace jqqproto {
namespace {

using comm::testing::wait_until;
using infra::path;
using schema::FieldType;

// Shared by chunk_table and narrow_table, so the two descriptors differ in field layout and not in
// the event they listen to.
constexpr std::uint16_t chunk_event = 5001;
constexpr std::uint16_t plain_event = 5002;

// Four u32 fields back to back at 0, 4, 8 and 12, which is the order in which chunk() writes them.
// A stage accepts these names and widths for grouping.
constexpr std::array<schema::FieldDescriptor, 4> chunk_fields{{
    {.name = "id", .type = FieldType::u32, .offset = 0, .size = 4},
    {.name = "pos", .type = FieldType::u32, .offset = 4, .size = 4},
    {.name = "len", .type = FieldType::u32, .offset = 8, .size = 4},
    {.name = "tot_len", .type = FieldType::u32, .offset = 12, .size = 4},
}};
// The same names and total size, but pos is a u16. That one narrower field is enough for make() to
// refuse the descriptor.
constexpr std::array<schema::FieldDescriptor, 4> narrow_fields{{
    {.name = "id", .type = FieldType::u32, .offset = 0, .size = 4},
    {.name = "pos", .type = FieldType::u16, .offset = 4, .size = 2},
    {.name = "len", .type = FieldType::u32, .offset = 8, .size = 4},
    {.name = "tot_len", .type = FieldType::u32, .offset = 12, .size = 4},
}};
// Without id, pos, len and tot_len there is nothing to group by: the stage strips the header and
// pours the rest, and a request on this table is refused.
constexpr std::array<schema::FieldDescriptor, 1> plain_fields{{
    {.name = "seq", .type = FieldType::u32, .offset = 0, .size = 4},
}};
const schema::StructDescriptor chunk_table{.name = "chunk", .size = 16, .fields = chunk_fields};
const schema::StructDescriptor narrow_table{.name = "narrow", .size = 16, .fields = narrow_fields};
// The size is the number of bytes stripped from the front, so in "seq0samples" the four characters
// "seq0" are the header and "samples" is what comes out.
const schema::StructDescriptor plain_table{.name = "plain", .size = 4, .fields = plain_fields};

// The fixture's constructor runs for each test, while the static local runs the registrations once
// per process.
void register_descriptors() {
    static const bool once = [] {
        schema::register_descriptor({"xt/chunk", &chunk_table, 0, 0, chunk_event});
        schema::register_descriptor({"xt/narrow", &narrow_table, 0, 0, chunk_event});
        schema::register_descriptor({"xt/plain", &plain_table, 0, 0, plain_event});
        // Registered with 100 in the third place and no event number. It stands for a block that
        // is asked for, which make() turns away as a stream's sub-header.
        schema::register_descriptor({"xt/asked", &plain_table, 100, 0, 0});
        return true;
    }();
    (void)once;
}

// Low byte first, whatever the host's byte order: 300 is 0x12C and goes out as 2C 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An inbound record of the chunk event with samples of the letter given.
std::string chunk(std::uint32_t id, std::uint32_t pos, std::uint32_t len, std::uint32_t tot, char fill = 'x',
                  std::uint8_t error = 0) {
    // The length in the header is also the number of samples appended, so the two agree in these
    // records. A bad chunk is made through its range instead, for example position 0 and length 4
    // against a total of 3.
    std::string payload;
    for (auto v : {id, pos, len, tot}) put_u32(payload, v);
    payload.append(len, fill);
    return pack_in(chunk_event, error, bytes_of(payload));
}

// Keeps one stage path and one source stream per test. A second stage can be made at the same path
// only after the first one's node is removed.
class XferTest : public comm::testing::CommTest {
protected:
    XferTest() {
        register_descriptors();
        EXPECT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem"), nullptr, true));
        source = *infra::unchecked::make_stream_at(path("/mnt/mem/src"), 4096, nullptr);
    }

    // A refusal is recorded as a failed expectation but the null pointer is still returned, so
    // callers assert on the result before using it.
    std::shared_ptr<XferStream> make(const std::string& descriptor = "xt/chunk",
                                     std::optional<XferStream::Request> request = std::nullopt) {
        std::string error;
        auto stage = XferStream::make(at, descriptor, error, request);
        EXPECT_TRUE(stage) << error;
        return stage;
    }
    // An entry that is already a link is removed first, which lets a test aim src/0 or dst/0
    // somewhere else by calling this again.
    void link(const std::string& entry, const std::string& target) {
        if (infra::is_link(at / entry)) {
            EXPECT_TRUE(infra::unchecked::remove(at / entry));
        }
        EXPECT_TRUE(infra::unchecked::symlink(path(target), at / entry, nullptr));
    }
    // take() runs on the test's own thread after the write, so counters, nodes and readers can be
    // checked as soon as this returns. A failed ASSERT here leaves this helper only, not the test
    // that called it.
    void send(XferStream& stage, const std::string& record) {
        ASSERT_TRUE(source->write(record));
        stage.take();
    }
    // Reads until nothing is left. A status other than record or none is shown as "<cleared>", so
    // one vector comparison covers the samples, the interruptions and their order.
    std::vector<std::string> drain(infra::StreamReader& reader) {
        std::vector<std::string> got;
        for (auto r = reader.read(); r.status != infra::StreamRead::none; r = reader.read())
            got.push_back(r.status == infra::StreamRead::record ? r.bytes : "<cleared>");
        return got;
    }
    std::string node(std::string_view name) { return read((at / name).str()); }
    // A size of 0 makes a region that takes its size from the first group poured into it; see
    // AHoleSealsTornAndAnAutoRegionKeepsItsFirstSize.
    std::shared_ptr<infra::Region> region(const std::string& address, std::uint64_t size) {
        EXPECT_TRUE(infra::make_region(path(address), size, nullptr, infra::RegionBacking::memory));
        return infra::region_at(path(address));
    }

    const path at{"/mnt/mem/x"};
    std::shared_ptr<infra::StreamNode> source;
};

TEST_F(XferTest, MakeRefusesAndLeavesNothingBehind) {
    struct Case {
        std::string descriptor;
        std::optional<XferStream::Request> request;
        std::string error;
    } cases[] = {
        {"xt/none", {}, "xt/none: no such descriptor"},
        {"xt/asked", {}, "xt/asked: that block is asked for, not sent — a stream's sub-header arrives as an event"},
        {"xt/narrow", {}, "transfer grouping requires four scalar u32 fields within the header"},
        {"xt/plain", XferStream::Request{1, 10},
         "a requested transfer needs a positive byte count and id/pos/len/tot_len fields"},
        {"xt/chunk", XferStream::Request{1, 0},
         "a requested transfer needs a positive byte count and id/pos/len/tot_len fields"},
    };
    // The cases share one path, so a refused stage that left its node behind would be caught here,
    // before it could make the next case fail for the wrong reason.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(XferStream::make(at, c.descriptor, error, c.request)) << c.descriptor;
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(infra::exists(at)) << c.descriptor;
    }
    std::string error;
    EXPECT_FALSE(XferStream::make(path("/mnt/nowhere/x"), "xt/chunk", error));
    EXPECT_FALSE(error.empty());
    // The returned pointer is dropped at once. The stage lives on through its node, so the name
    // stays taken and kind can still be read.
    ASSERT_TRUE(make());
    EXPECT_FALSE(XferStream::make(at, "xt/chunk", error)) << "the name is taken";
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(node("kind"), "xfer");
}

TEST_F(XferTest, NodesOfAFreshStage) {
    // With a request the stage starts as "waiting" and shows the id it wants; a stage on xt/plain
    // without one starts as "ready".
    auto stage = make("xt/chunk", XferStream::Request{7, 4096});
    ASSERT_TRUE(stage);
    EXPECT_EQ(node("block"), "xt/chunk");
    EXPECT_EQ(node("event"), "5001");
    EXPECT_EQ(node("ctrl/on"), "1");
    EXPECT_EQ(node("state"), "waiting");
    EXPECT_EQ(node("request-id"), "7");
    for (const char* counter : {"frames", "bytes", "dropped", "lost", "torn"}) EXPECT_EQ(node(counter), "0");
    EXPECT_EQ(infra::unchecked::write(at / "kind", "other").error(),
              "what a stage is is not editable — make another one");
    EXPECT_EQ(infra::unchecked::stat(at).hint, "a stage: xt/chunk messages in, payloads without the sub-header out");
    EXPECT_TRUE(infra::unchecked::stat(at / "state").readonly);
    EXPECT_TRUE(infra::is_stream(at / "out"));
    EXPECT_TRUE(infra::is_stream(at / "done"));
}

TEST_F(XferTest, StripsTheSubHeaderIntoOut) {
    // Written before the stage exists and is linked. The first drain below returns just "samples",
    // which shows that a stage does not pour what was in the source before it.
    ASSERT_TRUE(source->write(pack_in(plain_event, 0, bytes_of("seq0early"))));
    auto stage = make("xt/plain");
    ASSERT_TRUE(stage);
    EXPECT_EQ(node("state"), "ready");
    link("src/0", "/mnt/mem/src");
    auto out = infra::unchecked::open_reader(at / "out", false);
    ASSERT_TRUE(out);
    send(*stage, pack_in(plain_event, 0, bytes_of("seq0samples")));
    EXPECT_EQ(drain(*out), (std::vector<std::string>{"samples"}));
    send(*stage, pack_in(9999, 0, bytes_of("seq0other")));
    send(*stage, pack_in(plain_event, 0, bytes_of("seq0")));   // header only
    send(*stage, pack_in(plain_event, 0, bytes_of("seq0s")));  // one sample byte
    // One byte is too short to unpack as a record. It counts as dropped, yet no "<cleared>"
    // follows the "s" in out.
    send(*stage, std::string("\x01", 1));
    EXPECT_EQ(drain(*out), (std::vector<std::string>{"<cleared>", "s"})) << "a header alone interrupts";
    auto c = stage->counters();
    // Two frames were poured, "samples" and "s", which makes 7 + 1 = 8 bytes. The three dropped
    // are the foreign event, the bare header and the one-byte record.
    EXPECT_EQ(c.frames, 2U);
    EXPECT_EQ(c.bytes, 8U);
    EXPECT_EQ(c.dropped, 3U);
    EXPECT_EQ(node("state"), "ready");

    // The same event with its error byte set: the payload is not poured, out is interrupted and
    // the stage goes to "failed".
    send(*stage, pack_in(plain_event, 1, bytes_of("seq0broken")));
    EXPECT_EQ(drain(*out), (std::vector<std::string>{"<cleared>"}));
    EXPECT_EQ(node("state"), "failed");
    EXPECT_EQ(node("error"), "the data event reports a device error");
}

TEST_F(XferTest, ChunksOutOfStepCountAsLostAndResetOut) {
    auto stage = make();
    ASSERT_TRUE(stage);
    link("src/0", "/mnt/mem/src");
    auto out = infra::unchecked::open_reader(at / "out", false);
    // In step means that a chunk starts where the last one ended, or that the next id starts at 0
    // once the group is full: 7 covers 0 to 10 and 10 to 20 of 20, then 8 begins.
    send(*stage, chunk(7, 0, 10, 20, 'a'));
    send(*stage, chunk(7, 10, 10, 20, 'b'));
    send(*stage, chunk(8, 0, 5, 5, 'c'));
    EXPECT_EQ(stage->counters().lost, 0U);
    EXPECT_EQ(drain(*out), (std::vector<std::string>{std::string(10, 'a'), std::string(10, 'b'), "ccccc"}));
    // Id 9 never came, so one loss is counted. The chunk itself is whole, so its samples still
    // follow the interruption.
    send(*stage, chunk(10, 0, 5, 5, 'd'));
    EXPECT_EQ(stage->counters().lost, 1U);
    EXPECT_EQ(drain(*out), (std::vector<std::string>{"<cleared>", "ddddd"}));
    send(*stage, chunk(11, 0, 4, 3));  // runs past its total: not written
    EXPECT_EQ(stage->counters().dropped, 1U);
    EXPECT_EQ(drain(*out), (std::vector<std::string>{"<cleared>"}));
}

TEST_F(XferTest, PouringOffDropsAndOnlyAFalseFlagInterrupts) {
    auto stage = make();
    ASSERT_TRUE(stage);
    link("src/0", "/mnt/mem/src");
    auto out = infra::unchecked::open_reader(at / "out", false);
    send(*stage, chunk(1, 0, 3, 3));
    // Text that does not read as a flag must leave the stream alone, so the drain finds the first
    // chunk's record and no "<cleared>" after it.
    ASSERT_TRUE(infra::unchecked::write(at / "ctrl/on", "maybe"));
    stage->take();
    EXPECT_EQ(drain(*out).size(), 1U) << "a text that is no flag does not interrupt";
    ASSERT_TRUE(infra::unchecked::write(at / "ctrl/on", "off"));
    stage->take();
    EXPECT_EQ(drain(*out), (std::vector<std::string>{"<cleared>"}));
    // Arrives while pouring is off, so frames stays at 1 and these samples do not come out later.
    send(*stage, chunk(2, 0, 3, 3));
    EXPECT_EQ(stage->counters().frames, 1U);
    ASSERT_TRUE(infra::unchecked::write(at / "ctrl/on", "1"));
    send(*stage, chunk(3, 0, 3, 3));
    EXPECT_EQ(stage->counters().frames, 2U);
}

TEST_F(XferTest, SourceRelinkedInterruptsAndTheSameSourceDoesNot) {
    auto stage = make();
    ASSERT_TRUE(stage);
    link("src/0", "/mnt/mem/src");
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/other"), 16, nullptr));
    auto out = infra::unchecked::open_reader(at / "out", false);
    send(*stage, chunk(1, 0, 3, 3));
    // The link is removed and made again with the same target. The stage goes by the stream it
    // reaches, not by the link, so out is not interrupted.
    link("src/0", "/mnt/mem/src");
    stage->take();
    EXPECT_EQ(drain(*out).size(), 1U);
    link("src/0", "/mnt/mem/other");
    stage->take();
    EXPECT_EQ(drain(*out), (std::vector<std::string>{"<cleared>"}));
    // Written by path, because send() writes to the fixture's own source, which the stage no
    // longer reads.
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/other"), chunk(2, 0, 3, 3, 'o')));
    stage->take();
    EXPECT_EQ(drain(*out), (std::vector<std::string>{"ooo"}));

    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/value"), "1", nullptr));
    link("src/0", "/mnt/mem/value");
    stage->take();
    EXPECT_EQ(node("state"), "failed");
    EXPECT_EQ(node("error"), "src/0 must expose a stream");
}

TEST_F(XferTest, RingSlotsByIdAndAGrownRing) {
    auto stage = make();
    ASSERT_TRUE(stage);
    ASSERT_TRUE(infra::make_region_ring(path("/mnt/mem/ring"), 3, 10, nullptr, infra::RegionBacking::memory));
    link("dst/0", "/mnt/mem/ring");
    link("src/0", "/mnt/mem/src");
    auto done = infra::unchecked::open_reader(at / "done", false);
    // The slot is the id modulo the number of regions: 3, 4 and 5 in a ring of 3 go to slots 0, 1
    // and 2, filled with 'd', 'e' and 'f'.
    for (std::uint32_t id : {3, 4, 5}) send(*stage, chunk(id, 0, 10, 10, static_cast<char>('a' + id)));
    auto lines = drain(*done);
    ASSERT_EQ(lines.size(), 3U);
    for (int slot = 0; slot < 3; ++slot) {
        auto words = infra::split_words(lines[slot]);
        ASSERT_EQ(words.size(), 6U) << lines[slot];
        EXPECT_EQ(words[0], std::to_string(slot + 3));
        EXPECT_EQ(words[1], "/mnt/mem/ring/" + std::to_string(slot));
        EXPECT_EQ(words[2], "10");
        EXPECT_EQ(words[3], "complete");
        EXPECT_EQ(infra::region_at(path(words[1]))->read_window(0, 10).value(),
                  std::string(10, static_cast<char>('a' + slot + 3)));
    }
    EXPECT_EQ(node("state"), "complete");

    // 8 % 3 is slot 2. With 5 of 10 bytes received the group is still open when the ring grows.
    send(*stage, chunk(8, 0, 5, 10));  // half a group in slot 2
    ASSERT_TRUE(infra::make_region(path("/mnt/mem/ring/3"), 10, nullptr, infra::RegionBacking::memory));
    stage->take();
    EXPECT_EQ(stage->counters().lost, 1U) << "re-aiming abandons the open group";
    EXPECT_EQ(infra::split_words(drain(*done).at(0)).at(3), "torn");
    // Id 7 tells the two ring sizes apart: with three regions it would go to slot 1, with four it
    // goes to slot 3.
    send(*stage, chunk(7, 0, 10, 10));
    EXPECT_EQ(infra::split_words(drain(*done).at(0)).at(1), "/mnt/mem/ring/3") << "7 % 4 is slot 3";

    // Slot names are compared as numbers, so "03" collides with "3" and the whole directory stops
    // being a valid ring.
    ASSERT_TRUE(infra::make_region(path("/mnt/mem/ring/03"), 10, nullptr, infra::RegionBacking::memory));
    stage->take();
    EXPECT_EQ(node("state"), "failed") << "03 and 3 are one number";
    EXPECT_EQ(node("error"), "dst/0 must resolve to a stream, region, or nonempty numeric region ring");
}

TEST_F(XferTest, AHoleSealsTornAndAnAutoRegionKeepsItsFirstSize) {
    auto stage = make();
    ASSERT_TRUE(stage);
    region("/mnt/mem/cap", 0);
    link("dst/0", "/mnt/mem/cap");
    link("src/0", "/mnt/mem/src");
    auto done = infra::unchecked::open_reader(at / "done", false);
    send(*stage, chunk(5, 0, 100, 300));
    // Leaves a hole from 100 to 200. The stage stays "receiving", and the group is closed as torn
    // only when id 6 arrives. Its done line reports 100 bytes received, the run before the hole,
    // although 200 bytes of samples were sent.
    send(*stage, chunk(5, 200, 100, 300));
    EXPECT_EQ(node("state"), "receiving");
    send(*stage, chunk(6, 0, 100, 300));
    auto c = stage->counters();
    EXPECT_EQ(c.lost, 1U);
    EXPECT_EQ(c.torn, 1U);
    auto words = infra::split_words(drain(*done).at(0));
    EXPECT_EQ(words[0], "5");
    EXPECT_EQ(words[2], "100");
    EXPECT_EQ(words[3], "torn");
    send(*stage, chunk(6, 100, 200, 300));
    EXPECT_EQ(infra::split_words(drain(*done).at(0)).at(3), "complete");
    send(*stage, chunk(6, 100, 200, 300));
    EXPECT_TRUE(drain(*done).empty()) << "a chunk of a finished group leaves no line";
    EXPECT_EQ(stage->counters().dropped, 1U);
    // The region was empty until id 5 set its size to 300. It keeps that size, so a group with a
    // total of 400 fails the stage instead of growing the region.
    send(*stage, chunk(9, 0, 10, 400));
    EXPECT_EQ(node("error"), "region capacity must equal the transfer total");
    EXPECT_EQ(node("state"), "failed");
}

TEST_F(XferTest, ARequestedTransferCompletesOnceOrFails) {
    {
        auto stage = make("xt/chunk", XferStream::Request{7, 1000});
        ASSERT_TRUE(stage);
        region("/mnt/mem/cap", 1000);
        link("dst/0", "/mnt/mem/cap");
        link("src/0", "/mnt/mem/src");
        auto done = infra::unchecked::open_reader(at / "done", false);
        // A chunk with another id is dropped without disturbing the request, so the two chunks of
        // id 7 that follow still complete it: 600 + 400 = 1000.
        send(*stage, chunk(8, 0, 600, 1000));
        EXPECT_EQ(stage->counters().dropped, 1U) << "another id";
        send(*stage, chunk(7, 0, 600, 1000));
        EXPECT_EQ(node("state"), "receiving");
        send(*stage, chunk(7, 600, 400, 1000));
        EXPECT_EQ(node("state"), "complete");
        EXPECT_EQ(drain(*done).size(), 1U);
        // Once the request is complete, a repeat of its first chunk neither reopens the region nor
        // adds a second line to done.
        send(*stage, chunk(7, 0, 600, 1000));
        EXPECT_EQ(node("state"), "complete");
        EXPECT_TRUE(drain(*done).empty());
        // The stage's node has to go before the cases below can make their own stages at the same
        // path.
        EXPECT_TRUE(infra::unchecked::remove(at));
    }
    struct Case {
        const char* what;
        const char* dst;  // a region of 1000 bytes, a ring, or a stream
        std::vector<std::string> chunks;
        bool relink;
        std::string error;
    } cases[] = {
        {"the second chunk first",
         "region",
         {chunk(7, 600, 400, 1000)},
         false,
         "requested transfer has an unexpected length, offset or duplicate chunk"},
        {"a ring",
         "ring",
         {chunk(7, 0, 600, 1000)},
         false,
         "link a fresh, empty region of the requested size to dst/0 before requesting data"},
        {"a stream",
         "stream",
         {chunk(7, 0, 600, 1000)},
         false,
         "link a fresh, empty region of the requested size to dst/0 before requesting data"},
        {"relinked", "region", {chunk(7, 0, 600, 1000)}, true, "the requested transfer destination was changed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto stage = make("xt/chunk", XferStream::Request{7, 1000});
        ASSERT_TRUE(stage);
        // Destinations stay in the tree from one case to the next, so each gets a numbered name;
        // only the stage's path is reused.
        const std::string dst = "/mnt/mem/dst" + std::to_string(n++);
        if (std::string(c.dst) == "region")
            region(dst, 1000);
        else if (std::string(c.dst) == "ring")
            ASSERT_TRUE(infra::make_region_ring(path(dst), 2, 1000, nullptr, infra::RegionBacking::memory));
        else
            ASSERT_TRUE(infra::unchecked::make_stream_at(path(dst), 16, nullptr));
        link("dst/0", dst);
        link("src/0", "/mnt/mem/src");
        for (const auto& record : c.chunks) send(*stage, record);
        if (c.relink) {
            region(dst + "b", 1000);
            link("dst/0", dst + "b");
            stage->take();
        }
        EXPECT_EQ(node("state"), "failed") << c.what;
        EXPECT_EQ(node("error"), c.error) << c.what;
        // This would be a valid first chunk for the request. A settled failure must keep its first
        // error and not start over.
        send(*stage, chunk(7, 0, 600, 1000));
        EXPECT_EQ(node("error"), c.error) << c.what << ": settled stays settled";
        EXPECT_TRUE(infra::unchecked::remove(at));
    }
}

TEST_F(XferTest, RemovingTheStageStopsItsWorker) {
    // A weak pointer watches the stage's lifetime without extending it. After the block below, the
    // node in the tree is what keeps the stage alive.
    std::weak_ptr<XferStream> weak;
    {
        auto stage = make();
        ASSERT_TRUE(stage);
        weak = stage;
        link("src/0", "/mnt/mem/src");
    }
    ASSERT_FALSE(weak.expired()) << "the kind node keeps the stage";
    // Writers race the removal; whatever arrives after it finds nothing to post to.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) (void)source->write(chunk(i, 0, 3, 3));
    });
    EXPECT_TRUE(infra::unchecked::remove(at));
    writer.join();
    // The last reference may be let go a little after remove() returns, so the expiry is polled
    // for up to ten seconds instead of checked once.
    EXPECT_TRUE(wait_until([&] { return weak.expired(); }, std::chrono::seconds(10)));
    // The source outlives its reader: a write still succeeds with the stage gone.
    EXPECT_TRUE(source->write(chunk(1, 0, 3, 3)));
}

}  // namespace
}  // namespace jqqproto
