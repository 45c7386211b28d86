// on-bind on the real Lua engine over a fake link: the route and the device's view of
// it, one pump for the link, the generated commands as runnable nodes that reach the
// instrument through the pump, the firmware nodes and the events switch.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/plugins/protocols/cpp/link_tree.hpp"
#include "tests/submodules/libjqq/cpp/jqqproto/fake_device.hpp"

namespace {

using jqqproto::Frame;
using jqqproto::testing::Peer;

// The instrument at address 5: its identity, a refusal for the firmware erase, the
// unknown-command reply for everything else.
std::vector<std::string> instrument(const Frame& f) {
    const auto status = static_cast<std::uint16_t>(5u << 7);
    if (jqqproto::destination_of(f.status) != 5) return {};
    if (f.cmd == 8007) return {jqqproto::assemble_frame(9007, status, jqqproto::bytes_of("SN-5"), 0)};
    if (f.cmd == 8200) return {jqqproto::assemble_frame(9200, status, {}, 3)};
    std::string unknown = std::string("\0\0", 2);
    unknown[0] = static_cast<char>(f.cmd & 0xFF);
    unknown[1] = static_cast<char>(f.cmd >> 8);
    return {jqqproto::assemble_frame(12290, status, jqqproto::bytes_of(unknown), 0)};
}

class OnBind : public protocol::testing::LinkTreeTest {
protected:
    OnBind() {
        EXPECT_GT(shipped::file_count(), 0U);
        context.script = &engine;
        engine.attach(&context);
        // A device as the device layer leaves it for the protocol.
        EXPECT_TRUE(infra::mkdirp(device / "bin", nullptr, true));
        EXPECT_TRUE(infra::mkdirp(device / "progress", nullptr, true));
        EXPECT_TRUE(infra::mkvalue(device / "address", "5", nullptr));
        EXPECT_TRUE(infra::mkvalue(device / "info", "serial: SN-5\nfamily: 3\n", nullptr));
        EXPECT_TRUE(infra::symlink(link, device / "link", nullptr));
        EXPECT_TRUE(infra::symlink(device, link / "dev/dev7", nullptr));
    }
    ~OnBind() override {
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        engine.attach(nullptr);
    }
    comm::testing::Ran on_bind() { return run({"/protocols/registered/jqq/bin/on-bind", device.str()}); }

    console::lua::Engine engine;
    infra::path link = fake_link("/mnt/mem/3");
    infra::path device{"/mnt/mem/dev7"};
};

TEST_F(OnBind, MakesTheRouteThePumpTheCommandsAndTheSwitches) {
    auto ran = on_bind();
    ASSERT_EQ(ran.status, 0) << ran.error << ran.out;
    for (const char* pipe : {"in", "heard", "out"}) {
        auto found = infra::resolve(link / "jqq/5" / pipe);
        ASSERT_TRUE(found) << pipe;
        EXPECT_EQ(found->node->kind(), infra::NodeKind::stream) << pipe;
    }
    EXPECT_EQ(identity(device / "jqq/frame/out"), identity(link / "jqq/5/out"));
    EXPECT_EQ(jqqproto::pump_list(), std::vector<std::string>{"3"});
    EXPECT_EQ(read("/mnt/mem/dev7/ctrl/events"), "1");
    for (const char* node :
         {"cmds/get_serial_no", "cmds/get_serial_no.in/marker", "cmds/list_media", "cmds/file_op_read_file.in/len",
          "cmds/file_op_read_file.out/data", "firmware/valid", "bin/fw-inspect", "bin/upgrade"})
        EXPECT_TRUE(infra::exists(device / node)) << node;
    EXPECT_EQ(read("/mnt/mem/dev7/firmware/valid"), "0");
    // A second bind on the same link changes nothing and starts no second pump.
    EXPECT_EQ(on_bind().status, 0);
    EXPECT_EQ(jqqproto::pump_list(), std::vector<std::string>{"3"});
}

TEST_F(OnBind, ItsCommandsReachTheInstrumentThroughThePump) {
    ASSERT_EQ(on_bind().status, 0);
    Peer peer(link, instrument);
    auto asked = run({"/mnt/mem/dev7/cmds/get_serial_no", "marker=192"});
    EXPECT_EQ(asked.status, 0) << asked.error;
    EXPECT_EQ(read("/mnt/mem/dev7/cmds/get_serial_no.out/identity"), "SN-5");
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"/mnt/mem/dev7/cmds/fw_erase", "size=10"}, "the instrument refused with error 3"},
        {{"/mnt/mem/dev7/cmds/list_media"}, "the instrument does not know command 8511 — check its firmware version"},
        {{"/mnt/mem/dev7/cmds/fw_erase", "size=x"}, "size: x is not a number"},
        {{"/mnt/mem/dev7/cmds/fw_erase", "bytes=1"}, "fw_erase: bytes=1 names no part; say <part>=<value>"},
        {{"/mnt/mem/dev7/cmds/get_serial_no", "marker=300"}, "marker: 300 does not fit u8"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.words).error, c.error) << c.words[0];
}

TEST_F(OnBind, RefusesWhatIsNoDevice) {
    EXPECT_EQ(run({"/protocols/registered/jqq/bin/on-bind"}).error, "usage: on-bind <device>");
    EXPECT_EQ(run({"/protocols/registered/jqq/bin/on-bind", "/mnt/mem/none"}).error, "/mnt/mem/none: no such device");
    ASSERT_TRUE(infra::remove(device / "link"));
    EXPECT_TRUE(on_bind().error.starts_with("/mnt/mem/dev7: it has no link: ")) << on_bind().error;
}

}  // namespace
