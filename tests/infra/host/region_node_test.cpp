/*
 * Checks the tree node that wraps a region and presents it through the ordinary node calls:
 * reading, writing, metadata and watching. Reads go through the node and show only the unbroken
 * run of bytes from offset 0, while the metadata reports the whole region, gaps included. Writes
 * are passed on to the region, whose refusals come back word for word, and successful ones are
 * announced to watchers. Some tests reach past the node to seal the region or pin a view of it,
 * and then look at the effect through the node again.
 */
#include "infra/host/region_node.hpp"

#include "../temp_dir.hpp"

#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;
using infra::Region;
using infra::RegionBacking;
using infra::RegionNode;

namespace {

// The empty path leaves the choice of place to the region, so a file-backed one lands in the
// scratch folder.
std::shared_ptr<RegionNode> node_over(std::uint64_t size, RegionBacking backing = RegionBacking::automatic) {
    return std::make_shared<RegionNode>(std::make_shared<Region>(size, fs::path{}, backing));
}

// The marker keeps a key that is missing apart from one that is present with an empty value.
std::string extra(const infra::Node& node, const std::string& key) {
    auto m = node.meta();
    auto it = m.extra.find(key);
    return it == m.extra.end() ? std::string("<absent>") : it->second;
}

class RegionNodeTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TMPDIR", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TMPDIR"); }
    infra::testing::TempDir dir;
};

}  // namespace

// Two writes of 10 bytes into 100 give 20 filled and 20.00 percent, with holes at 10 to 50 and 60
// to 100. The readable value and the node's size stop at 10, where the first hole begins.
TEST_F(RegionNodeTest, ReadsShowTheReceivedPrefix) {
    auto node = node_over(100);
    ASSERT_TRUE(node->write_at(0, "0123456789"));
    ASSERT_TRUE(node->write_at(50, "abcdefghij"));
    EXPECT_EQ(node->read().value(), "0123456789");
    EXPECT_EQ(node->size(), 10u);
    std::array<std::byte, 8> buf{};
    // From offset 6 only 4 bytes of the prefix remain, so the 8-byte buffer is partly filled.
    // Starting right at its end gives 0, not an error.
    EXPECT_EQ(node->read_into(buf, 6).value(), 4u);
    EXPECT_EQ(node->read_into(buf, 10).value(), 0u);
    EXPECT_EQ(extra(*node, "io.filled"), "20");
    EXPECT_EQ(extra(*node, "io.holes"), "2");
    EXPECT_EQ(extra(*node, "io.pct"), "20.00");
    EXPECT_EQ(extra(*node, "io.state"), "filling");
    EXPECT_EQ(extra(*node, "io.bytes"), "100");
    EXPECT_EQ(extra(*node, "io.expected"), "100");
    EXPECT_EQ(node->kind(), infra::NodeKind::region);
    EXPECT_TRUE(node->is_block());
}

// A plain write does not replace the value as it would on an ordinary node: it continues after the
// highest byte received, as append does.
TEST_F(RegionNodeTest, PlainWritesPourAfterWhatArrived) {
    auto node = node_over(10);
    ASSERT_TRUE(node->write("abc"));
    ASSERT_TRUE(node->append("de"));
    EXPECT_EQ(node->read().value(), "abcde");
    ASSERT_TRUE(node->write_at(9, "z"));
    EXPECT_EQ(extra(*node, "io.holes"), "1");
    // The byte at 9 moves the next write's place to 10, past the end, although 5 to 9 is still a
    // hole. Plain writes never go back to fill gaps.
    EXPECT_EQ(node->write("too long").error(), "8 byte(s) at 10 would run past the end of 10 byte(s)");
}

TEST_F(RegionNodeTest, AnUnsizedRegionReadsEmpty) {
    auto node = node_over(0);
    EXPECT_EQ(node->read().value(), "");
    EXPECT_EQ(node->size(), 0u);
    // The percentage has to cope with a size of 0, where dividing would have no meaning.
    EXPECT_EQ(extra(*node, "io.pct"), "0.00");
    EXPECT_EQ(extra(*node, "io.state"), "empty");
    EXPECT_EQ(node->write("x").error(), "this region has no size yet");
}

TEST_F(RegionNodeTest, BigRegionsAreNotReadAsValues) {
    // The size of the region decides, not what arrived: a single byte in 9 MiB is refused all the
    // same.
    auto node = node_over(9u << 20);
    ASSERT_TRUE(node->write("x"));
    EXPECT_EQ(node->read().error(), "9437184 byte(s) — too big to read as a value; use a window, or `cp` it to a file");
}

TEST_F(RegionNodeTest, MetadataDescribesWhereTheBytesLive) {
    auto memory = node_over(1u << 20);
    EXPECT_EQ(extra(*memory, "io.backing"), "memory");
    EXPECT_EQ(extra(*memory, "io.path"), "<absent>");
    EXPECT_EQ(extra(*memory, "io.file-offset"), "<absent>");
    auto m = memory->meta();
    EXPECT_EQ(m.caption, "Region");
    EXPECT_EQ(m.hint, "one block of bytes, written at an offset — read with a window, not as a value");
    EXPECT_EQ(m.section, "io");
    EXPECT_FALSE(m.readonly);

    auto file = node_over(infra::region_file_threshold);
    EXPECT_EQ(extra(*file, "io.backing"), "file");
    EXPECT_EQ(extra(*file, "io.path"), file->region()->backing_path().string());

    ASSERT_TRUE(memory->write(std::string(1u << 20, 'm')));
    // The capture is filled and sealed before a view is taken from it with its current id and
    // generation.
    memory->region()->seal();
    auto s = memory->region()->status();
    auto view = memory->region()->view({s.region_id, s.generation}, 10, 50).value();
    // The view is moved in, so the new region alone holds the pin, which is the single reader
    // counted on the source below.
    auto view_node = std::make_shared<RegionNode>(infra::view_from_pin(std::move(view), memory).value());
    EXPECT_EQ(extra(*view_node, "io.backing"), "view");
    EXPECT_EQ(extra(*view_node, "io.file-offset"), "<absent>");
    EXPECT_TRUE(view_node->meta().readonly);
    EXPECT_EQ(extra(*memory, "io.readers"), "1");

    const auto host = dir.path() / "host.bin";
    std::ofstream(host, std::ios::binary) << "0123456789";
    // With no length given, the window starts at offset 4 and takes the remaining 6 of the 10
    // bytes.
    auto imported = std::make_shared<RegionNode>(infra::import_file_window(host, 4, std::nullopt).value());
    EXPECT_EQ(extra(*imported, "io.backing"), "file");
    EXPECT_EQ(extra(*imported, "io.file-offset"), "4");
    EXPECT_EQ(extra(*imported, "io.path"), host.string());
    EXPECT_EQ(imported->read().value(), "456789");

    // Only the caption is set here, so the section left blank must still come from the region's
    // defaults.
    infra::Meta mine;
    mine.caption = "Capture";
    memory->set_meta(mine);
    EXPECT_EQ(memory->meta().caption, "Capture") << "a stored caption wins";
    EXPECT_EQ(memory->meta().section, "io");
}

TEST_F(RegionNodeTest, SuccessfulWritesAreAnnounced) {
    auto node = node_over(4);
    int written = 0;
    auto watch = node->add_watch(
        [&](const infra::Event& e) {
            // Counting only written events for this node's id keeps any other event out of the
            // total.
            if (e.kind == infra::event_kind::written && e.id == node->id()) ++written;
        },
        infra::WatchFilter{});
    ASSERT_TRUE(node->write("ab"));
    ASSERT_TRUE(node->write_at(2, "c"));
    // Offset 4 is the end of a 4-byte region, so this is refused for its range, while the append
    // below is refused because of the seal. Neither may raise the count from 2.
    EXPECT_FALSE(node->write_at(4, "d"));
    node->region()->seal();
    EXPECT_FALSE(node->append("x"));
    EXPECT_EQ(written, 2) << "a refused write announces nothing";
}

TEST_F(RegionNodeTest, ANodeNeedsARegion) {
    try {
        // The constructor throws on a null region, so no node can exist without one.
        RegionNode empty(nullptr);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "a region node needs a region");
    }
}
