// Roads a session below root had to what root reads and runs, walked at the console as a
// person types them after `su user`: each refused with its text, and what the same step
// may still do done.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/app/program.hpp"
#include "tests/infra/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using infra::testing::TempDir;
using namespace app::testing;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(ConsoleRoads, ANameWithAControlCharacterIsRefusedAndTheSettingsStillSave) {
    TempDir config;
    const fs::path settings = config / "tavrin-console" / "settings";
    put_file(settings, "privilege/start = root\n");
    const Outcome outcome = run_program(TAVRIN_CONSOLE_EXE,
                                        "su user\n"
                                        // Lua's own escapes make the control characters.
                                        "mkdir(\"/settings/a\\nprivilege\")\n"
                                        "mkvalue(\"/settings/console/\\27[2Jcleared\", \"1\")\n"
                                        "write /settings/console/dialog cli\n"
                                        "ls /settings\n",
                                        config.path());
    EXPECT_EQ(count(outcome.out + outcome.err, "a name cannot hold control characters"), 2u)
        << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(outcome.out.find("a\nprivilege"), std::string::npos) << outcome.out;
    // The write after the refusals reached the file.
    EXPECT_NE(slurp(settings).find("console/dialog = cli\n"), std::string::npos) << slurp(settings);
    EXPECT_EQ(slurp(settings).find("a\nprivilege"), std::string::npos);
}

// Root's PIN 2468, as `privilege/root` keeps it.
const char* const root_pin_record =
    "privilege/root = 5a17:4d6857c889b694bc859dc7784d77584504a9f2be9ae9d440b41e3efff04a2d85\n";

TEST(ConsoleRoads, ACommandAUserMadeIsNotRunByRootsMistypedWord) {
    TempDir config;
    put_file(config / "tavrin-console" / "settings", std::string("privilege/start = root\n") + root_pin_record);
    const Outcome outcome = run_program(TAVRIN_CONSOLE_EXE,
                                        "su user\n"
                                        "mkverb(\"/scripts/bin/conect\", \"print('user code ran')\")\n"
                                        "conect\n"  // its maker's level runs it
                                        "su root\n"
                                        "2468\n"
                                        "conect\n"                // root's typo: skipped, and said why
                                        "/scripts/bin/conect\n",  // its address runs it
                                        config.path());
    EXPECT_EQ(count(outcome.err,
                    "Unknown command: 'conect' — type `help`; skipped /scripts/bin/conect: made at user "
                    "level — run it by its address"),
              1u)
        << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("privilege: root"), std::string::npos) << outcome.out << outcome.err;
    EXPECT_EQ(count(outcome.out, "user code ran"), 2u) << outcome.out;
    const std::size_t at_root = outcome.out.find("privilege: root");
    EXPECT_EQ(count(outcome.out.substr(at_root), "user code ran"), 1u) << "only the address ran it at root";
}

}  // namespace
