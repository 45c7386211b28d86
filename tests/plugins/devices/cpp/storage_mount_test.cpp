// /dev/bin/mkfiles as a session runs it, over a bound device and a store in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// The device a card was last made for.
std::string& card_asked_for() {
    static std::string device;
    return device;
}

// The registry keeps a kind for the program's life and refuses a name twice: the kinds these
// tests mount are registered once, for every test of the program that asks.
void register_cards() {
    static const bool registered = [] {
        register_file_store("card", [](const infra::path& device) {
            card_asked_for() = device.str();
            return std::make_shared<CardStore>();
        });
        register_file_store("b-card", [](const infra::path&) { return std::make_shared<CardStore>(); });
        return true;
    }();
    (void)registered;
}

// What the usage lists: every kind registered in this program, one a line.
std::string kinds_listed() {
    std::string listed;
    for (const std::string& kind : file_store_kinds()) listed += kind + "\n";
    return listed;
}

class MkfilesTest : public DeviceTest {
protected:
    MkfilesTest() { link("0"); }
};

constexpr std::string_view usage = "usage: /dev/bin/mkfiles <at> <kind>";
constexpr std::string_view where = "`<at>` is where the storage goes, conventionally /dev/live/<gid>/fs\n";

TEST_F(MkfilesTest, WithoutKindsTheUsageSaysSo) {
    // Other tests of this program may have registered kinds, which stay: a fresh run of the
    // program, where none has, is asked. What it heard comes back on its error output.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto heard = [](const char* what, const Ran& ran, const std::string& expected) {
        if (ran.status == 1 && ran.out == expected) return;
        std::fprintf(stderr, "%s: status %d, said \"%s\", not \"%s\"\n", what, ran.status, ran.out.c_str(),
                     expected.c_str());
        std::_Exit(1);
    };
    EXPECT_EXIT(
        {
            if (!file_store_kinds().empty()) {
                std::fprintf(stderr, "a fresh program has kinds: %s\n", kinds_listed().c_str());
                std::_Exit(1);
            }
            heard("the usage", run({"/dev/bin/mkfiles"}),
                  red(usage) + std::string(where) +
                      "this build knows no storage kinds — a family registers one beside its device\n");
            heard("an unknown kind", run({"/dev/bin/mkfiles", "/mnt/mem/fs", "mfs"}), red("mfs: no such storage kind"));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MkfilesTest, MountsTheStorageOfTheDeviceAbove) {
    register_cards();
    ASSERT_NE(kinds_listed().find("b-card\ncard\n"), std::string::npos) << kinds_listed();
    EXPECT_EQ(run({"/dev/bin/mkfiles", "/dev/live/0/fs"}).out, red(usage) + std::string(where) + kinds_listed());
    EXPECT_EQ(run({"/dev/bin/mkfiles", "fs", "tape\x1b"}).out, red("tape\\x1b: no such storage kind") + kinds_listed());

    const std::string device = bind("jqq", "0", "3");
    CardStore::lists = 0;
    auto mounted = run({"/dev/bin/mkfiles", device + "/fs", "card", "third"});  // a third word is ignored
    EXPECT_EQ(mounted.status, 0) << mounted.out;
    EXPECT_EQ(mounted.answer, device + "/fs");
    EXPECT_EQ(mounted.out, device + "/fs\n");
    EXPECT_EQ(card_asked_for(), device);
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
    register_cards();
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
