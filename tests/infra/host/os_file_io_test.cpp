// The host file calls behind infra: a file's identity, and flushing a directory.

#include "infra/host/os_file_io.hpp"
#include "infra/host/fs.hpp"

#include "../temp_dir.hpp"

#include <gtest/gtest.h>
#include <fstream>

namespace {

TEST(HostFileStatus, ReplacingAFileChangesItsIdentityAndRewritingItsTime) {
    infra::testing::TempDir dir;
    const auto file = dir / "f";
    std::ofstream(file) << "one";
    const auto first = infra::os::status(file).value();
    ASSERT_TRUE(infra::write_host_file_atomic(file, "two"));
    const auto replaced = infra::os::status(file).value();
    EXPECT_NE(replaced.inode, first.inode);
    EXPECT_EQ(replaced.device, first.device);

    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    const auto aged = infra::os::status(file).value();
    EXPECT_EQ(aged.inode, replaced.inode);
    EXPECT_NE(aged.modified_ns, replaced.modified_ns);
}

TEST(HostDirectorySync, FlushesAnExistingDirectoryAndReportsAMissingOne) {
    infra::testing::TempDir dir;
    EXPECT_FALSE(infra::os::sync_directory(dir.path()));
    EXPECT_EQ(infra::os::sync_directory(dir / "missing"), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(infra::os::sync_directory({}));  // the current directory
}

}  // namespace
