// What a higher level started is its own, and the program's files are known by what they
// are rather than by where or under which name: walked on the console, `su user` below a
// root that started a task and a simulator, with hard links and other builds of the
// program beside it. Every refusal leaves what it guards as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/comm/peers.hpp"
#include "tests/shipped/simulators/console.hpp"

namespace {

using namespace std::chrono_literals;
using app::testing::Running;
using infra::testing::eventually;
using infra::testing::TempDir;
namespace fs = std::filesystem;

class LevelConsole : public sim_testing::Console {
public:
    LevelConsole() : Console(app::testing::ErrorOutput::merged) {}
    explicit LevelConsole(const std::string& settings) : Console(app::testing::ErrorOutput::merged, settings) {}
};

TEST(HigherLevel, ARootTasksRecordLosesNothingAtUser) {
    LevelConsole console;
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.raise("root"));
    ASSERT_TRUE(
        console.run("write /mnt/mem/wait.lua \"while true do sleep_until_change('/mnt/mem/wait.lua', 1) end\""));
    ASSERT_TRUE(console.says("bg run /mnt/mem/wait.lua", "watch /tasks/live/"));
    const std::string live = console.ask(
        "(function() for _, n in ipairs(ls('/tasks/live') or {}) do if n:find('%-bg$') then return '/tasks/live/' .. n "
        "end end end)()");
    ASSERT_TRUE(live.starts_with("/tasks/live/")) << live;

    ASSERT_TRUE(console.says("su user", "privilege: user"));
    const std::string refusal = "you may not remove this — it needs root";
    for (const char* entry : {"/progress", "/bin/kill", "/state", "/ctrl/interrupt", "/out", "/bin", ""}) {
        const std::string at = live + entry;
        EXPECT_TRUE(console.says("rm -r " + at, refusal)) << at;
        EXPECT_EQ(console.ask("exists('" + at + "')"), "true") << at;
    }
    EXPECT_EQ(console.ask("read('" + live + "/state')"), "running");

    ASSERT_TRUE(console.raise("root"));
    EXPECT_TRUE(console.run(live + "/bin/kill"));
    EXPECT_TRUE(console.until("exists('" + live + "')", "false"));
}

// A simulator started at root answers as root left it: a session at user reads its state,
// and cannot make it silent, rename it or plant anything there.
TEST(HigherLevel, ASimulatorsStateIsItsStartersToChange) {
    LevelConsole console;
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.raise("root"));
    const std::string port = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(console.says("sim start virela " + port, "on port " + port));
    const std::string sim = "/mnt/mem/sim/virela";
    const std::string name = console.ask("read('" + sim + "/name')");
    ASSERT_FALSE(name.empty());

    ASSERT_TRUE(console.says("su user", "privilege: user"));
    const struct Case {
        const char* what;
        std::string line, refusal;
    } refused[] = {
        {"silence it", "write " + sim + "/options/silent 1", "you may not write this — it needs root"},
        {"rename it", "write " + sim + "/name other", "you may not write this — it needs root"},
        {"take its name", "rm " + sim + "/name", "you may not remove this — it needs root"},
        {"take its options", "rm -r " + sim + "/options", "you may not remove this — it needs root"},
        {"take all of it", "rm -r " + sim, "you may not remove this — it needs root"},
        {"plant a value", "mkvalue('" + sim + "/options/planted', '1')", "you may not create this — it needs root"},
        {"change a block's field", "write " + sim + "/blocks/params/TargetTemp 31",
         "you may not write this — it needs root"},
        {"take its run's state", "rm /sim/live/virela/runs/main/state", "you may not remove this — it needs root"},
        {"take its run's interrupt", "rm /sim/live/virela/runs/main/ctrl/interrupt",
         "you may not remove this — it needs root"},
    };
    for (const Case& c : refused) EXPECT_TRUE(console.says(c.line, c.refusal)) << c.what;
    EXPECT_EQ(console.ask("read('" + sim + "/options/silent')"), "0");
    EXPECT_EQ(console.ask("read('" + sim + "/name')"), name);
    EXPECT_EQ(console.ask("exists('" + sim + "/options/planted')"), "false");
    EXPECT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));
    EXPECT_TRUE(console.attached("k510"));

    // A stopped one's state stays root's: the next at user goes under a name of its own.
    ASSERT_TRUE(console.raise("root"));
    EXPECT_TRUE(console.run("write " + sim + "/options/silent 1"));
    EXPECT_EQ(console.ask("read('" + sim + "/options/silent')"), "1");
    EXPECT_TRUE(console.run("rm " + sim + "/name"));
    EXPECT_EQ(console.ask("exists('" + sim + "/name')"), "false");
    EXPECT_TRUE(console.run("disconnect"));
    EXPECT_TRUE(console.says("sim stop virela", "virela stopped"));
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    EXPECT_TRUE(console.says("sim start virela " + port,
                             sim + " holds the state of one started at root — starting one there needs root; su root"));

    // What user starts is user's to change.
    const std::string mine = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(console.says("sim start virela " + mine + " --name mine", "on port " + mine));
    EXPECT_TRUE(console.run("write /mnt/mem/sim/mine/options/silent 1"));
    EXPECT_EQ(console.ask("read('/mnt/mem/sim/mine/options/silent')"), "1");
    EXPECT_TRUE(console.says("sim stop mine", "mine stopped"));

    // What is there already under a name, and no instance's state, stays as it is.
    ASSERT_EQ(console.ask("select(2, mkdir('/mnt/mem/sim/made')) or mkvalue('/mnt/mem/sim/made/keep', 'kept')"),
              "true");
    EXPECT_TRUE(console.says("sim start virela " + mine + " --name made",
                             "/mnt/mem/sim/made is there already and is no instance's state — remove it, or start one "
                             "under another name"));
    EXPECT_EQ(console.ask("read('/mnt/mem/sim/made/keep')"), "kept");
    EXPECT_EQ(console.ask("exists('/sim/live/made')"), "false");
}

// The settings file under another name, by a hard link the host made, is the settings file.
TEST(HigherLevel, AHardLinkToTheProgramsFileNeedsRoot) {
    LevelConsole console("connect/timeout = 7\n");
    ASSERT_TRUE(console.program.started());
    TempDir elsewhere;
    const fs::path settings = console.config.path() / "tavrin-console" / "settings";
    // The program writes the file afresh as it starts: the link is to the one it keeps.
    ASSERT_TRUE(eventually([&] { return app::testing::slurp(settings).starts_with("# "); }, 10s, 20ms));
    const std::string kept = app::testing::slurp(settings);
    fs::create_hard_link(settings, elsewhere.path() / "notes.txt");
    app::testing::put_file(elsewhere.path() / "own.txt", "own");
    fs::create_hard_link(elsewhere.path() / "own.txt", elsewhere.path() / "own-too.txt");
    const std::string linked = "/mnt/os" + (elsewhere.path() / "notes.txt").string();

    ASSERT_TRUE(console.says("su user", "privilege: user"));
    const std::string refusal = linked + ": the program's own files need root";
    for (const std::string& line : {"cat " + linked, "write " + linked + " x", "rm " + linked})
        EXPECT_TRUE(console.says(line, refusal)) << line;
    EXPECT_EQ(app::testing::slurp(settings), kept);
    // A file of two names that is not the program's reads as the host lets it.
    EXPECT_EQ(console.ask("read('/mnt/os" + (elsewhere.path() / "own-too.txt").string() + "')"), "own");

    ASSERT_TRUE(console.raise("root"));
    EXPECT_EQ(console.ask("read('" + linked + "') ~= nil"), "true");
}

// A save puts a new settings file in; a name the host gave the old one keeps none of its text.
TEST(HigherLevel, ASaveLeavesNoOldSettingsUnderAnotherName) {
    LevelConsole console("connect/timeout = 7\n");
    ASSERT_TRUE(console.program.started());
    TempDir elsewhere;
    const fs::path settings = console.config.path() / "tavrin-console" / "settings";
    ASSERT_TRUE(eventually([&] { return app::testing::slurp(settings).starts_with("# "); }, 10s, 20ms));
    const fs::path stale = elsewhere.path() / "hl2";
    fs::create_hard_link(settings, stale);
    const std::string linked = "/mnt/os" + stale.string();

    ASSERT_TRUE(console.says("su user", "privilege: user"));
    EXPECT_TRUE(console.says("cat " + linked, linked + ": the program's own files need root"));
    console.program.send("write /settings/probe/manual-address 3");
    ASSERT_TRUE(eventually([&] { return fs::hard_link_count(stale) == 1; }, 10s, 20ms));
    EXPECT_EQ(app::testing::slurp(stale), "");
    EXPECT_EQ(console.ask("read('" + linked + "')"), "");
    const std::string saved = app::testing::slurp(settings);
    EXPECT_NE(saved.find("connect/timeout = 7"), std::string::npos) << saved;
    EXPECT_NE(saved.find("probe/manual-address = 3"), std::string::npos) << saved;
}

// Another instance of the program is one under any name and from any copy of its build:
// its environment and memory map need root as this one's do.
TEST(HigherLevel, ACopiedOrRenamedBuildsProcessFilesNeedRoot) {
    TempDir builds;
    const fs::path copied = builds.path() / "copied-build";
    fs::copy_file(TAVRIN_CONSOLE_EXE, copied);
    fs::permissions(copied, fs::perms::owner_all);
    const fs::path renamed = builds.path() / "renamed-build";
    fs::create_hard_link(TAVRIN_CONSOLE_EXE, renamed);
    const fs::path gone = builds.path() / "gone-build";
    fs::copy_file(TAVRIN_CONSOLE_EXE, gone);
    fs::permissions(gone, fs::perms::owner_all);

    const struct Case {
        const char* what;
        fs::path exe;
    } cases[] = {{"a copy", copied}, {"a hard link under another name", renamed}, {"a copy since removed", gone}};
    TempDir configs[3];
    std::vector<std::unique_ptr<Running>> others;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        others.push_back(
            std::make_unique<Running>(configs[i].path(), app::testing::ErrorOutput::dropped, cases[i].exe));
        ASSERT_TRUE(others.back()->started()) << cases[i].what;
        const std::string comm = "/proc/" + std::to_string(others.back()->pid()) + "/comm";
        const std::string named = cases[i].exe.filename().string() + "\n";
        ASSERT_TRUE(eventually([&] { return app::testing::slurp(comm) == named; }, 10s, 20ms))
            << cases[i].what << " never ran";
    }
    fs::remove(gone);

    LevelConsole console;
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.says("su user", "privilege: user"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string pid = std::to_string(others[i]->pid());
        for (const char* file : {"environ", "cmdline", "maps"}) {
            const std::string at = "/mnt/os/proc/" + pid + "/" + file;
            EXPECT_TRUE(console.says("cat " + at, at + ": the program's own files need root"))
                << cases[i].what << " " << file;
        }
    }
    ASSERT_TRUE(console.raise("root"));
    EXPECT_EQ(console.ask("read('/mnt/os/proc/" + std::to_string(others[0]->pid()) + "/cmdline') ~= nil"), "true");
}

}  // namespace
