// /dev/bin/mkfiles as a session runs it, over a bound device and a store in memory.
#include <gtest/gtest.h>

#include "infra/exec/checked.hpp"
#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/dev/store.hpp"
#include "tests/plugins/devices/cpp/device_fixture.hpp"

namespace dev::testing {
namespace {

// One volume holding one file.
class CardStore : public FileStore {
public:
    infra::Result<std::vector<Entry>> list(std::string_view path) override {
        ++lists;
        if (path.empty()) return std::vector<Entry>{{"0:", true, {}}};
        return std::vector<Entry>{{"gpp.bin", false, 3}};
    }
    infra::Result<std::uint64_t> stat(std::string_view) override { return 3; }
    infra::Result<std::string> read(std::string_view, std::uint64_t, std::uint64_t) override {
        return std::string("GPP");
    }
    static inline std::atomic<int> lists{0};
};

class MkfilesTest : public DeviceTest {
protected:
    MkfilesTest() { link("0"); }
    void register_card() {
        register_file_store("card", [this](const infra::path& device) {
            asked_for = device.str();
            return std::make_shared<CardStore>();
        });
    }
    std::string asked_for;
};

constexpr std::string_view usage = "usage: /dev/bin/mkfiles <at> <kind>";
constexpr std::string_view where = "`<at>` is where the storage goes, conventionally /dev/live/<gid>/fs\n";

TEST_F(MkfilesTest, WithoutKindsTheUsageSaysSo) {
    auto ran = run({"/dev/bin/mkfiles"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, red(usage) + std::string(where) +
                           "this build knows no storage kinds — a family registers one beside its device\n");
    auto unknown = run({"/dev/bin/mkfiles", "/mnt/mem/fs", "mfs"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, red("mfs: no such storage kind"));
}

TEST_F(MkfilesTest, MountsTheStorageOfTheDeviceAbove) {
    register_card();
    register_file_store("b-card", [](const infra::path&) { return std::make_shared<CardStore>(); });
    EXPECT_EQ(run({"/dev/bin/mkfiles", "/dev/live/0/fs"}).out, red(usage) + std::string(where) + "b-card\ncard\n");
    EXPECT_EQ(run({"/dev/bin/mkfiles", "fs", "tape\x1b"}).out,
              red("tape\\x1b: no such storage kind") + "b-card\ncard\n");

    const std::string device = bind("jqq", "0", "3");
    CardStore::lists = 0;
    auto mounted = run({"/dev/bin/mkfiles", device + "/fs", "card", "third"});  // a third word is ignored
    EXPECT_EQ(mounted.status, 0) << mounted.out;
    EXPECT_EQ(mounted.answer, device + "/fs");
    EXPECT_EQ(mounted.out, device + "/fs\n");
    EXPECT_EQ(asked_for, device);
    EXPECT_EQ(CardStore::lists, 0);  // nothing asked of the device until someone looks

    const infra::Meta meta = infra::unchecked::stat(infra::path(device + "/fs"));
    EXPECT_EQ(meta.caption, "Files on the instrument");
    EXPECT_EQ(meta.hint, "the device's own storage — `ls` lists a directory, `cat` downloads a file");
    EXPECT_EQ(meta.extra.at("dev.files"), "card");
    auto root = infra::resolve(infra::path(device + "/fs"));
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->node->walkable());
    root->reset();

    auto listed = infra::checked::list(context, infra::path(device + "/fs/0:"));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "gpp.bin");
    EXPECT_EQ(infra::checked::read(context, infra::path(device + "/fs/0:/gpp.bin")), "GPP");

    auto again = run({"/dev/bin/mkfiles", device + "/fs", "card"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, red(device + "/fs: already there"));
}

TEST_F(MkfilesTest, TheSessionMustBeAllowedToCreateThere) {
    register_card();
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/mnt/mem/locked"), nullptr, true));
    auto locked = infra::resolve(infra::path("/mnt/mem/locked"));
    ASSERT_TRUE(locked);
    infra::Access rule;
    rule.set(infra::AccessOp::create, infra::Privilege::root);
    locked->node->set_access(rule);
    locked->reset();
    auto ran = run({"/dev/bin/mkfiles", "/mnt/mem/locked/fs", "card"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, red("you may not create this — it needs root"));
    EXPECT_FALSE(infra::exists(infra::path("/mnt/mem/locked/fs")));
    context.privilege->store(infra::Privilege::root);
    EXPECT_EQ(run({"/dev/bin/mkfiles", "/mnt/mem/locked/fs", "card"}).status, 0);
}

}  // namespace
}  // namespace dev::testing
