// Stream cursors of an agent session: batches bounded by count and data, held-back and
// omitted records, numbered reads and replays, the limit of sixteen, expiry and control.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "plugins/mcp/cpp/mcp/tool_state.hpp"
#include "tests/plugins/mcp/cpp/mcp/tools_fixture.hpp"

namespace mcp {
namespace {

using testing::eventually;

// Works on one stream, /data/feed, with control already taken, since opening it as an observer is
// refused with control_required.
class StreamCursors : public testing::ToolsTree {
protected:
    void SetUp() override {
        ToolsTree::SetUp();
        auto made = infra::unchecked::make_stream_at(infra::path("/data/feed"), 16, nullptr);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // feed.
        ASSERT_TRUE(made) << made.error();
        feed = *made;
        acquire();
    }
    std::string open(const std::string& address = "/data/feed", json more = json::object()) {
        more["action"] = "open";
        more["path"] = address;
        return result("zaq_stream", more).at("id");
    }
    // Without after, a read simply continues; with it, the caller names the number of the last
    // answer it received.
    json read(const std::string& id, json more = json::object()) {
        more["action"] = "read";
        more["id"] = id;
        return result("zaq_stream", more);
    }
    // One write makes one record, so the sizes passed here are the record sizes the batches are
    // built from.
    void put(std::size_t bytes, char fill = 'r') { ASSERT_TRUE(feed->write(std::string(bytes, fill))); }

    std::shared_ptr<infra::StreamNode> feed;
};

TEST_F(StreamCursors, BatchesStopAtSixtyFourKibibytesAndOmitWhatIsLarger) {
    const std::string id = open();
    // An empty answer is numbered too: the cursor moves from 0 to 1, and so the next read says
    // after 1.
    const json empty = read(id, {{"after", 0}});
    EXPECT_EQ(empty.at("records"), json::array());
    EXPECT_EQ(empty.at("pending"), 0);
    EXPECT_EQ(empty.at("cursor"), 1);

    put(40000);
    put(30000);
    put(10);
    put(70000);
    // The limit is 65536 bytes of data. 40000 and 30000 make 70000, so the second record is held
    // back for the next batch, and pending counts it along with the two still in the stream.
    const json first = read(id, {{"after", 1}});
    ASSERT_EQ(first.at("records").size(), 1u) << first.dump().substr(0, 300);
    EXPECT_EQ(first.at("records")[0].at("bytes"), 40000);
    EXPECT_EQ(first.at("pending"), 3) << "two waiting and one held back";
    // 30000 and 10 fit together. The 70000-byte record could fit no batch, so it is listed with
    // its size and a reason but no data, and does not block the stream.
    const json second = read(id, {{"after", 2}});
    ASSERT_EQ(second.at("records").size(), 3u);
    EXPECT_EQ(second.at("records")[0].at("bytes"), 30000);
    EXPECT_EQ(second.at("records")[1].at("data"), "rrrrrrrrrr");
    const json& large = second.at("records")[2];
    EXPECT_EQ(large.at("bytes"), 70000);
    EXPECT_EQ(large.at("omitted"), true);
    EXPECT_EQ(large.at("reason"), "record exceeds 64 KiB; process large data server-side");
    EXPECT_FALSE(large.contains("data"));
    EXPECT_EQ(large.at("what"), "record");
    EXPECT_EQ(large.at("dropped"), "0");
    EXPECT_TRUE(large.at("position").at("seq").is_string());
}

// Records come as text where they are text (auto), else hex; hex and base64 when asked,
// and "utf8" gives a record that is not text as hex rather than failing its whole batch.
TEST_F(StreamCursors, EachRecordComesInTheEncodingItsBytesAllow) {
    struct Case {
        const char* asked;  // nullptr: not given
        std::string bytes;
        const char* encoding;
        const char* data;
    };
    // The byte c3 opens a two-byte UTF-8 sequence and needs a second byte in 80..bf. So c3 28 is
    // not text and comes as hex, while c3 a9 is. An empty record counts as text.
    const Case cases[] = {
        {nullptr, "hi\n", "utf8", "hi\n"},
        {nullptr, "\xc3\x28", "hex", "c328"},
        {"auto", "", "utf8", ""},
        {"hex", "hi", "hex", "6869"},
        {"base64", "hi", "base64", "aGk="},
        {"utf8", "\xc3\x28", "hex", "c328"},
        {"utf8", "\xc3\xa9", "utf8", "\xc3\xa9"},
    };
    const std::string id = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked ? c.asked : "(default)");
        // Written and read one at a time, so each answer holds just the record of its case.
        ASSERT_TRUE(feed->write(c.bytes));
        json more = json::object();
        if (c.asked) more["encoding"] = c.asked;
        const json answer = read(id, more);
        ASSERT_EQ(answer.at("records").size(), 1u) << answer.dump();
        EXPECT_EQ(answer.at("records")[0].at("encoding"), c.encoding);
        EXPECT_EQ(answer.at("records")[0].at("data"), c.data);
        EXPECT_EQ(answer.at("records")[0].at("bytes"), c.bytes.size());
    }
}

TEST_F(StreamCursors, ARepeatedReadReplaysTheLostAnswer) {
    const std::string id = open();
    put(3);
    const json answer = read(id, {{"after", 0}});
    put(4);
    // The second record is already waiting, yet the repeat returns the stored answer unchanged and
    // does not consume it.
    EXPECT_EQ(read(id, {{"after", 0}}), answer) << "the same after gives the same answer";
    const json next = read(id, {{"after", 1}});
    EXPECT_EQ(next.at("cursor"), 2);
    EXPECT_EQ(next.at("records")[0].at("bytes"), 4);
    // Only the latest answer can be replayed. The cursor stands at 2, so after 0 is too far back
    // and is refused rather than silently skipping records.
    const json mismatch = failure("zaq_stream", {{"action", "read"}, {"id", id}, {"after", 0}});
    EXPECT_EQ(mismatch.at("code"), "cursor_mismatch");
    EXPECT_EQ(read(id).at("cursor"), 3) << "without after the read goes on";
}

TEST_F(StreamCursors, AFinishedStreamEndsTheBatch) {
    const std::string id = open();
    put(1);
    ASSERT_TRUE(feed->finish_stream());
    const json answer = read(id, {{"limit", 16}});
    // The end of the stream arrives as an entry of its own behind the data, so the batch closes at
    // 2 of the 16 allowed.
    ASSERT_EQ(answer.at("records").size(), 2u);
    EXPECT_EQ(answer.at("records")[1].at("what"), "finished");
}

TEST_F(StreamCursors, AWaitOnAnEmptyStreamEndsWithNothing) {
    const std::string id = open();
    // Running out of time is no failure: the answer is empty and still takes a number.
    const json answer = read(id, {{"waitMs", 1}});
    EXPECT_EQ(answer.at("records"), json::array());
    EXPECT_EQ(answer.at("cursor"), 1);
    put(2);
    EXPECT_EQ(read(id, {{"waitMs", 1000}}).at("records").size(), 1u) << "a record at hand is taken without waiting";
}

TEST_F(StreamCursors, SixteenAtATimeAndOnlyOnStreams) {
    for (int i = 0; i < 16; ++i) (void)open();
    EXPECT_EQ(failure("zaq_stream", {{"action", "open"}, {"path", "/data/feed"}}).at("message"),
              "16 cursors are open; close one first");
    EXPECT_EQ(failure("zaq_stream", {{"action", "open"}, {"path", "/data/text"}}).at("message"),
              "16 cursors are open; close one first")
        << "the count is checked first";
    // Closing drops the sixteen cursors, so the next open gets past the count and reaches the
    // check of the node.
    tools->close();
    EXPECT_EQ(failure("zaq_stream", {{"action", "open"}, {"path", "/data/text"}}).at("message"),
              "node does not provide a stream cursor");
    // 61 is just past the highest idle time accepted, and the refusal is a protocol error rather
    // than a tool failure.
    EXPECT_EQ(rpc_error("zaq_stream", {{"action", "open"}, {"path", "/data/feed"}, {"idleSeconds", 61}}),
              "argument is outside supported range: idleSeconds");
}

TEST_F(StreamCursors, IdleCursorsExpire) {
    const std::string quick = open("/data/feed", {{"idleSeconds", 5}});
    const std::string slow = open();
    // Six seconds pass: more than the 5 asked for the first cursor, far less than the 60 the
    // second has by default.
    now_ns += 6'000'000'000;
    EXPECT_EQ(failure("zaq_stream", {{"action", "read"}, {"id", quick}}).at("message"),
              "cursor expired, closed, or belongs to another session");
    EXPECT_EQ(read(slow).at("idleExpirySeconds"), 60);
    EXPECT_EQ(result("zaq_stream", {{"action", "close"}, {"id", slow}}).at("closed"), true);
    // Closing is not repeatable; a second close of the same id fails.
    EXPECT_EQ(failure("zaq_stream", {{"action", "close"}, {"id", slow}}).at("code"), "operation_failed");
}

TEST_F(StreamCursors, ExternalStreamsNeedLiveControl) {
    const std::string id = open();
    // The gate holds the release halfway, so that the draining state lasts long enough to be seen.
    // It must be in place before the release is asked for.
    std::promise<void> gate;
    release_gate = gate.get_future().share();
    (void)result("zaq_control", {{"action", "release"}});
    const json draining = failure("zaq_stream", {{"action", "read"}, {"id", id}});
    EXPECT_EQ(draining.at("code"), "control_draining");
    // Draining is temporary, so the refusal is marked retryable. Once the release is done, the
    // cursor is gone for good and an open needs control anew.
    EXPECT_EQ(draining.at("retryable"), true);
    gate.set_value();
    ASSERT_TRUE(eventually([&] { return releases.load() == 1; })) << "control never released";
    EXPECT_EQ(failure("zaq_stream", {{"action", "read"}, {"id", id}}).at("message"),
              "cursor expired, closed, or belongs to another session");
    const json observer = failure("zaq_stream", {{"action", "open"}, {"path", "/data/feed"}});
    EXPECT_EQ(observer.at("code"), "control_required");
}

TEST_F(StreamCursors, OneCursorCallAtATime) {
    // Holding the mutex stands in for a cursor call in progress. The tool must answer stream_busy
    // at once; if it waited for the mutex, this test would never end, since the lock is held until
    // the test returns.
    std::unique_lock held(tools->state().own_cursor_mutex);
    EXPECT_EQ(failure("zaq_stream", {{"action", "open"}, {"path", "/data/feed"}}).at("code"), "stream_busy");
}

}  // namespace
}  // namespace mcp
