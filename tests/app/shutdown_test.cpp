// Teardown that outlasts the shutdown deadline ends the process with status 124. A
// plug-in beside a copy of the executable leaves a worker behind that ignores its stop
// request, as a faulty plug-in would.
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

const fs::path stalling_plugin = fs::path(APP_TEST_PLUGIN_DIR) / "stalling.so";

TEST(ShutdownDeadline, TeardownPastTheConfiguredDeadlineEndsWith124) {
    TempDir exe_dir;
    const fs::path exe = app::testing::copy_program(exe_dir.path());
    put_file(exe_dir / "imports/site/package", "plugins-linux: lib/stalling.so\n");
    fs::create_directories(exe_dir / "imports/site/lib");
    fs::copy_file(stalling_plugin, exe_dir / "imports/site/lib/stalling.so");
    TempDir config;
    // The least deadline: far short of the 5 s default and the worker's 20 s.
    put_file(config / "tavrin-console/settings", "runtime/shutdown-timeout-ms = 100\n");

    const Outcome outcome = app::testing::run_program(Launch{
        .exe = exe,
        .config = config.path(),
        .input = "cat /imports/packages/site/state\ncat /plugtest/worker\n",
        .env = {},
    });
    EXPECT_EQ(outcome.status, 124) << outcome.err;
    EXPECT_NE(outcome.out.find("loaded"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("running"), std::string::npos) << outcome.out;
    EXPECT_LT(outcome.took, 4s);
}

TEST(ShutdownDeadline, AStartRefusedByItsImportsStillBoundsTheTeardown) {
    // The plug-ins folder loads before the packages are looked at, so the worker runs
    // when the zip file refuses the start; the settings are never read: 5 s.
    TempDir exe_dir;
    const fs::path exe = app::testing::copy_program(exe_dir.path());
    fs::create_directories(exe_dir / "plugins");
    fs::copy_file(stalling_plugin, exe_dir / "plugins/stalling.so");
    put_file(exe_dir / "imports/tools.zip", "PK");
    TempDir config;

    const Outcome outcome = app::testing::run_program(
        Launch{.exe = exe, .config = config.path(), .input = "", .env = {}});
    EXPECT_EQ(outcome.status, 124) << outcome.err;
    EXPECT_EQ(outcome.err, "Imports: " + (exe_dir / "imports/tools.zip").string() +
                               ": use an unpacked package directory; ZIP packages are not implemented\n");
    EXPECT_GE(outcome.took, 5s);
    EXPECT_LT(outcome.took, 15s);
}

}  // namespace
