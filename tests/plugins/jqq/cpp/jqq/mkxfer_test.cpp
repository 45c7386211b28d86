/*
 * Runs the mkxfer command in a test tree and judges it by its exit status, its messages and the
 * nodes it leaves behind. The fixture registers one descriptor, mk/header, and works in /mnt/mem,
 * so a bare name such as "a" ends up as /mnt/mem/a. One test covers the accepted forms, with and
 * without a request, and the other checks that refused words make nothing at the target.
 */
#include <gtest/gtest.h>

#include <array>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "plugins/devices/cpp/schema/registry.hpp"
#include "tests/comm/comm_fixture.hpp"

namespace jqq {
namespace {

using infra::path;

constexpr std::array<schema::FieldDescriptor, 4> fields{{
    {.name = "id", .offset = 0, .size = 4},
    {.name = "pos", .offset = 4, .size = 4},
    {.name = "len", .offset = 8, .size = 4},
    {.name = "tot_len", .offset = 12, .size = 4},
}};
// The registry is given this object's address, so it lives at namespace scope and outlasts the
// fixture of each test.
const schema::StructDescriptor header{.name = "header", .size = 16, .fields = fields};

class MkxferTest : public comm::testing::CommTest {
protected:
    MkxferTest() {
        // GoogleTest builds the fixture anew for each test, but a static's initializer runs once
        // per process, so the descriptor is registered a single time.
        static const bool once = [] {
            schema::register_descriptor({"mk/header", &header, 0, 0, 5001});
            return true;
        }();
        (void)once;
        EXPECT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem"), nullptr, true));
        *context.cwd = "/mnt/mem";
    }
    comm::testing::Ran mkxfer(std::vector<std::string> words) {
        words.insert(words.begin(), "/protocols/registered/jqq/bin/mkxfer");
        return run(words);
    }
};

TEST_F(MkxferTest, TheRequestMayStandAnywhere) {
    const std::vector<std::vector<std::string>> orders = {
        {"a", "mk/header", "--request", "7", "4096"},
        {"--request", "7", "4096", "a", "mk/header"},
        {"a", "--request", "7", "4096", "mk/header"},
    };
    for (const auto& words : orders) {
        auto ran = mkxfer(words);
        ASSERT_EQ(ran.status, 0) << ran.error;
        EXPECT_EQ(ran.answer, "/mnt/mem/a");
        EXPECT_EQ(read("/mnt/mem/a/request-id"), "7");
        EXPECT_EQ(read("/mnt/mem/a/state"), "waiting");
        // Each order makes the same name, and a name already taken is refused, so it has to go
        // before the next round.
        ASSERT_TRUE(infra::unchecked::remove(path("/mnt/mem/a")));
    }
    // 4294967295 is the largest u32 and is accepted for both numbers; 4294967296 is refused in the
    // test below.
    auto top = mkxfer({"/mnt/mem/b", "mk/header", "--request", "4294967295", "4294967295"});
    EXPECT_EQ(top.status, 0) << top.error;
    auto plain = mkxfer({"c", "mk/header"});
    EXPECT_EQ(plain.status, 0) << plain.error;
    // With no request to wait for, the transfer starts out as "ready" and not "waiting".
    EXPECT_EQ(read("/mnt/mem/c/state"), "ready");
    auto again = mkxfer({"c", "mk/header"});
    EXPECT_EQ(again.status, 1);
    EXPECT_FALSE(again.error.empty()) << "the name is taken";
    EXPECT_EQ(read("/mnt/mem/c/kind"), "xfer");
}

TEST_F(MkxferTest, RefusedWordsMakeNothing) {
    const std::string range = "request id and byte count must fit u32; byte count must be positive";
    const std::string needs = "--request needs one id and byte count";
    // The first four have both numbers but one out of range: a zero byte count, a negative id, an
    // id of 2^32 and one that is not a number. The next three lack a word or give the option
    // twice.
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"a", "mk/header", "--request", "7", "0"}, range},
        {{"a", "mk/header", "--request", "-1", "10"}, range},
        {{"a", "mk/header", "--request", "4294967296", "10"}, range},
        {{"a", "mk/header", "--request", "x", "10"}, range},
        {{"a", "mk/header", "--request"}, needs},
        {{"a", "mk/header", "--request", "7"}, needs},
        {{"a", "mk/header", "--request", "7", "8", "--request", "7", "8"}, needs},
        {{"a", "mk/none"}, "mk/none: no such descriptor"},
    };
    for (const auto& c : cases) {
        auto ran = mkxfer(c.words);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.error, c.error) << c.words.back();
        EXPECT_FALSE(infra::exists(path("/mnt/mem/a")));
    }
    auto three = mkxfer({"a", "mk/header", "extra"});
    EXPECT_EQ(three.status, 1);
    // A wrong number of words is answered with the usage text in the command's output, not in its
    // error.
    EXPECT_NE(three.out.find("usage: /protocols/registered/jqq/bin/mkxfer <at> <descriptor>"), std::string::npos);
    EXPECT_NE(three.out.find("e.g. k102data/xfer-header"), std::string::npos);
    auto whole = mkxfer({"--whole", "a", "mk/header"});
    EXPECT_EQ(whole.status, 1);
    EXPECT_NE(whole.out.find("--whole is gone: link a region into <at>/dst/0 and the groups assemble there"),
              std::string::npos);
    EXPECT_NE(whole.out.find("mkregion <at>/capture auto   then   ln <at>/capture <at>/dst/0"), std::string::npos);
    EXPECT_FALSE(infra::exists(path("/mnt/mem/a")));
}

}  // namespace
}  // namespace jqq
