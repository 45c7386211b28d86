// The Qt front end in a child process on the offscreen platform. A plug-in beside a copy
// of the executable looks at the running application once its event loop runs, reports
// on the program's original standard output and ends the application with status 3. The
// loop first runs to paint the window, before the rest of the start-up (the registration and
// init scripts): the front end is not ready yet then, and a status asked for there still ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/app/program.hpp"
#include "tests/infra/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::Launch;
using app::testing::Outcome;
using app::testing::put_file;
using infra::testing::TempDir;

const fs::path plugin_dir = APP_TEST_PLUGIN_DIR;

// A copy of the program with the given test plug-ins in its plug-ins folder.
fs::path program_with(const TempDir& dir, std::initializer_list<const char*> plugins) {
    const fs::path exe = app::testing::copy_program(dir.path());
    fs::create_directories(dir / "plugins");
    for (const char* plugin : plugins) fs::copy_file(plugin_dir / plugin, dir / "plugins" / plugin);
    return exe;
}

// No input pipe and a platform named: the window, not the terminal. The offscreen screen is
// a desktop's size: its default 800 x 600 would hold the window inside it, below its 980 x 720.
Outcome run_offscreen(const fs::path& exe, const fs::path& config) {
    const fs::path screen = config / "offscreen-screen.json";
    put_file(screen, R"({"screens": [{"name": "desk", "x": 0, "y": 0, "width": 1600, "height": 1000,)"
                     R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    return app::testing::run_program(Launch{.exe = exe,
                                            .config = config,
                                            .input = std::nullopt,
                                            .env = {"QT_QPA_PLATFORM=offscreen:configfile=" + screen.string()}});
}

TEST(QtFrontend, ShowsTheMainWindowWithTheConsoleAndEndsWithTheApplicationsStatus) {
    TempDir exe_dir;
    const fs::path exe = program_with(exe_dir, {"quitting.so"});
    TempDir config;
    const Outcome outcome = run_offscreen(exe, config.path());
    EXPECT_EQ(outcome.status, 3) << outcome.err;
    // Top to bottom: the toolbar, the splitter with the panel tabs and the console, the
    // status line; the banner is made first and stays hidden.
    EXPECT_EQ(outcome.out,
              "window 'tavrin-console' 980x720\n"
              "holds QWidget remote-control-banner\n"
              "holds QWidget main-toolbar\n"
              "holds QSplitter console-split\n"
              "holds QWidget status-line\n"
              "focus console::ConsoleWidget\n"
              "frontend qt\n"
              "ready 0\n")
        << outcome.err;
}

TEST(QtFrontend, WithoutAWindowMakerShowsTheBareConsoleWindow) {
    TempDir exe_dir;
    const fs::path exe = program_with(exe_dir, {"fallback-quitting.so"});
    TempDir config;
    const Outcome outcome = run_offscreen(exe, config.path());
    EXPECT_EQ(outcome.status, 3) << outcome.err;
    EXPECT_EQ(outcome.out,
              "window 'tavrin-console' 980x720\n"
              "holds console::ConsoleWidget\n"
              "focus console::ConsoleWidget\n"
              "frontend qt\n"
              "ready 0\n")
        << outcome.err;
}

TEST(QtFrontend, AHangWhileTheApplicationQuitsEndsWith124) {
    // The application's status would be 3, but a quit handler blocks before the front end
    // returns: only the deadline set when the application began to quit can end it.
    TempDir exe_dir;
    const fs::path exe = program_with(exe_dir, {"stalling-quit.so"});
    TempDir config;
    put_file(config / "tavrin-console/settings", "runtime/shutdown-timeout-ms = 100\n");
    const Outcome outcome = run_offscreen(exe, config.path());
    EXPECT_EQ(outcome.status, 124) << outcome.err;
    EXPECT_NE(outcome.out.find("frontend qt\n"), std::string::npos) << outcome.out;
    EXPECT_LT(outcome.took, 4s);
}

}  // namespace
