/*
 * Checks the functions that put regions into the tree: single regions, rings of them and windows
 * onto host files. Each test gets a fresh root and a private temporary folder, so what is left in
 * the tree and on disk can both be examined. The common thread is that a maker which fails leaves
 * neither a node nor a scratch file behind. Success is checked by looking the path up again, not
 * just by the returned result.
 */
#include "infra/host/region_node.hpp"

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

#include "../temp_dir.hpp"

#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using infra::path;
using infra::RegionBacking;

namespace {

class RegionMakers : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TMPDIR", dir.path().c_str(), 1); }
    // The root goes first, so the regions hanging in it are released while their temporary folder
    // still exists and TMPDIR still points to it.
    void TearDown() override {
        root.reset();
        ::unsetenv("TMPDIR");
    }
    fs::path scratch_folder() const { return dir.path() / "tavrin-console-regions"; }
    // A folder that was never made counts as empty, because it appears only once something needs a
    // scratch path.
    bool scratch_empty() const { return !fs::exists(scratch_folder()) || fs::is_empty(scratch_folder()); }

    infra::testing::TempDir dir;
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

}  // namespace

TEST_F(RegionMakers, ARegionHangsAtAFreeNameOnly) {
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/w/cap"), nullptr, true));
    auto made = infra::make_region(path("/w/cap/r"), 100, nullptr, RegionBacking::memory);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, path("/w/cap/r"));
    auto region = infra::region_at(path("/w/cap/r"));
    ASSERT_TRUE(region);
    EXPECT_EQ(region->size(), 100u);
    EXPECT_TRUE(infra::is_region(path("/w/cap/r")));

    auto mv = infra::unchecked::mkvalue(path("/w/cap/taken"), "x", nullptr);
    ASSERT_TRUE(mv) << mv.error();
    // Inserting a plain value at the taken name yields the tree's own refusal, so the region's
    // error is compared with that text instead of a copy of it written out here.
    const auto refusal = infra::unchecked::insert(path("/w/cap/taken"), std::make_shared<infra::MemValue>(), nullptr)
                             .error();
    // At the threshold size, automatic backing chooses a file, so this refusal also has a scratch
    // file to clean up. A smaller region would stay in memory and prove nothing about the folder.
    auto clash = infra::make_region(path("/w/cap/taken"), infra::region_file_threshold, nullptr,
                                    RegionBacking::automatic);
    EXPECT_EQ(clash.error(), refusal);
    EXPECT_TRUE(scratch_empty()) << "the refused region took its scratch file with it";

    // A path holding another kind of node and a path holding nothing both give no region.
    EXPECT_FALSE(infra::region_at(path("/w/cap/taken")));
    EXPECT_FALSE(infra::region_at(path("/w/cap/absent")));
}

TEST_F(RegionMakers, RegionsGoWithTheirOwner) {
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/w/cap"), nullptr, true));
    {
        // The block ends the owner's life before the checks. The node must leave the tree then,
        // and its scratch file must go with it.
        infra::Owner owner("test");
        ASSERT_TRUE(infra::make_region(path("/w/cap/owned"), 10, &owner, RegionBacking::file));
        EXPECT_FALSE(scratch_empty());
    }
    EXPECT_FALSE(infra::exists(path("/w/cap/owned")));
    EXPECT_TRUE(scratch_empty());
}

TEST_F(RegionMakers, RingsAreDirectoriesOfNumberedRegions) {
    // Nothing makes /w/cap beforehand here, so the ring has to create its missing parents itself.
    auto made = infra::make_region_ring(path("/w/cap/ring"), 3, 64, nullptr, RegionBacking::memory);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(infra::unchecked::list_names(path("/w/cap/ring")), (std::vector<std::string>{"0", "1", "2"}));
    auto meta = infra::unchecked::stat(path("/w/cap/ring"));
    EXPECT_EQ(meta.caption, "Regions");
    EXPECT_EQ(meta.hint, "a ring of blocks — the writer picks an instance by id % count");
    EXPECT_EQ(meta.section, "io");
    for (const char* slot : {"/w/cap/ring/0", "/w/cap/ring/1", "/w/cap/ring/2"}) {
        auto r = infra::region_at(path(slot));
        ASSERT_TRUE(r) << slot;
        EXPECT_EQ(r->size(), 64u);
    }

    // A count of zero is refused before the directory appears, so no empty ring stays in the tree.
    EXPECT_EQ(infra::make_region_ring(path("/w/cap/none"), 0, 64, nullptr, RegionBacking::memory).error(),
              "a ring of nought regions holds nothing");
    EXPECT_FALSE(infra::exists(path("/w/cap/none")));
}

TEST_F(RegionMakers, ARingWhoseSlotCannotBeSizedIsRetracted) {
    // A plain file stands where the scratch setting needs a folder, so no folder can be made below
    // it and sizing the first file-backed slot fails.
    std::ofstream(dir.path() / "plain") << "not a folder";
    ASSERT_TRUE(infra::unchecked::write(path("/settings/region/scratch"), (dir.path() / "plain" / "sub").string()));
    auto made = infra::make_region_ring(path("/w/cap/bad"), 2, 16, nullptr, RegionBacking::file);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find((dir.path() / "plain" / "sub").string()), std::string::npos) << made.error();
    // The ring's directory must be taken back along with the failed slot, or a reader would find a
    // ring with too few regions.
    EXPECT_FALSE(infra::exists(path("/w/cap/bad")));
}

TEST_F(RegionMakers, ScratchFilesFollowTheSetting) {
    const auto folder = dir.path() / "captures";
    ASSERT_TRUE(infra::unchecked::write(path("/settings/region/scratch"), folder.string()));
    // Asking for a scratch path also creates the configured folder, which did not exist until now.
    auto p = infra::scratch_path();
    EXPECT_EQ(p.parent_path(), folder);
    EXPECT_TRUE(fs::is_directory(folder));
    ASSERT_TRUE(infra::unchecked::write(path("/settings/region/scratch"), ""));
    EXPECT_EQ(infra::scratch_path().parent_path(), scratch_folder());
}

TEST_F(RegionMakers, FileWindowsPublishImportedBytes) {
    const auto host = dir.path() / "dump.bin";
    std::ofstream(host, std::ios::binary) << "header:payload";
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/w/cap"), nullptr, true));
    // Offset 7 skips the seven characters of "header:", and with no length the window runs to the
    // end of the 14-byte file. Offset 99 below lies past that end, so it is refused and no node
    // appears.
    auto made = infra::publish_file_window(path("/w/cap/payload"), host, 7, std::nullopt, nullptr);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(infra::unchecked::read(path("/w/cap/payload")).value(), "payload");
    EXPECT_EQ(infra::publish_file_window(path("/w/cap/x"), host, 99, std::nullopt, nullptr).error(),
              "the requested region window is outside the file");
    EXPECT_FALSE(infra::exists(path("/w/cap/x")));
}
