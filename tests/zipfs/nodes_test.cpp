// The read-only face of an archive: the mount and its properties, directories and
// files, whole and window reads, and entries published as regions by zip map.

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "infra/host/region_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/nodes.hpp"

namespace {

using zipfs::testing::file_bytes;
using zipfs::testing::fixture;

// Tests here reach the plain mount without the zip command, through bare(), and use the shell only
// where a command is itself under test.
class ReadOnlyNodes : public zipfs::testing::ZipShell {
protected:
    // A bare mount of a fixture at /mnt/zip/<name>, its source a namespace value.
    std::shared_ptr<zipfs::Mount> bare(std::string_view fixture_name, std::string name) {
        // The bytes have to be in the namespace before the next line resolves their address. The
        // same address is then given to open_archive, and it is what the info property later shows
        // as the file.
        value("/mnt/mem/" + name + ".zip", file_bytes(fixture(fixture_name)));
        auto source = infra::resolve(infra::path("/mnt/mem/" + name + ".zip")).value();
        auto mount = zipfs::open_archive(*source.node, "/mnt/mem/" + name + ".zip", budget(), {}, {}, false);
        // EXPECT, not ASSERT, since gtest's fatal assertions can only return from void functions
        // and this one returns the mount.
        EXPECT_TRUE(mount) << mount.error();
        EXPECT_TRUE(infra::unchecked::insert(infra::path("/mnt/zip/" + name), *mount, nullptr));
        return *mount;
    }
    // Takes just the extra map of a stat, where the zip.* keys of files and mapped regions are
    // found.
    std::map<std::string, std::string> meta_of(std::string_view address) {
        return infra::unchecked::stat(infra::path(address)).extra;
    }
};

// The fixture holds twelve entries as far as the mount counts them: one is accepted and eleven are
// skipped. Skipped ones do not make the open fail, they only show up in info.
TEST_F(ReadOnlyNodes, AMountListsItsPropertiesAndDescribesItsSource) {
    bare("unsafe", "u");
    EXPECT_EQ(infra::unchecked::list_names("/mnt/zip/u"), (std::vector<std::string>{"files", "info", "state"}));
    EXPECT_EQ(infra::unchecked::read("/mnt/zip/u/info").value(),
              "file: /mnt/mem/u.zip\nentries: 1\nskipped: 11\naccess: read-only\nsource: private snapshot\n");
    EXPECT_EQ(infra::unchecked::read("/mnt/zip/u/state").value(), "snapshot");
    EXPECT_EQ(infra::resolve(infra::path("/mnt/zip/u/nothing")).error(),
              "cannot reach 'nothing' in '/mnt/zip/u': no such archive property");
}

// Each listing shows one level only, so "files" gives just "top" and the leaf appears two steps
// further down. The caption is the path inside the archive, not the address in the namespace.
TEST_F(ReadOnlyNodes, ImpliedDirectoriesAreListedAndEntered) {
    bare("implied", "i");
    EXPECT_EQ(infra::unchecked::list_names("/mnt/zip/i/files"), std::vector<std::string>{"top"});
    EXPECT_EQ(infra::unchecked::list_names("/mnt/zip/i/files/top/mid"), std::vector<std::string>{"leaf.txt"});
    EXPECT_EQ(infra::unchecked::read("/mnt/zip/i/files/top/mid/leaf.txt").value(), "leaf");
    const infra::Meta meta = infra::unchecked::stat("/mnt/zip/i/files/top/mid/leaf.txt");
    EXPECT_EQ(meta.caption, "top/mid/leaf.txt");
    EXPECT_TRUE(meta.readonly);
    EXPECT_EQ(meta.extra.at("zip.compression"), "store");
    EXPECT_EQ(infra::resolve(infra::path("/mnt/zip/i/files/none")).error(),
              "cannot reach 'none' in '/mnt/zip/i/files': no such ZIP entry");
}

TEST_F(ReadOnlyNodes, WholeReadsStopAt8MiBWhileWindowsAndCopiesGoOn) {
    auto mount = bare("nine_mib", "n");
    EXPECT_EQ(infra::unchecked::read("/mnt/zip/n/files/nine.bin").error(),
              "zip: whole read exceeds 8 MiB; use read_into or cp");
    EXPECT_EQ(infra::unchecked::read("/mnt/zip/n/files/eight.bin").value().size(), std::uint64_t{8} << 20);
    auto nine = infra::resolve(infra::path("/mnt/zip/n/files/nine.bin")).value();
    std::vector<std::byte> window(10);
    // The window asks for 10 bytes at offset 9437180, where only 4 are left, so the read succeeds
    // with a short count.
    EXPECT_EQ(nine->read_into(window, (9 << 20) - 4).value(), 4U);
    ok("cp /mnt/zip/n/files/nine.bin /mnt/host/nine.bin");
    EXPECT_EQ(std::filesystem::file_size(host_path("nine.bin")), std::uint64_t{9} << 20);
}

// The order matters: the two reads that need no data come first, and the cache is checked before
// the read at offset 0 fills it. After that read the first check could no longer hold.
TEST_F(ReadOnlyNodes, AWindowAtTheEndReadsNothingWithoutExpanding) {
    auto mount = bare("deflated", "d");
    auto file = infra::resolve(infra::path("/mnt/zip/d/files/a.txt")).value();
    auto& archive = *mount->archive();
    // Taken from the mount's own archive, because cached() has to be asked about the very entry
    // that the file node reads.
    const auto& entry = zipfs::testing::entry_at(archive, {"a.txt"});
    std::vector<std::byte> window(8);
    EXPECT_EQ(file->read_into(window, entry.size).value(), 0U);
    EXPECT_EQ(file->read_into({}, 0).value(), 0U);
    EXPECT_FALSE(archive.cached(entry));
    EXPECT_EQ(file->read_into(window, 0).value(), 8U);
    EXPECT_TRUE(archive.cached(entry));
}

// Writing, creating and removing are tried on separate paths, as each has its own refusal. The
// last read shows that the failed rm left the entry's bytes in place.
TEST_F(ReadOnlyNodes, NothingOfAnArchiveCanBeWritten) {
    bare("stored", "s");
    for (const char* at : {"/mnt/zip/s/files/a.txt", "/mnt/zip/s/info", "/mnt/zip/s/state"})
        EXPECT_FALSE(infra::unchecked::write(infra::path(at), "x")) << at;
    EXPECT_FALSE(infra::unchecked::mkvalue("/mnt/zip/s/files/new.txt", "x", nullptr));
    EXPECT_FALSE(infra::unchecked::mkdir("/mnt/zip/s/files/dir2", nullptr));
    EXPECT_EQ(run("rm /mnt/zip/s/files/a.txt").status, 1);
    EXPECT_EQ(infra::unchecked::read("/mnt/zip/s/files/a.txt").value(), "hello");
}

// A mapped entry can be stored in three ways: a view into the archive's own bytes, a materialized
// copy in memory, or a file cache. Here s.txt, d.txt and zeros.bin each give one of them.
TEST_F(ReadOnlyNodes, MappedEntriesSayWhereTheirBytesLie) {
    auto stored = bare("mixed", "m");
    ok("mkdir /mnt/mem/r");
    EXPECT_EQ(ok("zip map /mnt/zip/m/files/s.txt /mnt/mem/r/s"), "\033[92mRead-only ZIP region: /mnt/mem/r/s\033[0m\n");
    ok("zip map /mnt/zip/m/files/d.txt /mnt/mem/r/d");
    auto s = meta_of("/mnt/mem/r/s");
    EXPECT_EQ(s.at("zip.storage"), "source-view");
    EXPECT_EQ(s.at("zip.source"), "snapshot");
    // The region id ties the mapped bytes to the archive's source, so the offset below is an
    // offset into that source.
    EXPECT_EQ(s.at("zip.source-region"), std::to_string(stored->archive()->source.region_id()));
    const std::string source = file_bytes(fixture("mixed"));
    // The offset counts from the start of the zip file, so cutting 12 bytes there out of the
    // fixture must give "stored bytes" itself.
    EXPECT_EQ(source.substr(std::stoull(s.at("zip.source-offset")), 12), "stored bytes");
    auto d = meta_of("/mnt/mem/r/d");
    EXPECT_EQ(d.at("zip.storage"), "materialized");
    // Deflated data have no offset to report: the expanded bytes do not lie anywhere in the
    // source.
    EXPECT_FALSE(d.contains("zip.source-offset"));
    EXPECT_EQ(d.at("zip.compression"), "deflate");

    bare("zeros64m", "z");
    ok("zip map /mnt/zip/z/files/zeros.bin /mnt/mem/r/z");
    EXPECT_EQ(meta_of("/mnt/mem/r/z").at("zip.storage"), "file-cache");
}

// The region has to keep whatever its bytes depend on, since closing removes the mount's address.
// The expected text is nine characters repeated 40 times, 360 bytes.
TEST_F(ReadOnlyNodes, ARegionOutlivesTheMountItCameFrom) {
    bare("deflated", "d");
    ok("mkdir /mnt/mem/r");
    ok("zip map /mnt/zip/d/files/dir/b.txt /mnt/mem/r/b");
    EXPECT_EQ(ok("zip close /mnt/zip/d"), "\033[92mZIP closed: /mnt/zip/d\033[0m\n");
    EXPECT_FALSE(infra::exists("/mnt/zip/d"));
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += "inside b ";
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/r/b").value(), expected);
    EXPECT_FALSE(infra::unchecked::write("/mnt/mem/r/b", "x"));
}

TEST_F(ReadOnlyNodes, MapRefusals) {
    bare("stored", "s");
    ok("mkdir /mnt/mem/r");
    EXPECT_EQ(run("zip map /mnt/zip/s/info /mnt/mem/r/x").error, "zip map needs a file from an open ZIP mount");
    // Publishing a region needs an atomic insertion, which the host folder does not offer, so a
    // map can only target a directory that supports it.
    EXPECT_EQ(run("zip map /mnt/zip/s/files/a.txt /mnt/host/a").error, "atomic insertion is not supported here");
    ok("zip map /mnt/zip/s/files/a.txt /mnt/mem/r/a");
    // The address is already taken by the map before it, and a second map does not replace it.
    EXPECT_NE(run("zip map /mnt/zip/s/files/a.txt /mnt/mem/r/a").status, 0);
    // The flag is raised before the command starts and stays up until it is lowered by hand. The
    // final check shows that the interrupted map published nothing.
    context.run->raised = true;
    EXPECT_EQ(run("zip map /mnt/zip/s/files/dir/b.txt /mnt/mem/r/b").error, "zip: map interrupted");
    context.run->raised = false;
    EXPECT_FALSE(infra::exists("/mnt/mem/r/b"));
}

}  // namespace
