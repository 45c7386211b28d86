// The program as people start it: a child process with its own executable and
// configuration directories, fed on standard input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "tests/app/program.hpp"
#include "tests/infra/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using infra::testing::TempDir;
using namespace app::testing;

// The input holds no `exit`, so the end of the pipe has to end the child, and with status 0. The
// build commit comes from the test's own build, so a test and an executable built from different
// commits fail here.
TEST(Startup, APipedCommandRunsAndTheProgramEndsWithTheInput) {
    TempDir config;
    const Outcome outcome = run_program(
        TAVRIN_CONSOLE_EXE, "cat /runtime/product\ncat /runtime/frontend\ncat /runtime/build\n", config.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("tavrin-console"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("terminal"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find(TAVRIN_BUILD_COMMIT), std::string::npos) << outcome.out;
}

// A first start keeps in the settings file only what was changed: the search path the
// device layer extends at start is no change of a person's.
TEST(Startup, AFreshStartWritesOnlyWhatWasChanged) {
    TempDir config;
    const Outcome outcome = run_program(TAVRIN_CONSOLE_EXE, "write /settings/log/keep 50\n", config.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::string file = slurp(config / "tavrin-console" / "settings");
    // The file's keys leave out the `/settings/` prefix: writing 50 to the node
    // `/settings/log/keep` is saved as `log/keep = 50`.
    EXPECT_NE(file.find("log/keep = 50\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("console/path"), std::string::npos) << file;
}

// The status follows the last line of piped input, so a failed `ls` in one of the first three
// lines would still end in 0. The names looked for in the listings are what show that the layers
// are there.
TEST(Startup, TheProgramCarriesTheLinkZipAndProtocolLayers) {
    TempDir config;
    const Outcome outcome = run_program(TAVRIN_CONSOLE_EXE, "ls /conn\nls /transports\nls /mnt\nls /protocols\n",
                                        config.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    for (const char* shown : {"registered/", "listen/", "zip/", "live/"})
        EXPECT_NE(outcome.out.find(shown), std::string::npos) << shown << " in " << outcome.out;
    EXPECT_EQ(outcome.out.find("no such"), std::string::npos) << outcome.out;
}

TEST(Startup, ABrokenImportStopsTheStartWithStatusOne) {
    TempDir exe_dir;
    // The program looks for `imports` beside its own executable, so the test runs a copy in a
    // directory it can fill as it likes.
    const fs::path exe = exe_dir / "tavrin-console";
    fs::copy_file(TAVRIN_CONSOLE_EXE, exe);
    fs::permissions(exe, fs::perms::owner_all);
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the child starts. A regular file now holds the name where a directory is expected.
    std::ofstream(exe_dir / "imports") << "not a directory";
    TempDir config;
    const Outcome outcome = run_program(exe, "cat /runtime/product\n", config.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Imports: " + (exe_dir / "imports").string() + ": expected a directory\n");
    // The start is refused before the piped line is run, so the product name must not be printed.
    EXPECT_EQ(outcome.out.find("tavrin-console"), std::string::npos);
}

TEST(Startup, ImportedResourcesAreNodes) {
    TempDir exe_dir;
    const fs::path exe = exe_dir / "tavrin-console";
    fs::copy_file(TAVRIN_CONSOLE_EXE, exe);
    // What lies below `imports/namespace` appears at the same path from the root of the node tree:
    // `imports/namespace/doc/site-notes` is read as `/doc/site-notes`.
    fs::create_directories(exe_dir / "imports/namespace/doc");
    std::ofstream(exe_dir / "imports/namespace/doc/site-notes") << "calibrated 2026-12-01";
    TempDir config;
    const Outcome outcome = run_program(exe, "cat /doc/site-notes\n", config.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("calibrated 2026-12-01"), std::string::npos) << outcome.out;
}

// The whole output is compared, where the first test looks for parts of it: six commands give six
// lines in the order they were sent, with no greeting or prompt among them, since the input is a
// pipe. The two version numbers are written out and have to be changed here when the program's
// change.
TEST(Startup, TheTerminalGreetsThenRunsThePipedLines) {
    TempDir config;
    const Outcome outcome = run_program(TAVRIN_CONSOLE_EXE,
                                        "cat /runtime/product\ncat /runtime/product-version\n"
                                        "cat /runtime/platform-version\ncat /runtime/build\ncat /runtime/frontend\n"
                                        "cat /startup/frontend-ready\n",
                                        config.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Ready once the console is up, so start-up scripts waiting for a front end go on.
    EXPECT_EQ(outcome.out, std::string("tavrin-console\n1.1.7\n0.118.1\n") + TAVRIN_BUILD_COMMIT + "\nterminal\n1\n");
}

// `exit` prints nothing itself and leaves the rest of the pipe unread: the build commit asked for
// after it must be missing from the output.
TEST(Startup, ExitEndsTheProgramBeforeTheRestOfTheInput) {
    TempDir config;
    const Outcome outcome = run_program(TAVRIN_CONSOLE_EXE, "cat /runtime/product\nexit\ncat /runtime/build\n",
                                        config.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "tavrin-console\n");
}

TEST(Startup, EveryRefusedImportEndsTheStartBeforeTheFrontEnd) {
    struct Case {
        const char* name;
        // Both fields are functions of the executable's directory because each case gets a new
        // temporary one inside the loop, and some messages quote full paths in it.
        std::function<void(const fs::path&)> make;
        std::function<std::string(const fs::path&)> message;  // what follows "Imports: "
    };
    const std::vector<Case> cases = {
        {"zip package", [](const fs::path& d) { put_file(d / "imports/tools.zip", "PK"); },
         [](const fs::path& d) {
             return (d / "imports/tools.zip").string() +
                    ": use an unpacked package directory; ZIP packages are not implemented";
         }},
        {"missing requirement", [](const fs::path& d) { put_file(d / "imports/site/package", "requires: base\n"); },
         [](const fs::path&) { return std::string("base: missing required import package"); }},
        // The loader's own message comes through: the library's path, then the system's reason.
        {"not a library", [](const fs::path& d) { put_file(d / "plugins/broken.so", "junk"); },
         [](const fs::path& d) {
             const std::string library = (d / "plugins/broken.so").string();
             return library + ": " + library + ": file too short";
         }},
        {"native verb", [](const fs::path& d) { put_file(d / "imports/namespace/bin/ls", "print('not ls')"); },
         [](const fs::path&) { return std::string("/bin/ls: import cannot replace this native node"); }},
        {"settings resource", [](const fs::path& d) { put_file(d / "imports/namespace/settings/theme", "dark"); },
         [](const fs::path&) {
             return std::string("/settings/theme: import static resources, not live objects or settings");
         }},
    };
    // Each case has its own executable and configuration directories, so one refused import cannot
    // cause or hide the message of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir exe_dir;
        const fs::path exe = copy_program(exe_dir.path());
        // The offending file has to be in place before the child starts, as imports are looked at
        // during the start.
        c.make(exe_dir.path());
        TempDir config;
        const Outcome outcome = run_program(exe, "cat /runtime/product\n", config.path());
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "Imports: " + c.message(exe_dir.path()) + "\n");
        // Empty output shows that the start ended before the piped `cat` could run.
        EXPECT_EQ(outcome.out, "");
        // Neither the settings nor the history were touched.
        EXPECT_FALSE(fs::exists(config / "tavrin-console"));
    }
}

TEST(Startup, PackagesAreListedUnderImports) {
    TempDir exe_dir;
    const fs::path exe = copy_program(exe_dir.path());
    // `site` requires `base`, which is made below as an empty directory with no `package` file.
    // That is enough for it to count as a package, so the requirement is met and both report
    // `loaded`.
    put_file(exe_dir / "imports/site/package", "requires: base\n");
    put_file(exe_dir / "imports/site/namespace/doc/site-notes", "calibrated\n");
    fs::create_directories(exe_dir / "imports/base");
    TempDir config;
    const Outcome outcome = run_program(exe,
                                        "cat /imports/packages/base/state\ncat /imports/packages/site/state\n"
                                        "cat /imports/packages/site/source\ncat /doc/site-notes\n",
                                        config.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The last line is followed by an empty one: the imported file already ends in a newline and
    // `cat` adds its own. The notes file in ImportedResourcesAreNodes has no newline of its own.
    EXPECT_EQ(outcome.out, "loaded\nloaded\n" + (exe_dir / "imports/site").string() + "\ncalibrated\n\n");
}

TEST(Startup, SettingsAndHistoryLiveWhereTheEnvironmentSays) {
    struct Case {
        const char* name;
        std::vector<std::string> env;  // "{}" stands for the temporary directory
        // Relative to the temporary root; without a value the program is expected to find no
        // configuration directory at all.
        std::optional<std::string> product_dir;
    };
    const Case cases[] = {
        {"absolute XDG_CONFIG_HOME", {"XDG_CONFIG_HOME={}/xdg", "HOME={}/home"}, "xdg/tavrin-console"},
        {"relative XDG_CONFIG_HOME", {"XDG_CONFIG_HOME=xdg", "HOME={}/home"}, "home/.config/tavrin-console"},
        {"empty XDG_CONFIG_HOME", {"XDG_CONFIG_HOME=", "HOME={}/home"}, "home/.config/tavrin-console"},
        {"neither", {"XDG_CONFIG_HOME=", "HOME="}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        std::vector<std::string> env;
        // The entry is taken by value because the table is const and is changed here. Only the
        // first `{}` is replaced, and no entry has more than one: with a root of `/tmp/a`,
        // `HOME={}/home` becomes `HOME=/tmp/a/home`.
        for (std::string entry : c.env) {
            if (auto at = entry.find("{}"); at != std::string::npos) entry.replace(at, 2, root.path().string());
            env.push_back(entry);
        }
        // A settings file in every candidate: only the chosen one may be read.
        for (const char* dir : {"xdg/tavrin-console", "home/.config/tavrin-console"})
            put_file(root / dir / "settings", std::string("runtime/shutdown-timeout-ms = ") +
                                                  (c.product_dir && *c.product_dir == dir ? "1234" : "4321") + "\n");
        const Outcome outcome = run_program(Launch{.exe = TAVRIN_CONSOLE_EXE,
                                                   .config = root.path(),
                                                   .input = "cat /settings/runtime/shutdown-timeout-ms\n",
                                                   .env = env});
        // Having no configuration directory is no error: the program still starts, runs the line
        // and ends with 0.
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        // Three answers tell the outcomes apart: 1234 comes from the chosen file, 4321 would come
        // from the wrong one, and 5000 is the default when neither file is read.
        EXPECT_EQ(outcome.out, c.product_dir ? "1234\n" : "5000\n");
        if (c.product_dir) {
            // The history has to follow the settings into the same directory, so the line just run
            // is looked for there.
            EXPECT_NE(slurp(root / *c.product_dir / "history").find("cat /settings/runtime/shutdown-timeout-ms"),
                      std::string::npos);
        } else {
            // With no directory to use, the history must not turn up in either candidate, though
            // both exist because their settings files were put there.
            EXPECT_FALSE(fs::exists(root / "xdg/tavrin-console/history"));
            EXPECT_FALSE(fs::exists(root / "home/.config/tavrin-console/history"));
        }
    }
}

TEST(Startup, FailedStepsAreCollectedAndShownWhenTheConsoleStarts) {
    TempDir exe_dir;
    const fs::path exe = copy_program(exe_dir.path());
    // Scripts in `/scripts/register` run during the start, so this one raises its error before the
    // console reads its first line.
    put_file(exe_dir / "imports/namespace/scripts/register/site.lua", "error('no site table')\n");
    TempDir config;
    fs::create_directories(config / "tavrin-console/settings");  // cannot be read as a file
    const Outcome outcome = run_program(exe, "cat /startup/errors\n", config.path());
    // Neither failure stops the start, and the one command typed succeeds, so the status is 0.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Shown once by the console at its start (an error line, so on standard error with
    // piped input), then once more by the command.
    const std::string& errors = outcome.err;
    // The order is fixed: the settings failure is reported before that of the script.
    EXPECT_TRUE(errors.starts_with("Settings: ")) << errors;
    // Where the second message begins. If there were no newline, `npos + 1` would wrap to 0 and
    // the next check would look at the first line again, which begins with `Settings: ` and so
    // fails it.
    const auto second_line = errors.find('\n') + 1;
    EXPECT_TRUE(errors.substr(second_line).starts_with("Startup: /scripts/register/site.lua: ")) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << "one line each: " << errors;
    EXPECT_TRUE(errors.ends_with("\n")) << errors;
    // The node holds the same text the console has shown, so showing the errors does not clear
    // them. Only the beginning is compared, which leaves room for a newline added by `cat`.
    EXPECT_TRUE(outcome.out.starts_with(errors)) << outcome.out;
}

TEST(Startup, PipedInputEndsWithTheLastLinesStatusAndErrorsOnStandardError) {
    struct Case {
        const char* input;
        // Decided by the last line that ran: a failed line gives 1, a good line after it brings
        // the status back to 0, and so does `exit`. In the last case the second `/nope` comes
        // after `exit`, so its error must not appear a second time.
        int status;
        const char* err;
        const char* out;  // all of it: no banner on a pipe
    } const cases[] = {
        {"cat /nope\n", 1, "no such node: '/' has no 'nope'\n", ""},
        {"cat /nope\ncat /runtime/product\n", 0, "no such node: '/' has no 'nope'\n", "tavrin-console\n"},
        {"cat /runtime/product\n", 0, "", "tavrin-console\n"},
        {"cat /nope\nexit\ncat /nope\n", 0, "no such node: '/' has no 'nope'\n", ""},
    };
    for (const auto& c : cases) {
        TempDir config;
        const Outcome outcome = run_program(TAVRIN_CONSOLE_EXE, c.input, config.path());
        EXPECT_EQ(outcome.status, c.status) << c.input;
        EXPECT_EQ(outcome.err, c.err) << c.input;
        EXPECT_EQ(outcome.out, c.out) << c.input;
    }
}

TEST(Startup, LuaCallsPrintTheirResultsAndIoWriteReachesTheConsole) {
    TempDir config;
    const Outcome outcome = run_program(TAVRIN_CONSOLE_EXE,
                                        "math.sqrt(2)\nfunction f(x) return x * 2, 'b' end\nf(21)\n"
                                        "x = 1\nio.write('w', x, '\\n')\n",
                                        config.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // The root of 2 is shown with 14 significant digits, which rounds 1.41421356237309... to
    // 1.4142135623731. Several results share a line with tabs between them, while the definition
    // and the assignment print nothing. The global `x` lives on to the next line, giving `w1`.
    // What may follow the text of `io.write` is left open.
    EXPECT_TRUE(outcome.out.starts_with("1.4142135623731\n42\tb\nw1\n")) << outcome.out;
}

// A global function typed with words, as a command is typed, shows what the same call with
// parentheses shows; one that answers nil and a message is an error; one that returns
// nothing prints nothing.
TEST(Startup, AFunctionTypedAsACommandPrintsWhatItReturns) {
    // `exists` answers `false`, which is a result and goes to standard output, while the failed
    // `read` puts its message on standard error and leaves the output empty.
    struct Case {
        const char* line;
        const char* out;
        const char* err;
    } const cases[] = {
        {"read /settings/log/level\n", "info\n", ""},
        {"exists /settings/log/nothing\n", "false\n", ""},
        {"function f(x) return x * 2, 'b' end\nf 21\n", "42\tb\n", ""},
        {"print a b\n", "a\tb\n", ""},
        {"read /settings/log/nothing\n", "", "no such node: '/settings/log' has no 'nothing'\n"},
    };
    for (const Case& c : cases) {
        // A new process and configuration for each line, so the `f` defined by one case is unknown
        // to the others.
        TempDir config;
        const Outcome outcome = run_program(TAVRIN_CONSOLE_EXE, c.line, config.path());
        EXPECT_EQ(outcome.out, c.out) << c.line;
        EXPECT_EQ(outcome.err, c.err) << c.line;
    }
}

// A line is what it is: a Lua keyword first is Lua (its syntax error is Lua's), and a word no
// command has that then fails as Lua says both.
TEST(Startup, LinesRunAsWhatTheyAre) {
    TempDir config;
    const Outcome outcome = run_program(
        TAVRIN_CONSOLE_EXE, "function f(\n  return 1\nno-such-thing\nfunction g(x)\nreturn x * 2 end\ng(21)\n",
        config.path());
    // Just the result of `g(21)`; the two failed inputs leave nothing on standard output.
    EXPECT_EQ(outcome.out, "42\n");
    EXPECT_EQ(outcome.err,
              "line 2: <name> or '...' expected near 'return'\n"
              "no-such-thing: no command by that name on the search path; as Lua: attempt to perform arithmetic on a "
              "nil value (global 'no')\n");
}

// The MCP endpoint's libraries (cpp-httplib and the OpenSSL Debian builds it with) are
// mapped when the first service starts, not at every start; the started service answers.
TEST(Startup, TheMcpEndpointLoadsWithTheFirstService) {
    TempDir config;
    const fs::path token = config / "token";
    put_file(token, "0123456789abcdef0123456789abcdef\n");
    fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
    // Linux lists the files a process has mapped in `/proc/<pid>/maps`. The names found are joined
    // in the order of the list below, each followed by a space, so the result can be compared as a
    // whole and an empty string means that none is mapped.
    const auto mapped = [](pid_t pid) {
        const std::string maps = slurp("/proc/" + std::to_string(pid) + "/maps");
        std::string names;
        for (const char* name : {"libmcp_http.so", "libcpp-httplib.so", "libcrypto.so"})
            if (maps.find(name) != std::string::npos) names += std::string(name) + " ";
        return names;
    };

    // Errors are merged into the output so that the search for `cannot be loaded` further down can
    // see them.
    Running program(config.path(), ErrorOutput::merged);
    ASSERT_TRUE(program.started());
    program.send("cat /startup/mcp/state");
    // The answer shows that the start is over and the console is running commands. Reading the
    // mappings earlier could miss a library that was still to be loaded.
    ASSERT_TRUE(eventually([&] { return program.output().find("disabled") != std::string::npos; })) << program.output();
    EXPECT_EQ(mapped(program.pid()), "") << "mapped before any service started";

    // Port 0 by socket convention lets the system choose a free port, so the test cannot collide
    // with a service already running.
    program.send("/services/registered/mcp/bin/create --port=0 --token-file=" + token.string());
    // Lines run in the order they are sent, so the heading of this listing appears only after
    // `create` has been dealt with, and the mappings can be read then.
    program.send("ls /services/live");
    ASSERT_TRUE(eventually([&] { return program.output().find("/services/live:") != std::string::npos; }))
        << program.output();
    EXPECT_EQ(mapped(program.pid()), "libmcp_http.so libcpp-httplib.so libcrypto.so ") << program.output();
    EXPECT_EQ(program.output().find("cannot be loaded"), std::string::npos) << program.output();
    EXPECT_EQ(program.finish(), 0) << program.output();
}

TEST(Startup, TwoInstancesKeepEachOthersSettings) {
    TempDir config;
    const fs::path file = config / "tavrin-console/settings";
    // Reads the file anew at each call and is true when every given line is in it. The lines end
    // in a newline, so `= 1234` is not found in a longer number such as 12345.
    const auto holds = [&](std::initializer_list<std::string_view> lines) {
        const std::string text = slurp(file);
        for (auto line : lines)
            if (text.find(line) == std::string::npos) return false;
        return true;
    };
    Running first(config.path());
    ASSERT_TRUE(first.started());
    first.send("cat /runtime/product");
    // The answer proves that the first instance is up before the second is started. Both must be
    // running before anything is written, or the later one would simply read the other's change at
    // its start.
    ASSERT_TRUE(eventually([&] { return first.output() == "tavrin-console\n"; })) << first.output();
    Running second(config.path());
    ASSERT_TRUE(second.started());
    second.send("cat /runtime/product");
    ASSERT_TRUE(eventually([&] { return second.output() == "tavrin-console\n"; })) << second.output();

    second.send("write /settings/runtime/shutdown-timeout-ms 1234");
    ASSERT_TRUE(eventually([&] { return holds({"runtime/shutdown-timeout-ms = 1234\n"}); })) << slurp(file);
    // The first instance started before the second's change was saved. If it wrote out just what
    // it knew from its start, the 1234 would be lost.
    first.send("write /settings/lua/capture-max-bytes 4096");
    ASSERT_TRUE(eventually([&] { return holds({"lua/capture-max-bytes = 4096\n"}); })) << slurp(file);
    EXPECT_TRUE(holds({"runtime/shutdown-timeout-ms = 1234\n"})) << "the first erased the second's line:\n"
                                                                 << slurp(file);
    // The same in the other direction: the second instance now saves after a change made by the
    // first, and replaces its own earlier value.
    second.send("write /settings/runtime/shutdown-timeout-ms 2345");
    ASSERT_TRUE(eventually([&] { return holds({"runtime/shutdown-timeout-ms = 2345\n"}); })) << slurp(file);
    EXPECT_TRUE(holds({"lua/capture-max-bytes = 4096\n"})) << "the second erased the first's line:\n" << slurp(file);
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
    // Checked again after both have ended, so that nothing saved on the way out may undo the
    // other's line either.
    EXPECT_TRUE(holds({"lua/capture-max-bytes = 4096\n", "runtime/shutdown-timeout-ms = 2345\n"})) << slurp(file);
}

TEST(Startup, ConfigurationDirectoryFollowsTheEnvironment) {
    struct Case {
        // A null pointer stands for an unset variable and `""` for one that is set but empty; the
        // two are prepared differently below.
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
    // Copied because `setenv` may invalidate what `getenv` returned. The saved pointers are used
    // afterwards only to tell whether the variables were set.
    const std::string keep_xdg = saved_xdg ? saved_xdg : "";
    const std::string keep_home = saved_home ? saved_home : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "<unset>");
        c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        // Called in the test's own process, not in a child, which is why the real environment has
        // to be changed and put back.
        const auto dir = app::configuration_directory();
        // An EXPECT and not an ASSERT: a failed ASSERT would leave the test here and skip putting
        // the environment back for the tests after it.
        EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.expected);
    }
    // A variable that was unset before is unset again, not left empty, which the saved pointer can
    // tell and the copied string cannot.
    saved_xdg ? setenv("XDG_CONFIG_HOME", keep_xdg.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    saved_home ? setenv("HOME", keep_home.c_str(), 1) : unsetenv("HOME");
}

// Finite values are held between 100 and 30000 ms and lose their fraction, so 1234.9 gives 1234
// and not 1235. NaN and infinity are not clamped but replaced by the 5000 default: infinity does
// not become 30000.
TEST(Startup, ShutdownDeadlineIsClamped) {
    EXPECT_EQ(app::shutdown_timeout_ms(50), 100);
    EXPECT_EQ(app::shutdown_timeout_ms(99999), 30000);
    EXPECT_EQ(app::shutdown_timeout_ms(1234.9), 1234);
    EXPECT_EQ(app::shutdown_timeout_ms(std::nan("")), 5000);
    EXPECT_EQ(app::shutdown_timeout_ms(std::numeric_limits<double>::infinity()), 5000);
}

}  // namespace
