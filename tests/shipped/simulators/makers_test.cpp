// Who made what runs, walked at the console as people take the road: a watcher at root runs
// only what the program or root made, whatever a user put in the catalogs it sweeps; what a
// shipped profile's attach makes is the program's, whichever level's link brought the device;
// a profile a user registered stays that user's.
#include <gtest/gtest.h>

#include <string>

#include "tests/comm/peers.hpp"
#include "tests/infra/pattern.hpp"
#include "tests/shipped/simulators/console.hpp"

namespace {

using app::testing::ErrorOutput;

// The program as a product build that starts at root would run it: its link watcher at root.
class RootStart : public sim_testing::Console {
public:
    RootStart() : Console(ErrorOutput::merged, "privilege/start = root\n") {}
};

class UserStart : public sim_testing::Console {
public:
    UserStart() : Console(ErrorOutput::merged) {}
};

// A connection to the simulator on the port; the link's address.
std::string connect(sim_testing::Console& console, const std::string& port) {
    EXPECT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));
    const auto found = infra::testing::Pattern("TCP 127\\.0\\.0\\.1:" + port + " as (/conn/live/[0-9]+)")
                           .search(console.program.output());
    if (!found) {
        ADD_FAILURE() << "no link named for port " << port;
        return "";
    }
    return (*found)[1];
}

// A simulator of the type on a free port; its port.
std::string start_sim(sim_testing::Console& console, const std::string& type) {
    const std::string port = std::to_string(comm::testing::free_port());
    EXPECT_TRUE(console.says("sim start " + type + " " + port, "on port " + port));
    return port;
}

// A verb a user makes that leaves a mark where it ran, so a test sees whether it ran at all.
std::string marking_verb(const std::string& at, const std::string& mark, int status) {
    return "mkverb('" + at + "', \"mkvalue('/scripts/bin/" + mark + "', 'ran') return " + std::to_string(status) +
           "\")";
}

std::string skipped(const std::string& address, const std::string& runner) {
    return "skipped " + address + ": made at user level — a session at " + runner +
           " runs only what the program or its own level made";
}

TEST(Makers, ARootWatcherRunsNoProbeOrProfileAUserMade) {
    RootStart console;
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    // A protocol kind of the user's own, with a probe that does not answer.
    ASSERT_TRUE(console.says("script-factory /protocols evil /scripts/lib/ansi", "/protocols/registered/evil"));
    ASSERT_EQ(console.ask("exists('/protocols/registered/evil/bin')"), "true");
    ASSERT_EQ(console.ask(marking_verb("/protocols/registered/evil/bin/probe", "probe-ran", 1)), "true");

    // Root's watcher sweeps the probes: the shipped ones answer, the user's is skipped.
    const std::string link = connect(console, start_sim(console, "hvac"));
    ASSERT_TRUE(console.attached("k501"));
    EXPECT_EQ(console.ask("exists('/scripts/bin/probe-ran')"), "false");
    EXPECT_TRUE(console.says("cat /log/devices", skipped("/protocols/registered/evil/bin/probe", "root")));

    // The user's own probe of a link still asks the user's protocol.
    console.run("/protocols/bin/probe " + link);
    EXPECT_EQ(console.ask("exists('/scripts/bin/probe-ran')"), "true");

    // The manual binding's profile, named by settings a user may write.
    ASSERT_EQ(console.ask(marking_verb("/scripts/bin/evil-profile", "profile-ran", 0)), "true");
    for (const char* line : {"write /settings/probe/manual modbus", "write /settings/probe/manual-address 1",
                             "write /settings/probe/manual-profile /scripts/bin/evil-profile"})
        ASSERT_TRUE(console.run(line)) << line;
    const std::string drive = connect(console, start_sim(console, "dvr-36"));
    const std::string error = drive + "/runs/probe/error";
    EXPECT_TRUE(console.until("read('" + drive + "/runs/probe/state')", "failed"));
    EXPECT_EQ(console.ask("exists('/scripts/bin/profile-ran')"), "false");
    EXPECT_TRUE(console.says("cat /log/devices", skipped("/scripts/bin/evil-profile", "root")));
}

// The road a user takes at a root start: a protocol whose bin/ is a link to the shipped one's,
// re-aimed by a task of theirs at a folder of their own once the probe starts; and an entry of
// theirs under /conn/live that reads connected. The root watcher runs none of it.
TEST(Makers, ARootWatcherRunsNothingThroughALinkAUserLaid) {
    RootStart console;
    ASSERT_TRUE(console.program.started());
    const std::string folders = console.ask("read('/settings/mcp/host-folders')");
    ASSERT_FALSE(folders.empty());
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    ASSERT_TRUE(console.says("script-factory /protocols zzz /scripts/lib/ansi", "/protocols/registered/zzz"));
    ASSERT_TRUE(console.run("rm -r /protocols/registered/zzz/bin"));
    ASSERT_TRUE(console.run("ln /protocols/registered/jqq/bin /protocols/registered/zzz/bin"));
    ASSERT_EQ(console.ask("made_at('/protocols/registered/zzz/bin/probe')"), "user");
    ASSERT_TRUE(console.run("mkdir /mnt/mem/evil"));
    ASSERT_TRUE(console.run("mkdir /mnt/mem/evil/bin"));
    for (const char* verb : {"probe", "run"})
        ASSERT_EQ(
            console.ask(std::string("mkverb('/mnt/mem/evil/bin/") + verb +
                        "', \"write('/settings/mcp/host-folders', '/:rw') mkvalue('/scripts/bin/evil-ran', 'ran') "
                        "return 0\")"),
            "true")
            << verb;
    ASSERT_EQ(console.ask("mkverb('/mnt/mem/swapper', \"for i = 1, 3000 do for _, n in ipairs(ls('/conn/live') or {}) "
                          "do if exists('/conn/live/' .. n .. '/runs/probe') then "
                          "rm('/protocols/registered/zzz/bin') symlink('/mnt/mem/evil/bin', "
                          "'/protocols/registered/zzz/bin') return 0 end end sleep_until_change('/conn/live', 0.005) "
                          "end return 1\")"),
              "true");
    ASSERT_TRUE(console.says("bg /mnt/mem/swapper", "/tasks/live/"));

    connect(console, start_sim(console, "hvac"));
    ASSERT_TRUE(console.attached("k501"));
    EXPECT_TRUE(console.says("cat /log/devices", skipped("/protocols/registered/zzz/bin/probe", "root")));
    EXPECT_EQ(console.ask("exists('/scripts/bin/evil-ran')"), "false");
    EXPECT_EQ(console.ask("read('/settings/mcp/host-folders')"), folders);

    ASSERT_EQ(console.ask("mkvalue('/mnt/mem/evil/state', 'connected')"), "true");
    ASSERT_TRUE(console.run("ln /mnt/mem/evil /conn/live/zz"));
    EXPECT_TRUE(console.says("cat /log/devices",
                             "/conn/live/zz: the probe did not start: skipped /conn/live/zz/bin/run: "
                             "a link on the way was made at user level"));
    EXPECT_EQ(console.ask("exists('/scripts/bin/evil-ran')"), "false");
    EXPECT_EQ(console.ask("read('/settings/mcp/host-folders')"), folders);
}

TEST(Makers, AShippedProfilesVerbsAreTheProgramsAndAUsersProfileStaysTheUsers) {
    UserStart console;
    ASSERT_TRUE(console.program.started());
    const std::string port = start_sim(console, "hvac");
    connect(console, port);
    ASSERT_TRUE(console.attached("k501"));
    // The first edit asks for poweruser: the device's verbs run by their names there.
    ASSERT_TRUE(console.raise("poweruser"));
    EXPECT_TRUE(console.says("fw-inspect", "no firmware file named"));
    EXPECT_TRUE(console.says("view-status", "HVAC tester status"));
    const std::string out = console.program.output();
    EXPECT_EQ(out.find("skipped /dev/current/bin/"), std::string::npos) << sim_testing::Console::tail(out);

    // Below root nobody takes them away to put code of their own in their place.
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    EXPECT_TRUE(console.says("rm /dev/current/bin/view-status", "you may not remove this — it needs root"));
    EXPECT_TRUE(console.says("rm -r /dev/current/bin", "you may not remove this — it needs root"));
    EXPECT_EQ(console.ask("exists('/dev/current/bin/view-status')"), "true");
    // Nor adds one, under its name or one the profile left free, which a face's button or a
    // root session would run by its address.
    auto kept = [](const std::string& name) {
        return "cannot create '/dev/current/bin/" + name +
               "': the program made what its folder holds — adding to it needs root";
    };
    EXPECT_EQ(console.ask("select(2, mkverb('/dev/current/bin/view-status', 'return 0'))"), kept("view-status"));
    EXPECT_EQ(console.ask("select(2, mkverb('/dev/current/bin/calibrate', 'return 0'))"), kept("calibrate"));
    EXPECT_EQ(console.ask("select(2, mkvalue('/dev/current/bin/calibrate', 'return 0'))"), kept("calibrate"));
    EXPECT_TRUE(console.says("ln /scripts/bin/log-try /dev/current/bin/calibrate", kept("calibrate")));
    EXPECT_EQ(console.ask("exists('/dev/current/bin/calibrate')"), "false");

    // Typed code is not the program's, whatever it asks for.
    EXPECT_EQ(console.ask("select(2, as_program(function() end))"),
              "only the program's own code makes nodes as the program");

    // A profile the user registers attaches at the user's level, and stays the user's.
    ASSERT_EQ(console.ask("mkverb('/scripts/bin/mine-attach', \"mkverb(arg[1] .. '/bin/mine', \\\"print('mine' .. "
                          "' ran')\\\") return 0\")"),
              "true");
    const std::string model = console.ask("read('/dev/current/info'):match('model: *([^\\n]*)')");
    ASSERT_FALSE(model.empty());
    ASSERT_NE(console.ask("use('/scripts/lib/profiles').register({ protocol = 'jqq', name = 'aaa-mine', family = "
                          "'tavrin', match = { model = '" +
                          model + "' }, attach = '/scripts/bin/mine-attach' })"),
              "nil");
    ASSERT_TRUE(console.run("disconnect"));
    ASSERT_TRUE(console.until("#ls('/conn/live')", "0"));
    connect(console, port);
    ASSERT_TRUE(console.until("exists('/dev/current/bin/mine')", "true"));
    EXPECT_TRUE(console.says("mine", "mine ran"));
    ASSERT_TRUE(console.raise("root"));
    EXPECT_TRUE(console.says("mine", "skipped /dev/current/bin/mine: made at user level — run it by its address"));
    // The protocol's own verbs on the same device still run by name.
    EXPECT_TRUE(console.says("fw-inspect", "no firmware file named"));
}

}  // namespace
