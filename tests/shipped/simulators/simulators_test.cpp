// The family's simulators as a new user meets them: the program itself, fed lines on its
// console, starts a simulator, connects to it over loopback and works with the device
// that appears, while the simulator's own blocks show what the instrument holds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "tests/comm/peers.hpp"
#include "tests/shipped/simulators/console.hpp"

namespace {

using namespace std::chrono_literals;
using app::testing::Running;
using infra::testing::eventually;
using infra::testing::TempDir;

using sim_testing::Console;

struct Model {
    const char* sim;       // what `sim start` calls it
    const char* instance;  // the instance it runs as
    const char* profile;
    const char* moving;   // a status field that changes from one reading to the next
    const char* param;    // a parameter to edit ("" for a model without a set command)
    const char* value;    // and the value it is given, as the field reads back
    const char* refused;  // a value beyond its range, which the console refuses
    const char* refusal;  // in these words
    const char* clash;    // a parameter with a value within its range that the instrument refuses ("" none)
    const char* model;    // the model number its firmware images name
};

// Named in test lists by the simulator, not by the bytes of its record.
void PrintTo(const Model& model, std::ostream* os) { *os << model.sim; }

const Model models[] = {
    {"bldc-foc", "bldcfoc", "k512", "pass", "PolePairs", "7", "0", "PolePairs: 0 is outside 1–64", "UnderVoltage 70",
     "512"},
    {"hvac", "hvac", "k501", "ChannelCurrent", "", "", "", "", "", "501"},
    {"virela", "virela", "k510", "CanFrames", "TargetTemp", "23.50", "80", "TargetTemp: 80 is outside 5–35 °C", "",
     "510"},
};

// Lua that counts the fields of a block that read as nothing (shown as '?').
std::string unread_fields(const std::string& block) {
    return "(function() local n = 0; for _, f in ipairs(fields('" + block +
           "') or {}) do if f.kind == 'value' and f.name ~= 'raw' and f.value == nil then n = n + 1 "
           "end end; return n end)()";
}

class Simulators : public ::testing::TestWithParam<Model> {};

TEST_P(Simulators, AnswerEveryBlockOfTheirModelFromTheConsole) {
    const Model& m = GetParam();
    Console console(app::testing::ErrorOutput::merged);  // refusals are error lines
    ASSERT_TRUE(console.program.started());
    const std::string port = std::to_string(comm::testing::free_port());
    const std::string state = std::string("/mnt/mem/sim/") + m.instance;
    ASSERT_TRUE(console.says(std::string("sim start ") + m.sim + " " + port, "on port " + port));
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));

    // The device appears with its profile, and its status fills within two poll periods.
    ASSERT_TRUE(console.attached(m.profile));
    const std::string status = "/dev/current/status";
    ASSERT_TRUE(console.until(unread_fields(status), "0", 5s)) << "a status field still reads '?'";
    ASSERT_EQ(console.ask("read('" + status + "/raw') ~= nil"), "true");
    const std::string before = console.ask("read('" + status + "/" + m.moving + "')");
    // A moving field changes within a few poll periods; a busy machine gets 10 s.
    std::string now = before;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         now == before && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        now = console.ask("read('" + status + "/" + m.moving + "')");
    }
    EXPECT_NE(now, before) << m.moving << " does not move";
    EXPECT_EQ(console.ask("read('/dev/current/profile-io/poll-status/error') or ''"), "");

    // Changing the instrument takes a poweruser; firmware containers are made by root.
    ASSERT_TRUE(console.raise("root"));

    // An edit of one parameter reaches the simulator's own block, and a fresh read shows it.
    if (std::string(m.param) != "") {
        const std::string field = std::string("/dev/current/params/") + m.param;
        ASSERT_TRUE(console.until(unread_fields("/dev/current/params"), "0", 15s));
        EXPECT_EQ(console.ask("write('" + field + "', '" + m.value + "')"), "true");
        EXPECT_TRUE(console.until("read('" + state + "/blocks/params/" + m.param + "')", m.value, 15s));
        EXPECT_TRUE(console.until("read('" + field + "')", m.value, 15s));
        const std::string events = console.ask("(read('" + state + "/events') or ''):gsub('\\n', ' | ')");
        EXPECT_NE(events.find("params saved"), std::string::npos) << events;
        // A value beyond the field's range is refused before anything is sent.
        EXPECT_EQ(console.ask("select(2, write('" + field + "', '" + m.refused + "'))"), m.refusal);
        EXPECT_EQ(console.ask("read('" + field + "')"), m.value);
        EXPECT_EQ(console.ask("read('" + state + "/blocks/params/" + m.param + "')"), m.value);
        EXPECT_EQ(console.ask("(read('" + state + "/events') or ''):find('refused params', 1, true) == nil"), "true");
    }
    // A value within its range that the instrument's own rules refuse (an undervoltage above
    // the overvoltage) is answered as refused, with its error, and the field shows the
    // instrument's value again at once: in Lua and at the prompt alike.
    if (std::string(m.clash) != "") {
        const std::string clash = m.clash;
        const std::string name = clash.substr(0, clash.find(' '));
        const std::string value = clash.substr(clash.find(' ') + 1);
        const std::string field = "/dev/current/params/" + name;
        const std::string held = console.ask("read('" + state + "/blocks/params/" + name + "')");
        const std::string refusal = ": the instrument refused " + value + " — error ";
        const std::string lua = console.ask("(function() local ok, why = write('" + field + "', '" + value +
                                            "'); return tostring(ok) .. ' ' .. tostring(why) end)()");
        EXPECT_EQ(lua.substr(0, 4), "nil ") << lua;
        EXPECT_NE(lua.find(refusal), std::string::npos) << lua;
        EXPECT_EQ(console.ask("read('" + field + "')"), held);
        ASSERT_TRUE(console.says("write " + field + " " + value, refusal));
        EXPECT_EQ(console.ask("read('" + field + "')"), held);
        EXPECT_EQ(console.ask("read('" + state + "/blocks/params/" + name + "')"), held);
        EXPECT_TRUE(
            console.until("(read('" + state + "/events') or ''):find('refused params', 1, true) ~= nil", "true"));
    }

    // A recording of the drive's status: 20 rows and the header, one row a reading.
    if (std::string(m.profile) == "k512") {
        const std::string device = console.ask("link_target('/dev/current')");
        ASSERT_TRUE(console.says("record " + device + "/status /mnt/mem/status.csv --limit 20",
                                 "Recording complete: 20 rows", 40s));
        EXPECT_EQ(console.ask("select(2, read('/mnt/mem/status.csv'):gsub('\\n', ''))"), "21");
        EXPECT_EQ(console.ask("read('/mnt/mem/status.csv'):match('^[^\\n]*'):find('shaftVelocity') ~= nil"), "true");
    }

    // The instrument's storage card, which its profile puts at fs: listed, a file written
    // onto it and read back, the simulator's card holding it.
    ASSERT_TRUE(console.until("exists('/dev/current/fs')", "true"));
    EXPECT_EQ(console.ask("table.concat(ls('/dev/current/fs') or {}, ' ')"), "0:");
    EXPECT_EQ(console.ask("write('/mnt/mem/hello.txt', 'hello, card')"), "true");
    ASSERT_EQ(console.ask("exec({'/bin/cp', '/mnt/mem/hello.txt', '/dev/current/fs/0:/hello.txt'})"), "0");
    EXPECT_TRUE(console.until("read('/dev/current/fs/0:/hello.txt')", "hello, card"));
    EXPECT_EQ(console.ask("read('" + state + "/card/0/hello.txt')"), "hello, card");

    // A firmware container goes in with its progress; the instrument then runs its version.
    const std::string image = "/mnt/mem/image.bin";
    const std::string tfw = "/mnt/mem/new.tfw";
    // The image's own tag names the instrument and the version, as the loader reads it.
    EXPECT_EQ(console.ask("write('" + image + "', string.rep('\\0', 100) .. 'TVFWINFO' .. string.pack('<I4I4', " +
                          m.model + ", 0x050302) .. string.rep('x', 3000))"),
              "true");
    const std::string family = console.ask("read('/dev/current/info'):match('family: (%d+)')");
    ASSERT_TRUE(console.says(
        "/protocols/registered/jqq/bin/mktfw " + image + " " + tfw + " --device " + family + " --version 3.2.5",
        "v3.2.5"));
    // The upgrade ends with what the restarted instrument says it runs.
    ASSERT_TRUE(console.says("/dev/current/bin/upgrade cli " + tfw, "firmware 1.0.0 → 3.2.5", 30s));
    EXPECT_EQ(console.ask("read('/dev/current/progress/percent')"), "100");
    EXPECT_EQ(console.ask("read('" + state + "/firmware/version')"), "3.2.5");
    EXPECT_EQ(console.ask("(read('/dev/current/info') or ''):match('firmware: ([%d.]+)')"), "3.2.5");
    const std::string log = console.ask("(read('" + state + "/events') or ''):gsub('\\n', ' | ')");
    EXPECT_NE(log.find("firmware 3.2.5 written"), std::string::npos) << log;
    // Connected again, the instrument's identity says the version it now runs.
    const std::string link = console.ask("link_target('/dev/current/link')");
    ASSERT_TRUE(console.says("disconnect " + link, link + " closed"));
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));
    EXPECT_TRUE(console.until("(read('/dev/current/info') or ''):match('firmware: ([%d.]+)')", "3.2.5"));

    // An image without a tag of its own runs as the version its container says; the same
    // container again leaves the version as it was, and the upgrade says what it saw and
    // fails without guessing why.
    EXPECT_EQ(console.ask("write('" + image + "', string.rep('z', 5000))"), "true");
    ASSERT_TRUE(console.says(
        "/protocols/registered/jqq/bin/mktfw " + image + " " + tfw + " --device " + family + " --version 7.41.3",
        "v7.41.3"));
    ASSERT_TRUE(console.says("/dev/current/bin/upgrade cli " + tfw, "firmware 3.2.5 → 7.41.3", 30s));
    EXPECT_EQ(console.ask("read('" + state + "/firmware/version')"), "7.41.3");
    ASSERT_TRUE(console.says("/dev/current/bin/upgrade cli " + tfw,
                             "the instrument reports 7.41.3, unchanged (written, restarted)", 30s));
    EXPECT_EQ(console.ask("select(2, exec({'/dev/current/bin/upgrade', 'cli', '" + tfw + "', '--verify'}, true))"),
              "the instrument reports 7.41.3, unchanged (written, verified, restarted)");
    EXPECT_EQ(console.ask("exec({'/dev/current/bin/upgrade', 'cli', '" + tfw + "'}, true) ~= 0"), "true");
    EXPECT_EQ(console.ask("read('/dev/current/progress/state')"), "failed");
    EXPECT_TRUE(console.says("cat /log/firmware", "upgrade failed — the instrument reports 7.41.3, unchanged"));
    // A container for another device id is refused by the instrument, forced or not.
    ASSERT_TRUE(console.says(
        "/protocols/registered/jqq/bin/mktfw " + image + " " + tfw + " --device 77 --version 8.0.0", "v8.0.0"));
    ASSERT_TRUE(console.says("/dev/current/bin/upgrade cli " + tfw + " --force",
                             "fw_erase: the instrument refused the image — error 10 (the image is for another device); "
                             "it keeps firmware 7.41.3",
                             30s));
    EXPECT_EQ(console.ask("read('" + state + "/firmware/version')"), "7.41.3");

    // An image whose tag names another instrument is refused by the loader, even forced.
    EXPECT_EQ(console.ask("write('" + image +
                          "', 'TVFWINFO' .. string.pack('<I4I4', 999, 0x000109) .. "
                          "string.rep('y', 500))"),
              "true");
    ASSERT_TRUE(console.says(
        "/protocols/registered/jqq/bin/mktfw " + image + " " + tfw + " --device " + family + " --version 9.1.0",
        "v9.1.0"));
    ASSERT_TRUE(console.says("/dev/current/bin/upgrade cli " + tfw,
                             "reboot: the instrument refused the image — error 10 (the image is for another device)",
                             30s));
    EXPECT_EQ(console.ask("read('/dev/current/progress/state')"), "failed");
    EXPECT_EQ(console.ask("read('" + state + "/firmware/version')"), "7.41.3");

    // The cable pulled in the middle of a download: the copy ends at once with the lost
    // connection, and the file it had begun is gone.
    TempDir host;
    EXPECT_EQ(console.ask("write('" + state + "/card/0/big.bin', string.rep('b', 4 << 20))"), "true");
    const std::string local = "/mnt/os" + (host / "big.bin").string();
    // A progress directory of its own, as a panel's: the copy says there how far it got.
    EXPECT_EQ(console.ask("(function() mkdir('/mnt/mem/download') for _, n in ipairs({'what', 'done', 'total', "
                          "'percent'}) do put('/mnt/mem/download/' .. n, '') end return true end)()"),
              "true");
    ASSERT_TRUE(console.says("bg cp /dev/current/fs/0:/big.bin " + local + " /mnt/mem/download", "watch "));
    ASSERT_TRUE(console.until("(tonumber(read('/mnt/mem/download/done')) or 0) > 0", "true"));
    const std::size_t pulled = console.program.output().size();
    ASSERT_TRUE(console.says(std::string("sim stop ") + m.instance, "stopped"));
    // Within the exchange's own deadline, not after the instrument's silence has run it out;
    // the cause is the link's own (a close, or a reset when bytes were still in flight).
    const std::string said = "the connection was lost — 127.0.0.1:" + port + ": ";
    EXPECT_TRUE(eventually(
        [&] {
            const std::string out = console.program.output();
            const std::size_t at = out.find(said, pulled);
            return at != std::string::npos && out.find("nothing was left at", at) != std::string::npos;
        },
        3s, 20ms))
        << Console::tail(console.program.output());
    EXPECT_TRUE(console.until("exists('" + local + "')", "false"));
    EXPECT_FALSE(std::filesystem::exists(host / "big.bin"));
    EXPECT_TRUE(console.until("read('/dev/current/link/state')", "disconnected", 10s));
    const std::string cause = console.ask("read('/dev/current/link/error')");
    EXPECT_TRUE(cause.find("the other end closed the connection") != std::string::npos ||
                cause.find("connection reset by peer") != std::string::npos)
        << cause;

    // No stale value passes as live: the blocks say the link is gone and when they were last read.
    EXPECT_TRUE(console.says("view-struct /dev/current/status", "not live — the link "));
    const std::string stale = console.ask("meta('/dev/current/status/" + std::string(m.moving) + "')['dev.not-live']");
    EXPECT_NE(stale.find("disconnected — " + cause + ", last read "), std::string::npos) << stale;
    // cat gives the last value read and says, as an error line apart from it, that it is not
    // live; its status stays 0, and what a script captures of its output is the value.
    const std::string moving = "/dev/current/status/" + std::string(m.moving);
    EXPECT_TRUE(console.says("cat " + moving, moving + ": " + stale));
    EXPECT_EQ(console.ask("exec({ 'cat', '" + moving + "' }, true)"), "0");
    EXPECT_EQ(console.program.finish(), 0);
}

// Cancelled as the task panel cancels a task, through the run's ctrl/interrupt: the
// simulator ends done, idle or serving a client, instead of running on until its cleanup
// deadline fails it.
TEST_P(Simulators, EndDoneWhenTheirRunIsInterrupted) {
    const Model& m = GetParam();
    const std::string run = std::string("/sim/live/") + m.instance + "/runs/main";
    for (bool client : {false, true}) {
        SCOPED_TRACE(client ? "with a client" : "idle");
        Console console;
        ASSERT_TRUE(console.program.started());
        const std::string port = std::to_string(comm::testing::free_port());
        ASSERT_TRUE(console.says(std::string("sim start ") + m.sim + " " + port, "on port " + port));
        if (client) {
            ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));
            ASSERT_TRUE(console.attached(m.profile));
        }
        ASSERT_TRUE(console.until("read('" + run + "/state')", "running"));
        EXPECT_EQ(console.ask("write('" + run + "/ctrl/interrupt', '1')"), "true");
        EXPECT_TRUE(console.until("(function() local s = read('" + run +
                                      "/state'); if s == 'running' then return 'running' end; "
                                      "return s .. ': ' .. (read('" +
                                      run + "/error') or '') end)()",
                                  "done: ", 10s));
        EXPECT_EQ(console.program.finish(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, Simulators, ::testing::ValuesIn(models),
                         [](const ::testing::TestParamInfo<Model>& info) {
                             std::string name = info.param.profile;
                             return name;
                         });

// What the faces' controls run, typed at the console against each simulator: the verb
// sends the instrument's own command, says what a fresh read confirmed, and the
// simulator's own state holds it; bad words and what the instrument refuses are said and
// change nothing there. A step's line must print `says`; then the Lua `state` (when
// given) must come to read `wanted`.
struct Step {
    const char* line;
    const char* says;
    const char* state;
    const char* wanted;
};

struct FaceModel {
    const char* sim;
    const char* instance;
    const char* profile;
    std::vector<Step> steps;
};

void PrintTo(const FaceModel& model, std::ostream* os) { *os << model.sim; }

const FaceModel face_models[] = {
    {"bldc-foc",
     "bldcfoc",
     "k512",
     {
         // A calibration step, chosen by name or kept by the face's choice (which starts on the
         // first step; emptied, nothing is chosen).
         {"print(write('/dev/current/ctrl/script', ''))", "true", "", ""},
         {"/dev/current/bin/run-script", "no calibration step chosen", "", ""},
         {"/dev/current/bin/run-script wizard-02-power", "wizard-02-power done", "", ""},
         {"print(write('/dev/current/ctrl/script', '1'))", "true", "", ""},
         {"/dev/current/bin/run-script", "wizard-02-power done", "", ""},
         {"/dev/current/bin/run-script wizard-99", "wizard-99: no such calibration step", "", ""},
         // The setpoint is the analog input's until the console owns it.
         {"/dev/current/bin/set-speed 900", "targetVelocity was not set",
          "read('/mnt/mem/sim/bldcfoc/blocks/status/targetVelocity')", "0"},
         {"/dev/current/bin/start-motor", "start-motor", "read('/mnt/mem/sim/bldcfoc/blocks/status/focState')", "idle"},
         {"/dev/current/bin/set-ext-ctrl-mode comm", "ExtCtrlMode is comm",
          "read('/mnt/mem/sim/bldcfoc/blocks/status/extCtrlMode')", "comm"},
         {"/dev/current/bin/set-speed 900", "targetVelocity is 900",
          "read('/mnt/mem/sim/bldcfoc/blocks/status/targetVelocity')", "900"},
         {"/dev/current/bin/set-torque 2.5", "targetTorque is 2.5",
          "read('/mnt/mem/sim/bldcfoc/blocks/status/targetTorque')", "2.50"},
         {"/dev/current/bin/set-press 3", "targetPress is 3", "read('/mnt/mem/sim/bldcfoc/blocks/status/targetPress')",
          "3.00"},
         {"/dev/current/bin/set-throttle 40", "targetThrottle is 40",
          "read('/mnt/mem/sim/bldcfoc/blocks/status/targetThrottle')", "40.00"},
         {"/dev/current/bin/start-motor", "the drive is running", "read('/mnt/mem/sim/bldcfoc/blocks/status/focState')",
          "running"},
         {"/dev/current/bin/stop-motor", "the drive is idle", "read('/mnt/mem/sim/bldcfoc/blocks/status/focState')",
          "idle"},
         {"/dev/current/bin/set-speed fast", "fast: a setpoint is a number", "", ""},
         // A fault under the console holds until it is acknowledged.
         {"print(write('/mnt/mem/sim/bldcfoc/blocks/params/OverCurrent', '0.3'))", "true", "", ""},
         {"/dev/current/bin/set-speed 3000", "targetVelocity is 3000", "", ""},
         {"/dev/current/bin/start-motor", "the drive is", "read('/mnt/mem/sim/bldcfoc/blocks/status/focState')",
          "fault"},
         {"/dev/current/bin/ack-fault", "the drive is idle", "read('/mnt/mem/sim/bldcfoc/blocks/status/error')", "0"},
     }},
    {"hvac",
     "hvac",
     "k501",
     {
         {"/dev/current/bin/set-io comp_pwr pwm 400", "comp_pwr is pwm at 400",
          "read('/mnt/mem/sim/hvac/blocks/status/IoMode') .. ' / ' .. read('/mnt/mem/sim/hvac/blocks/status/IoDuty')",
          "on off pwm on / 1000 0 400 1000"},
         {"/dev/current/bin/set-motor motc on 1000", "motc is on at 1000",
          "read('/mnt/mem/sim/hvac/blocks/status/MotorMode')", "pwm off off on"},
         {"/dev/current/bin/set-vent 4.5", "the blower is at 4.50 V", "read('/mnt/mem/sim/hvac/vent')", "4.50"},
         {"print(write('/mnt/mem/sim/hvac/blocks/status/Faults', '5'))", "true", "read('/dev/current/status/Faults')",
          "5"},
         {"/dev/current/bin/clear-faults", "no faults", "read('/mnt/mem/sim/hvac/blocks/status/Faults')", "0"},
         {"/dev/current/bin/set-io fan on 5", "fan: no such channel", "", ""},
         {"/dev/current/bin/set-io diode_a on 2000", "2000: a duty is a whole number", "", ""},
         {"/dev/current/bin/set-vent 11", "the blower takes 0 to 10 V", "read('/mnt/mem/sim/hvac/vent')", "4.50"},
     }},
    {"virela",
     "virela",
     "k510",
     {
         {"/dev/current/bin/sniff on", "CAN sniffer on",
          "read('/mnt/mem/sim/virela/sniff') .. ' ' .. read('/dev/current/ctrl/sniff')", "1 1"},
         // The frames it hears arrive as lines of the device's can stream.
         {"print('sniffing')", "sniffing",
          "tostring((read_latest('/dev/current/can') or {}).value):match('18FF4[56]%x%x') ~= nil", "true"},
         {"/dev/current/bin/sniff off", "CAN sniffer off",
          "read('/mnt/mem/sim/virela/sniff') .. ' ' .. read('/dev/current/ctrl/sniff')", "0 0"},
         {"/dev/current/bin/sniff maybe", "usage:", "", ""},
     }},
};

class FaceVerbs : public ::testing::TestWithParam<FaceModel> {};

TEST_P(FaceVerbs, ReachTheSimulatorAndAreConfirmedByAFreshRead) {
    const FaceModel& m = GetParam();
    // A refusal is said in red on the error output.
    Console console(app::testing::ErrorOutput::merged);
    ASSERT_TRUE(console.program.started());
    const std::string port = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(console.says(std::string("sim start ") + m.sim + " " + port, "on port " + port));
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));
    ASSERT_TRUE(console.attached(m.profile));
    ASSERT_TRUE(console.raise("root"));
    ASSERT_TRUE(console.until(unread_fields("/dev/current/status"), "0", 15s));

    for (const Step& step : m.steps) {
        SCOPED_TRACE(step.line);
        EXPECT_TRUE(console.says(step.line, step.says));
        if (std::string(step.state) != "") {
            EXPECT_TRUE(console.until(step.state, step.wanted));
        }
    }
    // Every command of the model is answered, whatever the simulator makes of an empty request.
    EXPECT_EQ(console.ask("(function() local k = use('/protocols/registered/jqq/lib/" + std::string(m.profile) +
                          "'); local lost = {}; for _, c in ipairs(k.commands) do "
                          "local ok, why = k.call(link_target('/dev/current') .. '/jqq/frame', c.name, {}); "
                          "if not ok and (tostring(why):find('does not know', 1, true) or "
                          "tostring(why):find('did not answer', 1, true)) then lost[#lost + 1] = c.name end end; "
                          "return #lost == 0 and 'all' or table.concat(lost, ' ') end)()"),
              "all");

    ASSERT_TRUE(console.says(std::string("sim stop ") + m.instance, "stopped"));
    EXPECT_EQ(console.program.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, FaceVerbs, ::testing::ValuesIn(face_models),
                         [](const ::testing::TestParamInfo<FaceModel>& info) {
                             return std::string(info.param.profile);
                         });

// The simulated drive as its set-point moves it: it runs up to the target velocity, and a
// limit of its protection crossed stops it with the fault set until the set-point is 0.
TEST(BldcFocSimulator, FollowsItsSetPointAndFaultsAtALimit) {
    Console console;
    ASSERT_TRUE(console.program.started());
    const std::string port = console.connect_simulator("bldc-foc");
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(console.attached("k512"));
    const std::string own = "/mnt/mem/sim/bldcfoc/blocks/";
    EXPECT_EQ(console.ask("write('" + own + "status/targetVelocity', '1200')"), "true");
    EXPECT_TRUE(console.until("read('/dev/current/status/focState')", "running"));
    EXPECT_TRUE(console.until("read('/dev/current/status/shaftVelocity')", "1200"));
    EXPECT_TRUE(console.until("tonumber(read('/dev/current/status/hallAngle')) ~= nil", "true"));
    EXPECT_EQ(console.ask("write('" + own + "status/targetVelocity', '0')"), "true");
    EXPECT_TRUE(console.until("read('/dev/current/status/focState')", "idle"));

    EXPECT_EQ(console.ask("write('" + own + "params/OverCurrent', '0.3')"), "true");
    EXPECT_EQ(console.ask("write('" + own + "status/targetVelocity', '3000')"), "true");
    EXPECT_TRUE(console.until("read('/dev/current/status/focState')", "fault"));
    EXPECT_EQ(console.ask("read('/dev/current/status/error')"), "4");  // overcurrent
    EXPECT_EQ(console.ask("read('/dev/current/status/faultCntr')"), "1");
    EXPECT_EQ(console.ask("write('" + own + "status/targetVelocity', '0')"), "true");
    EXPECT_TRUE(console.until("read('/dev/current/status/focState')", "idle"));
    EXPECT_EQ(console.ask("read('/dev/current/status/error')"), "0");
    const std::string events = console.ask("(read('/mnt/mem/sim/bldcfoc/events') or ''):gsub('\\n', ' | ')");
    EXPECT_NE(events.find("fault: overcurrent"), std::string::npos) << events;
    ASSERT_TRUE(console.says("sim stop bldcfoc", "stopped"));
    EXPECT_EQ(console.program.finish(), 0);
}

// A firmware write waits for a stopped drive: refused while it runs, at the console as in
// the face (which runs the same verb), with the way to stop it; taken once it is idle.
TEST(BldcFocSimulator, AFirmwareWriteWaitsForTheDriveToStop) {
    Console console(app::testing::ErrorOutput::merged);
    ASSERT_TRUE(console.program.started());
    const std::string port = console.connect_simulator("bldc-foc");
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(console.attached("k512"));
    ASSERT_TRUE(console.raise("root"));
    const std::string own = "/mnt/mem/sim/bldcfoc/";
    const std::string tfw = "/mnt/mem/new.tfw";
    EXPECT_EQ(console.ask("write('/mnt/mem/image.bin', string.rep('z', 3000))"), "true");
    const std::string family = console.ask("read('/dev/current/info'):match('family: (%d+)')");
    ASSERT_TRUE(console.says(
        "/protocols/registered/jqq/bin/mktfw /mnt/mem/image.bin " + tfw + " --device " + family + " --version 2.0.1",
        "v2.0.1"));

    // Started a moment ago: the status the console last polled may still say idle, so the
    // drive is asked afresh.
    EXPECT_EQ(console.ask("write('" + own + "blocks/status/targetVelocity', '1200')"), "true");
    ASSERT_TRUE(console.until("read('" + own + "blocks/status/focState')", "running"));
    ASSERT_TRUE(
        console.says("/dev/current/bin/upgrade cli " + tfw, "the drive is running — stop it first: `stop-motor`", 30s));
    EXPECT_EQ(console.ask("exec({'/dev/current/bin/upgrade', '" + tfw + "'}, true) ~= 0"), "true");
    EXPECT_EQ(console.ask("read('/dev/current/progress/state')"), "refused");
    EXPECT_EQ(console.ask("read('/dev/current/progress/what') .. '|' .. read('/dev/current/progress/percent')"), "|0");
    EXPECT_EQ(console.ask("read('/dev/current/progress/error')"), "the drive is running — stop it first: `stop-motor`");
    const std::string events = console.ask("(read('" + own + "events') or ''):gsub('\\n', ' | ')");
    EXPECT_EQ(events.find("written"), std::string::npos) << "nothing of the image went out: " << events;
    EXPECT_EQ(console.ask("read('" + own + "firmware/version')"), "1.0.0");

    EXPECT_EQ(console.ask("write('" + own + "blocks/status/targetVelocity', '0')"), "true");
    ASSERT_TRUE(console.until("read('/dev/current/status/focState')", "idle"));
    ASSERT_TRUE(console.says("/dev/current/bin/upgrade cli " + tfw, "firmware 1.0.0 → 2.0.1", 30s));
    EXPECT_EQ(console.ask("read('" + own + "firmware/version')"), "2.0.1");
    ASSERT_TRUE(console.says("sim stop bldcfoc", "stopped"));
    EXPECT_EQ(console.program.finish(), 0);
}

// The drive's calibration from its first step to its one save, on the simulated drive and
// its bench motor: what each step measures is what the bench is.
TEST(BldcFocSimulator, CommissionRunsToItsEnd) {
    Console console;
    ASSERT_TRUE(console.program.started());
    const std::string port = console.connect_simulator("bldc-foc");
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(console.attached("k512"));
    // The steps drive the bridge and the save writes parameters: a poweruser's work.
    ASSERT_TRUE(console.raise("root"));
    ASSERT_TRUE(console.until(unread_fields("/dev/current/params"), "0", 15s));
    // The person at the bench turns the shaft once when the first step asks; the motor's
    // nameplate step takes what the drive holds (three empty answers).
    ASSERT_EQ(console.ask("put('/mnt/mem/sim/bldcfoc/motor/hand', '1')"), "true");
    console.program.send(
        "print('commission: ' .. tostring(select(2, use('/families/tavrin/devices/bldc_foc/commission')"
        ".run(link_target('/dev/current'))) or 'done'))");
    for (int i = 0; i < 3; ++i) console.program.send("");
    std::string out;
    const bool ended = eventually(
        [&] {
            out = console.program.output();
            return out.find("commission: ") != std::string::npos;
        },
        120s, 50ms);
    ASSERT_TRUE(ended) << Console::tail(out);
    EXPECT_NE(out.find("commission: done"), std::string::npos) << Console::tail(out);
    for (const char* said : {"sensor periods per revolution: 4", "supply 24.0 V: fine", "Hall offset 30.0°",
                             "phase resistance 0.1", "the start check passed", "the shaft turned, up to 75 rpm"})
        EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << Console::tail(out);
    // The one save reached the drive: its own block holds what the steps measured.
    EXPECT_EQ(console.ask("read('/mnt/mem/sim/bldcfoc/blocks/params/SensorPeriods')"), "4");
    EXPECT_EQ(console.ask("read('/mnt/mem/sim/bldcfoc/blocks/params/HallOffset')"), "30.00");
    EXPECT_EQ(console.ask("exists('/dev/current/calibration')"), "false");
    ASSERT_TRUE(console.says("sim stop bldcfoc", "stopped"));
    EXPECT_EQ(console.program.finish(), 0);
}

// The Modbus RTU check over the bytes, low byte first on the wire.
std::string with_crc(std::string frame) {
    unsigned crc = 0xFFFF;
    for (unsigned char c : frame) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    frame += static_cast<char>(crc & 0xFF);
    frame += static_cast<char>(crc >> 8);
    return frame;
}

// A JQQ identity request to address 1, as a probe sends it down a link it does not know.
std::string jqq_probe() {
    std::string head("BRNO");
    for (unsigned word : {8007U, 2U, 1U}) {
        head += static_cast<char>(word & 0xFF);
        head += static_cast<char>(word >> 8);
    }
    head += '\0';
    char check = 0;
    for (char c : head) check ^= c;
    return head + check + "\xC0" + "\xC0";
}

// A client socket on the loopback port; -1 when it does not connect.
int dial(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What arrives within the bound, until `size` bytes are there.
std::string receive(int fd, std::size_t size, std::chrono::milliseconds limit) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < size && std::chrono::steady_clock::now() < until) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 20) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// The Modbus drive on a shared line: bytes of another protocol before the first request,
// in the same write or a moment before it, do not cost that request its answer.
TEST(Dvr36Simulator, TheFirstRequestAfterAProbeIsAnswered) {
    Console console;
    ASSERT_TRUE(console.program.started());
    const int port = comm::testing::free_port();
    ASSERT_TRUE(console.says("sim start dvr-36 " + std::to_string(port), "on port " + std::to_string(port)));
    // Read the bus voltage (0x0012): 24.0 V as the drive starts.
    const std::string read_bus = with_crc(std::string("\x01\x03\x00\x12\x00\x01", 6));
    const std::string answer = with_crc(std::string("\x01\x03\x02\x00\xF0", 5));
    struct Case {
        const char* what;
        bool apart;
    };
    for (const Case c : {Case{"in one write", false}, Case{"a moment apart", true}}) {
        SCOPED_TRACE(c.what);
        const int fd = dial(port);
        ASSERT_GE(fd, 0);
        if (c.apart) {
            ASSERT_EQ(::send(fd, jqq_probe().data(), jqq_probe().size(), 0), static_cast<ssize_t>(jqq_probe().size()));
            EXPECT_EQ(receive(fd, 1, 300ms), "") << "the drive answered the probe";
            ASSERT_EQ(::send(fd, read_bus.data(), read_bus.size(), 0), static_cast<ssize_t>(read_bus.size()));
        } else {
            const std::string both = jqq_probe() + read_bus;
            ASSERT_EQ(::send(fd, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
        }
        EXPECT_EQ(receive(fd, answer.size(), 2s), answer);
        // And the next one as well.
        ASSERT_EQ(::send(fd, read_bus.data(), read_bus.size(), 0), static_cast<ssize_t>(read_bus.size()));
        EXPECT_EQ(receive(fd, answer.size(), 2s), answer);
        ::close(fd);
    }
    ASSERT_TRUE(console.says("sim stop dvr36", "stopped"));
    EXPECT_EQ(console.program.finish(), 0);
}

// The evaporator unit's simulator stops and starts again on its port, as an instrument
// switched off and on: the link says it ended, `connect last` opens a new one, and the
// device that was bound comes back on it — the same gid, its status poller and its
// recording running on, reading over the new link. Another instrument on that port later
// is a device of its own, and the layer's log says why the ended device was not taken.
TEST(ALinkThatComesBack, BringsBackItsDeviceAndOnlyItsInstrument) {
    Console console(app::testing::ErrorOutput::merged);  // the refusal of activate is an error line
    ASSERT_TRUE(console.program.started());
    const std::string port = console.connect_simulator("virela");
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(console.attached("k510"));
    const std::string device = console.ask("link_target('/dev/current')");
    const std::string lost = console.ask("link_target('" + device + "/link')");
    const std::string poller = console.ask("read('" + device + "/runs/poll-status/run-id')");
    const std::string cursor = "tonumber(read('" + device + "/profile-io/poll-status/cursor'))";
    ASSERT_TRUE(console.until(cursor + " > 0", "true"));
    ASSERT_TRUE(console.says("record " + device + "/status /mnt/mem/status.csv", "recording " + device + "/status"));
    const std::string rows = "tonumber(read('" + device + "/rec/status/rows') or '0')";
    ASSERT_TRUE(console.until(rows + " > 0", "true"));

    // Switched off: the link ends and says how to come back.
    ASSERT_TRUE(console.says("sim stop virela", "stopped"));
    ASSERT_TRUE(console.until("read('" + lost + "/state')", "disconnected"));
    ASSERT_TRUE(console.says(lost + "/bin/activate", "this link has ended — `connect last` opens it again"));
    const std::string rows_before = console.ask(rows);

    // On again: connect last, and the device is the one it was.
    ASSERT_TRUE(console.says("sim start virela " + port, "on port " + port));
    ASSERT_TRUE(console.says("connect last", "connected to TCP 127.0.0.1:" + port));
    const std::string back = console.ask(
        "(function() for _, n in ipairs(ls('/conn/live') or {}) do "
        "if read('/conn/live/' .. n .. '/state') == 'connected' then "
        "return '/conn/live/' .. n end end end)()");
    ASSERT_NE(back, lost);
    ASSERT_TRUE(console.until("link_target('" + device + "/link')", back));
    EXPECT_EQ(console.ask("table.concat(ls('/dev/live') or {}, ' ')"), device.substr(device.rfind('/') + 1));
    EXPECT_EQ(console.ask("#(ls('" + lost + "/dev') or {})"), "0");
    EXPECT_TRUE(console.until("read('" + device + "/attached-on')", back));
    EXPECT_TRUE(console.until("read('" + device + "/runs/attach/state')", "done"));
    EXPECT_EQ(console.ask("read('" + device + "/runs/poll-status/run-id')"), poller) << "the poller was started again";
    const std::string polled = console.ask(cursor);
    EXPECT_TRUE(console.until(cursor + " > " + polled, "true")) << "the poller reads nothing over the new link";
    EXPECT_TRUE(console.until(rows + " > " + rows_before, "true")) << "the recording stopped with the old link";
    EXPECT_TRUE(console.says("cat /log/dev",
                             device + " is back: S/N EV510001 answered on " + back + ", where it was on " + lost));
    // The ended link is left to its opener: disconnect clears it and takes nothing.
    ASSERT_TRUE(console.says("disconnect " + lost, lost + " closed"));
    EXPECT_TRUE(console.until("exists('" + lost + "')", "false"));
    EXPECT_EQ(console.ask("link_target('" + device + "/link')"), back);

    // Another instrument on the port is bound as itself; the ended device stays with its link.
    ASSERT_TRUE(console.says("sim stop virela", "stopped"));
    ASSERT_TRUE(console.until("read('" + back + "/state')", "disconnected"));
    ASSERT_TRUE(console.says("sim start hvac " + port, "on port " + port));
    ASSERT_TRUE(console.says("connect last", "connected to TCP 127.0.0.1:" + port));
    EXPECT_TRUE(console.until("#(ls('/dev/live') or {})", "2"));
    EXPECT_EQ(console.ask("link_target('" + device + "/link')"), back);
    EXPECT_TRUE(
        console.says("cat /log/dev", device + " on the ended " + back + " is S/N EV510001, not S/N HV501001; "));
    ASSERT_TRUE(console.says("record --stop " + device + "/status", "row(s)"));
    ASSERT_TRUE(console.says("sim stop hvac", "stopped"));
    EXPECT_EQ(console.program.finish(), 0);
}

}  // namespace
