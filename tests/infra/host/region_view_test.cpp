/*
 * Exercises the pins behind read-only region views: who may take one, which bytes it shows and
 * what it blocks while it lives. A region is written, sealed and named by its id and generation;
 * view() checks that pair and hands out a window that counts as a reader. Until the last window on
 * a capture goes, changes to the region are refused, and the tests follow this through
 * status().readers. Later tests stack a region on top of a view, read a window of a host file and
 * run readers against a writer.
 */
#include "infra/host/region.hpp"

#include "../temp_dir.hpp"

#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

namespace fs = std::filesystem;
using infra::Region;
using infra::RegionBacking;
using infra::RegionCapture;
using infra::RegionState;
using infra::RegionView;

namespace {

using infra::testing::bytes;

// As a length this value has two outcomes: Region::view refuses it as out of bounds, while subview
// cuts it down to what is left.
constexpr std::uint64_t to_the_end = std::numeric_limits<std::uint64_t>::max();

// Up to 256 bytes, each byte's value is its own offset, so a read that starts at the wrong place
// shows at once. Longer ramps would wrap round.
std::string byte_ramp(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
    return s;
}

// Takes id and generation from a single status() call, so the pair describes one moment. It goes
// stale once the region is acquired and written again.
RegionCapture capture_of(const Region& r) {
    auto s = r.status();
    return {s.region_id, s.generation};
}

// Loops because a read may return fewer bytes than asked for. An error or a zero read ends the
// loop, and the string is cut to what arrived, so a failure shows up as a short result in the
// caller's comparison.
std::string read_all(const RegionView& v) {
    std::string out(v.length(), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = v.read_at(std::as_writable_bytes(std::span(out.data() + done, out.size() - done)), done);
        if (!n || *n == 0) break;
        done += *n;
    }
    out.resize(done);
    return out;
}

// A sealed, complete region of 100 bytes 0..99, in memory or in a scratch file.
std::shared_ptr<Region> complete_region(RegionBacking backing = RegionBacking::memory) {
    auto r = std::make_shared<Region>(100, fs::path{}, backing);
    // The region expects 100 bytes, so only a full write before the seal makes it complete;
    // anything else yields null.
    if (!r->write(0, bytes(byte_ramp(100))) || r->seal() != RegionState::complete) return nullptr;
    return r;
}

// Points TMPDIR into the test's own directory, so it must be set before a file-backed region is
// made. The directory outlives TearDown, as members go with the fixture object.
class RegionViewTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TMPDIR", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TMPDIR"); }
    infra::testing::TempDir dir;
};

}  // namespace

TEST_F(RegionViewTest, ViewsNeedACompleteCurrentCaptureUnderSharedOwnership) {
    // This region is also unsealed, yet the refusal speaks of ownership: that check comes first.
    Region stack_region(10);
    EXPECT_EQ(stack_region.view({stack_region.id(), 0}, 0).error(),
              "a region view needs shared ownership; use region_at, Region::open or make_shared");

    auto r = std::make_shared<Region>(10);
    // Three of ten expected bytes: the view is refused while the region is open and again after
    // the seal, which leaves it short of complete.
    ASSERT_TRUE(r->write(0, bytes("abc")));
    EXPECT_EQ(r->view(capture_of(*r), 0).error(), "seal a complete region before acquiring a region view");
    r->seal();
    EXPECT_EQ(r->view(capture_of(*r), 0).error(), "seal a complete region before acquiring a region view");

    auto c = complete_region();
    const auto old = capture_of(*c);
    // The bytes written again are identical, so it is the generation, not the contents, that makes
    // the old capture stale.
    ASSERT_TRUE(c->acquire());
    ASSERT_TRUE(c->write(0, bytes(byte_ramp(100))));
    c->seal();
    EXPECT_EQ(c->view(old, 0).error(), "the region contents were replaced; acquire the current capture explicitly");
    EXPECT_EQ(c->view({old.region_id + 1, old.generation + 1}, 0).error(),
              "the region contents were replaced; acquire the current capture explicitly");
    EXPECT_TRUE(c->view(capture_of(*c), 0));
}

TEST_F(RegionViewTest, ViewBoundsAreChecked) {
    auto r = complete_region();
    struct Case {
        std::uint64_t offset;
        std::optional<std::uint64_t> length;
        std::optional<std::uint64_t> expected_length;  // none: refused
    };
    // An offset equal to the size gives an empty view, one past it is refused. From 10, a length
    // of 90 ends exactly at 100, while 91 would end at 101.
    const Case cases[] = {
        {0, std::nullopt, 100}, {100, std::nullopt, 0}, {101, std::nullopt, std::nullopt},
        {10, 90, 90},           {10, 91, std::nullopt}, {0, to_the_end, std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = r->view(capture_of(*r), c.offset, c.length);
        if (c.expected_length) {
            ASSERT_TRUE(v) << c.offset;
            EXPECT_EQ(v->length(), *c.expected_length);
        } else {
            EXPECT_EQ(v.error(), "the requested view is outside the region") << c.offset;
        }
    }
    EXPECT_EQ(r->status().readers, 0u) << "every view above has gone";
}

TEST_F(RegionViewTest, ReadsCopyFromTheViewWindow) {
    for (auto backing : {RegionBacking::memory, RegionBacking::file}) {
        SCOPED_TRACE(infra::region_backing_name(backing));
        auto r = complete_region(backing);
        // The window covers region bytes 20 to 69; offsets given to v count from 20.
        auto v = r->view(capture_of(*r), 20, 50).value();
        EXPECT_EQ(read_all(v), byte_ramp(100).substr(20, 50));

        std::array<std::byte, 8> small{};
        // Offset 46 leaves 50 - 46 = 4 bytes, the first being region byte 20 + 46 = 66. Offset 50
        // is the end and reads nothing; 51 is an error.
        EXPECT_EQ(v.read_at(small, 46).value(), 4u) << "a buffer longer than the rest reads the rest";
        EXPECT_EQ(std::to_integer<int>(small[0]), 66);
        EXPECT_EQ(v.read_at(small, 50).value(), 0u);
        EXPECT_EQ(v.read_at(small, 51).error(), "read offset is outside the region view");
        EXPECT_EQ(v.read_at({}, 0).value(), 0u);

        // Offsets add up: 10 within the view is region byte 30, and 50 - 10 = 40 bytes remain. An
        // explicit 41 is refused, although the far larger to_the_end is accepted.
        auto sub = v.subview(10, to_the_end).value();
        EXPECT_EQ(sub.length(), 40u);
        EXPECT_EQ(read_all(sub), byte_ramp(100).substr(30, 40));
        EXPECT_EQ(v.subview(10, 41).error(), "the requested subview is outside the region view");
        EXPECT_EQ(v.subview(51, 0).error(), "the requested subview is outside the region view");
        EXPECT_EQ(v.subview(50, to_the_end).value().length(), 0u);
    }
    // A default-constructed view belongs to no region, so even an empty subview of it is an error.
    RegionView orphan;
    std::array<std::byte, 1> one{};
    EXPECT_EQ(orphan.read_at(one, 0).error(), "this region view has no owner");
    EXPECT_EQ(orphan.subview(0, 0).error(), "this region view has no owner");
}

TEST_F(RegionViewTest, PinsFreezeTheCaptureUntilTheLastViewGoes) {
    auto r = complete_region(RegionBacking::file);
    {
        auto a = r->view(capture_of(*r), 0).value();
        auto b = r->view(capture_of(*r), 10).value();
        auto sub = a.subview(5, 5).value();
        RegionView copy = b;
        // Four view objects exist, but only the two view() calls took a pin.
        EXPECT_EQ(r->status().readers, 2u) << "subviews and copies share their pin";

        const char* refusal = "this region is read-only or pinned by a reader; create another region";
        EXPECT_EQ(r->write(0, bytes("x")).error(), refusal);
        EXPECT_EQ(r->acquire().error(), refusal);
        EXPECT_EQ(r->set_size(5).error(), refusal);
        EXPECT_EQ(r->export_to(dir / "out").error(),
                  "this region is read-only or pinned by a reader; release readers or copy it");
        EXPECT_EQ(r->seal(), RegionState::complete) << "sealing is never refused";
        // Dropping a releases just its share of the first pin. The count falls to 0 when the block
        // ends and sub, b and copy are gone.
        a = RegionView();
        EXPECT_EQ(r->status().readers, 2u) << "the subview still holds a's pin";
    }
    EXPECT_EQ(r->status().readers, 0u);
    ASSERT_TRUE(r->acquire());
    EXPECT_TRUE(r->write(0, bytes("x")));
}

TEST_F(RegionViewTest, AViewRegionShowsItsSourceAndPinsIt) {
    auto source = complete_region();
    auto view = source->view(capture_of(*source), 10, 50).value();
    auto keep = std::shared_ptr<infra::Node>();
    // The pin moves into the new region, which from here on keeps the source frozen in place of
    // the local view.
    auto vr = infra::view_from_pin(std::move(view), keep).value();
    auto s = vr->status();
    EXPECT_EQ(s.size, 50u);
    EXPECT_EQ(s.expected, 50u);
    EXPECT_EQ(s.filled, 50u);
    EXPECT_EQ(s.state, RegionState::complete);
    EXPECT_TRUE(s.read_only);
    EXPECT_TRUE(s.is_view);
    EXPECT_NE(s.region_id, source->id());
    EXPECT_EQ(vr->write(0, bytes("x")).error(),
              "this region is read-only or pinned by a reader; create another region");
    // Byte 0 of the view region is source byte 10, hence 0x0a. The limit of 100 below exceeds the
    // 50 bytes there are, so all of them come back.
    EXPECT_EQ(vr->read_window(0, 1).value(), std::string(1, '\x0a'));
    EXPECT_EQ(vr->read_value(100).value(), byte_ramp(100).substr(10, 50));
    EXPECT_EQ(source->acquire().error(), "this region is read-only or pinned by a reader; create another region");

    // A view of the view region reads through both, view region first.
    auto inner = vr->view(capture_of(*vr), 5, 5).value();
    std::array<std::byte, 5> got{};
    ASSERT_EQ(inner.read_at(got, 0).value(), 5u);
    // Offset 5 in the view region plus its start at 10 gives source byte 15.
    EXPECT_EQ(std::to_integer<int>(got[0]), 15);

    // inner pins vr and vr pins the source, so both have to go before the source counts no
    // readers.
    inner = RegionView();
    vr.reset();
    EXPECT_EQ(source->status().readers, 0u);
    EXPECT_TRUE(source->acquire());

    EXPECT_EQ(infra::view_from_pin(RegionView(), nullptr).error(), "a region view needs a valid complete pin");
}

TEST_F(RegionViewTest, ViewsOfImportedWindowsReadAtTheFileOffset) {
    const auto file = dir.path() / "host.bin";
    const auto data = byte_ramp(250);
    // The temporary stream closes at the end of this statement, so the data is on disk before the
    // import.
    std::ofstream(file, std::ios::binary) << data;
    auto r = infra::import_file_window(file, 123, std::nullopt).value();
    // The window starts at file byte 123 and the view 7 further on, so reading begins at 130 and
    // runs to the file's end.
    auto v = r->view(capture_of(*r), 7).value();
    EXPECT_EQ(read_all(v), data.substr(130));
}

TEST_F(RegionViewTest, ReadersAndAWriterAcrossSeals) {
    // Readers pin and read whole captures while one writer keeps starting new ones;
    // every pinned read sees one capture's bytes, never a mixture.
    auto r = std::make_shared<Region>(4096);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    auto reader = [&] {
        while (!stop.load()) {
            // Fails whenever the writer has the region open or has replaced the capture since
            // capture_of ran; the reader just tries again.
            auto v = r->view(capture_of(*r), 0);
            if (!v) continue;
            std::string got(4096, '\0');
            auto n = v->read_at(std::as_writable_bytes(std::span(got.data(), got.size())), 0);
            ASSERT_TRUE(n);
            ASSERT_EQ(*n, 4096u);
            // Every capture is one letter repeated, so a mixture of two would differ from its own
            // first byte.
            ASSERT_EQ(got, std::string(4096, got[0]));
            ++reads;
        }
    };
    std::thread r1(reader), r2(reader);
    int captures = 0;
    // Readers can keep refusing the writer its turn, so a deadline bounds the wait; the count
    // checked at the end tells whether it ran out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (captures < 200 && std::chrono::steady_clock::now() < deadline) {
        if (!r->acquire()) {  // pinned right now
            std::this_thread::yield();
            continue;
        }
        // Neighbouring captures get different letters: 25 gives z, 26 starts again at a.
        const std::string fill(4096, static_cast<char>('a' + captures % 26));
        ASSERT_TRUE(r->write(0, bytes(fill)));
        r->seal();
        ++captures;
    }
    // Must precede the joins, since the readers loop until they see it.
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(captures, 200);
    EXPECT_EQ(r->status().readers, 0u);
}
