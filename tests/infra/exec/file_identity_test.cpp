/*
 * Checks how a file is recognised across copies, hard links and symbolic links, using real files
 * in a temporary folder. The first test takes the running test binary as its sample through
 * /proc/self/exe and compares a copy with it. The second builds a small folder tree with links
 * beside it and puts a table of files and root lists through hard_link_within.
 */
#include "infra/exec/file_identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/infra/temp_dir.hpp"

namespace infra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void put(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(FileIdentity, ACopyOfABuildCarriesItsBuildIdAndAnotherFileNone) {
    const std::string ours = gnu_build_id("/proc/self/exe");
    ASSERT_FALSE(ours.empty()) << "this build carries no build id";
    TempDir dir;
    fs::copy_file("/proc/self/exe", dir.path() / "copy");
    EXPECT_EQ(gnu_build_id(dir.path() / "copy"), ours);
    // The copy shares the build id but is a file of its own, so its identity has to differ even
    // though the bytes are the same.
    EXPECT_NE(file_identity(dir.path() / "copy"), file_identity("/proc/self/exe"));
    put(dir.path() / "text", std::string(4096, 'x'));
    // A file without a build id and a path with no file both give an empty string, not an error.
    EXPECT_EQ(gnu_build_id(dir.path() / "text"), "");
    EXPECT_EQ(gnu_build_id(dir.path() / "missing"), "");
}

TEST(FileIdentity, AHardLinkIsFoundInTheRootsByItsInode) {
    TempDir dir;
    const fs::path root = dir.path() / "program";
    fs::create_directories(root / "deep" / "er");
    put(root / "deep" / "er" / "kept", "kept");
    put(root / "single", "single");
    fs::create_hard_link(root / "deep" / "er" / "kept", dir.path() / "linked");
    // Both names of this file lie outside the root, so having a second name is not enough: one of
    // the names has to be found within a root.
    put(dir.path() / "other", "other");
    fs::create_hard_link(dir.path() / "other", dir.path() / "other-too");
    fs::create_symlink(root / "single", dir.path() / "pointing");

    const std::vector<fs::path> roots = {root};
    const struct Case {
        const char* what;
        fs::path file;
        std::vector<fs::path> roots;
        bool within;
    } cases[] = {
        {"a link to a file deep in a root", dir.path() / "linked", roots, true},
        {"a link to a file that is a root itself", dir.path() / "linked", {root / "deep" / "er" / "kept"}, true},
        {"two names of a file no root holds", dir.path() / "other-too", roots, false},
        {"a file of one name", root / "single", roots, false},
        {"a symbolic link (judged by where it leads)", dir.path() / "pointing", roots, false},
        {"a folder", root / "deep", roots, false},
        {"nothing there", dir.path() / "missing", roots, false},
        {"no roots", dir.path() / "linked", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(hard_link_within(c.file, c.roots), c.within) << c.what;
}

}  // namespace
}  // namespace infra
