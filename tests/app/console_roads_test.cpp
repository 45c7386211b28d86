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

}  // namespace
