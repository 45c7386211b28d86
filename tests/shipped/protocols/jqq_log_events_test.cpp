// The event task on the real Lua engine, started by the log-events verb: a line per
// record that lands in a block which declares dev.sends, labelled with its fields'
// names, while the device is current and its switch selects the block, at most one a
// second per block with the held-back count.
#include <functional>
#include <string>
#include <thread>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/value.hpp"
#include "tests/shipped/protocols/lua_link_tree.hpp"

namespace {

using namespace std::chrono_literals;
using protocol::testing::wait_until;

const std::string verb = "/protocols/registered/jqq/bin/log-events";

class LogEvents : public jqq::testing::LuaLinkTreeTest {
protected:
    LogEvents() {
        for (const char* block : {"status", "config", "marker"}) {
            EXPECT_TRUE(infra::unchecked::mkdirp(device / "jqq" / block, nullptr, true));
            EXPECT_TRUE(infra::unchecked::mkvalue(device / "jqq" / block / "raw", "", nullptr));
            EXPECT_TRUE(infra::unchecked::mkvalue(device / "jqq" / block / "mode", "auto", nullptr));
            EXPECT_TRUE(infra::unchecked::mkvalue(device / "jqq" / block / "temp", "21", nullptr));
        }
        for (const char* block : {"status", "marker"}) {
            infra::Meta sends;
            sends.extra["dev.sends"] = "9001";
            EXPECT_TRUE(infra::unchecked::set_meta(device / "jqq" / block, sends));
        }
        EXPECT_TRUE(infra::unchecked::mkdirp(device / "ctrl", nullptr, true));
        EXPECT_TRUE(infra::unchecked::mkvalue(device / "ctrl/events", "1", nullptr));
        current(device);
        EXPECT_EQ(run({verb, device.str()}).status, 0);
        // The task prints into its own output.
        output = infra::unchecked::open_reader(infra::path(read("/mnt/mem/dev7/jqq/events-task")) / "out", false);
        EXPECT_TRUE(output);
        // The task has armed its watch once a landed record prints.
        std::string seen;
        EXPECT_TRUE(wait_until(
            [&] {
                EXPECT_TRUE(infra::unchecked::write(device / "jqq/marker/raw", "m"));
                seen += printed();
                return !seen.empty();
            },
            10s));
    }
    ~LogEvents() override { (void)run({verb, device.str(), "--off"}); }
    std::string printed() {
        std::string text;
        if (!output) return text;
        for (auto r = output->read(); r.status == infra::StreamRead::record; r = output->read()) text += r.bytes;
        return text;
    }
    // /dev/current as the device layer hangs it.
    void current(const infra::path& at) {
        if (auto dev = infra::resolve(infra::path("/dev"))) (void)dev->node->retract("current");
        EXPECT_TRUE(
            infra::unchecked::adopt(infra::path("/dev/current"), std::make_shared<infra::LinkNode>(at.str()), &owner));
    }
    // What the task printed for the records landed, up to a marker record that shows it
    // has read everything before it.
    std::string after(const std::function<void()>& land) {
        std::this_thread::sleep_for(1100ms);  // past the once-a-second window of earlier lines
        (void)printed();
        land();
        EXPECT_TRUE(infra::unchecked::write(device / "jqq/marker/raw", "m"));
        std::string text;
        EXPECT_TRUE(wait_until(
            [&] {
                text += printed();
                return text.find("marker: ") != std::string::npos;
            },
            10s))
            << text;
        return text.substr(0, text.find("marker: "));
    }

    infra::Owner owner{"log-events-test"};
    std::unique_ptr<infra::StreamReader> output;
    infra::path device{"/mnt/mem/dev7"};
};

TEST_F(LogEvents, PrintsWhatLandsInTheBlocksThatSendWhileTheDeviceIsCurrent) {
    EXPECT_EQ(after([&] { ASSERT_TRUE(infra::unchecked::write(device / "jqq/status/raw", "r")); }),
              "status: mode=auto temp=21\n");
    // A block that declares nothing sent prints nothing.
    EXPECT_EQ(after([&] { ASSERT_TRUE(infra::unchecked::write(device / "jqq/config/raw", "r")); }), "");
    ASSERT_TRUE(infra::unchecked::write(device / "ctrl/events", "config marker"));
    EXPECT_EQ(after([&] { ASSERT_TRUE(infra::unchecked::write(device / "jqq/status/raw", "r")); }), "");
    ASSERT_TRUE(infra::unchecked::write(device / "ctrl/events", "1"));
    // Quiet while another device is current: nothing can show that it has read the
    // record then, so a while without a line is all there is to see.
    current(infra::path("/mnt/mem/other"));
    ASSERT_TRUE(infra::unchecked::write(device / "jqq/status/raw", "r"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(printed(), "");
}

TEST_F(LogEvents, HoldsBackLinesWithinASecondAndSaysHowMany) {
    EXPECT_EQ(after([&] {
                  for (int i = 0; i < 3; ++i) ASSERT_TRUE(infra::unchecked::write(device / "jqq/status/raw", "r"));
              }),
              "status: mode=auto temp=21\n");
    EXPECT_EQ(after([&] { ASSERT_TRUE(infra::unchecked::write(device / "jqq/status/raw", "r")); }),
              "status: mode=auto temp=21 (+2)\n");
}

}  // namespace
