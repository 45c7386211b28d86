#include "infra/stream/stream.hpp"
#include "infra/tree/value.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using infra::StreamNode;
using infra::StreamRead;

namespace {

struct Seen {
    std::int32_t kind;
    std::string data;
    std::uint64_t id;
};

struct StreamEvents : ::testing::Test {
    std::shared_ptr<StreamNode> stream = std::make_shared<StreamNode>(4);
    std::vector<Seen> seen;
    infra::Watch watch = stream->add_watch(
        [this](const infra::Event& e) {
            seen.push_back({e.kind, std::string(e.data), e.id});
        },
        infra::WatchFilter{});

    std::vector<std::int32_t> kinds() const {
        std::vector<std::int32_t> out;
        for (auto& s : seen) out.push_back(s.kind);
        return out;
    }
};

TEST_F(StreamEvents, WritesRaiseWrittenWithTheRecordAndReadersRaiseOpened) {
    ASSERT_TRUE(stream->write("abc"));
    ASSERT_TRUE(stream->append("de"));
    auto reader = stream->open(false);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, infra::event_kind::written);
    EXPECT_EQ(seen[0].data, "abc");
    EXPECT_EQ(seen[0].id, stream->id());
    EXPECT_EQ(seen[1].data, "de");
    EXPECT_EQ(seen[2].kind, infra::event_kind::opened);
    EXPECT_EQ(reader->read().bytes, "abc");
    ASSERT_TRUE(stream->finish_stream());
    EXPECT_EQ(seen.size(), 3u);  // finishing raises nothing
    auto refused = stream->write("late");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "stream write refused: ended, failed or controlled capacity unavailable");
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(StreamEvents, ReplaceRaisesClearedThenWrittenAndResetRaisesCleared) {
    ASSERT_TRUE(stream->write("a"));
    ASSERT_TRUE(stream->replace_record("b"));
    ASSERT_TRUE(stream->reset_stream());
    stream->resize(8);
    EXPECT_EQ(kinds(), (std::vector<std::int32_t>{infra::event_kind::written, infra::event_kind::cleared,
                                                  infra::event_kind::written, infra::event_kind::cleared,
                                                  infra::event_kind::cleared}));
    EXPECT_EQ(seen[2].data, "b");
}

TEST_F(StreamEvents, ControlledWritesRaiseWrittenOnlyWhenAccepted) {
    ASSERT_TRUE(stream->configure_flow({1, 10}));
    auto reader = stream->open_confirmed();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(stream->start_flow());
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->write_wait("one", {}, now + 1s), infra::WriteResult::Written);
    EXPECT_EQ(stream->write_wait("two", {}, now), infra::WriteResult::WouldBlock);
    EXPECT_FALSE(stream->write("three"));
    EXPECT_EQ(kinds(), (std::vector<std::int32_t>{infra::event_kind::opened, infra::event_kind::written}));
    auto empty = stream->reset_stream();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "controlled stream reset; create a new run");
}

TEST(Stream, IsReadThroughAReaderNotAsAValue) {
    auto stream = std::make_shared<StreamNode>(2);
    EXPECT_EQ(stream->kind(), infra::NodeKind::stream);
    auto r = stream->read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a stream is read through a reader, not as a value");
    auto latest = stream->read_latest();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->status, StreamRead::none);
    EXPECT_EQ(latest->stream, stream->id());
}

TEST(Stream, DescriptionMergesTheBuiltInEntriesWithStoredMetadata) {
    auto stream = std::make_shared<StreamNode>(3);
    infra::Meta stored;
    stored.caption = "Input pipe";
    stored.extra["data.contract"] = "frames";
    stream->set_meta(stored);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(stream->write(std::string(i + 1, 'x')));
    auto m = stream->meta();
    EXPECT_EQ(m.caption, "Input pipe");
    EXPECT_EQ(m.hint, "a bounded ring, read through a cursor per reader");
    EXPECT_TRUE(m.readonly);
    EXPECT_EQ(m.extra["data.contract"], "frames");
    EXPECT_EQ(m.extra["io.retained"], "3");
    EXPECT_EQ(m.extra["io.written"], "5");
    EXPECT_EQ(m.extra["io.bytes"], "12");
    EXPECT_EQ(m.extra.count("flow.mode"), 0u);
    EXPECT_EQ(stream->retained_bytes(), 12u);
    EXPECT_TRUE(stream->healthy());
}

TEST(Stream, CapacityFromABudgetAndARecordSize) {
    struct Case {
        std::uint64_t budget, record, slots;
    };
    for (auto c : {Case{4096, 64, 64}, Case{100, 0, 1}, Case{10, 64, 1}, Case{0, 16, 1}}) {
        auto stream = infra::make_stream_with_limits(c.budget, c.record);
        EXPECT_EQ(stream->meta().extra["io.records"], std::to_string(c.slots)) << c.budget << "/" << c.record;
    }
    EXPECT_THROW(infra::make_stream_with_limits(std::uint64_t{1} << 40, 1), std::length_error);
}

TEST(Stream, HoldersOfTheRingSeeItGoneOnceTheNodeIsDestroyed) {
    auto stream = std::make_shared<StreamNode>(4);
    std::shared_ptr<infra::Node> as_node = stream;
    auto writer = infra::stream_writer(as_node);
    ASSERT_NE(writer, nullptr);
    auto reader = stream->open(false);
    int events = 0;
    auto watch = stream->add_watch([&](const infra::Event&) { ++events; }, infra::WatchFilter{});
    ASSERT_TRUE(infra::stream_write(*writer, "live"));
    EXPECT_EQ(events, 1);
    EXPECT_EQ(reader->read().bytes, "live");
    EXPECT_EQ(infra::stream_writer(std::make_shared<infra::MemValue>("x")), nullptr);
    watch = infra::Watch{};
    as_node.reset();
    stream.reset();
    EXPECT_FALSE(reader->alive());
    EXPECT_EQ(reader->read().status, StreamRead::gone);
    auto refused = infra::stream_write(*writer, "late");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "stream write refused: ended, failed or controlled capacity unavailable");
}

TEST(Stream, ResetOrThrowCarriesTheText) {
    auto stream = std::make_shared<StreamNode>(2);
    ASSERT_TRUE(stream->finish_stream());
    try {
        infra::reset_stream_or_throw(*stream);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the stream has ended; create a new stream");
    }
}

}  // namespace
