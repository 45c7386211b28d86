// The host file calls behind infra: a file's identity, and flushing a directory.

#include "infra/host/os_file_io.hpp"
#include "infra/host/fs.hpp"

#include "../temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// An atomic replace puts another file under the same name, so the inode has to differ while the
// device stays the same. Changing only the time keeps the inode and moves just the timestamp.
TEST(HostFileStatus, ReplacingAFileChangesItsIdentityAndRewritingItsTime) {
    infra::testing::TempDir dir;
    const auto file = dir / "f";
    std::ofstream(file) << "one";
    const auto first = infra::os::status(file).value();
    ASSERT_TRUE(infra::write_host_file_atomic(file, "two"));
    const auto replaced = infra::os::status(file).value();
    EXPECT_NE(replaced.inode, first.inode);
    EXPECT_EQ(replaced.device, first.device);

    // A full hour back gives a different modification time however coarsely the file system stores
    // it, so the check below needs no sleep.
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    const auto aged = infra::os::status(file).value();
    EXPECT_EQ(aged.inode, replaced.inode);
    EXPECT_NE(aged.modified_ns, replaced.modified_ns);
}

TEST(HostDirectorySync, FlushesAnExistingDirectoryAndReportsAMissingOne) {
    infra::testing::TempDir dir;
    // The result is an error code, so false here means the flush succeeded.
    EXPECT_FALSE(infra::os::sync_directory(dir.path()));
    EXPECT_EQ(infra::os::sync_directory(dir / "missing"), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(infra::os::sync_directory({}));  // the current directory
}

}  // namespace

namespace {

// The process's mapped size in KiB, read without touching the heap, which could map more.
std::size_t mapped_kib() {
    // The read leaves one byte of this buffer free, so the terminator fits even when the file
    // fills the rest.
    char text[8192];
    const int fd = ::open("/proc/self/status", O_RDONLY);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
    if (fd >= 0) ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* at = std::strstr(text, "VmSize:");
    // The 7 steps over the label itself. The number parser then skips the blanks before the digits
    // and stops at the unit after them.
    return at == nullptr ? 0 : std::strtoull(at + 7, nullptr, 10);
}

}  // namespace

TEST(HostAnonymousMemory, LargeMappingsStartOnAHugePageAndTakeWholeOnesWhereThatCostsLittle) {
    constexpr std::size_t huge = std::size_t{2} << 20;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 1 becomes 4096, 4096 stays as it is and 4097
    // becomes 8192.
    const auto pages = [&](std::size_t n) { return (n + page - 1) / page * page; };
    struct Case {
        std::size_t length;
        std::size_t mapped;
    };
    // Rounding up to a whole huge page is expected only where the extra is small: 17 huge pages
    // and 5 bytes grow to 18, about a seventeenth more, while 5 and a bit to 6 would add nearly a
    // fifth.
    const Case cases[] = {
        {1, page},
        {page, page},
        {huge - 1, pages(huge - 1)},
        {huge, huge},
        {huge + 1, pages(huge + 1)},              // a whole second huge page would nearly double it
        {5 * huge + 123, pages(5 * huge + 123)},  // a sixth would add more than an eighth
        {9 * huge - 5, 9 * huge},
        {17 * huge + 5, 18 * huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::size_t before = mapped_kib();
        auto base = infra::os::map_anonymous(c.length);
        ASSERT_TRUE(base) << base.error().message();
        EXPECT_EQ(mapped_kib() - before, c.mapped / 1024) << "nothing mapped beyond what it takes";
        if (c.length >= huge) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(*base) % huge, 0u);
        }
        // Volatile keeps the compiler from dropping the stores and loads, so the first and last
        // bytes asked for are really touched. With a length of 1 they are the same byte, which
        // then holds 2.
        auto* bytes = static_cast<volatile char*>(*base);
        bytes[0] = 1;
        bytes[c.length - 1] = 2;
        EXPECT_EQ(bytes[c.length - 1], 2);
        EXPECT_EQ(bytes[0], c.length == 1 ? 2 : 1);
        // The caller passes the length it asked for, not the rounded one, so for 17 huge pages and
        // 5 bytes all 18 must still be released.
        infra::os::unmap(*base, c.length);
        EXPECT_EQ(mapped_kib(), before) << "all of it is given back";
    }
}
