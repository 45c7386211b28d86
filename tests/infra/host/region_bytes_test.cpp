// The in-place bytes of a region view: present for memory captures, absent for files.

#include "infra/host/region.hpp"

#include "../temp_dir.hpp"

#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>

namespace {

using infra::Region;
using infra::RegionBacking;

// The span only borrows the characters, so the string behind it has to outlive every use of the
// result.
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string text_of(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A view is asked for by region id and generation, both taken from one status, so it names the
// capture as it stands now. With no length given, it runs from offset 0 to the end.
infra::RegionView whole(const std::shared_ptr<Region>& r) {
    const auto s = r->status();
    return r->view({s.region_id, s.generation}, 0).value();
}

// The bytes go in before the seal, since a sealed region refuses writes. The region is sized to
// the text exactly, so sealing finds it complete.
std::shared_ptr<Region> sealed(std::string_view text, RegionBacking backing) {
    auto r = std::make_shared<Region>(text.size(), std::filesystem::path{}, backing);
    EXPECT_TRUE(r->write(0, bytes_of(text)));
    r->seal();
    return r;
}

class RegionBytes : public ::testing::Test {
protected:
    // Points scratch files into this test's own folder, which is built before this runs and
    // outlives the matching reset.
    void SetUp() override { ::setenv("TMPDIR", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TMPDIR"); }
    infra::testing::TempDir dir;
};

TEST_F(RegionBytes, MemoryViewsAndTheirSubviewsShowTheirOwnBytes) {
    auto region = sealed("0123456789", RegionBacking::memory);
    const auto view = whole(region);
    EXPECT_EQ(text_of(view.bytes()), "0123456789");
    EXPECT_EQ(text_of(view.subview(3, 4).value().bytes()), "3456");
    // An offset equal to the size is still valid for a subview of length 0.
    EXPECT_EQ(view.subview(10, 0).value().bytes().size(), 0U);
}

TEST_F(RegionBytes, ARegionMadeFromAPinShowsTheSourceBytesInPlace) {
    auto region = sealed("abcdefgh", RegionBacking::memory);
    const auto part = whole(region).subview(2, 4).value();
    auto shown = infra::view_from_pin(part, nullptr).value();
    const auto again = whole(shown);
    EXPECT_EQ(text_of(again.bytes()), "cdef");
    // Equal addresses, not just equal text, show that the new region reads the source's memory
    // instead of a copy.
    EXPECT_EQ(again.bytes().data(), part.bytes().data());
}

TEST_F(RegionBytes, FileBackedViewsHaveNoBytesInPlace) {
    EXPECT_TRUE(whole(sealed("on disk", RegionBacking::file)).bytes().empty());
    const auto file = dir / "imported.bin";
    std::ofstream(file) << "imported";
    EXPECT_TRUE(whole(infra::import_file_window(file, 0, std::nullopt).value()).bytes().empty());
    EXPECT_TRUE(infra::RegionView().bytes().empty());
}

}  // namespace
