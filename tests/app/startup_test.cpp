// The program as people start it: a child process with its own executable and
// configuration directories, fed on standard input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "app/app.hpp"
#include "tests/app/program.hpp"
#include "tests/infra/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using infra::testing::TempDir;
using namespace app::testing;

TEST(Startup, APipedCommandRunsAndTheProgramEndsWithTheInput) {
    TempDir config;
    const Outcome outcome =
        run_program(TAVRIN_CONSOLE_EXE, "cat /runtime/product\ncat /runtime/frontend\ncat /runtime/build\n",
                    config.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("tavrin-console"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("terminal"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("af63ae9"), std::string::npos) << outcome.out;
}

TEST(Startup, ABrokenImportStopsTheStartWithStatusOne) {
    TempDir exe_dir;
    const fs::path exe = exe_dir / "tavrin-console";
    fs::copy_file(TAVRIN_CONSOLE_EXE, exe);
    fs::permissions(exe, fs::perms::owner_all);
    std::ofstream(exe_dir / "imports") << "not a directory";
    TempDir config;
    const Outcome outcome = run_program(exe, "cat /runtime/product\n", config.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Imports: " + (exe_dir / "imports").string() + ": expected a directory\n");
    EXPECT_EQ(outcome.out.find("tavrin-console"), std::string::npos);
}

TEST(Startup, ImportedResourcesAreNodes) {
    TempDir exe_dir;
    const fs::path exe = exe_dir / "tavrin-console";
    fs::copy_file(TAVRIN_CONSOLE_EXE, exe);
    fs::create_directories(exe_dir / "imports/namespace/doc");
    std::ofstream(exe_dir / "imports/namespace/doc/site-notes") << "calibrated 2026-12-01";
    TempDir config;
    const Outcome outcome = run_program(exe, "cat /doc/site-notes\n", config.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("calibrated 2026-12-01"), std::string::npos) << outcome.out;
}

TEST(Startup, ConfigurationDirectoryFollowsTheEnvironment) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/cfg", "/home/me", "/cfg"},
        {"cfg", "/home/me", "/home/me/.config"},  // relative XDG_CONFIG_HOME is ignored
        {"", "/home/me", "/home/me/.config"},     // empty counts as unset
        {nullptr, nullptr, std::nullopt},
    };
    const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    const std::string keep_xdg = saved_xdg ? saved_xdg : "";
    const std::string keep_home = saved_home ? saved_home : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "<unset>");
        c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        const auto dir = app::configuration_directory();
        EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.expected);
    }
    saved_xdg ? setenv("XDG_CONFIG_HOME", keep_xdg.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    saved_home ? setenv("HOME", keep_home.c_str(), 1) : unsetenv("HOME");
}

TEST(Startup, ShutdownDeadlineIsClamped) {
    EXPECT_EQ(app::shutdown_timeout_ms(50), 100);
    EXPECT_EQ(app::shutdown_timeout_ms(99999), 30000);
    EXPECT_EQ(app::shutdown_timeout_ms(1234.9), 1234);
    EXPECT_EQ(app::shutdown_timeout_ms(std::nan("")), 5000);
    EXPECT_EQ(app::shutdown_timeout_ms(std::numeric_limits<double>::infinity()), 5000);
}

}  // namespace
