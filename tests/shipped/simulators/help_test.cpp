// What a person asks `help` on the road to an instrument, at user level: the device in
// front of them, the commands its pages name, each page ending its own lines.
#include <gtest/gtest.h>

#include <string>

#include "tests/comm/peers.hpp"
#include "tests/shipped/simulators/console.hpp"

namespace {

TEST(HelpAtTheConsole, ADevicesAddressIsDescribedAndThePagesItLeadsToExist) {
    sim_testing::Console console;
    ASSERT_TRUE(console.program.started());
    const std::string port = console.connect_simulator("hvac");
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(console.attached("k501"));

    const struct {
        const char* line;
        const char* says;
    } asked[] = {
        {"help /dev/current", ": k501 HVAC tester\n  model 501, serial number HV501001, firmware 1.0.0\n"},
        {"help /dev/current", "status        HVAC tester status\n"},
        {"help /dev/current", "view-status   show status\n"},
        {"help upgrade", "  --force    writes an image whose family or label is not this instrument's"},
        {"help firmware", "firmware — putting new firmware into an instrument, end to end\n"},
        {"help fw-inspect", "fw-inspect [file] — what a firmware container is, and whether it fits\n"},
        // The page ends its last line: the next prompt does not run on.
        {"help mktfw", "`help firmware` is the procedure end to end.\n"},
        {"log-try", "the log gave back what went in"},
    };
    for (const auto& c : asked) EXPECT_TRUE(console.says(c.line, c.says)) << c.line;
    // The link is named as it is, not as "none".
    EXPECT_TRUE(console.says("help /dev/current", "  link /conn/live/"));
}

}  // namespace
