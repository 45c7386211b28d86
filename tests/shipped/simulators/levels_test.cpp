// What a session below poweruser may not do, walked as people walk it: the program itself
// on its console, `su user`, a simulator on loopback. Every road is refused with its
// reason and leaves the instrument, the links and the tasks as they were; the same step
// at poweruser goes through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/comm/peers.hpp"
#include "tests/shipped/simulators/console.hpp"

namespace {

using namespace std::chrono_literals;
using app::testing::Running;
using infra::testing::eventually;
using infra::testing::TempDir;

// The program on its console, its standard error with its output.
class LevelConsole : public sim_testing::Console {
public:
    LevelConsole() : Console(app::testing::ErrorOutput::merged) {}
};

// A virela simulator, connected as the current device with its parameters read.
void start_virela(LevelConsole& console) {
    const std::string port = console.connect_simulator("virela");
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(console.attached("k510"));
    ASSERT_TRUE(console.until("read('/dev/current/params/TargetTemp') ~= nil", "true"));
    ASSERT_TRUE(console.says("/dev/bin/mkfiles /dev/current/fs mfs", "/dev/current/fs"));
}

TEST(Levels, InstrumentWritesNeedPoweruser) {
    LevelConsole console;
    ASSERT_TRUE(console.program.started());
    start_virela(console);
    const std::string sim = "/mnt/mem/sim/virela";
    ASSERT_TRUE(console.raise("root"));
    ASSERT_EQ(console.ask("select(2, write('/dev/current/fs/0:/keep.txt', 'kept')) or 'written'"), "written");
    ASSERT_TRUE(console.until("read('" + sim + "/card/0/keep.txt')", "kept"));
    const std::string target = console.ask("read('" + sim + "/blocks/params/TargetTemp')");

    ASSERT_TRUE(console.says("su user", "privilege: user"));
    const struct {
        const char* line;
        const char* refusal;
    } refused[] = {
        {"/dev/current/cmds/fw_erase size=16", "fw_erase changes the instrument and needs poweruser — su poweruser"},
        {"/dev/current/cmds/fw_write offset=0 data=xx",
         "fw_write changes the instrument and needs poweruser — su poweruser"},
        {"/dev/current/cmds/reboot", "reboot changes the instrument and needs poweruser — su poweruser"},
        {"write /dev/current/params/TargetTemp 30",
         "TargetTemp changes the instrument and needs poweruser — su poweruser"},
        {"write /dev/current/fs/0:/x.txt hello",
         "file_op_open_file changes the instrument and needs poweruser — su poweruser"},
        {"mkdir /dev/current/fs/0:/d", "file_op_create_dir changes the instrument and needs poweruser — su poweruser"},
        {"rm /dev/current/fs/0:/keep.txt",
         "file_op_remove_file changes the instrument and needs poweruser — su poweruser"},
    };
    for (const auto& c : refused) EXPECT_TRUE(console.says(c.line, c.refusal)) << c.line;

    // Nothing reached the instrument, and its link still answers.
    EXPECT_EQ(console.ask("(read('" + sim + "/events') or ''):find('erased') == nil"), "true");
    EXPECT_EQ(console.ask("read('" + sim + "/blocks/params/TargetTemp')"), target);
    EXPECT_EQ(console.ask("exists('" + sim + "/card/0/x.txt') or exists('" + sim + "/card/0/d')"), "false");
    EXPECT_EQ(console.ask("read('" + sim + "/card/0/keep.txt')"), "kept");
    EXPECT_TRUE(console.run("/dev/current/cmds/get_serial_no"));
    EXPECT_TRUE(console.until("read('/dev/current/cmds/get_serial_no.out/identity') ~= ''", "true"));

    ASSERT_TRUE(console.raise("poweruser"));
    EXPECT_TRUE(console.run("/dev/current/cmds/fw_erase size=16"));
    EXPECT_TRUE(
        console.until("(read('" + sim + "/events') or ''):find('firmware area erased for 16 bytes') ~= nil", "true"));
    EXPECT_TRUE(console.run("write /dev/current/params/TargetTemp 30"));
    EXPECT_TRUE(console.until("read('" + sim + "/blocks/params/TargetTemp')", "30.00"));
    EXPECT_TRUE(console.run("write /dev/current/fs/0:/x.txt hello"));
    EXPECT_TRUE(console.until("read('" + sim + "/card/0/x.txt')", "hello"));
    EXPECT_TRUE(console.run("rm /dev/current/fs/0:/keep.txt"));
    EXPECT_TRUE(console.until("exists('" + sim + "/card/0/keep.txt')", "false"));
}

// A device's block holds what its instrument sent: its profile's workers go on reading it
// at user, while a record a session writes at user, by any road, is refused.
TEST(Levels, ABlocksReadingsComeOnlyFromItsInstrument) {
    LevelConsole console;
    ASSERT_TRUE(console.program.started());
    start_virela(console);
    const std::string sim = "/mnt/mem/sim/virela";
    const std::string refusal =
        "a device's block takes readings only from its instrument: writing raw needs poweruser — su poweruser";
    const std::string forged = "string.rep('\\255', #read('/dev/current/params/raw'))";
    const std::string target = console.ask("read('" + sim + "/blocks/params/TargetTemp')");
    ASSERT_TRUE(console.until("read('/dev/current/params/TargetTemp')", target));

    EXPECT_TRUE(console.says("write /dev/current/params/raw forged", refusal));
    const std::string roads[] = {
        "select(2, write('/dev/current/params/raw', " + forged + "))",
        "select(2, use('/scripts/lib/block').fetch('/dev/current/params', function() return " + forged + " end))",
        // A verb the session makes is its code, even run by the program's own library.
        "(function() mkverb('/mnt/mem/forge', \"local _, why = write('/dev/current/params/raw', " + forged +
            ") error(why, 0)\") return select(2, exec({'/mnt/mem/forge'}, true)) end)()",
        "select(2, exec({'/dev/current/params/bin/commit', '1', " + forged + "}, true))",
    };
    for (const auto& road : roads) EXPECT_EQ(console.ask(road), refusal) << road;
    // Nor can a made-up reply be slipped in where the profile takes the instrument's.
    for (const char* pipe : {"in", "heard"})
        EXPECT_EQ(console.ask("select(2, write('/dev/current/jqq/frame/" + std::string(pipe) + "', 'forged'))"),
                  "a route's in and heard pipes carry only what the instrument sent: writing them needs poweruser — "
                  "su poweruser")
            << pipe;

    // The block still shows the instrument's record, and the profile's poll goes on.
    EXPECT_EQ(console.ask("read('/dev/current/params/TargetTemp')"), target);
    const std::string cursor = console.ask("read('/dev/current/profile-io/poll-status/cursor')");
    EXPECT_TRUE(console.until("tonumber(read('/dev/current/profile-io/poll-status/cursor')) > " + cursor, "true"));
    EXPECT_EQ(console.ask("read('/dev/current/profile-io/poll-status/error')"), "");
    // The simulator's own block is the instrument's side, written at any level.
    EXPECT_EQ(console.ask("write('" + sim + "/blocks/params/raw', read('" + sim + "/blocks/params/raw'))"), "true");

    ASSERT_TRUE(console.raise("poweruser"));
    EXPECT_EQ(console.ask("write('/dev/current/params/raw', read('/dev/current/params/raw'))"), "true");
}

TEST(Levels, WhatAHigherSessionStartedNeedsItsLevel) {
    LevelConsole console;
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.raise("root"));
    start_virela(console);
    const std::string link = console.ask("link_target('/dev/current/link')");
    ASSERT_TRUE(link.starts_with("/conn/live/")) << link;
    const std::string watcher = "/tasks/live/0-protocols";
    ASSERT_EQ(console.ask("exists('" + watcher + "')"), "true");

    ASSERT_TRUE(console.says("su user", "privilege: user"));
    const std::string task_refusal = "this task was started at root — stopping it needs root; su root";
    const struct {
        std::string line, refusal;
    } refused[] = {
        {watcher + "/bin/kill", task_refusal},
        {"write " + watcher + "/ctrl/interrupt 1", task_refusal},
        {link + "/bin/close", "this link was opened at root — closing it needs root; su root"},
        {"/conn/bin/close " + link, "this link was opened at root — closing it needs root; su root"},
        {"write " + link + "/out/0 hello", "this link was opened at root — writing into it needs root; su root"},
        {"sim stop virela", "this simulator was started at root — stopping it needs root; su root"},
        {"/sim/bin/drop virela", "/sim/live/virela was made at root — letting it go needs root; su root"},
        {"/sim/live/virela/bin/stop-runs", task_refusal},
        {"mkdir " + watcher + "/planted", "you may not create this — it needs root"},
        {"mkvalue('" + watcher + "/ctrl/planted', 'x')", "you may not create this — it needs root"},
    };
    for (const auto& c : refused) EXPECT_TRUE(console.says(c.line, c.refusal)) << c.line;
    EXPECT_EQ(console.ask("read('" + watcher + "/state')"), "running");
    EXPECT_EQ(console.ask("read('" + link + "/state')"), "connected");
    EXPECT_EQ(console.ask("read('/sim/live/virela/state/ready')"), "1");
    EXPECT_EQ(console.ask("exists('" + watcher + "/planted')"), "false");

    ASSERT_TRUE(console.raise("root"));
    EXPECT_TRUE(console.run(link + "/bin/close"));
    EXPECT_TRUE(console.until("exists('" + link + "')", "false"));
    EXPECT_TRUE(console.run(watcher + "/bin/kill"));
    EXPECT_TRUE(console.until("exists('" + watcher + "')", "false"));
    EXPECT_TRUE(console.says("sim stop virela", "virela stopped"));
}

// Another instance of the program holds what this one does (a token in its memory, its
// environment), perhaps at root: below root its entries under /proc are the program's own
// files too, while another program's stay as readable as the host makes them.
TEST(Levels, AnotherInstancesProcessFilesNeedRoot) {
    TempDir other_config;
    Running other(other_config.path());
    ASSERT_TRUE(other.started());
    const std::string pid = std::to_string(other.pid());
    ASSERT_TRUE(
        eventually([&] { return app::testing::slurp("/proc/" + pid + "/comm") == "tavrin-console\n"; }, 10s, 20ms))
        << "the second instance never ran";
    LevelConsole console;
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    for (const std::string& file :
         {std::string("environ"), std::string("cmdline"), std::string("status"), "task/" + pid + "/environ"}) {
        const std::string at = "/mnt/os/proc/" + pid + "/" + file;
        EXPECT_TRUE(console.says("cat " + at, at + ": the program's own files need root")) << file;
    }
    const std::string test_process = std::to_string(::getpid());
    EXPECT_EQ(console.ask("read('/mnt/os/proc/" + test_process + "/cmdline') ~= nil"), "true");
    ASSERT_TRUE(console.raise("root"));
    EXPECT_EQ(console.ask("read('/mnt/os/proc/" + pid + "/cmdline') ~= nil"), "true");
}

TEST(Levels, SocketsBeyondThisMachineNeedPoweruser) {
    LevelConsole console;
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    const std::string multicast =
        "a multicast link hears every interface and needs poweruser — join with --loopback to keep to this machine, "
        "or su poweruser";
    const struct {
        std::string line, refusal;
    } refused[] = {
        {"/conn/bin/open BCST/4014", "BCST/4014: a broadcast link hears every interface and needs poweruser"},
        {"/conn/bin/open MCST/239.255.74.81/4012/1", "MCST/239.255.74.81/4012/1: " + multicast},
        {"/transports/net/bin/open-multicast 239.255.74.81 4012", multicast},
        {"/conn/bin/open LSTN/0.0.0.0/47987", "listening beyond this machine needs poweruser"},
    };
    for (const auto& c : refused) EXPECT_TRUE(console.says(c.line, c.refusal)) << c.line;
    EXPECT_EQ(console.ask("#(ls('/conn/live') or {}) + #(ls('/conn/services/live') or {})"), "0");
    EXPECT_TRUE(
        console.says("/transports/net/bin/open-multicast 239.255.74.81 4012 --loopback", "/conn/services/live/"));

    ASSERT_TRUE(console.raise("poweruser"));
    EXPECT_TRUE(console.says("/conn/bin/open BCST/4014", "/conn/live/"));
}

// The back-off of wrong PINs outlives the program: each start finds the count the last
// one left, and the count is kept where only the owner reads it.
TEST(Levels, WrongPinsCountAcrossStarts) {
    TempDir config;
    for (int start = 0; start < 2; ++start) {
        Running program(config.path(), app::testing::ErrorOutput::merged);
        ASSERT_TRUE(program.started());
        for (const char* pin : {"1111", "2222", "3333"}) {
            program.send("su root");
            program.send(pin);
        }
        program.send("print('<' .. '<done>' .. '>')");
        EXPECT_TRUE(eventually([&] { return program.output().find("<<done>>") != std::string::npos; }, 60s))
            << program.output();
        const std::string out = program.output();
        if (start == 0) {
            EXPECT_EQ(out.find("wrong PINs in a row"), std::string::npos) << out;
        } else {
            // The fourth, fifth and sixth tries of all wait 1, 2 and 4 s before their answer.
            for (const char* wait :
                 {"3 wrong PINs in a row — the answer comes in 1 s", "4 wrong PINs in a row — the answer comes in 2 s",
                  "5 wrong PINs in a row — the answer comes in 4 s"})
                EXPECT_NE(out.find(wait), std::string::npos) << wait << "\n" << out;
        }
        EXPECT_EQ(program.finish(), 0);
    }
    const auto file = config.path() / "tavrin-console" / "pin-tries";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(app::testing::slurp(file).substr(0, 8), "wrong 6\n");

    // The right PIN, once its wait is over, ends the count for the next start.
    Running program(config.path(), app::testing::ErrorOutput::merged);
    program.send("su root");
    program.send("0000");
    EXPECT_TRUE(eventually([&] { return program.output().find("privilege: root") != std::string::npos; }, 90s))
        << program.output();
    EXPECT_NE(program.output().find("that is still the default PIN"), std::string::npos);
    EXPECT_EQ(program.finish(), 0);
    EXPECT_EQ(app::testing::slurp(file).substr(0, 8), "wrong 0\n");
}

}  // namespace
