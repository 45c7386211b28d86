/*
 * Runs the bench command as a session would and checks its exit status, its printed lines and what
 * it leaves in the tree. Each test passes option words to the fixture, which puts the command's
 * address in front and hands them to the shared runner. The tests share one address in the memory
 * tree, where the ring and pump measurements must leave nothing behind, and where anything already
 * present has to make the command refuse.
 */
#include <gtest/gtest.h>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/comm/comm_fixture.hpp"

namespace jqq {
namespace {

using infra::path;

class BenchTest : public comm::testing::CommTest {
protected:
    comm::testing::Ran bench(std::vector<std::string> words) {
        words.insert(words.begin(), "/protocols/registered/jqq/bin/bench");
        return run(words);
    }
    static bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }
    const path fixture{"/mnt/mem/jqq-bench"};
};

TEST_F(BenchTest, RefusalsComeBeforeAnythingIsBuilt) {
    // The cases take 0 and 2000001, the nearest values outside the range on either side.
    const std::string range = "--frames has to be between 1 and 2000000";
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"--frames=0"}, range},
        {{"--frames=2000001"}, range},
        {{"--payload=65535"}, "JQQ payload exceeds 65534 bytes; split it into smaller commands"},
        {{"--payload=many"}, "--payload: 'many' is not a number"},
        {{"--loud"}, "--loud: no such option — this takes --frames, --payload, --pump, --codec, --ring"},
    };
    for (const auto& c : cases) {
        auto ran = bench(c.words);
        EXPECT_EQ(ran.status, 1) << c.words[0];
        EXPECT_EQ(ran.error, c.error) << c.words[0];
        // The header line must be absent, which shows that the refusal came before the run was
        // announced.
        EXPECT_FALSE(has(ran.out, "bytes of payload each")) << c.words[0];
        EXPECT_FALSE(infra::exists(fixture));
    }
    auto unnumbered = bench({"--frames=many"});
    EXPECT_EQ(unnumbered.status, 1);
    EXPECT_TRUE(has(unnumbered.out, "--frames: 'many' is not a number")) << unnumbered.out;

    // Occupies the bench's address with a value of the test's own; the refusal must leave that
    // value as it was.
    ASSERT_TRUE(infra::unchecked::mkdirp(fixture, nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue(fixture / "mine", "keep", nullptr));
    auto taken = bench({"--ring", "--frames=10"});
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.error, "/mnt/mem/jqq-bench is in use: wait for the bench that runs there, or remove what is there");
    EXPECT_EQ(read("/mnt/mem/jqq-bench/mine"), "keep");
}

TEST_F(BenchTest, TwoChoicesPrintTheHeaderOnly) {
    // Giving two choices together selects neither measurement, yet it still counts as success; 32
    // is the payload size when no --payload is given.
    auto ran = bench({"--codec", "--pump", "--frames=1"});
    EXPECT_EQ(ran.status, 0) << ran.error;
    EXPECT_EQ(ran.out, "1 frames, 32 bytes of payload each\n");
}

TEST_F(BenchTest, EachMeasurementWithoutAnInterpreter) {
    // A negative payload is taken as 0 rather than refused, unlike one above 65534.
    auto codec = bench({"--codec", "--frames=10", "--payload=-5"});
    EXPECT_EQ(codec.status, 0) << codec.error;
    EXPECT_TRUE(has(codec.out, "10 frames, 0 bytes of payload each\n")) << codec.out;
    EXPECT_TRUE(has(codec.out, "codec      cpp ")) << codec.out;
    EXPECT_TRUE(has(codec.out, "codec lua: this build has no interpreter")) << codec.out;

    auto ring = bench({"--ring", "--frames=100"});
    EXPECT_EQ(ring.status, 0) << ring.error;
    for (const char* line : {"ring       path ", "ring       held ", "pipe       1thread", "deframe    1thread"})
        EXPECT_TRUE(has(ring.out, line)) << line << "\n" << ring.out;
    EXPECT_FALSE(infra::exists(fixture));

    auto pump = bench({"--pump", "--frames=500", "--payload=100"});
    EXPECT_EQ(pump.status, 0) << pump.error;
    EXPECT_TRUE(has(pump.out, "pump       cpp        500 frames")) << pump.out;
    EXPECT_TRUE(has(pump.out, "frames a wake, so the handover is paid once per that many")) << pump.out;
    EXPECT_TRUE(has(pump.out, "pump lua: this build has no interpreter")) << pump.out;
    EXPECT_FALSE(infra::exists(fixture));
    // The pump list is global to the process, so a pump that outlived the command would show here.
    EXPECT_TRUE(jqqproto::pump_list().empty());
}

}  // namespace
}  // namespace jqq
