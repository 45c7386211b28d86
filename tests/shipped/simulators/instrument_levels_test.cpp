// What changes an instrument needs poweruser on every family the program ships, by every
// road a person at the console has: the device's verbs, its commands, the protocol's
// verbs and a frame written by hand. Walked on the console at user against each
// simulator (and a real Modbus server): each is refused with the one reason and the
// instrument holds what it held; reads go on at user; at poweruser the same lines act.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/comm/peers.hpp"
#include "tests/shipped/simulators/console.hpp"

namespace {

using namespace std::chrono_literals;

// The program on its console, its refusals (standard error) with its output.
class GateConsole : public sim_testing::Console {
public:
    GateConsole() : Console(app::testing::ErrorOutput::merged) {}
};

std::string refusal(const std::string& what) {
    return what + " changes the instrument and needs poweruser — su poweruser";
}

// A line at user, the reason it is refused with.
struct Refused {
    const char* what;
    std::string line;
    std::string reason;
};

// A line at poweruser, what it says, and the simulator's state it leaves.
struct Acts {
    const char* what;
    const char* line;
    const char* says;
    const char* state;
    const char* wanted;
};

struct Family {
    const char* what;
    const char* sim;
    const char* instance;
    const char* profile;
    std::vector<Refused> refused;
    // Lua reading the simulator's own state, which nothing refused may change.
    const char* untouched;
    // Lines that read at user.
    std::vector<const char*> reads;
    std::vector<Acts> acts;
};

void PrintTo(const Family& family, std::ostream* os) { *os << family.what; }

// A hand-written JQQ request on the device's route: the command number, nothing after it.
#define ROUTE_FRAME(number) "print(select(2, write('/dev/current/jqq/frame/out', string.pack('<I2', " #number "))))"

const Family families[] = {
    {"k512 drive",
     "bldc-foc",
     "bldcfoc",
     "k512",
     {
         {"set-speed", "set-speed 500", refusal("set_velocity")},
         {"set-torque", "set-torque 2", refusal("set_torque")},
         {"start-motor", "start-motor", refusal("start_motor")},
         {"stop-motor", "stop-motor", refusal("stop_motor")},
         {"ack-fault", "ack-fault", refusal("ack_fault")},
         {"set-ext-ctrl-mode", "set-ext-ctrl-mode comm", refusal("ExtCtrlMode")},
         {"the command", "/dev/current/cmds/start_motor", refusal("start_motor")},
         {"a direct control", "/dev/current/cmds/direct_ctrl", refusal("direct_ctrl")},
         {"a hand-written start", ROUTE_FRAME(8324), refusal("start_motor")},
         {"a command no description declares", ROUTE_FRAME(8999), refusal("command 8999")},
     },
     "read('/mnt/mem/sim/bldcfoc/blocks/status/focState') .. ' ' .. "
     "read('/mnt/mem/sim/bldcfoc/blocks/status/targetVelocity') .. ' ' .. "
     "read('/mnt/mem/sim/bldcfoc/blocks/status/extCtrlMode')",
     {"/dev/current/cmds/get_loop_timing", "/dev/current/cmds/get_status", "view-status"},
     {
         {"set-ext-ctrl-mode", "set-ext-ctrl-mode comm", "ExtCtrlMode is comm",
          "read('/mnt/mem/sim/bldcfoc/blocks/status/extCtrlMode')", "comm"},
         {"set-speed", "set-speed 500", "targetVelocity is 500",
          "read('/mnt/mem/sim/bldcfoc/blocks/status/targetVelocity')", "500"},
         {"start-motor", "start-motor", "the drive is running", "read('/mnt/mem/sim/bldcfoc/blocks/status/focState')",
          "running"},
         {"stop-motor", "stop-motor", "the drive is idle", "read('/mnt/mem/sim/bldcfoc/blocks/status/focState')",
          "idle"},
     }},
    {"k501 tester",
     "hvac",
     "hvac",
     "k501",
     {
         {"set-io", "set-io comp_pwr off 0", refusal("set_io")},
         {"set-motor", "set-motor mot1 on 500", refusal("set_motor")},
         {"set-vent", "set-vent 5", refusal("set_vent")},
         {"clear-faults", "clear-faults", refusal("clear_faults")},
         {"the command", "/dev/current/cmds/set_vent volts=5", refusal("set_vent")},
         {"a hand-written clear", ROUTE_FRAME(8214), refusal("clear_faults")},
     },
     "read('/mnt/mem/sim/hvac/blocks/status/IoMode') .. ' ' .. read('/mnt/mem/sim/hvac/blocks/status/MotorMode') .. "
     "' ' .. read('/mnt/mem/sim/hvac/vent')",
     {"/dev/current/cmds/get_status", "view-status"},
     {
         {"set-io", "set-io comp_pwr off 0", "comp_pwr is off", "read('/mnt/mem/sim/hvac/blocks/status/IoMode')",
          "on off off on"},
         {"set-vent", "set-vent 5", "the blower is at 5.00 V", "read('/mnt/mem/sim/hvac/vent')", "5.00"},
     }},
    {"k510 evaporator",
     "virela",
     "virela",
     "k510",
     {
         {"sniff", "sniff on", refusal("sniff")},
         {"the parameters", "write /dev/current/params/TargetTemp 30", refusal("TargetTemp")},
     },
     "read('/mnt/mem/sim/virela/sniff') .. ' ' .. read('/mnt/mem/sim/virela/blocks/params/TargetTemp')",
     {"/dev/current/cmds/get_heat_status", "/dev/current/cmds/get_can_frames"},
     {
         {"sniff", "sniff on", "CAN sniffer on", "read('/mnt/mem/sim/virela/sniff')", "1"},
     }},
};

class ChangesNeedPoweruser : public ::testing::TestWithParam<Family> {};

TEST_P(ChangesNeedPoweruser, OnTheJqqFamiliesByEveryRoad) {
    const Family& f = GetParam();
    GateConsole console;
    ASSERT_TRUE(console.program.started());
    const std::string port = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(console.says(std::string("sim start ") + f.sim + " " + port, "on port " + port));
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));
    ASSERT_TRUE(console.attached(f.profile));
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    const std::string before = console.ask(f.untouched);

    for (const Refused& c : f.refused) EXPECT_TRUE(console.says(c.line, c.reason)) << c.what;
    EXPECT_EQ(console.ask(f.untouched), before) << "a refused line reached the instrument";
    for (const char* line : f.reads) {
        const std::size_t from = console.program.output().size();
        EXPECT_TRUE(console.run(line)) << line;
        EXPECT_EQ(console.program.output().find("needs poweruser", from), std::string::npos) << line;
    }

    ASSERT_TRUE(console.raise("poweruser"));
    for (const Acts& c : f.acts) {
        EXPECT_TRUE(console.says(c.line, c.says)) << c.what;
        EXPECT_TRUE(console.until(c.state, c.wanted)) << c.what;
    }
    ASSERT_TRUE(console.says(std::string("sim stop ") + f.instance, "stopped"));
}

INSTANTIATE_TEST_SUITE_P(Families, ChangesNeedPoweruser, ::testing::ValuesIn(families),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.profile); });

// help says the level a verb needs, as its declaration has it, and nothing for a read.
TEST(HelpSaysTheLevel, OfADevicesVerbsItsCommandsAndAFactoryVerb) {
    GateConsole console;
    ASSERT_TRUE(console.program.started());
    const std::string port = console.connect_simulator("hvac");
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(console.attached("k501"));
    const struct {
        const char* line;
        const char* says;
    } asked[] = {
        {"help set-vent", "holds.\nneeds poweruser — su poweruser\n"},
        {"help clear-faults", "\nneeds poweruser — su poweruser\n"},
        {"help /dev/current/cmds/set_io", "(status IoMode, IoDuty)\nneeds poweruser — su poweruser\n"},
        {"help mktfw", "`help firmware` is the procedure end to end.\nneeds root — su root\n"},
    };
    for (const auto& c : asked) EXPECT_TRUE(console.says(c.line, c.says)) << c.line;
    for (const char* read : {"help view-status", "help /dev/current/cmds/get_status"}) {
        const std::size_t from = console.program.output().size();
        ASSERT_TRUE(console.run(read));
        EXPECT_EQ(console.program.output().find("needs ", from), std::string::npos) << read;
    }
}

// The Modbus drive's simulator: its verbs, write-reg, the protocol's write, a raw frame on
// the link and a field of its registers, refused at user; its registers read on.
TEST(ModbusChangesNeedPoweruser, OnTheDriveByEveryRoad) {
    GateConsole console;
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.run("write /settings/probe/manual dvr-36"));
    ASSERT_TRUE(console.run("write /settings/probe/manual-address 1"));
    const std::string port = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(console.says("sim start dvr-36 " + port, "on port " + port));
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "is the current device"));
    ASSERT_TRUE(console.until("read('/dev/current/profile')", "dvr-36"));
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    const std::string link = console.ask("tostring(link_target('/dev/current/link'))");
    const std::string registers = "/mnt/mem/sim/dvr36/registers/";
    const std::string untouched = "read('" + registers + "0') .. ' ' .. read('" + registers + "1')";
    const std::string before = console.ask(untouched);

    const std::string single = refusal("write single register (function 0x06)");
    // A write of register 1 by hand, its CRC right.
    const std::string raw = "print(select(2, write('" + link +
                            "/out/0', (function() local b = '\\1\\6\\0\\1\\5\\220' local c = crc16(b) "
                            "return b .. string.char(c & 0xff, c >> 8) end)())))";
    const Refused refused[] = {
        {"set-speed", "set-speed 1500", single},
        {"start", "start", single},
        {"stop", "stop", single},
        {"reset-fault", "reset-fault", single},
        {"write-reg", "write-reg 1 100", single},
        {"the protocol's write", "/protocols/registered/modbus/bin/write " + link + " 1 1 200", single},
        {"a raw frame", raw, single},
        {"a read cut short", "print(select(2, write('" + link + "/out/0', '\\1\\3')))",
         refusal("a read holding registers frame that is not one whole request")},
        {"the registers' field", "write /dev/current/regs/set-point 1200", refusal("set-point")},
    };
    for (const Refused& c : refused) EXPECT_TRUE(console.says(c.line, c.reason)) << c.what;
    EXPECT_EQ(console.ask(untouched), before) << "a refused line reached the drive";
    // Reads go on at user.
    EXPECT_TRUE(console.says("read-reg 32", "   32     36  0x0024"));
    EXPECT_TRUE(console.says("/protocols/registered/modbus/bin/read " + link + " 1 33", "   33    258  0x0102"));

    // The identity comes from the registers, the verbs say what they wrote and what they need.
    EXPECT_TRUE(console.says("help /dev/current", "model 36, serial number ?, firmware 258\n"));
    EXPECT_TRUE(console.says("help set-speed",
                             "set-speed <rpm> — the speed set-point, 0 to 4000\n"
                             "needs poweruser — su poweruser\n"));
    EXPECT_TRUE(console.says("help write-reg", "needs poweruser — su poweruser\n"));
    ASSERT_TRUE(console.raise("poweruser"));
    EXPECT_TRUE(console.says("set-speed 1500", "set-point 1500 written, the drive holds 1500"));
    EXPECT_TRUE(console.until("read('" + registers + "1')", "1500"));
    EXPECT_TRUE(console.says("start", "command run written, the drive is"));
    EXPECT_TRUE(console.until("read('" + registers + "0')", "1"));
    EXPECT_TRUE(console.says("stop", "command stop written, the drive is"));
    EXPECT_TRUE(console.until("read('" + registers + "0')", "0"));
    // An edit of the registers, checked where it is made, goes out through the device's
    // edits role, which runs at the level the drive was connected at.
    EXPECT_TRUE(console.run("write /dev/current/regs/acceleration 250"));
    EXPECT_TRUE(console.until("read('" + registers + "2')", "250"));
    EXPECT_TRUE(console.says("write-reg 2 300", "unit 1: 300 written at 2"));
    EXPECT_TRUE(console.until("read('" + registers + "2')", "300"));

    // A link that ended says why, and how to open it again.
    ASSERT_TRUE(console.says("sim stop dvr36", "stopped"));
    EXPECT_TRUE(console.says("set-speed 1000", "`connect last` opens it again"));
}

// A real Modbus server (pymodbus) behind an RTU link: the protocol's write is refused at
// user and leaves the register as it was; at poweruser it is written and reads back.
TEST(ModbusChangesNeedPoweruser, OnAModbusServer) {
    const int rtu_port = comm::testing::free_port();
    int tcp_port = comm::testing::free_port();
    while (tcp_port == rtu_port) tcp_port = comm::testing::free_port();
    comm::testing::Peer peer(
        fmt::format("exec /usr/bin/python3 {}/modbus_peer.py {} {} 2>/dev/null", MODBUS_PEERS, rtu_port, tcp_port));
    ASSERT_TRUE(comm::testing::wait_listening(rtu_port)) << "pymodbus did not listen (python3-pymodbus installed?)";
    GateConsole console;
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.run("write /settings/probe/on-connect 0"));
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    const std::string rtu = std::to_string(rtu_port);
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + rtu, "connected to TCP 127.0.0.1:" + rtu));
    const std::string link = console.ask(
        "(function() local found; for _, n in ipairs(ls('/conn/live') or {}) do "
        "if read('/conn/live/' .. n .. '/state') == 'connected' then found = '/conn/live/' .. n end end "
        "return found end)()");
    const std::string read = "/protocols/registered/modbus/bin/read " + link + " 1 ";
    const std::string write = "/protocols/registered/modbus/bin/write " + link + " 1 ";

    const Refused refused[] = {
        {"one register", "5 77", refusal("write single register (function 0x06)")},
        {"two registers", "5 77 78", refusal("write multiple registers (function 0x10)")},
    };
    for (const Refused& c : refused) EXPECT_TRUE(console.says(write + c.line, c.reason)) << c.what;
    EXPECT_TRUE(console.says(read + "5 2", "    5   1005  0x03ed\n    6   1006  0x03ee"));

    ASSERT_TRUE(console.raise("poweruser"));
    EXPECT_TRUE(console.says(write + "5 77 78", "unit 1: 2 registers written from 5"));
    EXPECT_TRUE(console.says(read + "5 2", "    5     77  0x004d\n    6     78  0x004e"));
}

// The Lua that writes `frames` (a Lua expression of JQQ frames, `f(<command>)` one whole
// frame with an empty payload) by hand into a link's output, and prints what write returned.
std::string raw_write(const std::string& link, const std::string& frames) {
    return "local function f(n) local h = 'BRNO' .. string.pack('<I2I2I2B', n, 1, 0, 0) local c = 0 "
           "for i = 1, #h do c = c ~ h:byte(i) end return h .. string.char(c, 0) end "
           "print(write('" +
           link + "/out/0', " + frames + "))";
}

// A JQQ frame written by hand into the drive's link, around its route: at user only whole
// frames of reads go out, so the drive set to take commands over the link stays idle;
// at poweruser the same start runs it.
TEST(JqqRawFramesNeedPoweruser, OnTheDrivesLink) {
    GateConsole console;
    ASSERT_TRUE(console.program.started());
    const std::string port = console.connect_simulator("bldc-foc");
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(console.attached("k512"));
    ASSERT_TRUE(console.raise("poweruser"));
    ASSERT_TRUE(console.says("set-ext-ctrl-mode comm", "ExtCtrlMode is comm"));
    ASSERT_TRUE(console.says("stop-motor", "the drive is idle"));
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    const std::string link = console.ask("tostring(link_target('/dev/current/link'))");
    const std::string state = "read('/mnt/mem/sim/bldcfoc/blocks/status/focState')";
    ASSERT_EQ(console.ask(state), "idle");

    const std::string not_frames = refusal("bytes that are not whole JQQ frames");
    const Refused refused[] = {
        {"a start", raw_write(link, "f(8324)"), refusal("start_motor")},
        {"a read, then a start", raw_write(link, "f(8200) .. f(8324)"), refusal("start_motor")},
        {"a command no description declares", raw_write(link, "f(8999)"), refusal("command 8999")},
        {"a start's first half", raw_write(link, "f(8324):sub(1, 6)"), not_frames},
        {"a start's second half", raw_write(link, "f(8324):sub(7)"), not_frames},
        {"bytes before a read", raw_write(link, "'\\0' .. f(8200)"), not_frames},
        {"a read with a byte after it", raw_write(link, "f(8200) .. '\\0'"), not_frames},
        {"garbage", raw_write(link, "'hello'"), not_frames},
        {"a start with its check wrong", raw_write(link, "f(8324):sub(1, 12) .. '\\1'"), not_frames},
    };
    for (const Refused& c : refused) EXPECT_TRUE(console.says(c.line, c.reason)) << c.what;
    EXPECT_EQ(console.ask(state), "idle") << "a refused frame reached the drive";
    // Whole frames of reads go out at user.
    EXPECT_TRUE(console.says(raw_write(link, "f(8200)"), "true"));
    EXPECT_TRUE(console.says(raw_write(link, "f(8200) .. f(8314)"), "true"));

    ASSERT_TRUE(console.raise("poweruser"));
    EXPECT_TRUE(console.says(raw_write(link, "f(8324)"), "true"));
    EXPECT_TRUE(console.until(state, "running"));
    EXPECT_TRUE(console.says("stop-motor", "the drive is idle"));
    ASSERT_TRUE(console.says("sim stop bldcfoc", "stopped"));
}

}  // namespace
