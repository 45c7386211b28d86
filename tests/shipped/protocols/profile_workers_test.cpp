// A profile's workers on the real Lua engine: a poller that lives through a clock that
// steps between a test and a subtraction and through a device that refuses, fails and
// comes back, ending only when its block goes away with the device.
#include <gtest/gtest.h>

#include "infra/exec/verb_node.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/devices/cpp/schema/registry.hpp"
#include "shipped/shipped.hpp"
#include "tests/comm/comm_fixture.hpp"

namespace {

using comm::testing::Ran;
using infra::path;

// Two bytes read with command 20 and written with 21.
constexpr schema::FieldDescriptor worker_fields[] = {
    {.name = "speed", .caption = "Speed", .type = schema::FieldType::u16, .offset = 0, .size = 2},
};
constexpr schema::StructDescriptor worker_table{.name = "Worker", .size = 2, .fields = worker_fields};
const bool worker_registered = (schema::register_descriptor(
                                    {.name = "pw/block", .table = &worker_table, .get = 20, .set = 21}),
                                true);

class ProfileWorkers : public comm::testing::CommTest {
protected:
    ProfileWorkers() {
        context.script = &engine;
        engine.attach(&context);
    }
    ~ProfileWorkers() override { engine.attach(nullptr); }

    void SetUp() override {
        ASSERT_TRUE(worker_registered);
        ASSERT_GT(shipped::file_count(), 0U);
        auto registered = infra::run_script_registrations();
        ASSERT_TRUE(registered) << registered.error();
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/lua"), nullptr, true));
    }

    Ran lua(const std::string& body) {
        const path at = path("/mnt/mem/lua") / std::to_string(++scripts);
        EXPECT_TRUE(infra::unchecked::insert(at, infra::VerbNode::script_verb(body), nullptr));
        return run({at.str()});
    }

    std::string read(const std::string& at) {
        auto text = infra::unchecked::read(path(at));
        return text ? *text : "(" + text.error() + ")";
    }

    console::lua::Engine engine;
    int scripts = 0;
};

// The poller runs in this script: the device answers, refuses, raises, answers again, and
// after its seventh request the block is gone. The clock jumps 0.2 s forward at every
// third look, longer than a period, so a wait computed after a test comes out negative.
constexpr const char* stepping_poll = R"(
local runtime = use("/scripts/lib/profile-runtime")
local block = use("/scripts/lib/block")
mkdir("/mnt/mem/pw")
assert(block.publish("/mnt/mem/pw/status", "pw/block"))
local real, looks, ahead = now, 0, 0
now = function()
  looks = looks + 1
  if looks % 3 == 0 then ahead = ahead + 0.2 end
  return real() + ahead
end
local calls = 0
local function transact(number)
  calls = calls + 1
  -- A poller that missed its block's end is stopped here rather than run on.
  if calls > 50 then error("interrupted", 0) end
  if number ~= 20 then return nil, "unexpected command " .. number end
  if calls == 3 then return nil, "the instrument refused the request" end
  if calls == 4 then error("the link dropped the reply", 0) end
  if calls == 7 then assert(rm("/mnt/mem/pw/status", true)) return nil, "no answer" end
  return string.char(calls, 0)
end
local status = runtime.poll("/mnt/mem/pw", "poll-status", "/mnt/mem/pw/status", 0.05, transact)
now = real
print(status, calls)
return 0
)";

TEST_F(ProfileWorkers, APollerOutlivesAClockStepAndAFailingDevice) {
    Ran ran = lua(stepping_poll);
    ASSERT_EQ(ran.status, 0) << ran.out << ran.error;
    EXPECT_EQ(ran.out, "0\t7\n");
    const std::string io = "/mnt/mem/pw/profile-io/poll-status/";
    EXPECT_EQ(read(io + "cursor"), "4");
    EXPECT_EQ(read(io + "rejected"), "2");
    EXPECT_EQ(read(io + "error"), "the link dropped the reply");
    EXPECT_EQ(read(io + "last").size(), std::string("2026-01-01 00:00:00").size()) << read(io + "last");
}

// The wait itself: a deadline already behind the clock returns at once, one ahead of it
// is slept out.
TEST_F(ProfileWorkers, ARestClampsATimeAlreadyPassed) {
    Ran ran = lua(R"(
local runtime = use("/scripts/lib/profile-runtime")
mkdir("/mnt/mem/rest")
local t = now()
runtime.rest("/mnt/mem/rest", t - 5)
local behind = now() - t
runtime.rest("/mnt/mem/rest", now() + 0.05)
print(behind < 0.05, now() - t >= 0.05)
return 0
)");
    ASSERT_EQ(ran.status, 0) << ran.out << ran.error;
    EXPECT_EQ(ran.out, "true\ttrue\n");
}

}  // namespace
