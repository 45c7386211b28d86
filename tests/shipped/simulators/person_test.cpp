// The road as a person takes it, on the program's console against the shipped simulators:
// start at user level, connect, raise the level when an edit asks for it, edit within a
// parameter's range and beyond it, edit a sectioned block from its menu, connect a second
// instrument while one is current, and bind a Modbus drive through the manual profile.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/comm/peers.hpp"
#include "tests/shipped/simulators/console.hpp"

namespace {

using namespace std::chrono_literals;

class RoadConsole : public sim_testing::Console {
public:
    RoadConsole() : Console(app::testing::ErrorOutput::merged) {}

    // A simulator of this type on a free port, connected; answers the port.
    std::string connect(const std::string& type) {
        const std::string port = std::to_string(comm::testing::free_port());
        EXPECT_TRUE(says("sim start " + type + " " + port, "on port " + port));
        EXPECT_TRUE(says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));
        return port;
    }
};

// The drive's parameters carry their ranges: an edit within one reaches the drive, one
// beyond it is refused with the range and unit before anything is sent, by every road.
TEST(PersonRoad, AnEditBeyondAParametersRangeIsRefusedBeforeItIsSent) {
    RoadConsole console;
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    console.connect("bldc-foc");
    ASSERT_TRUE(console.attached("k512"));
    ASSERT_TRUE(console.until("read('/dev/current/params/MaxModulation') ~= nil", "true"));
    const std::string sim = "/mnt/mem/sim/bldcfoc/blocks/params/";

    ASSERT_TRUE(console.says("write /dev/current/params/MaxModulation 80",
                             "MaxModulation changes the instrument and needs poweruser — su poweruser"));
    ASSERT_TRUE(console.raise("poweruser"));
    ASSERT_TRUE(console.run("write /dev/current/params/MaxModulation 80"));
    ASSERT_TRUE(console.until("read('" + sim + "MaxModulation')", "80.00"));

    EXPECT_TRUE(console.says("write /dev/current/params/MaxModulation 250", "MaxModulation: 250 is outside 0–100 %"));
    EXPECT_TRUE(console.says("write /dev/current/params/PwmFrequency 1", "PwmFrequency: 1 is outside 4000–100000 Hz"));
    EXPECT_EQ(console.ask("select(2, put('/dev/current/params/PolePairs', '0'))"), "PolePairs: 0 is outside 1–64");
    // Nothing went to the drive: it holds what it had.
    EXPECT_EQ(console.ask("read('" + sim + "MaxModulation')"), "80.00");
    EXPECT_EQ(console.ask("read('" + sim + "PwmFrequency')"), "20000");
    EXPECT_EQ(console.ask("read('" + sim + "PolePairs')"), "4");

    // The field says what it is and what it takes.
    EXPECT_EQ(console.ask("meta('/dev/current/params/MaxModulation').hint"),
              "Share of the bus voltage the output may use");
    EXPECT_EQ(console.ask("meta('/dev/current/params/MaxModulation')['schema.max']"), "100");
    // The parameters of the drive's gate driver and faults pages are there, and answered.
    EXPECT_EQ(console.ask("read('/dev/current/params/SerialBaud')"), "115200");
    EXPECT_EQ(console.ask("read('/dev/current/params/DrvOcpMode')"), "retry");
    EXPECT_TRUE(console.run("write /dev/current/params/AutoResetFaultTmr 30"));
    EXPECT_TRUE(console.until("read('" + sim + "AutoResetFaultTmr')", "30.00"));
}

// edit-struct heads the fields of each section with its name and numbers only the fields.
TEST(PersonRoad, EditStructNamesTheSectionsOfABlock) {
    RoadConsole console;
    ASSERT_TRUE(console.program.started());
    console.connect("bldc-foc");
    ASSERT_TRUE(console.attached("k512"));
    ASSERT_TRUE(console.until("read('/dev/current/params/PolePairs') ~= nil", "true"));
    ASSERT_TRUE(console.raise("poweruser"));
    ASSERT_TRUE(console.says("edit-struct /dev/current/params plain", ") Field weakening time constant"));
    const std::string menu = console.program.output();
    for (const char* heading :
         {"  Motor\n  1) Rotation direction", "  Sensor\n  13) Position sensor", "  Control\n  21) Regulation at start",
          "  Start\n", "  Protection\n", "  Gate driver\n", "  Velocity PID\n"})
        EXPECT_NE(menu.find(heading), std::string::npos) << heading << " is not in the menu:\n"
                                                         << sim_testing::Console::tail(menu);
    // A section the record keeps in two places (a field added at its end) is one heading.
    const std::string twice = "\n  Velocity PID\n";
    EXPECT_EQ(menu.find(twice, menu.find(twice) + 1), std::string::npos) << "Velocity PID is headed twice";
    for (const char* numbered : {") Motor\n", ") Sensor\n", ") Gate driver\n"})
        EXPECT_EQ(menu.find(numbered), std::string::npos) << "a heading is never numbered: " << numbered;
    // A field picked by its number (its prompt goes to the terminal, not to this pipe) takes
    // a value within its range and refuses one beyond.
    console.program.send("2");
    ASSERT_TRUE(console.says("0", "PolePairs: 0 is outside 1–64"));
    console.program.send("2");
    // Printed once the drive has confirmed the edit and the block reads it back.
    ASSERT_TRUE(console.says("7", "Pole pairs = 7"));
}

// A background upgrade that fails ends with its reason where it was started, in the
// device's progress and in the log: a file that is not there, and the instrument gone in the
// middle of the writing.
TEST(PersonRoad, ABackgroundUpgradeThatFailsSaysWhy) {
    RoadConsole console;
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    console.connect("hvac");
    ASSERT_TRUE(console.attached("k501"));
    ASSERT_TRUE(console.raise("poweruser"));
    const std::string missing = "/mnt/mem/none.tfw: no such node: '/mnt/mem' has no 'none.tfw'";
    ASSERT_TRUE(console.says("bg upgrade cli /mnt/mem/none.tfw", missing));
    EXPECT_TRUE(console.says("logs tasks", "-bg failed: " + missing));

    ASSERT_TRUE(console.raise("root"));  // mktfw writes containers only at root
    EXPECT_EQ(console.ask("write('/mnt/mem/image.bin', string.rep('\\0', 100) .. 'TVFWINFO' .. "
                          "string.pack('<I4I4', 501, 0x050302) .. string.rep('x', 8000000))"),
              "true");
    ASSERT_TRUE(console.says(
        "/protocols/registered/jqq/bin/mktfw /mnt/mem/image.bin /mnt/mem/new.tfw --device 1 --version 5.3.2",
        "v5.3.2"));
    ASSERT_TRUE(console.says("bg upgrade cli /mnt/mem/new.tfw", "watch "));
    ASSERT_TRUE(console.until("(read('/dev/current/progress/what') or ''):match('^Writing') ~= nil", "true", 30s));
    const std::string lost = "the connection was lost — 127.0.0.1:";
    ASSERT_TRUE(console.says("sim stop hvac", lost));
    EXPECT_TRUE(console.until("read('/dev/current/progress/state')", "failed"));
    EXPECT_NE(console.ask("read('/dev/current/progress/error')").find(lost), std::string::npos);
    EXPECT_TRUE(console.says("cat /log/firmware", "upgrade failed — "));
    EXPECT_TRUE(console.says("logs tasks", "-bg failed: "));
    EXPECT_NE(console.program.output().rfind(lost), std::string::npos);
}

// The first instrument connected becomes the current device; a second one connected
// beside it does not take its place, and the console says so and how to switch.
TEST(PersonRoad, ASecondInstrumentLeavesTheCurrentOneAndSaysHowToSwitch) {
    RoadConsole console;
    ASSERT_TRUE(console.program.started());
    console.connect("bldc-foc");
    ASSERT_TRUE(console.attached("k512"));
    const std::string first = console.ask("link_target('/dev/current')");
    ASSERT_EQ(first.rfind("/dev/live/", 0), 0U) << first;

    const std::string port = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(console.says("sim start virela " + port, "on port " + port));
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected; the current device is still"));
    const std::string out = console.program.output();
    EXPECT_NE(out.find("the current device is still " + console.ask("(meta('" + first + "') or {}).caption") + " (" +
                       first + ")"),
              std::string::npos)
        << sim_testing::Console::tail(out);
    EXPECT_EQ(console.ask("link_target('/dev/current')"), first);
    // The line it gave makes the second one current.
    const std::string second = console.ask(
        "(function() for _, n in ipairs(ls('/dev/live')) do local d = '/dev/live/' .. n "
        "if d ~= '" +
        first + "' then return d end end end)()");
    const std::string gid = second.substr(second.rfind('/') + 1);
    EXPECT_NE(out.find("/dev/bin/current " + gid + " makes it current"), std::string::npos)
        << sim_testing::Console::tail(out);
    ASSERT_TRUE(console.says("/dev/bin/current " + gid, second));
    EXPECT_EQ(console.ask("read('/dev/current/profile')"), "k510");
}

// A Modbus drive cannot be probed: bound through the manual profile, as the connection
// chooser sets it, it gets its profile and becomes the current device.
TEST(PersonRoad, AModbusDriveBoundByTheManualProfileBecomesCurrent) {
    RoadConsole console;
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.run("write /settings/probe/manual dvr-36"));
    ASSERT_TRUE(console.run("write /settings/probe/manual-address 1"));
    const std::string port = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(console.says("sim start dvr-36 " + port, "on port " + port));
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "is the current device"));
    EXPECT_TRUE(console.until("read('/dev/current/profile')", "dvr-36"));
    EXPECT_EQ(console.ask("read('/dev/current/protocol')"), "modbus");
    ASSERT_TRUE(console.raise("poweruser"));
    EXPECT_TRUE(console.says("write /dev/current/regs/set-point 5000", "set-point: 5000 is outside 0–4000 rpm"));
}

}  // namespace
