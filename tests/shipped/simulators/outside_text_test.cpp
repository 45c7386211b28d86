// Text from outside reaches the terminal escaped, walked as a person sees it: the program on
// its console, a simulator whose identity name carries terminal sequences and invalid UTF-8
// and whose card holds a file whose name is not UTF-8. The nodes keep the bytes.
#include <gtest/gtest.h>

#include <string>

#include "tests/comm/peers.hpp"
#include "tests/shipped/simulators/console.hpp"

namespace {

// What the console showed from `from` on.
std::string since(const sim_testing::Console& console, std::size_t from) {
    const std::string out = console.program.output();
    return from < out.size() ? out.substr(from) : std::string();
}

TEST(OutsideText, IdentitiesAndStorageNamesAreShownEscapedAndKeptAsSent) {
    sim_testing::Console console(app::testing::ErrorOutput::merged);
    ASSERT_TRUE(console.program.started());
    const std::string port = std::to_string(comm::testing::free_port());
    const std::string sim = "/mnt/mem/sim/virela";
    ASSERT_TRUE(console.says("sim start virela " + port, "on port " + port));
    // ESC ] 0 ; title BEL, ESC [ 2 J (clear the screen), and a byte no UTF-8 holds.
    ASSERT_EQ(console.ask("write('" + sim + "/name', '\\27]0;PWNED\\7\\27[2J\\255')"), "true");
    ASSERT_EQ(console.ask("write('" + sim + "/card/0/bad\\255name.txt', 'x')"), "true");
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));
    ASSERT_TRUE(console.attached("k510"));
    ASSERT_TRUE(console.says("/dev/bin/mkfiles /dev/current/fs mfs", "/dev/current/fs"));

    const std::string escaped = "\\x1b]0;PWNED\\x07\\x1b[2J\\xff";
    const struct {
        std::string line, shows;
    } lines[] = {
        {"cat /dev/current/info", "name: " + escaped + "\n"},
        {"meta /dev/current", "caption    " + escaped + " S/N "},
        {"links", "jqq at 0  " + escaped + " S/N "},
        {"ls /dev/current/fs/0:", "  bad\\xffname.txt\n"},
    };
    for (const auto& l : lines) {
        const std::size_t from = console.program.output().size();
        EXPECT_TRUE(console.says(l.line, l.shows)) << l.line;
        const std::string shown = since(console, from);
        EXPECT_EQ(shown.find("\033]"), std::string::npos) << l.line;
        EXPECT_EQ(shown.find("\033[2J"), std::string::npos) << l.line;
        EXPECT_EQ(shown.find('\xff'), std::string::npos) << l.line;
    }
    // Nor did connecting, probing or binding print the name raw anywhere.
    EXPECT_EQ(console.program.output().find("\033]0;PWNED"), std::string::npos);
    // The nodes hold what the instrument sent.
    EXPECT_EQ(console.ask("read('/dev/current/info'):find('\\27]0;PWNED\\7\\27[2J\\255', 1, true) ~= nil"), "true");
    EXPECT_EQ(console.ask("read('/dev/current/fs/0:/bad\\255name.txt')"), "x");
    EXPECT_TRUE(console.says("sim stop virela", "stopped"));
}

}  // namespace
