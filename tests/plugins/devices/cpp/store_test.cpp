/*
 * Checks a process-wide registry of file store factories and the refusals a store gives when it
 * overrides only its fetching calls. A factory goes in under a name and comes out through
 * make_file_store, which runs it with the device path. What the tests register stays registered,
 * so expected lists are built on a snapshot of the kinds taken beforehand, and names cannot be
 * registered twice.
 */
#include "plugins/devices/cpp/dev/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/tree/result.hpp"
#include "tests/infra/tree_fixture.hpp"

namespace {

using infra::testing::thrown_by;

// A store that can only fetch: every change gets the interface's own refusal.
class FetchOnly : public dev::FileStore {
public:
    infra::Result<std::vector<Entry>> list(std::string_view) override { return std::vector<Entry>{}; }
    infra::Result<std::uint64_t> stat(std::string_view) override { return 0; }
    infra::Result<std::string> read(std::string_view, std::uint64_t, std::uint64_t) override { return std::string(); }
};

// The kinds there were and the new ones, sorted byte-wise as the registry lists them.
std::vector<std::string> with(std::vector<std::string> kinds, const std::vector<std::string>& more) {
    // The new names are sorted in with the old, since kinds left by another test may fall between
    // them.
    kinds.insert(kinds.end(), more.begin(), more.end());
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

TEST(FileStoreKinds, RegistryKeepsOneFactoryPerNameSortedBytewise) {
    // Other tests of the program may have registered kinds of their own, which stay.
    const std::vector<std::string> before = dev::file_store_kinds();
    // Shared with the factories, which the registry keeps after the test.
    struct Asked {
        int made = 0;
        infra::path device;
    };
    // The factories capture this by shared ownership, because a reference to a local would dangle
    // once the test returns and the registry still holds them.
    auto asked = std::make_shared<Asked>();
    auto factory = [asked](const infra::path& device) -> std::shared_ptr<dev::FileStore> {
        ++asked->made;
        asked->device = device;
        return std::make_shared<FetchOnly>();
    };
    dev::register_file_store("mfs", factory);
    dev::register_file_store("a", factory);
    dev::register_file_store("B", [](const infra::path&) { return std::shared_ptr<dev::FileStore>(); });
    // Upper case sorts first by byte value: 'B' is 0x42, 'a' 0x61 and 'm' 0x6d, whatever the order
    // of registration.
    EXPECT_EQ(dev::file_store_kinds(), with(before, {"B", "a", "mfs"}));

    EXPECT_EQ(thrown_by([&] { dev::register_file_store("mfs", factory); }),
              "file store kind is already registered: mfs");
    EXPECT_EQ(thrown_by([&] { dev::register_file_store("", factory); }), "file store needs a name and a factory");
    EXPECT_EQ(thrown_by([&] { dev::register_file_store("empty", {}); }), "file store needs a name and a factory");
    // The three refused registrations must leave the list as it was.
    EXPECT_EQ(dev::file_store_kinds(), with(before, {"B", "a", "mfs"}));

    EXPECT_EQ(dev::make_file_store("nfs", infra::path("/dev/live/0")), nullptr);
    EXPECT_EQ(dev::make_file_store("", infra::path("/dev/live/0")), nullptr);
    EXPECT_EQ(dev::make_file_store("MFS", infra::path("/dev/live/0")), nullptr);
    // An unknown name, an empty one and one in the wrong case all give null without running a
    // factory, so the count is still zero.
    EXPECT_EQ(asked->made, 0);
    EXPECT_NE(dev::make_file_store("mfs", infra::path("/dev/live/7")), nullptr);
    EXPECT_EQ(asked->made, 1);
    EXPECT_EQ(asked->device.str(), "/dev/live/7");
    EXPECT_EQ(dev::make_file_store("B", infra::path("/dev/live/7")), nullptr);  // the factory's null passes
}

// The outer factory calls back into the registry while make_file_store is running it. A registry
// that kept a plain mutex locked during the factory call would hang here.
TEST(FileStoreKinds, AFactoryMayUseTheRegistry) {
    dev::register_file_store("outer", [](const infra::path& device) {
        if (dev::file_store_kinds().empty()) return std::shared_ptr<dev::FileStore>();
        return dev::make_file_store("inner", device);
    });
    // Registered after "outer", which works because the name is looked up when the store is made.
    dev::register_file_store("inner", [](const infra::path&) { return std::make_shared<FetchOnly>(); });
    EXPECT_NE(dev::make_file_store("outer", infra::path("/d")), nullptr);
}

TEST(FileStoreDefaults, AFetchOnlyStoreRefusesEveryChange) {
    FetchOnly store;
    EXPECT_EQ(store.write_file("0:a", "x").error(), "this instrument's storage cannot be written from here");
    EXPECT_EQ(store.write("0:a", 0, "x").error(),
              "this instrument's storage takes a whole file, not a position in one");
    EXPECT_EQ(store.remove("0:a", false).error(), "this instrument's storage cannot be changed from here");
    EXPECT_EQ(store.remove("0:a", true).error(), "this instrument's storage cannot be changed from here");
    EXPECT_EQ(store.make_directory("0:a").error(), "this instrument's storage cannot be changed from here");
    EXPECT_FALSE(store.is_block());
}

}  // namespace
